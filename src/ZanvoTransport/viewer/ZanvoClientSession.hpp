#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoIdentity/DeviceIdentity.hpp"
#include "ZanvoIdentity/TrustStore.hpp"
#include "ZanvoRFB/RFBClientStateMachine.hpp"
#include "ZanvoRFB/RFBCutTextEncoding.hpp"
#include "ZanvoRFB/RFBPixelFormat.hpp"
#include "ZanvoRFB/RFBRectangle.hpp"
#include "ZanvoRFB/VideoCodecPreference.hpp"
#include "ZanvoRelayProtocol/ClipboardPolicy.hpp"
#include "ZanvoRelayProtocol/ZanvoControlClientMessage.hpp"
#include "ZanvoRelayProtocol/ZanvoHello.hpp"
#include "ZanvoSupport/Bytes.hpp"
#include "ZanvoSupport/Log.hpp"
#include "ZanvoSupport/StrandActor.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/ClipboardSendResult.hpp"
#include "ZanvoTransport/ConnectionParameters.hpp"
#include "ZanvoTransport/HostPortEndpoint.hpp"
#include "ZanvoTransport/NetworkConnection.hpp"
#include "ZanvoTransport/TLSPeerVerifier.hpp"
#include "ZanvoTransport/TLSVerificationControl.hpp"
#include "ZanvoTransport/ZanvoStreamIO.hpp"
#include "ZanvoTransport/viewer/ClientFrameDecodeWorker.hpp"
#include "ZanvoTransport/viewer/ZanvoClientSessionEvent.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zanvo {

/// The deadlines of a client session's connect and initialization phases.
/// The defaults are the product's; tests shorten them.
struct ZanvoClientSessionTiming {
  /// TCP and TLS ready; time spent on a pairing approval does not count.
  double readinessSeconds = 10;
  /// The host's hello (covers the host's own pairing approval).
  double helloSeconds = 120;
  /// Writing the acknowledgement.
  double acknowledgementSeconds = 15;
  /// RFB handshake up to ServerInit, natively and after VeNCrypt.
  double rfbInitializationSeconds = 15;
  double rfbInitializationVeNCryptSeconds = 65;
};

/// The viewer's side of one session with one host: connect, run RFB, keep a
/// decoded copy of the desktop, send input back, end once.
///
/// An actor (every operation runs on its strand). The owner creates one per
/// connection attempt, calls one connect operation, and ends it with `stop()`
/// (no event); any other end delivers exactly one `disconnected`.
class ZanvoClientSession final : public StrandActor, public std::enable_shared_from_this<ZanvoClientSession> {
 public:
  using Timing = ZanvoClientSessionTiming;

  /// Makes the network connection of `connectDirect` (tests put another
  /// transport under the session); by default a TCP/TLS socket.
  using ConnectionFactory =
      std::function<std::shared_ptr<NetworkConnection>(const std::string& host, uint16_t port, ConnectionParameters)>;

  /// Read sizes: while initializing and while running.
  static constexpr std::size_t initializationReadBytes = 65536;
  static constexpr std::size_t runningReadBytes = 131072;

  /// `executor` runs the session and its network I/O; `decodeExecutor` is
  /// the CPU pool that decoding runs on (never the I/O threads). Opens
  /// nothing and starts no task.
  static std::shared_ptr<ZanvoClientSession> create(boost::asio::any_io_executor executor,
                                                    boost::asio::any_io_executor decodeExecutor,
                                                    std::shared_ptr<const DeviceIdentity> identity,
                                                    std::shared_ptr<TrustStore> trustStore, std::string clientName,
                                                    ClipboardPolicy requestedClipboard, Timing timing = {});

  // Connecting

  /// Native TLS 1.3 with mutual certificates to a host and port or to a
  /// service found by Bonjour, then the hello exchange; returns once the RFB
  /// run has started. Throws `CancellationError` on a stopped session,
  /// `IdentityError`, `TransportError` or `ControlEnvelopeError`.
  boost::asio::awaitable<void> connectDirect(NetworkEndpoint endpoint, std::string applicationProtocol,
                                             ApprovalHandler approvalHandler, ZanvoClientEventCallback eventCallback);

  /// The native road over a stream that is already open and whose peer is
  /// authenticated as `authenticatedFingerprint` (the relay road's sealed
  /// stream after its identity proof): hello, acknowledgement, RFB run.
  /// Throws as `connectDirect`; on failure the stream is closed.
  boost::asio::awaitable<void> connectEstablished(std::shared_ptr<ZanvoStreamIO> io,
                                                  DeviceFingerprint authenticatedFingerprint,
                                                  ZanvoClientEventCallback eventCallback);

  // Input and control

  boost::asio::awaitable<void> sendPointer(uint8_t buttonMask, uint16_t x, uint16_t y);
  boost::asio::awaitable<void> sendKey(bool down, uint32_t keysym);
  struct KeyStroke {
    bool down = false;
    uint32_t keysym = 0;
  };
  /// All events in one write, nothing between them.
  boost::asio::awaitable<void> sendKeySequence(std::vector<KeyStroke> strokes);
  boost::asio::awaitable<ClipboardSendResult> sendClipboard(std::string text);
  /// Throws `TransportError::connectionClosed` without a stream or once
  /// stopped, `ControlEnvelopeError` for a message that cannot be encoded,
  /// and the stream's write error.
  boost::asio::awaitable<void> sendControlMessage(ZanvoControlClientMessage message);
  boost::asio::awaitable<void> selectDisplay(uint32_t displayID);
  boost::asio::awaitable<void> setVideoMode(VideoCodecPreference preference);

  /// Pauses (false) or resumes (true) the picture; returns once this call's
  /// change has been applied. Calls take effect in call order.
  boost::asio::awaitable<void> setVideoDecodingEnabled(bool enabled);

  /// Ends the session without an event.
  boost::asio::awaitable<void> stop();

  // State, for the owner's display and for tests (read on the strand).
  const SessionMetrics& metrics() const { return metrics_; }
  const std::optional<ZanvoHello>& activeHello() const { return activeHello_; }
  ClipboardPolicy effectiveClipboardPolicy() const { return effectiveClipboardPolicy_; }
  bool isStopped() const { return isStopped_; }
  bool continuousUpdatesActive() const { return continuousUpdatesActive_; }
  bool hasStream() const { return streamIO_ != nullptr; }

  void setConnectionFactoryForTesting(ConnectionFactory factory) { connectionFactory_ = std::move(factory); }
  void setDecodeClockForTesting(ClientFrameDecodeWorker::Clock clock) { decodeClock_ = std::move(clock); }

  /// Marks a transfer as ended for this viewer (bounded: the set is emptied
  /// when it would grow past 257).
  void markTransferTerminal(const boost::uuids::uuid& id);
  const std::set<boost::uuids::uuid>& terminalTransferIDs() const { return terminalTransferIDs_; }

 private:
  ZanvoClientSession(boost::asio::any_io_executor executor, boost::asio::any_io_executor decodeExecutor,
                     std::shared_ptr<const DeviceIdentity> identity, std::shared_ptr<TrustStore> trustStore,
                     std::string clientName, ClipboardPolicy requestedClipboard, Timing timing);

  // Teardown
  boost::asio::awaitable<void> finish(std::optional<std::string> reason, bool notify);
  boost::asio::awaitable<void> deliver(ZanvoClientSessionEvent event);

  // Connect paths
  boost::asio::awaitable<void> connectDirectBody(NetworkEndpoint endpoint, std::string applicationProtocol,
                                                 ApprovalHandler approvalHandler,
                                                 ZanvoClientEventCallback eventCallback);
  boost::asio::awaitable<void> connectEstablishedBody(std::shared_ptr<ZanvoStreamIO> io,
                                                      DeviceFingerprint authenticatedFingerprint,
                                                      ZanvoClientEventCallback eventCallback);
  void beginConnect(ZanvoClientEventCallback eventCallback, bool vencrypt);
  boost::asio::awaitable<void> undoConnect(std::shared_ptr<ZanvoStreamIO> io);
  boost::asio::awaitable<void> performNativeHandshake(std::shared_ptr<ZanvoStreamIO> io,
                                                      DeviceFingerprint authenticatedFingerprint);
  boost::asio::awaitable<void> throwIfStoppedOrCancelled();

  // The RFB run
  boost::asio::awaitable<void> runSession(std::shared_ptr<ZanvoStreamIO> io, bool vencryptInterop, bool native,
                                          bool cursorUpdates);
  struct Run;
  boost::asio::awaitable<void> runRFBInitialization(Run& run, double deadlineSeconds);
  boost::asio::awaitable<void> processIncoming(Run& run, Bytes data);
  boost::asio::awaitable<void> handleServerMessage(Run& run, RFBServerMessage message);
  boost::asio::awaitable<void> handleInitialized(Run& run, const RFBServerInit& serverInit);
  boost::asio::awaitable<void> handleFramebufferUpdate(std::vector<RFBEncodedRectangle> rectangles,
                                                       std::shared_ptr<ZanvoStreamIO> io, RFBPixelFormat pixelFormat,
                                                       std::shared_ptr<ClientFrameDecodeWorker> worker);
  boost::asio::awaitable<void> enableContinuousUpdatesIfSupported(std::shared_ptr<ZanvoStreamIO> io,
                                                                  std::shared_ptr<ClientFrameDecodeWorker> worker);
  boost::asio::awaitable<void> handleControlMessage(Bytes payload);
  /// Waits until file-transfer work queued before this point has finished;
  /// fence replies are ordered behind it.
  boost::asio::awaitable<void> fileWorkBarrier();
  // Requests for the whole framebuffer; scalar arguments, so that no
  // temporary message lives across the write (see docs/ARCHITECTURE.md).
  boost::asio::awaitable<void> sendUpdateRequest(std::shared_ptr<ZanvoStreamIO> io, bool incremental,
                                                 uint16_t width, uint16_t height);
  boost::asio::awaitable<void> sendContinuousUpdates(std::shared_ptr<ZanvoStreamIO> io, bool enable,
                                                     uint16_t width, uint16_t height);

  // Input bodies
  boost::asio::awaitable<void> sendInputBody(std::vector<RFBClientMessage> messages);
  boost::asio::awaitable<ClipboardSendResult> sendClipboardBody(std::string text);
  boost::asio::awaitable<void> sendControlMessageBody(ZanvoControlClientMessage message);
  boost::asio::awaitable<void> setVideoDecodingEnabledBody(bool enabled);
  static boost::asio::awaitable<void> videoLifecycleStep(std::weak_ptr<ZanvoClientSession> weak,
                                                         std::shared_ptr<Task> predecessor, bool enabled);
  boost::asio::awaitable<void> applyVideoDecodingEnabled(bool enabled);
  boost::asio::awaitable<void> stopBody();

  RFBCutTextEncoding cutTextEncoding() const {
    return isVeNCryptInterop_ ? RFBCutTextEncoding::isoLatin1 : RFBCutTextEncoding::utf8;
  }

  Logger logger_;
  boost::asio::any_io_executor ioExecutor_;
  boost::asio::any_io_executor decodeExecutor_;
  std::shared_ptr<const DeviceIdentity> identity_;
  std::shared_ptr<TrustStore> trustStore_;
  std::string clientName_;
  ClipboardPolicy requestedClipboard_;
  Timing timing_;

  std::shared_ptr<ZanvoStreamIO> streamIO_;
  std::shared_ptr<TLSVerificationControl> verificationControl_;
  Task receiveTask_;
  std::shared_ptr<ClientFrameDecodeWorker> frameDecodeWorker_;
  bool videoDecodingEnabled_ = true;
  std::shared_ptr<Task> videoLifecycleTask_;
  uint64_t videoLifecycleGeneration_ = 0;
  std::optional<ZanvoHello> activeHello_;
  ClipboardPolicy effectiveClipboardPolicy_ = ClipboardPolicy::off;
  ZanvoClientEventCallback eventCallback_;
  SessionMetrics metrics_;
  bool continuousUpdatesActive_ = false;
  bool supportsContinuousUpdates_ = false;
  bool needsFullRefreshAfterResize_ = false;
  bool isStopped_ = false;
  bool didFinish_ = false;
  bool isVeNCryptInterop_ = false;
  // Set by the run while it ends, so that its own finish does not cancel it.
  bool runIsEnding_ = false;
  std::set<boost::uuids::uuid> terminalTransferIDs_;
  std::vector<Bytes> pendingSyncNextFences_;

  ConnectionFactory connectionFactory_;
  ClientFrameDecodeWorker::Clock decodeClock_;
};

}  // namespace zanvo
