// How a client session reaches its host: the direct TLS road (host and port,
// or a Bonjour service) and the native hello exchange that every native road
// ends in.
#include "ZanvoTransport/viewer/ZanvoClientSession.hpp"

#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"
#include "ZanvoRelayProtocol/ControlEnvelopeCodec.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/PeerCertificateCapture.hpp"
#include "ZanvoTransport/SocketConnection.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/ZanvoConnectionIO.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace asio = boost::asio;

namespace zanvo {

namespace {

// Uses the steady clock, so a change of the system time can't shorten or stretch a wait. The
// seconds may be fractional: 2.5 gives a point two and a half seconds after this call, not after
// the wait begins.
std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// Reads one envelope: a header of fixed size, the body length decoded from it, then exactly that
// many bytes. `io` is taken by value so that the coroutine frame keeps the stream alive across
// both reads.
asio::awaitable<ZanvoHello> readHello(std::shared_ptr<ZanvoStreamIO> io) {
  Bytes header = co_await io->receiveExact(ControlEnvelopeCodec::headerBytes);
  const std::size_t length = ControlEnvelopeCodec::decodeLength(header);
  Bytes body = co_await io->receiveExact(length);
  co_return ControlEnvelopeCodec::decode<ZanvoHello>(body);
}

// Takes `data` by value so the coroutine owns the bytes while it is suspended; a reference could
// outlive the caller's buffer.
asio::awaitable<void> writeAll(std::shared_ptr<ZanvoStreamIO> io, Bytes data) { co_await io->send(std::move(data)); }

}  // namespace

// Where a host and port, or a Bonjour service, is reached.
std::pair<std::string, uint16_t> ZanvoClientSession::targetOf(const NetworkEndpoint& endpoint) {
  if (const auto* hostPort = std::get_if<NetworkEndpoint::HostPort>(&endpoint.value)) {
    if (hostPort->port == 0) throw TransportError::invalidPort(0);
    return {hostPort->host, hostPort->port};
  }
  const auto& service = std::get<NetworkEndpoint::Service>(endpoint.value);
  // A service counts as resolved once it has a port and at least one of address and host name.
  if (service.port == 0 || (service.address.empty() && service.hostName.empty())) {
    throw TransportError::connectionFailed("Bonjour service " + service.name + " has not resolved to an address");
  }
  // The numeric address is preferred; the host name is used only when there is none.
  if (service.address.empty()) return {service.hostName, service.port};
  // A link-local IPv6 address is reachable only through the interface it
  // was found on.
  std::string address = service.address;
  const bool linkLocal = address.rfind("fe80:", 0) == 0 || address.rfind("FE80:", 0) == 0;
  // For example, "fe80::1" found on interface 4 becomes "fe80::1%4". An address that already has a
  // zone keeps it, and index 0 adds none.
  if (linkLocal && address.find('%') == std::string::npos && service.interfaceIndex > 0) {
    address += "%" + std::to_string(service.interfaceIndex);
  }
  return {address, service.port};
}

std::shared_ptr<NetworkConnection> ZanvoClientSession::makeConnection(const NetworkEndpoint& endpoint,
                                                                      ConnectionParameters parameters) {
  const auto [host, port] = targetOf(endpoint);
  return connectionFactory_ ? connectionFactory_(host, port, std::move(parameters))
                            : SocketConnection::makeClient(ioExecutor_, host, port, std::move(parameters));
}

// The stop check comes first, so a stopped session keeps its previous callback and mode.
void ZanvoClientSession::beginConnect(ZanvoClientEventCallback eventCallback, bool vencrypt) {
  if (isStopped_) throw CancellationError();
  eventCallback_ = std::move(eventCallback);
  isVeNCryptInterop_ = vencrypt;
}

// Meant to follow each wait of a connect: a stop or cancellation may arrive while the coroutine is
// suspended, and a step that succeeded anyway must not carry the attempt further.
asio::awaitable<void> ZanvoClientSession::throwIfStoppedOrCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (isStopped_ || state.cancelled() != asio::cancellation_type::none) throw CancellationError();
}

asio::awaitable<void> ZanvoClientSession::undoConnect(std::shared_ptr<ZanvoStreamIO> io) {
  // A failed attempt undoes only its own stream; a stop that happened
  // meanwhile has already taken it.
  co_await asio::this_coro::reset_cancellation_state();
  // With Asio's defaults, a cancellation still recorded would make this `co_await` throw before
  // the close ran, hence the reset above. Close errors are dropped so the caller sees the failure
  // that ended the attempt.
  try {
    co_await io->close();
  } catch (...) {
  }
  if (streamIO_ == io) streamIO_.reset();
}

asio::awaitable<void> ZanvoClientSession::connectDirect(NetworkEndpoint endpoint, std::string applicationProtocol,
                                                        ApprovalHandler approvalHandler,
                                                        ZanvoClientEventCallback eventCallback) {
  return onStrand(connectDirectBody(std::move(endpoint), std::move(applicationProtocol), std::move(approvalHandler),
                                    std::move(eventCallback)));
}

asio::awaitable<void> ZanvoClientSession::connectDirectBody(NetworkEndpoint endpoint, std::string applicationProtocol,
                                                            ApprovalHandler approvalHandler,
                                                            ZanvoClientEventCallback eventCallback) {
  auto self = shared_from_this();
  // Stays outside the `try`: when the session is already stopped, this throws before there is a
  // stream to undo.
  beginConnect(std::move(eventCallback), false);
  auto capture = std::make_shared<PeerCertificateCapture>();
  // One control is shared by the TLS parameters, the readiness wait and the session member, so
  // cancelling it on failure reaches the verification of this attempt.
  auto control = std::make_shared<TLSVerificationControl>();
  verificationControl_ = control;
  // Fails with the identity's error before any connection exists.
  ConnectionParameters parameters = ZanvoTLSParameters::makeParameters(
      identity_, trustStore_, false, capture, std::move(approvalHandler), std::move(applicationProtocol), control);
  std::shared_ptr<NetworkConnection> connection = makeConnection(endpoint, std::move(parameters));
  auto io = ZanvoConnectionIO::create(std::move(connection), std::string(ZanvoCoreConstants::bundleIdentifier) + ".client");
  // Stored before the first wait, so the session holds the stream while the attempt is still
  // running.
  streamIO_ = io;
  // C++ forbids `co_await` inside a catch handler, so the exception is kept here and rethrown
  // after the asynchronous cleanup.
  std::exception_ptr failure;
  try {
    co_await io->startAndWaitReady(timing_.readinessSeconds, control, true);
    co_await throwIfStoppedOrCancelled();
    // Read only after the connection is ready. Without a fingerprint there is nothing to compare
    // the hello with, so the attempt fails.
    const auto fingerprint = capture->fingerprint();
    if (!fingerprint) throw IdentityError::untrustedPeer("missing-tls-peer");
    co_await performNativeHandshake(io, *fingerprint);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  control->cancelAll();
  co_await undoConnect(io);
  std::rethrow_exception(failure);
}

asio::awaitable<void> ZanvoClientSession::connectEstablished(std::shared_ptr<ZanvoStreamIO> io,
                                                             DeviceFingerprint authenticatedFingerprint,
                                                             ZanvoClientEventCallback eventCallback) {
  return onStrand(connectEstablishedBody(std::move(io), std::move(authenticatedFingerprint), std::move(eventCallback)));
}

asio::awaitable<void> ZanvoClientSession::connectEstablishedBody(std::shared_ptr<ZanvoStreamIO> io,
                                                                 DeviceFingerprint authenticatedFingerprint,
                                                                 ZanvoClientEventCallback eventCallback) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    // Inside the `try`, unlike in `connectDirectBody`: the stream already exists, so it must be
    // closed even when the session was stopped beforehand.
    beginConnect(std::move(eventCallback), false);
    streamIO_ = io;
    co_await performNativeHandshake(io, std::move(authenticatedFingerprint));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  co_await undoConnect(io);
  std::rethrow_exception(failure);
}

asio::awaitable<void> ZanvoClientSession::performNativeHandshake(std::shared_ptr<ZanvoStreamIO> io,
                                                                 DeviceFingerprint authenticatedFingerprint) {
  // The hello wait covers the host's own pairing approval, which it finishes
  // before it sends its hello.
  std::function<asio::awaitable<ZanvoHello>()> read = [io] { return readHello(io); };
  // The host speaks first: its hello is read and checked before the acknowledgement goes out. A
  // failure here only throws; the calling connect body closes the stream.
  ZanvoHello hello =
      co_await runPhaseStep<ZanvoHello>(io, "peer approval and server hello", deadlineAfter(timing_.helloSeconds), read);
  co_await throwIfStoppedOrCancelled();
  // Versions must be equal; neither an older nor a newer host is accepted.
  if (hello.protocolVersion != zanvoProtocolVersion) {
    throw TransportError::protocolVersionMismatch(int(hello.protocolVersion));
  }
  // The hello only claims an identity. It must match the fingerprint the caller passed in as
  // authenticated, or a host could present itself as another device.
  if (hello.fingerprint != authenticatedFingerprint) {
    throw TransportError::peerIdentityMismatch(authenticatedFingerprint.shortFingerprint(),
                                               hello.fingerprint.shortFingerprint());
  }
  // Session state is taken from the hello only after both checks pass, so a rejected host leaves
  // the policy and active hello unchanged.
  effectiveClipboardPolicy_ = hello.capabilities.effectiveClipboardPolicy(requestedClipboard_);
  activeHello_ = hello;

  ZanvoClientAck ack;
  ack.protocolVersion = zanvoProtocolVersion;
  ack.clientName = clientName_;
  ack.fingerprint = identity_->fingerprint();
  ack.requestedClipboard = requestedClipboard_;
  ack.supportsRemoteInputUpdates = true;
  Bytes envelope = ControlEnvelopeCodec::encode(ack);
  // The lambda is a plain function that passes copies to `writeAll`, so the coroutine's frame
  // holds its own stream pointer and bytes and doesn't depend on the lambda's captures.
  std::function<asio::awaitable<void>()> write = [io, envelope] { return writeAll(io, envelope); };
  // The deadline is computed afresh, so time spent waiting for approval doesn't eat into the time
  // for this write.
  co_await runPhaseStep<void>(io, "client acknowledgement", deadlineAfter(timing_.acknowledgementSeconds), write);
  co_await throwIfStoppedOrCancelled();

  // Started only once the acknowledgement is written, so the session's traffic can't overtake the
  // hello exchange. The task is not awaited here, so the connect call doesn't wait for the session
  // to end.
  receiveTask_ = Task::start(strand(), runSession(io, false, true, true));
}

}  // namespace zanvo
