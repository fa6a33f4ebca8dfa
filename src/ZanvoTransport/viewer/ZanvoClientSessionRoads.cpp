// The two other ways to a host: a standard VNC server over VeNCrypt
// X509None, and a one-time code through the rendezvous service and the
// end-to-end sealed relay.
#include "ZanvoTransport/viewer/ZanvoClientSession.hpp"

#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"
#include "ZanvoRelayProtocol/RelayCryptoError.hpp"
#include "ZanvoRelayProtocol/RelaySessionCipher.hpp"
#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoRelayProtocol/X25519PrivateKey.hpp"
#include "ZanvoTransport/PeerCertificateCapture.hpp"
#include "ZanvoTransport/RelayPeerAuthentication.hpp"
#include "ZanvoTransport/RendezvousClient.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/ZanvoConnectionIO.hpp"
#include "ZanvoTransport/ZanvoRelaySessionIO.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"

namespace asio = boost::asio;

namespace zanvo {

asio::awaitable<void> ZanvoClientSession::connectVeNCrypt(NetworkEndpoint endpoint, std::string displayName,
                                                          ApprovalHandler approvalHandler,
                                                          ZanvoClientEventCallback eventCallback) {
  // The body is a coroutine of its own that takes its arguments by value, so endpoint, name and
  // callbacks live in its frame for as long as it runs and the caller's copies may go.
  return onStrand(connectVeNCryptBody(std::move(endpoint), std::move(displayName), std::move(approvalHandler),
                                      std::move(eventCallback)));
}

asio::awaitable<void> ZanvoClientSession::connectVeNCryptBody(NetworkEndpoint endpoint, std::string displayName,
                                                              ApprovalHandler approvalHandler,
                                                              ZanvoClientEventCallback eventCallback) {
  // Keeps the session alive across each suspension below, even if the caller lets go of its own
  // reference while the connection is still being set up.
  auto self = shared_from_this();
  beginConnect(std::move(eventCallback), true);
  // Shared with the TLS parameters and read again once the connection is ready: this is how the
  // peer's fingerprint gets from the TLS handshake back into this method.
  auto capture = std::make_shared<PeerCertificateCapture>();
  auto control = std::make_shared<TLSVerificationControl>();
  // One control object serves the TLS parameters, the readiness wait and the failure path below,
  // which cancels through it.
  verificationControl_ = control;
  ConnectionParameters parameters = ZanvoTLSParameters::makeVeNCryptClientParameters(
      identity_, trustStore_, capture, std::move(approvalHandler), control);
  std::shared_ptr<NetworkConnection> connection = makeConnection(endpoint, std::move(parameters));
  auto io = ZanvoConnectionIO::create(std::move(connection),
                                      std::string(ZanvoCoreConstants::bundleIdentifier) + ".vencrypt-client");
  streamIO_ = io;
  std::exception_ptr failure;
  std::optional<DeviceFingerprint> fingerprint;
  try {
    co_await io->startAndWaitReady(timing_.readinessSeconds, control, true);
    // A stop or a cancellation may have landed while the wait was suspended, so it is looked for
    // before the result is used.
    co_await throwIfStoppedOrCancelled();
    fingerprint = capture->fingerprint();
    // A ready connection without a captured fingerprint is refused. The hello below dereferences
    // the optional and relies on this.
    if (!fingerprint) throw IdentityError::untrustedPeer("missing-vencrypt-peer");
  } catch (...) {
    // A handler cannot contain co_await, so the exception is kept here and the cleanup runs after
    // the handler has been left. The caller gets the first error, once undoConnect is through.
    failure = std::current_exception();
  }
  if (failure) {
    control->cancelAll();
    co_await undoConnect(io);
    std::rethrow_exception(failure);
  }

  // A standard server sends no hello: the session's own stands in for it,
  // with what such a server can offer.
  ServerCapabilities capabilities;
  capabilities.framebuffer = true;
  // The server has announced no policy, so the session's own request stands on both sides of the
  // calculation of the effective policy below.
  capabilities.clipboardPolicy = requestedClipboard_;
  capabilities.remoteInput = true;
  capabilities.platform = ZanvoPlatform::macOS;
  // No video codecs, in line with the run started below: with native false it offers neither HEVC
  // nor H.264 nor the control encoding.
  capabilities.supportedVideoCodecs.clear();
  capabilities.multiMonitor = false;
  capabilities.fileTransfer = FileTransferPolicy::disabled;
  // With an empty list handleInitialized reports Connected alone and leaves out the
  // DisplaysUpdated event.
  capabilities.displays.clear();
  capabilities.activeDisplayID.reset();
  capabilities.remoteInputUpdates = true;
  capabilities.fileTransferCredits = true;
  ZanvoHello hello;
  hello.protocolVersion = zanvoProtocolVersion;
  // Holds only until ServerInit: if the server sends a name that is not empty, handleInitialized
  // puts it in place of this one.
  hello.deviceName = std::move(displayName);
  hello.fingerprint = *fingerprint;
  hello.capabilities = capabilities;
  effectiveClipboardPolicy_ = capabilities.effectiveClipboardPolicy(requestedClipboard_);
  // Has to be set before the run starts, because handleInitialized returns without reporting
  // Connected when there is no hello.
  activeHello_ = hello;
  // The flags are VeNCrypt handshake yes, native no, cursor updates yes. Connected is delivered by
  // this run once ServerInit has been handled, not by this method.
  receiveTask_ = Task::start(strand(), runSession(io, true, false, true));
}

asio::awaitable<void> ZanvoClientSession::connectRelay(boost::urls::url baseURL, std::string sessionCode,
                                                       std::optional<DeviceFingerprint> expectedServerFingerprint,
                                                       ApprovalHandler approvalHandler,
                                                       ZanvoClientEventCallback eventCallback) {
  return onStrand(connectRelayBody(std::move(baseURL), std::move(sessionCode), std::move(expectedServerFingerprint),
                                   std::move(approvalHandler), std::move(eventCallback)));
}

asio::awaitable<void> ZanvoClientSession::connectRelayBody(boost::urls::url baseURL, std::string sessionCode,
                                                           std::optional<DeviceFingerprint> expectedServerFingerprint,
                                                           ApprovalHandler approvalHandler,
                                                           ZanvoClientEventCallback eventCallback) {
  auto self = shared_from_this();
  beginConnect(std::move(eventCallback), false);
  // A key for this attempt alone: one key, one cipher.
  const X25519PrivateKey key = X25519PrivateKey::generate();
  RelayJoinParams params;
  // Copied rather than moved, since the same base URL is needed again for the WebSocket address
  // after the join.
  params.baseURL = baseURL;
  params.sessionCode = std::move(sessionCode);
  params.viewerFingerprint = identity_->fingerprint();
  params.viewerName = clientName_;
  params.viewerEphemeralPublicKey.assign(key.publicKeyRaw().begin(), key.publicKeyRaw().end());
  const RelayJoinedSession joined = co_await RendezvousClient::joinSession(std::move(params));
  co_await throwIfStoppedOrCancelled();

  // The host's key arrives as Base64 text. Text that does not decode is reported as an invalid
  // peer key, before a cipher or a stream exists.
  const std::optional<Bytes> hostPublic = StrictBase64::decode(joined.serverEphemeralPublicKeyBase64);
  if (!hostPublic) throw RelayCryptoError::invalidPeerPublicKey();
  const DeviceFingerprint hostFingerprint(joined.serverFingerprint);
  // A code that leads elsewhere is refused before anything is opened.
  if (expectedServerFingerprint && *expectedServerFingerprint != hostFingerprint) {
    throw TransportError::peerIdentityMismatch(expectedServerFingerprint->shortFingerprint(),
                                               hostFingerprint.shortFingerprint());
  }
  // Built from this attempt's private key, the host's public key, both fingerprints and the viewer
  // role, then moved into the relay stream, which is left as its one owner.
  RelaySessionCipher cipher(key, *hostPublic, identity_->fingerprint(), hostFingerprint, SessionRole::viewer);
  const boost::urls::url url =
      RendezvousClient::makeWebSocketURL(baseURL, joined.sessionId, "viewer", joined.viewerTicket);
  auto relay = ZanvoRelaySessionIO::make(ioExecutor_, url, joined.sessionId, std::move(cipher), RelayHeartbeatPolicy{});
  streamIO_ = relay;

  std::exception_ptr failure;
  // From here on a relay stream exists, so a failure has to pass through undoConnect instead of
  // leaving the method directly.
  try {
    co_await throwIfStoppedOrCancelled();
    RelayAuthContext context;
    context.io = relay;
    context.localIdentity = identity_;
    context.trustStore = trustStore_;
    context.expectedFingerprint = hostFingerprint;
    // Names the session id and both ephemeral keys, so the authentication is given the very
    // exchange the cipher was built from.
    context.transcript = ZanvoRelaySessionIO::buildTranscript(joined.sessionId, *hostPublic, key.publicKeyRaw());
    context.approvalHandler = std::move(approvalHandler);
    context.networkTimeoutSeconds = 15;
    context.localRole = SessionRole::viewer;
    RelayVerifiedPeer verified = co_await authenticateRelayPeer(std::move(context));
    co_await throwIfStoppedOrCancelled();
    std::shared_ptr<ZanvoStreamIO> stream = verified.io;
    // The handshake runs over the stream that the authentication returned and with the fingerprint
    // it verified, not with the raw relay and the announced value.
    co_await performNativeHandshake(std::move(stream), verified.fingerprint);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  co_await undoConnect(relay);
  std::rethrow_exception(failure);
}

}  // namespace zanvo
