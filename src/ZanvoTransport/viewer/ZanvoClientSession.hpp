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
#include "ZanvoRelayProtocol/ZanvoControlServerMessage.hpp"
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
#include "ZanvoTransport/OneShotContinuation.hpp"
#include "ZanvoTransport/ZanvoStreamIO.hpp"
#include "ZanvoTransport/files/BoundedFileInbox.hpp"
#include "ZanvoTransport/files/ClientDownloadAssembler.hpp"
#include "ZanvoTransport/files/FileTransferCreditWindow.hpp"
#include "ZanvoTransport/viewer/ClientFrameDecodeWorker.hpp"
#include "ZanvoTransport/viewer/ZanvoClientSessionEvent.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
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
  /// An upload waits this long for the host's acknowledgements, and this
  /// long again after its last chunk for the host's commit.
  std::chrono::steady_clock::duration fileCreditTimeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration uploadCompletionTimeout = std::chrono::seconds(30);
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

  /// A standard VNC server through VeNCrypt X509None: TLS 1.2-1.3 without a
  /// client certificate, the server's certificate pinned or approved, no
  /// hello (one is made up with `displayName`, which the desktop name
  /// replaces), interop RFB. Returns once the RFB run has started. Throws as
  /// `connectDirect`, and `IdentityError::untrustedPeer("missing-vencrypt-peer")`.
  boost::asio::awaitable<void> connectVeNCrypt(NetworkEndpoint endpoint, std::string displayName,
                                               ApprovalHandler approvalHandler, ZanvoClientEventCallback eventCallback);

  /// A one-time code: join through the rendezvous service at `baseURL`, the
  /// end-to-end sealed relay stream, identity proofs both ways, then the
  /// native road. With `expectedServerFingerprint` a code that leads to
  /// another host fails before any relay stream is opened
  /// (`TransportError::peerIdentityMismatch`). Throws as `connectDirect`,
  /// the rendezvous client's errors and `RelayCryptoError`.
  boost::asio::awaitable<void> connectRelay(boost::urls::url baseURL, std::string sessionCode,
                                            std::optional<DeviceFingerprint> expectedServerFingerprint,
                                            ApprovalHandler approvalHandler, ZanvoClientEventCallback eventCallback);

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

  // File transfer with the host's shared folder
  // (ZanvoClientSessionFileTransfers.cpp). Results arrive as events.

  /// Asks for one page of a folder ("" is the shared folder itself); the
  /// next page with the previous page's `nextCursor`. Throws the send's error.
  boost::asio::awaitable<void> listDirectory(boost::uuids::uuid requestID, std::string relativePath,
                                             std::optional<std::string> cursor = std::nullopt,
                                             std::optional<int64_t> limit = std::nullopt);
  /// Asks for a file; it arrives verified as `fileDownloadCompleted`, its
  /// name reduced to a safe base name (the host's own text kept apart, for
  /// display). Only a download the viewer asked for is accepted: a
  /// `downloadStart` whose request is not outstanding is refused and
  /// cancelled towards the host. Staging files not handed out are removed
  /// when the session ends.
  boost::asio::awaitable<void> downloadFile(boost::uuids::uuid requestID, std::string relativePath);
  /// Stops an upload, a download, or a download request not started yet, at
  /// once and without waiting for the host. Never throws.
  boost::asio::awaitable<void> cancelTransfer(boost::uuids::uuid transferID);
  /// Sends a local file to `relativePath` in the host's shared folder and
  /// returns once the host verified and committed it. Throws on every
  /// failure (a cancellation error when cancelled).
  boost::asio::awaitable<void> uploadFile(std::filesystem::path localURL, std::string relativePath,
                                          boost::uuids::uuid transferID, UploadConflictPolicy conflictPolicy);

  /// Where download staging folders go (default: the user's private cache).
  void setDownloadStagingParentForTesting(std::filesystem::path parent) { downloadStagingParent_ = std::move(parent); }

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
  boost::asio::awaitable<void> connectVeNCryptBody(NetworkEndpoint endpoint, std::string displayName,
                                                   ApprovalHandler approvalHandler,
                                                   ZanvoClientEventCallback eventCallback);
  boost::asio::awaitable<void> connectRelayBody(boost::urls::url baseURL, std::string sessionCode,
                                                std::optional<DeviceFingerprint> expectedServerFingerprint,
                                                ApprovalHandler approvalHandler,
                                                ZanvoClientEventCallback eventCallback);
  void beginConnect(ZanvoClientEventCallback eventCallback, bool vencrypt);
  static std::pair<std::string, uint16_t> targetOf(const NetworkEndpoint& endpoint);
  /// The TCP connection of a TLS road, from `connectionFactory_` when set.
  std::shared_ptr<NetworkConnection> makeConnection(const NetworkEndpoint& endpoint, ConnectionParameters parameters);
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
  /// Writes a control message already framed as RFB message 252 (a chunk);
  /// throws as `sendControlMessageBody`.
  boost::asio::awaitable<void> sendEncodedControl(Bytes message);
  /// The stream control messages go to; throws `policyDenied` on the
  /// VeNCrypt road, `connectionClosed` without a running stream.
  std::shared_ptr<ZanvoStreamIO> controlStream() const;
  boost::asio::awaitable<void> setVideoDecodingEnabledBody(bool enabled);
  static boost::asio::awaitable<void> videoLifecycleStep(std::weak_ptr<ZanvoClientSession> weak,
                                                         std::shared_ptr<Task> predecessor, bool enabled);
  boost::asio::awaitable<void> applyVideoDecodingEnabled(bool enabled);
  boost::asio::awaitable<void> stopBody();

  // File transfers (ZanvoClientSessionFileTransfers.cpp)
  struct ActiveClientUpload {
    std::string fileName;
    int64_t totalBytes = 0;
    std::optional<std::string> failedMessage;
    std::optional<TransferErrorCode> failedCode;
    bool failedByServer = false;
    bool isCancelled = false;
    bool isCompleted = false;
    OneShotContinuation<void>::Ptr completionWaiter;
    std::shared_ptr<FileTransferCreditWindow> credits;
  };
  std::shared_ptr<ClientDownloadWorker> downloadWorker();
  boost::asio::awaitable<void> listDirectoryBody(boost::uuids::uuid requestID, std::string relativePath,
                                                 std::optional<std::string> cursor, std::optional<int64_t> limit);
  boost::asio::awaitable<void> downloadFileBody(boost::uuids::uuid requestID, std::string relativePath);
  boost::asio::awaitable<void> cancelTransferBody(boost::uuids::uuid transferID);
  boost::asio::awaitable<void> cancelTransferNow(boost::uuids::uuid transferID);
  boost::asio::awaitable<void> sendQuietly(ZanvoControlClientMessage message);
  /// The file-transfer messages of `handleControlMessage`.
  boost::asio::awaitable<void> handleFileTransferControl(ZanvoControlServerMessage message);
  boost::asio::awaitable<void> handleDownloadStart(FileDownloadMetadata metadata);
  /// `data`: the chunk's bytes, nothing when its text was not Base64.
  boost::asio::awaitable<void> handleDownloadChunk(boost::uuids::uuid transferID, uint32_t chunkIndex,
                                                   std::optional<Bytes> data);
  /// Writes one chunk through the worker, then (after `previous`, the chunk
  /// before it) acknowledges it and reports it.
  boost::asio::awaitable<void> finishDownloadChunk(boost::uuids::uuid transferID, uint32_t chunkIndex,
                                                   std::optional<Bytes> data, std::shared_ptr<Task> previous);
  /// Returns once the last chunk handed to the worker has been finished.
  boost::asio::awaitable<void> waitForDownloadChunks();
  /// Download steps are written off the receive loop, one at a time in
  /// arrival order; a full queue ends the session.
  boost::asio::awaitable<void> queueDownloadChunk(boost::uuids::uuid transferID, uint32_t chunkIndex,
                                                  std::optional<Bytes> data);
  boost::asio::awaitable<void> queueDownloadStep(boost::uuids::uuid transferID, BoundedFileInbox::Work work);
  boost::asio::awaitable<void> handleTransferError(std::optional<boost::uuids::uuid> requestID,
                                                   std::optional<boost::uuids::uuid> transferID, std::string message,
                                                   std::optional<TransferErrorCode> code);
  boost::asio::awaitable<void> handleUploadAck(boost::uuids::uuid transferID, uint32_t chunkIndex, bool completed,
                                               std::optional<std::string> resolvedRelativePath);
  boost::asio::awaitable<void> uploadFileBody(std::filesystem::path localURL, std::string relativePath,
                                              boost::uuids::uuid transferID, UploadConflictPolicy conflictPolicy);
  boost::asio::awaitable<void> runUpload(FileUploadMetadata metadata, std::shared_ptr<class FileUploadReader> reader);
  void ensureUploadActive(const boost::uuids::uuid& transferID);
  bool isUploadActive(const boost::uuids::uuid& transferID) const;
  boost::asio::awaitable<void> waitForUploadCompletion(boost::uuids::uuid transferID);
  static boost::asio::awaitable<void> watchUploadCompletion(std::weak_ptr<ZanvoClientSession> weak,
                                                            boost::uuids::uuid transferID,
                                                            std::chrono::steady_clock::duration timeout);
  /// The file-transfer steps of `finish`.
  boost::asio::awaitable<void> endFileTransfers(const std::optional<std::string>& reason);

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
  std::set<boost::uuids::uuid> cancelledDownloadRequestIDs_;
  /// Download requests sent and not yet answered by a start or an error,
  /// once for each time a request was sent (the host answers a repeated
  /// request with an error and the first with a start).
  std::multiset<boost::uuids::uuid> outstandingDownloadRequestIDs_;
  /// Takes one outstanding entry of `requestID`; false when there was none.
  bool takeOutstandingDownloadRequest(const boost::uuids::uuid& requestID);
  std::map<boost::uuids::uuid, ActiveClientUpload> activeUploads_;
  std::shared_ptr<BoundedFileInbox> fileInbox_;
  std::shared_ptr<ClientDownloadWorker> downloadWorker_;
  /// The newest chunk's `finishDownloadChunk`. A download step waits for
  /// the one before its own chunk only, so the worker already holds the
  /// next chunk while a chunk's acknowledgement and events go out.
  std::shared_ptr<Task> downloadChunkFinisher_;
  std::optional<std::filesystem::path> downloadStagingParent_;
  /// Short tasks of file transfer: upload watchdogs and cancellations started
  /// from a cancelled wait.
  std::vector<Task> fileTasks_;
  std::vector<Bytes> pendingSyncNextFences_;

  ConnectionFactory connectionFactory_;
  ClientFrameDecodeWorker::Clock decodeClock_;
};

}  // namespace zanvo
