// Connection intake: rate limit and admission limits, TLS with pinning or
// approval, the hello and the viewer's acknowledgement, and the start of the
// viewer's session.
#include "ZanvoTransport/host/ZanvoServerListener.hpp"

#include "ZanvoCodec/CodecError.hpp"
#include "ZanvoIdentity/CertificatePublicKeyInfo.hpp"
#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"
#include "ZanvoRFB/RFBPixelFormat.hpp"
#include "ZanvoRelayProtocol/ControlEnvelopeCodec.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/RemoteAddress.hpp"
#include "ZanvoTransport/SocketConnection.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/ZanvoConnectionIO.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>

#include <algorithm>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace zanvo {

namespace {

// The string is built on the first call and lives as long as the process, so the returned
// reference stays valid for callers.
const std::string& serverClientLabel() {
  static const std::string label = std::string(ZanvoCoreConstants::bundleIdentifier) + ".server-client";
  return label;
}

}  // namespace

// Reads the time from timings_.clock(), whereas the limit on waiting connections in
// takeAdmissionPlace reads PendingAdmissionLimit::Clock. Replacing the first clock does not move
// the second.
bool ZanvoServerListener::allowConnectionAttempt(const std::string& key) {
  return recentAttempts_.allowAttempt(key, timings_.clock());
}

// Two gates in order: the attempt rate for the source, then the number of handshakes already
// waiting. True means the id now holds a place, which dropPendingHandshake has to give back. False
// means nothing is held and the caller still has the socket to close.
bool ZanvoServerListener::takeAdmissionPlace(const boost::uuids::uuid& id,
                                             const std::optional<asio::ip::address>& address, bool interop) {
  // The address alone (an IPv6 one by its /64): every connection has a
  // fresh source port. Interop attempts are counted apart from native ones.
  const std::string source = address ? addressGroup(*address) : std::string("unknown");
  // A source S counts as "S" on the native port and as "vencrypt:S" for interop, so attempts on
  // one do not use up the other. Sockets whose remote address could not be read all share
  // "unknown". The place limits below take the bare source because each port has its own limit
  // object.
  const std::string key = interop ? "vencrypt:" + source : source;
  if (!allowConnectionAttempt(key)) {
    noteRefusedConnection(interop, "rate-limited");
    return false;
  }
  PendingAdmissionLimit& limit = interop ? vencryptAdmissions_ : nativeAdmissions_;
  const auto now = PendingAdmissionLimit::Clock::now();
  const double draw = std::uniform_real_distribution<double>(0, 1)(admissionRandom_);
  // Tells the limit which waiting admissions may give way to a newcomer. One that has finished
  // TLS, or that a person is being asked to approve, keeps its place; so does an id without an
  // entry. An unsecured entry with no raw connection may be displaced.
  const auto decision = limit.consider(source, now, draw, [this](const boost::uuids::uuid& held) {
    const auto found = pendingHandshakes_.find(held);
    if (found == pendingHandshakes_.end() || found->second.secured) return false;
    const auto& raw = found->second.rawConnection;
    return !(raw && raw->isAwaitingHumanApproval());
  });
  switch (decision.verdict) {
    case PendingAdmissionLimit::Verdict::admitted:
      break;
    case PendingAdmissionLimit::Verdict::sourceBusy:
      noteRefusedConnection(interop, "too many from one address");
      return false;
    case PendingAdmissionLimit::Verdict::dropped:
      noteRefusedConnection(interop, "dropped at random, many are waiting");
      return false;
    case PendingAdmissionLimit::Verdict::full:
      noteRefusedConnection(interop, "too many are waiting");
      return false;
  }
  // The displaced handshake is ended before the newcomer enters, so its place is already free at
  // that point. It is counted as a refusal in the log although the newcomer is admitted.
  if (decision.displaced) {
    endPendingHandshake(*decision.displaced);
    noteRefusedConnection(interop, "an older one gave way to a newcomer");
  }
  limit.enter(id, source, now);
  return true;
}

// Writes at most one line a second and counts the rest. After a line at 0 s, refusals at 0.2 s and
// 0.6 s only raise the count to 2; one at 1.1 s raises it to 3 and logs 3. The port and reason
// printed belong to the last refusal, and a leftover count waits for the next one.
void ZanvoServerListener::noteRefusedConnection(bool interop, std::string_view reason) {
  ++refusalLog_.unreported;
  const auto now = std::chrono::steady_clock::now();
  if (now - refusalLog_.lastLine < std::chrono::seconds(1)) return;
  logger_.notice("Closed {} incoming connection(s) before admission, the last on the {} port: {} ({} + {} waiting)",
                 logPublic(refusalLog_.unreported), logPublic(std::string(interop ? "VeNCrypt" : "native")),
                 logPublic(std::string(reason)), logPublic(nativeAdmissions_.pending()),
                 logPublic(vencryptAdmissions_.pending()));
  refusalLog_ = {0, now};
}

// Ends an admission from outside its own coroutine. An unknown id does nothing.
void ZanvoServerListener::endPendingHandshake(const boost::uuids::uuid& id) {
  const auto found = pendingHandshakes_.find(id);
  if (found == pendingHandshakes_.end()) return;
  // The handles are moved out first because the drop erases the map entry. When the cancels below
  // take effect, the id is already gone and its place is free.
  PendingHandshake entry = std::move(found->second);
  dropPendingHandshake(id);
  entry.task.cancel();
  if (entry.rawConnection) entry.rawConnection->cancel();
  if (entry.io) closeInBackground(entry.io);
}

// From here on takeAdmissionPlace will not displace this admission. The entry may already have
// been removed, in which case there is nothing to mark.
void ZanvoServerListener::markSecured(const boost::uuids::uuid& id) {
  if (auto found = pendingHandshakes_.find(id); found != pendingHandshakes_.end()) found->second.secured = true;
}

// Gives no value both when the peer sent no certificate and when its key cannot be fingerprinted.
// admitConnection treats both as a refusal, so no client goes on without an identity.
std::optional<DeviceFingerprint> ZanvoServerListener::peerFingerprint(const SocketConnection& connection) {
  X509* leaf = connection.peerCertificate();
  if (leaf == nullptr) return std::nullopt;
  try {
    return CertificatePublicKeyInfo::fingerprint(leaf);
  } catch (const IdentityError&) {
    return std::nullopt;
  }
}

void ZanvoServerListener::acceptConnection(tcp::socket socket, uint64_t generation) {
  // A socket accepted for an earlier generation is closed before it can use up a rate-limit
  // attempt or a waiting place.
  if (!isCurrent(generation)) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  const auto admissionID = boost::uuids::random_generator()();
  boost::system::error_code ec;
  // The peer may be gone already, so the error is collected rather than thrown; the address then
  // stays empty and the attempt counts under "unknown".
  const auto remote = socket.remote_endpoint(ec);
  std::optional<asio::ip::address> address;
  if (!ec) address = remote.address();
  if (!takeAdmissionPlace(admissionID, address, false)) {
    socket.close(ec);
    return;
  }
  auto raw = SocketConnection::makeAccepted(std::move(socket), connectionParameters_);
  // The raw connection has to be in the entry before the task runs, since admitConnection looks it
  // up there by id. The task is stored beside it so that endPendingHandshake can cancel both.
  auto& entry = pendingHandshakes_[admissionID];
  entry.rawConnection = raw;
  entry.task = Task::start(strand(), admitConnection(shared_from_this(), admissionID, generation));
}

// Can run twice for one id: endPendingHandshake drops the entry, and the cancelled admission drops
// it again on its way out. Erasing an absent key has no effect.
void ZanvoServerListener::dropPendingHandshake(const boost::uuids::uuid& admissionID) {
  // The admission removing its own entry: the handle goes, the coroutine
  // ends right after. Its place on its port goes with it.
  pendingHandshakes_.erase(admissionID);
  // The id does not say which port it came from, so both limits are told.
  nativeAdmissions_.leave(admissionID);
  vencryptAdmissions_.leave(admissionID);
}

std::shared_ptr<ZanvoStreamIO> ZanvoServerListener::makePendingStream(const boost::uuids::uuid& admissionID,
                                                                     std::shared_ptr<SocketConnection> raw,
                                                                     const std::string& label) {
  std::shared_ptr<ZanvoStreamIO> io = ZanvoConnectionIO::create(std::move(raw), label);
  // Recording the stream lets endPendingHandshake close it. If the entry has been removed
  // meanwhile, the caller's pointer is the one left, and the caller has to close the stream
  // itself.
  if (auto found = pendingHandshakes_.find(admissionID); found != pendingHandshakes_.end()) found->second.io = io;
  return io;
}

asio::awaitable<void> ZanvoServerListener::admitConnection(std::shared_ptr<ZanvoServerListener> self,
                                                           boost::uuids::uuid admissionID, uint64_t generation) {
  // With automatic throwing off, a cancel does not make the next co_await throw by itself.
  // Otherwise the post below, which is outside the try block, could leave without dropping the
  // entry and its place.
  co_await asio::this_coro::throw_if_cancelled(false);
  // A task starts inline; the entry that holds it is filled in first.
  co_await asio::post(self->strand(), asio::use_awaitable);
  ++self->runningAdmissions_;
  // Lowers the count on every way out, exceptions included. It refers to a member of the listener,
  // which the self parameter keeps alive until the locals are gone.
  struct Count {
    std::size_t& running;
    ~Count() { --running; }
  } count{self->runningAdmissions_};

  std::shared_ptr<SocketConnection> raw;
  if (auto found = self->pendingHandshakes_.find(admissionID); found != self->pendingHandshakes_.end()) {
    raw = found->second.rawConnection;
  }
  // Used while no stream exists yet. The raw pointer is null here if the entry was removed before
  // the post resumed.
  auto rejection = [&] {
    self->dropPendingHandshake(admissionID);
    if (raw) raw->cancel();
  };
  if (!raw || !self->isCurrent(generation)) {
    rejection();
    co_return;
  }
  std::shared_ptr<ZanvoStreamIO> io = self->makePendingStream(admissionID, raw, serverClientLabel());
  // Once the stream wraps the connection, leaving early means closing the stream instead of
  // cancelling the raw socket.
  auto closing = [&] {
    self->dropPendingHandshake(admissionID);
    closeInBackground(io);
  };
  std::exception_ptr failure;
  bool admitted = false;
  try {
    // makePendingStream creates a ZanvoConnectionIO and returns it as its base type, so the static
    // cast holds.
    auto connection = std::static_pointer_cast<ZanvoConnectionIO>(io);
    co_await connection->startAndWaitReady(self->timings_.tlsReadySeconds, self->verificationControl_, false);
    if (!self->isCurrent(generation)) {
      closing();
      co_return;
    }
    // Done before the hello and the trust lookup, so that an admission past TLS cannot be pushed
    // out by newcomers during those steps.
    self->markSecured(admissionID);
    auto fingerprint = peerFingerprint(*raw);
    if (!fingerprint) {
      closing();
      co_return;
    }
    admitted = co_await self->admitAuthenticatedClient(io, *fingerprint, "TLS 1.3", generation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    self->logger_.notice("Rejected incoming session during handshake: {}", logPublic(describeFailure(failure)));
    closing();
    co_return;
  }
  if (!admitted) {
    closing();
    co_return;
  }
  // The place is held until the session has started, so slow hellos still count as waiting. The
  // entry goes without closing the stream, which the session now uses.
  self->dropPendingHandshake(admissionID);
}

// The reply is a fixed-size header giving the body length, then exactly that many bytes. Nothing
// beyond the acknowledgement is read, so whatever follows stays in the stream for the session.
// Both parameters are taken by value because the coroutine outlives the call expression.
asio::awaitable<ZanvoClientAck> ZanvoServerListener::exchangeHello(ZanvoHello hello,
                                                                   std::shared_ptr<ZanvoStreamIO> io) {
  // The host always speaks first.
  Bytes envelope = ControlEnvelopeCodec::encode(hello);
  co_await io->send(std::move(envelope));
  Bytes header = co_await io->receiveExact(ControlEnvelopeCodec::headerBytes);
  const std::size_t length = ControlEnvelopeCodec::decodeLength(header);
  Bytes body = co_await io->receiveExact(length);
  co_return ControlEnvelopeCodec::decode<ZanvoClientAck>(body);
}

// Shared by the TLS and relay paths, each of which has already established the peer's fingerprint.
// False, or an exception, leaves the stream for the caller to close; true means a session has been
// started on it.
asio::awaitable<bool> ZanvoServerListener::admitAuthenticatedClient(std::shared_ptr<ZanvoStreamIO> io,
                                                                    DeviceFingerprint peerFingerprint,
                                                                    std::string transportLabel,
                                                                    uint64_t generation) {
  if (!isCurrent(generation)) co_return false;
  auto self = shared_from_this();
  // The lookup uses the fingerprint established by the transport, not one the viewer states. An
  // unpinned client is turned away before any hello is sent to it.
  const std::optional<TrustedPeer> peer = co_await trustStore_->peer(peerFingerprint);
  if (!peer) {
    logger_.error("Rejected unpinned client {}", logPublic(peerFingerprint.shortFingerprint()));
    co_return false;
  }
  ZanvoHello hello;
  hello.protocolVersion = zanvoProtocolVersion;
  hello.deviceName = deviceName_;
  hello.fingerprint = identity_->fingerprint();
  hello.capabilities = capabilities_;
  // The capability acts as a switch and the level comes from serverClipboardPolicy_: off in the
  // capabilities gives off, anything else gives the server policy unchanged.
  hello.capabilities.clipboardPolicy =
      capabilities_.clipboardPolicy == ClipboardPolicy::off ? ClipboardPolicy::off : serverClipboardPolicy_;
  // Both the pinned peer's permission and the host's capability are needed; a permitted peer on a
  // host with remote input off is offered none.
  hello.capabilities.remoteInput = peer->allowRemoteInput && capabilities_.remoteInput;

  // One deadline covers the send and both reads together, so a viewer gains no extra time by
  // answering in pieces. The cast is required because fractional seconds do not convert implicitly
  // to the clock's whole ticks.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timings_.acknowledgementSeconds));
  std::string phase = "client control acknowledgement";
  // Captures copies: the hello is still needed below for the session's capabilities, and the
  // coroutine gets its own values rather than references into this closure.
  std::function<asio::awaitable<ZanvoClientAck>()> step = [hello, io] { return exchangeHello(hello, io); };
  const ZanvoClientAck ack =
      co_await runPhaseStep<ZanvoClientAck>(io, phase, deadline, std::move(step));
  if (!isCurrent(generation)) co_return false;
  // The version must match exactly, and the fingerprint in the acknowledgement must be the one the
  // transport established, so a viewer cannot name another identity for its session.
  if (ack.protocolVersion != zanvoProtocolVersion || ack.fingerprint.sha256Hex() != peerFingerprint.sha256Hex()) {
    logger_.error("Rejected mismatched client ack {}", logPublic(ack.fingerprint.shortFingerprint()));
    co_return false;
  }
  ServerCapabilities sessionCapabilities = hello.capabilities;
  // Known only after the acknowledgement, so it is set on the session's copy and not in the hello.
  // A viewer that leaves the field out counts as not supporting it.
  sessionCapabilities.remoteInputUpdates = ack.supportsRemoteInputUpdates.value_or(false);
  // A fresh id for each session lets one device be connected twice without the entries in
  // sessions_ colliding.
  const boost::uuids::uuid clientID = boost::uuids::random_generator()();
  ActiveClientInfo info(clientID, ack.clientName, ack.fingerprint,
                        std::chrono::system_clock::now(), hello.capabilities.remoteInput,
                        hello.capabilities.effectiveClipboardPolicy(ack.requestedClipboard),
                        std::move(transportLabel), peer->allowRemoteInput);
  co_return co_await startSession(std::move(info), io, std::move(sessionCapabilities), false, generation);
}

// Registers the session, announces it, checks that it is still wanted, and only then starts its
// task. Native and interop viewers differ here in their extensions, handshake mode, clipboard
// encoding and file transfer.
asio::awaitable<bool> ZanvoServerListener::startSession(ActiveClientInfo info, std::shared_ptr<ZanvoStreamIO> io,
                                                        ServerCapabilities capabilities, bool vencryptInterop,
                                                        uint64_t generation) {
  if (!isCurrent(generation)) co_return false;
  auto self = shared_from_this();
  // Sizes have a floor of 1 and are capped at 65535 for the 16-bit fields of the RFB ServerInit. A
  // width of 70000 is sent as 65535, and 0 becomes 1; the session itself receives the uncapped
  // value.
  const int64_t width = std::max<int64_t>(latestFrame_ ? latestFrame_->width() : defaultWidth, 1);
  const int64_t height = std::max<int64_t>(latestFrame_ ? latestFrame_->height() : defaultHeight, 1);
  RFBServerInit serverInit{static_cast<uint16_t>(std::min<int64_t>(width, 65535)),
                           static_cast<uint16_t>(std::min<int64_t>(height, 65535)),
                           RFBPixelFormat::bgrx32LittleEndian, deviceName_};
  // Refers into capabilities, which is moved into the session further down, so it must not be used
  // after that.
  const auto& codecs = capabilities.supportedVideoCodecs;
  const RFBAllowedExtensions extensions =
      vencryptInterop
          ? RFBAllowedExtensions::none
          : RFBAllowedExtensions{std::find(codecs.begin(), codecs.end(), RFBVideoCodec::h264) != codecs.end(),
                                 std::find(codecs.begin(), codecs.end(), RFBVideoCodec::hevc) != codecs.end(), true};
  // Plain RFB cut text is Latin-1, so interop viewers get that encoding and native ones get UTF-8.
  RFBServerStateMachine machine(serverInit, info.remoteInputAllowed && capabilities.remoteInput,
                                vencryptInterop ? RFBHandshakeMode::postVeNCryptTLS : RFBHandshakeMode::standardRFB38,
                                extensions,
                                vencryptInterop ? RFBCutTextEncoding::isoLatin1 : RFBCutTextEncoding::utf8);
  auto worker = FrameEncodingWorker::create(encodeExecutor_);
  // Copied now because info is moved away in the next statement.
  const auto id = info.id;
  auto session = ZanvoServerSession::create(ioExecutor_, std::move(info), io, std::move(capabilities),
                                            std::move(machine), std::move(worker), width, height, timings_.session,
                                            vencryptInterop ? nullptr : fileTransferService_);
  // Registered before the announcement so that a stop or disconnect arriving during the await can
  // find the session and remove it. The check that follows compares the pointer as well as the id.
  sessions_[id] = session;
  if (eventHandler_) co_await session->announceConnected(eventHandler_);
  auto registered = sessions_.find(id);
  if (!isCurrent(generation) || registered == sessions_.end() || registered->second != session) {
    // A stop or disconnect came while the host took the announcement; the
    // session's own close reports the end.
    co_await session->close(std::nullopt);
    co_return false;
  }
  sessionTasks_[id] = Task::start(strand(), runSession(weak_from_this(), session, eventHandler_, id));
  // Gives the new viewer a picture at once instead of leaving it to wait for the next frame. The
  // damage is unknown because this viewer has no earlier frame to compare with. The local copy
  // holds the frame even if latestFrame_ is replaced during the await.
  if (latestFrame_) {
    auto frame = latestFrame_;
    FrameDamageHints whole = FrameDamageHints::unknown();
    co_await session->submitFrame(std::move(frame), std::move(whole));
  }
  co_return true;
}

}  // namespace zanvo
