// The interop port for standard VNC viewers: VeNCrypt X509None, TLS with the
// device certificate, then a person's approval of every connection (asked
// inside the connection's verification, so that a viewer that leaves
// withdraws it).
#include "ZanvoTransport/host/ZanvoServerListener.hpp"

#include "ZanvoIdentity/ZanvoCoreConstants.hpp"
#include "ZanvoRFB/RFBWriter.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/RelayPeerAuthentication.hpp"
#include "ZanvoTransport/RemoteAddress.hpp"
#include "ZanvoTransport/SocketConnection.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/VeNCryptStartTLSNegotiator.hpp"
#include "ZanvoTransport/ZanvoConnectionIO.hpp"
#include "ZanvoTransport/host/VeNCryptApprovalVerifier.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace zanvo {

namespace {

// The static is built on the first call and lives until the program ends, so callers may keep the
// returned reference.
const std::string& vencryptClientLabel() {
  static const std::string label = std::string(ZanvoCoreConstants::bundleIdentifier) + ".vencrypt-client";
  return label;
}

/// "vencrypt-" and the first twelve characters of the id's text: a name for
/// the viewer that no certificate fingerprint can equal.
DeviceFingerprint interopFingerprint(const boost::uuids::uuid& id) {
  // The text form of a uuid has a hyphen after its eighth digit, so twelve characters hold eleven
  // hex digits: an id starting 3f2a91c0-7be4 gives "vencrypt-3f2a91c0-7be".
  std::string text = boost::uuids::to_string(id).substr(0, 12);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return DeviceFingerprint::verbatim("vencrypt-" + text);
}

}  // namespace

// Builds the failed SecurityResult for a viewer whose connection was not approved. A 3.7 client
// gets four bytes, 0 0 0 1. A 3.8 client gets those, then a four-byte length and the reason text,
// so a reason of 20 characters makes 28 bytes in all. The version must be the one the client
// negotiated, or it would misread the end of the message.
Bytes ZanvoServerListener::makeVeNCryptRefusal(RFBVersion clientVersion) {
  RFBWriter writer(64);
  // In a SecurityResult zero means success, so this 1 is what tells the viewer it failed.
  writer.writeUInt32(1);
  // RFB 3.7 ends a failed SecurityResult with the status; 3.8 added the reason.
  if (clientVersion >= RFBVersion::v38) {
    const std::string_view reason = vencryptRefusalReason;
    writer.writeUInt32(static_cast<uint32_t>(reason.size()));
    writer.writeBytes(ByteView(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
  }
  return writer.take();
}

// Reuses awaitApproval, the wait for relay approvals, by wrapping the VeNCrypt handler in a
// relay-shaped one. The wrapper ignores the challenge it is handed and passes on the captured
// request, so the empty PairingChallenge is only there to fit the signature.
asio::awaitable<bool> ZanvoServerListener::awaitVeNCryptApproval(VeNCryptApprovalRequest request,
                                                                 VeNCryptApprovalHandler handler,
                                                                 std::chrono::steady_clock::duration timeout) {
  // With no handler there is nobody to ask, and that counts as a refusal.
  if (!handler) co_return false;
  RelayApprovalHandler ask = [handler = std::move(handler), request = std::move(request)](PairingChallenge) {
    return handler(request);
  };
  // awaitApproval takes seconds as a double, so fractions survive: 1500 ms becomes 1.5.
  co_return co_await awaitApproval(PairingChallenge{}, std::move(ask),
                                   std::chrono::duration<double>(timeout).count());
}

// The body runs on the strand because it changes members that the accept and admission code also
// uses.
asio::awaitable<uint16_t> ZanvoServerListener::startVeNCryptListener(uint16_t port,
                                                                     VeNCryptApprovalHandler approvalHandler,
                                                                     ServerEventHandler eventHandler) {
  return onStrand(startVeNCryptListenerBody(port, std::move(approvalHandler), std::move(eventHandler)));
}

// Opens the port, replaces an earlier VeNCrypt listener and returns the port in use. The
// generation read at the top is handed to each accepted connection, so that one belonging to an
// earlier run can be told apart later. A null event handler leaves the current one in place.
asio::awaitable<uint16_t> ZanvoServerListener::startVeNCryptListenerBody(uint16_t port,
                                                                         VeNCryptApprovalHandler approvalHandler,
                                                                         ServerEventHandler eventHandler) {
  auto self = shared_from_this();
  if (eventHandler) eventHandler_ = std::move(eventHandler);
  isAccepting_ = true;
  const uint64_t startGeneration = generation_;
  vencryptParameters_ = ZanvoTLSParameters::makeVeNCryptServerParameters(identity_);
  // One control is shared by the approvals of all connections. Its check holds the generation box
  // and a number instead of the listener, so the control does not keep the listener alive.
  if (!vencryptVerificationControl_) {
    vencryptVerificationControl_ = std::make_shared<TLSVerificationControl>(
        [box = generationBox_, startGeneration] { return box->load() == startGeneration; });
  }
  auto acceptor = openAcceptor(port);
  // Read back from the socket because port 0 lets the system choose; the caller and the event get
  // the real number.
  const uint16_t boundPort = acceptor->local_endpoint().port();
  // The new acceptor is opened first. If that throws, the earlier listener is still open.
  stopVeNCryptListener();
  vencryptListener_ = acceptor;
  AcceptedSocketHandler onConnection = [startGeneration, approvalHandler](ZanvoServerListener& self,
                                                                          tcp::socket socket) {
    self.acceptVeNCryptConnection(std::move(socket), startGeneration, approvalHandler);
  };
  // The loop gets a weak pointer, so a running accept loop does not by itself keep the listener
  // alive.
  vencryptAcceptTask_ = Task::start(strand(), acceptLoop(weak_from_this(), acceptor, std::move(onConnection)));
  // If the generation has moved on since the start, the new port is closed again and the caller
  // gets an error in place of a port number.
  if (generation_ != startGeneration) {
    stopVeNCryptListener();
    throw TransportError::connectionClosed();
  }
  logger_.notice("Pellimor VeNCrypt X509None interop listening on port {}", logPublic(boundPort));
  // From here a cancelled caller no longer causes a throw at the next co_await, so the event still
  // goes out and the port is still returned.
  co_await asio::this_coro::throw_if_cancelled(false);
  ZanvoServerEvent listening = ZanvoServerEvent::VencryptListening{boundPort};
  co_await deliverServerEvent(eventHandler_, std::move(listening), strand());
  co_return boundPort;
}

// Closes the acceptor and cancels its loop, and does nothing harmful when none is open, as on a
// first start. Connections already accepted are not touched; they end through their own admission.
void ZanvoServerListener::stopVeNCryptListener() {
  if (vencryptListener_) {
    boost::system::error_code ignored;
    vencryptListener_->close(ignored);
    vencryptListener_.reset();
  }
  vencryptAcceptTask_.cancel();
}

void ZanvoServerListener::acceptVeNCryptConnection(tcp::socket socket, uint64_t generation,
                                                   VeNCryptApprovalHandler approvalHandler) {
  // The socket may have been accepted just before a stop or restart; it is closed before it takes
  // an admission place.
  if (!isCurrent(generation)) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  const auto id = boost::uuids::random_generator()();
  VeNCryptPeer peer;
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  // Asking for the remote endpoint fails if the viewer has already gone. The address then stays
  // empty and the endpoint text becomes "unknown", but the connection still goes through
  // admission.
  if (!ec) peer.address = plainRemoteAddress(remote.address());
  if (!takeAdmissionPlace(id, peer.address, true)) {
    socket.close(ec);
    return;
  }
  if (peer.address) {
    // Streaming an endpoint puts an IPv6 address in brackets, which keeps it apart from the port.
    std::ostringstream text;
    text << tcp::endpoint(*peer.address, remote.port());
    peer.endpoint = text.str();
  } else {
    peer.endpoint = "unknown";
  }
  // Each connection negotiates with its own negotiator, which remembers the
  // RFB version its client chose.
  ConnectionParameters parameters = vencryptParameters_;
  // The peer keeps a second reference to the negotiator, because admitVeNCryptConnection later
  // asks it which version to use for a refusal.
  peer.negotiator = std::make_shared<VeNCryptStartTLSNegotiator>(VeNCryptStartTLSNegotiator::Side::server);
  parameters.startTLS = peer.negotiator;
  peer.approval = std::make_shared<VeNCryptApprovalVerifier>(
      VeNCryptApprovalRequest{id, peer.endpoint}, peer.address ? addressGroup(*peer.address) : std::string(),
      std::move(approvalHandler), vencryptVerificationControl_, timings_.vencryptApprovalTimeout);
  parameters.verifier = peer.approval;
  auto raw = SocketConnection::makeAccepted(std::move(socket), std::move(parameters));
  // The raw connection must be in the entry before the task runs, since the admission finds it
  // there by id and gives up if it is absent.
  auto& entry = pendingHandshakes_[id];
  entry.rawConnection = raw;
  entry.task = Task::start(strand(), admitVeNCryptConnection(shared_from_this(), id, generation, std::move(peer)));
}

// Takes one accepted viewer through TLS and approval to a running session. Every failure path
// drops the pending entry and closes the connection, and success drops the entry only once the
// session has started. The generation is checked again after the long wait, because the listener
// may have been stopped meanwhile.
asio::awaitable<void> ZanvoServerListener::admitVeNCryptConnection(std::shared_ptr<ZanvoServerListener> self,
                                                                   boost::uuids::uuid id, uint64_t generation,
                                                                   VeNCryptPeer peer) {
  // Cancellation must not throw out of the next co_await, since that would skip the cleanup below.
  // It is tested by hand with cancelled() instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  // A task starts inline; the entry that holds it is filled in first.
  co_await asio::post(self->strand(), asio::use_awaitable);
  ++self->runningAdmissions_;
  // The destructor lowers the count on every way out, exceptions included. The self parameter
  // outlives it, so the reference stays valid.
  struct Count {
    std::size_t& running;
    ~Count() { --running; }
  } count{self->runningAdmissions_};

  std::shared_ptr<SocketConnection> raw;
  if (auto found = self->pendingHandshakes_.find(id); found != self->pendingHandshakes_.end()) {
    raw = found->second.rawConnection;
  }
  auto rejection = [&] {
    self->dropPendingHandshake(id);
    if (raw) raw->cancel();
  };
  // The entry may have been removed while the post was waiting, which leaves raw null; rejection()
  // allows for that.
  if (!raw || !self->isCurrent(generation)) {
    rejection();
    co_return;
  }
  std::shared_ptr<ZanvoStreamIO> io = self->makePendingStream(id, raw, vencryptClientLabel());
  auto closing = [&] {
    self->dropPendingHandshake(id);
    closeInBackground(io);
  };
  auto cancelled = [&]() -> asio::awaitable<bool> {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
  };

  // Nobody is asked before TLS is up: a viewer that stalls or sends garbage
  // in the clear never reaches the person. The readiness deadline pauses
  // while the person is asked.
  std::exception_ptr failure;
  // A co_await is not allowed inside a catch handler, so the failure is stored and dealt with
  // after the block.
  try {
    auto connection = std::static_pointer_cast<ZanvoConnectionIO>(io);
    co_await connection->startAndWaitReady(self->timings_.vencryptReadySeconds, nullptr, false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A cancelled or outdated admission is expected to fail, so only a failure of a current one is
    // logged.
    if (!(co_await cancelled()) && self->isCurrent(generation)) {
      self->logger_.notice("Rejected VeNCrypt session: {}", logPublic(describeFailure(failure)));
    }
    closing();
    co_return;
  }
  // A stop during the approval closes without a word.
  if ((co_await cancelled()) || !self->isCurrent(generation)) {
    closing();
    co_return;
  }
  self->markSecured(id);

  // TLS can be ready without an approval. The refusal then travels over the finished TLS stream,
  // where the viewer can read it. If no version was recorded, the 3.8 form with the reason is
  // used.
  if (!peer.approval->isApproved()) {
    const RFBVersion version = peer.negotiator->negotiatedClientVersion().value_or(RFBVersion::v38);
    try {
      co_await io->send(makeVeNCryptRefusal(version));
    } catch (const std::exception& e) {
      self->logger_.notice("Rejected VeNCrypt session: {}", logPublic(std::string(e.what())));
    }
    closing();
    co_return;
  }

  // A standard viewer gets framebuffer, clipboard and input only. The extras, such as display
  // lists, file transfer and video codecs, are cleared explicitly so that they do not depend on
  // the struct's defaults.
  ServerCapabilities capabilities;
  capabilities.framebuffer = true;
  capabilities.clipboardPolicy = self->serverClipboardPolicy_;
  capabilities.remoteInput = self->capabilities_.remoteInput;
  capabilities.platform = self->capabilities_.platform;
  capabilities.supportedVideoCodecs.clear();
  capabilities.multiMonitor = false;
  capabilities.fileTransfer = FileTransferPolicy::disabled;
  capabilities.displays.clear();
  capabilities.activeDisplayID.reset();
  capabilities.remoteInputUpdates = false;
  capabilities.fileTransferCredits = false;
  ActiveClientInfo info(id, "VeNCrypt Client", interopFingerprint(id), std::chrono::system_clock::now(),
                        self->capabilities_.remoteInput, self->serverClipboardPolicy_, "VeNCrypt X509", true);
  // Stays false both when startSession returns false and when it throws, so one branch cleans up
  // for both.
  bool started = false;
  try {
    started = co_await self->startSession(std::move(info), io, std::move(capabilities), true, generation);
  } catch (const std::exception& e) {
    self->logger_.notice("Rejected VeNCrypt session: {}", logPublic(std::string(e.what())));
  }
  if (!started) {
    closing();
    co_return;
  }
  self->dropPendingHandshake(id);
}

}  // namespace zanvo
