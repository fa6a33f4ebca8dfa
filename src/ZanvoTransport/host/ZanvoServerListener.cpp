/*
 * Runs the host's listening port: binds it, accepts sockets, passes each on with the generation it
 * belongs to, and spreads frames, clipboard text, display lists and input changes over the
 * connected sessions. The public calls hop onto the listener's strand and do their work there in a
 * Body coroutine. Other work can run on the strand whenever such a coroutine awaits, so loops go
 * over a snapshot of the sessions, and entries leave the maps before the first await that closes
 * them. A start remembers the current generation and a stop raises it, which is how work of an
 * ended run is told apart.
 */
#include "ZanvoTransport/host/ZanvoServerListener.hpp"

#include "ZanvoTransport/files/FileTransferService.hpp"

#include "ZanvoCodec/CodecError.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"
#include "ZanvoTransport/BonjourAdvertiser.hpp"
#include "ZanvoTransport/BonjourRecords.hpp"
#include "ZanvoTransport/SocketConnection.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/host/DescriptorLimit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/v6_only.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace zanvo {

// The bodies call shared_from_this, so the listener has to be owned by a shared_ptr from the
// beginning; this is the way to get one.
std::shared_ptr<ZanvoServerListener> ZanvoServerListener::create(
    asio::any_io_executor ioExecutor, asio::any_io_executor encodeExecutor,
    std::shared_ptr<const DeviceIdentity> identity, std::shared_ptr<TrustStore> trustStore, std::string deviceName,
    ServerCapabilities capabilities, ClipboardPolicy serverClipboardPolicy, ServerListenerTimings timings) {
  return std::shared_ptr<ZanvoServerListener>(new ZanvoServerListener(
      std::move(ioExecutor), std::move(encodeExecutor), std::move(identity), std::move(trustStore),
      std::move(deviceName), std::move(capabilities), serverClipboardPolicy, std::move(timings)));
}

// An empty `encodeExecutor` falls back to `ioExecutor`. The executors are copied rather than moved
// because `ioExecutor` is read several times in the initialiser list.
ZanvoServerListener::ZanvoServerListener(asio::any_io_executor ioExecutor, asio::any_io_executor encodeExecutor,
                                         std::shared_ptr<const DeviceIdentity> identity,
                                         std::shared_ptr<TrustStore> trustStore, std::string deviceName,
                                         ServerCapabilities capabilities, ClipboardPolicy serverClipboardPolicy,
                                         ServerListenerTimings timings)
    : StrandActor(ioExecutor),
      ioExecutor_(ioExecutor),
      encodeExecutor_(encodeExecutor ? encodeExecutor : ioExecutor),
      logger_(std::string(ZanvoCoreConstants::subsystem), "ServerListener"),
      identity_(std::move(identity)),
      trustStore_(std::move(trustStore)),
      deviceName_(std::move(deviceName)),
      capabilities_(std::move(capabilities)),
      serverClipboardPolicy_(serverClipboardPolicy),
      timings_(std::move(timings)),
      generationBox_(std::make_shared<GenerationBox>()) {
  // The capabilities' policy is the on/off switch; the policy itself is the host's.
  if (capabilities_.clipboardPolicy != ClipboardPolicy::off) capabilities_.clipboardPolicy = serverClipboardPolicy_;
}

ZanvoServerListener::~ZanvoServerListener() = default;

// Copies the shared pointers so that a caller can await between sessions: a session removed from
// the map meanwhile neither invalidates the loop nor is destroyed under it.
std::vector<std::shared_ptr<ZanvoServerSession>> ZanvoServerListener::sessionSnapshot() const {
  std::vector<std::shared_ptr<ZanvoServerSession>> out;
  out.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) out.push_back(session);
  return out;
}

// ---------------------------------------------------------------------------
// Start

asio::awaitable<uint16_t> ZanvoServerListener::start(uint16_t port, bool advertise, std::string bonjourServiceType,
                                                     std::string applicationProtocol,
                                                     ApprovalHandler approvalHandler,
                                                     ServerEventHandler eventHandler) {
  return onStrand(startBody(port, advertise, std::move(bonjourServiceType), std::move(applicationProtocol),
                            std::move(approvalHandler), std::move(eventHandler)));
}

asio::awaitable<uint16_t> ZanvoServerListener::startBody(uint16_t port, bool advertise, std::string serviceType,
                                                         std::string applicationProtocol,
                                                         ApprovalHandler approvalHandler,
                                                         ServerEventHandler eventHandler) {
  // Keeps the listener alive across the awaits below, even if the caller drops its last reference
  // while the coroutine is suspended. The other bodies do the same.
  auto self = shared_from_this();
  approvalHandler_ = approvalHandler;
  eventHandler_ = eventHandler;
  isAccepting_ = true;
  // Taken before anything is set up, so that the control and the accept callback below both carry
  // the generation of this very run.
  const uint64_t startGeneration = generation_;

  // The check captures the shared box and not the listener, so it can be asked from outside the
  // strand and after the listener is gone. It turns false as soon as a stop stores the next
  // generation.
  auto control = std::make_shared<TLSVerificationControl>(
      [box = generationBox_, startGeneration] { return box->load() == startGeneration; }, nativeFirstContacts_);
  // A start without a stop in between still finds the former control here; its waiting
  // verifications are cancelled before it is replaced.
  if (verificationControl_) verificationControl_->cancelAll();
  verificationControl_ = control;

  // TLS 1.3 only, one ALPN value, a client certificate required, and the
  // peer pinned or approved before any application byte.
  connectionParameters_ =
      ZanvoTLSParameters::makeParameters(identity_, trustStore_, true, std::make_shared<PeerCertificateCapture>(),
                                         approvalHandler, applicationProtocol, control, timings_.approvalTimeout);

  // Throws when the port cannot be bound, before an accept loop or an advertisement exists.
  auto acceptor = openAcceptor(port);
  // Read back from the socket, because a requested port of 0 lets the system choose one; the
  // advertisement, the event and the caller need the real number.
  const uint16_t boundPort = acceptor->local_endpoint().port();

  boundPort_ = boundPort;
  if (advertise) {
    // Kept beyond this call because setRemoteInputEnabledBody needs the type to advertise again,
    // and takes its absence to mean that this run is not advertised.
    bonjourServiceType_ = serviceType;
    advertiseBonjourService(boundPort, serviceType);
  } else {
    bonjourServiceType_.reset();
    advertiser_.reset();
  }
  listener_ = acceptor;
  AcceptedSocketHandler onConnection = [startGeneration](ZanvoServerListener& self, tcp::socket socket) {
    self.acceptConnection(std::move(socket), startGeneration);
  };
  // The loop gets a weak pointer, so waiting for the next connection does not keep the listener
  // alive.
  acceptTask_ = Task::start(strand(), acceptLoop(weak_from_this(), acceptor, std::move(onConnection)));

  if (generation_ != startGeneration) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
    throw TransportError::connectionClosed();
  }
  logger_.notice("Pellimor server listening on TLS port {}", logPublic(boundPort));
  // The port is open by now. From here on a cancelled start no longer throws at an await, so the
  // host still hears of the port and the caller still gets its number.
  co_await asio::this_coro::throw_if_cancelled(false);
  ZanvoServerEvent listening = ZanvoServerEvent::Listening{boundPort};
  co_await deliverServerEvent(eventHandler, std::move(listening), strand());
  co_return boundPort;
}

std::shared_ptr<tcp::acceptor> ZanvoServerListener::openAcceptor(uint16_t port) {
  // Every viewer and every connection in admission holds a descriptor; the
  // default soft limit would run out long before the admission limits bind.
  const rlim_t descriptors = raiseDescriptorLimit();
  logger_.info("Descriptor limit {}", logPublic(static_cast<unsigned long long>(descriptors)));
  auto acceptor = std::make_shared<tcp::acceptor>(ioExecutor_);
  boost::system::error_code ec;
  // Every interface, IPv6 and IPv4 alike where the system allows both,
  // unless one address was asked for.
  tcp::endpoint endpoint(tcp::v6(), port);
  // A requested address also decides the protocol: an IPv4 address opens an IPv4 socket, and the
  // IPv6 steps below are passed over.
  if (bindAddress_) endpoint = tcp::endpoint(*bindAddress_, port);
  acceptor->open(endpoint.protocol(), ec);
  // Has to be set before the bind. It makes the one IPv6 socket take IPv4 connections too,
  // whatever the system's default is.
  if (!ec && !bindAddress_) acceptor->set_option(asio::ip::v6_only(false), ec);
  // Without IPv6, or without a socket that serves both, IPv4 alone is used. The acceptor is made
  // anew because the old one may already be open for IPv6. A requested address gets no such
  // substitute; its error is reported below.
  if (ec && !bindAddress_) {
    ec.clear();
    acceptor = std::make_shared<tcp::acceptor>(ioExecutor_);
    endpoint = tcp::endpoint(tcp::v4(), port);
    acceptor->open(endpoint.protocol(), ec);
  }
  // Set before the bind, so that on POSIX systems a restart can take the same port while old
  // connections still linger in TIME_WAIT. From here each step runs only if the one before
  // succeeded, so `ec` keeps the first failure for the exception.
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw TransportError::listenerFailed(ec.message());
  return acceptor;
}

void ZanvoServerListener::advertiseBonjourService(uint16_t port, const std::string& serviceType) {
  auto record = BonjourTXTCodec::makeRecord(capabilities_.platform, capabilities_.remoteInput,
                                            identity_->fingerprint().shortFingerprint());
  // An advertiser that exists gets only the new record and is not registered again, so switching
  // remote input does not make the service vanish and reappear for browsing viewers.
  if (advertiser_) {
    advertiser_->updateTXTRecord(std::move(record));
    return;
  }
  advertiser_ = std::make_unique<BonjourAdvertiser>(deviceName_, port, std::move(record), serviceType);
  advertiser_->start();
}

asio::awaitable<void> ZanvoServerListener::acceptLoop(std::weak_ptr<ZanvoServerListener> weak,
                                                      std::shared_ptr<tcp::acceptor> acceptor,
                                                      AcceptedSocketHandler onConnection) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Locked only after the accept has ended and released at the end of each round, so the
    // listener can be destroyed while the loop waits.
    auto self = weak.lock();
    // Closing the acceptor ends the pending accept with an error. This test comes before the retry
    // below, which would otherwise go on with a closed socket.
    if (!self || !acceptor->is_open()) co_return;
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      co_await sleepFor(std::chrono::milliseconds(100));
      continue;
    }
    // A plain call without an await: the loop is back at the next accept as soon as it returns, so
    // whatever takes longer has to run in a task of its own.
    onConnection(*self, std::move(socket));
  }
}

// Rethrows the stored exception to get at its type and text. `failure` must not be null, as
// rethrowing a null exception_ptr is undefined; anything not derived from std::exception gets the
// fixed text.
std::string ZanvoServerListener::describeFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown failure";
  }
}

// ---------------------------------------------------------------------------
// Frames, clipboard, remote input, displays

asio::awaitable<void> ZanvoServerListener::publishFrame(FrameBuffer frame, std::vector<FrameRect> dirtyRects) {
  // Moved once into a shared, immutable frame, so that several sessions can encode from the same
  // pixels without a copy each.
  auto captured = std::make_shared<const CapturedFrame>(std::move(frame));
  return publishFrame(std::move(captured), std::move(dirtyRects));
}

asio::awaitable<void> ZanvoServerListener::publishFrame(std::shared_ptr<const CapturedFrame> frame,
                                                        std::vector<FrameRect> dirtyRects) {
  std::optional<std::vector<FrameRect>> hints;
  // An empty list from this overload means that nothing is known about the damage and becomes
  // nullopt. A list that is present but empty can be passed only through the optional overload.
  if (!dirtyRects.empty()) hints = std::move(dirtyRects);
  return publishFrame(std::move(frame), std::move(hints));
}

asio::awaitable<void> ZanvoServerListener::publishFrame(std::shared_ptr<const CapturedFrame> frame,
                                                        std::optional<std::vector<FrameRect>> damageHints) {
  return onStrand(publishFrameBody(std::move(frame), FrameDamageHints::fromLegacyRects(damageHints)));
}

// Called for its side effect: asking for the picture converts it and leaves it in the frame for
// the encoders. The shared pointer keeps the frame alive until then, even if a newer one has
// replaced it.
asio::awaitable<void> ZanvoServerListener::prepareVideoPicture(std::shared_ptr<const CapturedFrame> frame) {
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    (void)frame->videoPicture();
  } catch (const CodecError&) {
    // Nothing cached: each encoder tries again and reports the failure.
  }
}

asio::awaitable<void> ZanvoServerListener::publishFrameBody(std::shared_ptr<const CapturedFrame> frame,
                                                            FrameDamageHints hints) {
  auto self = shared_from_this();
  // Stored before the check for sessions, so the newest frame is kept even while nobody is
  // connected.
  latestFrame_ = frame;
  auto sessions = sessionSnapshot();
  if (sessions.empty()) co_return;
  // A prefetch still running is left to finish (its frame was replaced, and
  // the encoders convert the new one themselves); cancelling it would gain
  // nothing, as the conversion does not stop half-way.
  const bool video = std::any_of(sessions.begin(), sessions.end(), [](const auto& s) { return s->sendsVideo(); });
  if (video && !videoPicturePrefetch_.isRunning()) {
    // Gets a strand of its own on the encode executor, so a long conversion does not hold up the
    // listener's strand.
    videoPicturePrefetch_ = Task::start(asio::make_strand(encodeExecutor_), prepareVideoPicture(frame));
  }
  // A single viewer, for whom there is nothing to run side by side, is awaited directly without
  // the cost of a group.
  if (sessions.size() == 1) {
    co_await sessions.front()->submitFrame(frame, hints);
    // Only names the type for the vector. decltype does not evaluate its operand, so no submission
    // is created here.
    co_return;
  }
  using Op = decltype(asio::co_spawn(strand(), sessions.front()->submitFrame(frame, hints), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(sessions.size());
  for (const auto& session : sessions) {
    // `deferred` only packages the submission; all of them start together when the group is
    // awaited, so a slow session does not delay the start of the others.
    ops.push_back(asio::co_spawn(strand(), session->submitFrame(frame, hints), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  // Waits for the slowest session, and a failure in one cancels none of the others. `frame`,
  // `hints` and the snapshot stay alive in this coroutine until then.
  co_await group.async_wait(asio::experimental::wait_for_all(), asio::deferred);
}

asio::awaitable<std::vector<ActiveClientInfo>> ZanvoServerListener::activeClients() {
  return onStrand(activeClientsBody());
}

asio::awaitable<std::vector<ActiveClientInfo>> ZanvoServerListener::activeClientsBody() {
  auto self = shared_from_this();
  std::vector<ActiveClientInfo> out;
  // Asks one session after another, so the entries may stem from slightly different moments, and a
  // viewer that leaves meanwhile can still be listed.
  for (const auto& session : sessionSnapshot()) out.push_back(co_await session->currentInfo());
  co_return out;
}

asio::awaitable<std::vector<ClipboardSendResult>> ZanvoServerListener::sendClipboard(std::string text) {
  return onStrand(sendClipboardBody(std::move(text)));
}

asio::awaitable<std::vector<ClipboardSendResult>> ZanvoServerListener::sendClipboardBody(std::string text) {
  auto self = shared_from_this();
  std::vector<ClipboardSendResult> results;
  // Gives one result per session of the snapshot, in its order; with no sessions the list is
  // empty.
  for (const auto& session : sessionSnapshot()) results.push_back(co_await session->sendClipboard(text));
  co_return results;
}

asio::awaitable<void> ZanvoServerListener::setRemoteInputEnabled(bool enabled) {
  return onStrand(setRemoteInputEnabledBody(enabled));
}

asio::awaitable<void> ZanvoServerListener::setRemoteInputEnabledBody(bool enabled) {
  auto self = shared_from_this();
  // An unchanged value returns before the version is raised, so it neither stops an update still
  // under way nor sends the viewers anything.
  if (enabled == capabilities_.remoteInput) co_return;
  // Marks this change as the newest. If "on" takes version 1 and waits for the first of three
  // sessions when "off" takes version 2, the "on" loop stops after that wait, and the other two
  // are not switched on after having been switched off.
  const uint64_t version = ++remoteInputUpdateVersion_;
  // Has to precede the advertisement, which reads the value from `capabilities_`.
  capabilities_.remoteInput = enabled;
  // All three are set only while an advertised run is up; a stop clears them, and a change made
  // after it is merely remembered for the next start.
  if (listener_ && bonjourServiceType_ && boundPort_) advertiseBonjourService(*boundPort_, *bonjourServiceType_);
  for (const auto& session : sessionSnapshot()) {
    // A newer change reaches the remaining sessions itself.
    if (remoteInputUpdateVersion_ != version) break;
    co_await session->updateRemoteInput(enabled);
  }
}

asio::awaitable<void> ZanvoServerListener::broadcastDisplays(std::vector<DisplayDescriptor> displays,
                                                             std::optional<uint32_t> activeDisplayID) {
  return onStrand(broadcastDisplaysBody(std::move(displays), activeDisplayID));
}

asio::awaitable<void> ZanvoServerListener::broadcastDisplaysBody(std::vector<DisplayDescriptor> displays,
                                                                 std::optional<uint32_t> activeDisplayID) {
  auto self = shared_from_this();
  // Two displays or more count as multi-monitor; with one or none the capability is withdrawn.
  capabilities_.multiMonitor = displays.size() > 1;
  // Copied and not moved, because the loop below still passes the list to each session.
  capabilities_.displays = displays;
  capabilities_.activeDisplayID = activeDisplayID;
  for (const auto& session : sessionSnapshot()) co_await session->updateDisplays(displays, activeDisplayID);
}

asio::awaitable<void> ZanvoServerListener::sendControlError(boost::uuids::uuid clientID, std::string code,
                                                            std::string message) {
  return onStrand(sendControlErrorBody(clientID, std::move(code), std::move(message)));
}

asio::awaitable<void> ZanvoServerListener::sendControlErrorBody(boost::uuids::uuid clientID, std::string code,
                                                                std::string message) {
  auto self = shared_from_this();
  auto found = sessions_.find(clientID);
  // The viewer may have left since the host decided to send this, so an unknown id is no error.
  if (found == sessions_.end()) co_return;
  // A reference of its own keeps the session alive during the send, even if its map entry is
  // erased meanwhile.
  auto session = found->second;
  co_await session->sendControlError(std::move(code), std::move(message));
}

// ---------------------------------------------------------------------------
// Disconnect and stop

asio::awaitable<void> ZanvoServerListener::disconnectClient(boost::uuids::uuid clientID) {
  return onStrand(disconnectClientBody(clientID));
}

asio::awaitable<void> ZanvoServerListener::disconnectClientBody(boost::uuids::uuid clientID) {
  // Once the entries are out of the maps this coroutine is what still leads to the session, so a
  // cancelled caller must not make the close below throw and leave it half done.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  Task task;
  if (auto found = sessionTasks_.find(clientID); found != sessionTasks_.end()) {
    // Moved out so that the task can be cancelled after the close, when its map entry is long
    // gone.
    task = std::move(found->second);
    sessionTasks_.erase(found);
  }
  auto found = sessions_.find(clientID);
  if (found == sessions_.end()) co_return;
  auto session = found->second;
  // Erased before the await, so a second disconnect or a stop that runs during the close does not
  // find the session and close it again.
  sessions_.erase(found);
  // Closing before the task's cancellation reaches the session keeps the
  // host's reason.
  std::optional<std::string> reason = std::string("Disconnected by host");
  co_await session->close(std::move(reason));
  task.cancel();
}

asio::awaitable<void> ZanvoServerListener::stop() { return onStrand(stopBody()); }

asio::awaitable<void> ZanvoServerListener::stopBody() {
  // A stop runs to its end even when its caller is cancelled; an await that threw half-way would
  // leave sessions and handshakes open.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  // Raised before anything is cancelled, so that work woken by the cancellations below already
  // finds its generation outdated. The box carries the same number to code outside the strand.
  ++generation_;
  generationBox_->store(generation_);
  isAccepting_ = false;
  if (verificationControl_) verificationControl_->cancelAll();
  verificationControl_.reset();
  if (vencryptVerificationControl_) vencryptVerificationControl_->cancelAll();
  vencryptVerificationControl_.reset();
  if (listener_) {
    boost::system::error_code ignored;
    // Closed before the accept task is cancelled: the loop ends on a closed acceptor, whichever of
    // the two it notices first.
    listener_->close(ignored);
    listener_.reset();
  }
  acceptTask_.cancel();
  videoPicturePrefetch_.cancel();
  stopVeNCryptListener();
  co_await stopRelayInvitations();
  boundPort_.reset();
  bonjourServiceType_.reset();
  advertiser_.reset();

  // Emptied in one step before the loop, since each close below awaits and other work on the
  // strand may touch the map in between.
  auto pending = std::exchange(pendingHandshakes_, {});
  // The places belong to the handshakes just taken out; cleared together with them, they leave a
  // later start with its full admission limits.
  nativeAdmissions_.clear();
  vencryptAdmissions_.clear();
  for (auto& [id, entry] : pending) {
    entry.task.cancel();
    // The task and the raw connection are cancelled without waiting, ahead of the close, which may
    // take time.
    if (entry.rawConnection) entry.rawConnection->cancel();
    if (entry.io) co_await entry.io->close();
  }
  // Here the tasks are cancelled before the close, the reverse of disconnectClientBody: a stop
  // passes no reason that would have to arrive first.
  for (auto& [id, task] : sessionTasks_) task.cancel();
  sessionTasks_.clear();
  auto sessions = sessionSnapshot();
  // Cleared before the closes are awaited, so calls that run meanwhile see no sessions, and a
  // session task that ends finds nothing left to remove.
  sessions_.clear();
  for (const auto& session : sessions) co_await session->close(std::nullopt);
  if (fileTransferService_) co_await fileTransferService_->cancelAllTransfers();
}

asio::awaitable<void> ZanvoServerListener::removeSession(boost::uuids::uuid id,
                                                         std::shared_ptr<ZanvoServerSession> session) {
  // The lambda captures nothing and takes what it needs as parameters. Those live in the
  // coroutine's frame, whereas captures would perish with the temporary lambda before the
  // coroutine has run.
  return onStrand([](std::shared_ptr<ZanvoServerListener> self, boost::uuids::uuid id,
                     std::shared_ptr<ZanvoServerSession> session) -> asio::awaitable<void> {
    auto found = self->sessions_.find(id);
    // Compares the object as well as the id, so a different session registered under the same id
    // stays in the map.
    if (found != self->sessions_.end() && found->second == session) self->sessions_.erase(found);
    // The task removing itself: its handle goes, the coroutine ends right after.
    self->sessionTasks_.erase(id);
    co_return;
  }(shared_from_this(), id, std::move(session)));
}

asio::awaitable<void> ZanvoServerListener::runSession(std::weak_ptr<ZanvoServerListener> weak,
                                                      std::shared_ptr<ZanvoServerSession> session,
                                                      ServerEventHandler handler, boost::uuids::uuid id) {
  // A cancelled session still has to reach the removal below, which it would skip if the
  // cancellation were thrown at an await.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await session->start(std::move(handler));
  // The listener is locked only now, so a running session does not keep it alive; if it is gone,
  // there is no map left to tidy.
  if (auto self = weak.lock()) co_await self->removeSession(id, std::move(session));
}

// ---------------------------------------------------------------------------
// Test probes

asio::awaitable<ServerCapabilities> ZanvoServerListener::capabilities() {
  return onStrand([](std::shared_ptr<ZanvoServerListener> self) -> asio::awaitable<ServerCapabilities> {
    co_return self->capabilities_;
  }(shared_from_this()));
}

asio::awaitable<ZanvoServerListener::Counts> ZanvoServerListener::counts() { return onStrand(countsBody()); }

asio::awaitable<ZanvoServerListener::Counts> ZanvoServerListener::countsBody() {
  auto self = shared_from_this();
  // Filled by position, so the order here has to match the order of the fields in `Counts`.
  // Nothing is awaited in between, so the numbers all describe one moment on the strand.
  Counts counts{isAccepting_,       pendingHandshakes_.size(),  sessions_.size(),           sessionTasks_.size(),
                runningAdmissions_, recentAttempts_.keyCount(), relayPollTask_.isRunning(), vencryptListener_ != nullptr};
  counts.nativeAdmissionPlaces = nativeAdmissions_.pending();
  counts.vencryptAdmissionPlaces = vencryptAdmissions_.pending();
  // The control is absent after a stop, which counts as no approvals.
  counts.vencryptApprovals = vencryptVerificationControl_ ? vencryptVerificationControl_->activeApprovals() : 0;
  co_return counts;
}

asio::awaitable<std::shared_ptr<ZanvoServerSession>> ZanvoServerListener::sessionForTesting(
    boost::uuids::uuid clientID) {
  return onStrand(sessionForTestingBody(clientID));
}

asio::awaitable<std::shared_ptr<ZanvoServerSession>> ZanvoServerListener::sessionForTestingBody(
    boost::uuids::uuid clientID) {
  auto self = shared_from_this();
  auto found = sessions_.find(clientID);
  // Null when no session has this id.
  co_return found == sessions_.end() ? nullptr : found->second;
}

}  // namespace zanvo
