#pragma once

#include "ZanvoCodec/CapturedFrame.hpp"
#include "ZanvoCodec/FrameDamageHints.hpp"
#include "ZanvoCodec/FrameRect.hpp"
#include "ZanvoRFB/RFBServerStateMachine.hpp"
#include "ZanvoRelayProtocol/DisplayDescriptor.hpp"
#include "ZanvoRelayProtocol/ServerCapabilities.hpp"
#include "ZanvoRelayProtocol/ZanvoControlClientMessage.hpp"
#include "ZanvoRelayProtocol/ZanvoControlServerMessage.hpp"
#include "ZanvoSupport/StrandActor.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/ZanvoStreamIO.hpp"
#include "ZanvoTransport/ClipboardSendResult.hpp"
#include "ZanvoTransport/host/FrameEncodingWorker.hpp"
#include "ZanvoTransport/files/BoundedFileInbox.hpp"
#include "ZanvoTransport/files/FileTransferCreditWindow.hpp"
#include "ZanvoTransport/host/ZanvoServerEvent.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zanvo {

class FileTransferService;

/// The waits of a session; tests shorten them.
struct ServerSessionTimings {
  /// The oldest unanswered frame fence may be this old before the viewer is
  /// dropped.
  std::chrono::steady_clock::duration fenceTimeout = std::chrono::seconds(15);
  /// Quiet time after a lossy frame before the picture is sent again lossless.
  std::chrono::steady_clock::duration losslessRepairDelay = std::chrono::milliseconds(350);
  /// How long a download may wait for the viewer's acknowledgements.
  std::chrono::steady_clock::duration fileCreditTimeout = FileTransferCreditWindow::defaultTimeout;
};

/// The host's side of one connected viewer: drives the RFB server state
/// machine from the viewer's stream, answers its requests with frames from
/// its own encoding worker paced by fences, reports its input and clipboard
/// as events, and ends through one `close`. An actor on a strand of the I/O
/// context.
class ZanvoServerSession final : public StrandActor, public std::enable_shared_from_this<ZanvoServerSession> {
 public:
  /// The largest unanswered update bytes before the pump waits.
  static constexpr int64_t maxUnansweredFenceBytes = 8'388'607;
  static constexpr uint32_t hostFenceFlags = 0x80000001;
  static constexpr std::size_t maxRectanglesPerUpdate = 4096;
  static constexpr std::size_t receiveChunkBytes = 65536;

  static std::shared_ptr<ZanvoServerSession> create(boost::asio::any_io_executor executor, ActiveClientInfo info,
                                                    std::shared_ptr<ZanvoStreamIO> io,
                                                    ServerCapabilities capabilities, RFBServerStateMachine machine,
                                                    std::shared_ptr<FrameEncodingWorker> encodingWorker,
                                                    int64_t width, int64_t height, ServerSessionTimings timings = {},
                                                    std::shared_ptr<FileTransferService> fileTransferService = {});

  /// Tells the host about the viewer with `clientConnected` and from then on
  /// reports through `handler`: whatever ends the session afterwards, even
  /// while the host is still handling this event, is followed by exactly one
  /// `clientDisconnected`.
  boost::asio::awaitable<void> announceConnected(ServerEventHandler handler);
  /// Runs the viewer's RFB conversation until the session ends. `onEvent` is
  /// used unless `announceConnected` installed a handler already.
  boost::asio::awaitable<void> start(ServerEventHandler onEvent);
  /// A new frame for this viewer (latest wins, damage accumulates).
  boost::asio::awaitable<void> submitFrame(std::shared_ptr<const CapturedFrame> frame, FrameDamageHints damageHints);
  boost::asio::awaitable<ClipboardSendResult> sendClipboard(std::string text);
  /// Never fails; sent only to a running viewer with the control channel.
  boost::asio::awaitable<void> sendControlError(std::string code, std::string message);
  boost::asio::awaitable<void> updateRemoteInput(bool allowed);
  /// A new display list: the damage state restarts and a viewer with the
  /// control channel is told.
  boost::asio::awaitable<void> updateDisplays(std::vector<DisplayDescriptor> displays,
                                              std::optional<uint32_t> activeDisplayID);
  /// The single exit; runs once. The reason reaches the host in
  /// `clientDisconnected`.
  boost::asio::awaitable<void> close(std::optional<std::string> reason);
  /// Writes one control message (callers check phase and features).
  boost::asio::awaitable<void> sendControl(ZanvoControlServerMessage message);
  boost::asio::awaitable<ActiveClientInfo> currentInfo();

  /// What tests look at: fences in flight and whether any task is left.
  struct Snapshot {
    bool isClosed = false;
    std::size_t fencesInFlight = 0;
    int64_t unansweredBytes = 0;
    int maxInFlightFences = 0;
    uint32_t nextFenceToken = 0;
    bool pumping = false;
    bool tasksRunning = false;
  };
  boost::asio::awaitable<Snapshot> snapshot();
  /// Sets the next fence token (to test its wrap-around).
  boost::asio::awaitable<void> setNextFenceTokenForTesting(uint32_t token);


 private:
  ZanvoServerSession(boost::asio::any_io_executor executor, ActiveClientInfo info, std::shared_ptr<ZanvoStreamIO> io,
                     ServerCapabilities capabilities, RFBServerStateMachine machine,
                     std::shared_ptr<FrameEncodingWorker> encodingWorker, int64_t width, int64_t height,
                     ServerSessionTimings timings, std::shared_ptr<FileTransferService> fileTransferService);

  boost::asio::awaitable<void> announceBody(ServerEventHandler handler);
  boost::asio::awaitable<void> startBody(ServerEventHandler onEvent);
  boost::asio::awaitable<void> submitFrameBody(std::shared_ptr<const CapturedFrame> frame, FrameDamageHints hints);
  boost::asio::awaitable<ClipboardSendResult> sendClipboardBody(std::string text);
  boost::asio::awaitable<void> sendControlErrorBody(std::string code, std::string message);
  boost::asio::awaitable<void> updateRemoteInputBody(bool allowed);
  boost::asio::awaitable<void> updateDisplaysBody(std::vector<DisplayDescriptor> displays,
                                                  std::optional<uint32_t> activeDisplayID);
  boost::asio::awaitable<void> closeBody(std::optional<std::string> reason);
  boost::asio::awaitable<void> sendControlBody(ZanvoControlServerMessage message);
  /// Writes a control message already framed as RFB message 252 (a chunk).
  boost::asio::awaitable<void> sendEncodedControl(Bytes message);
  boost::asio::awaitable<void> sendEncodedControlBody(Bytes message);
  boost::asio::awaitable<ActiveClientInfo> currentInfoBody();
  boost::asio::awaitable<Snapshot> snapshotBody();
  boost::asio::awaitable<void> setNextFenceTokenBody(uint32_t token);

  // Inside the strand.
  boost::asio::awaitable<void> closeNow(std::optional<std::string> reason);
  boost::asio::awaitable<void> closeAfterFailure(std::exception_ptr failure);
  boost::asio::awaitable<void> emit(ZanvoServerEvent event);
  boost::asio::awaitable<void> writeControl(const ZanvoControlServerMessage& message);
  /// Writes and ignores any failure (informational messages).
  boost::asio::awaitable<void> writeControlQuietly(const ZanvoControlServerMessage& message);
  boost::asio::awaitable<void> processIncoming(Bytes data);
  boost::asio::awaitable<void> handle(RFBServerEvent event);
  boost::asio::awaitable<void> handleControlClientMessage(Bytes payload);
  /// `decodedChunk`: an upload chunk's bytes, when the chunk reader has
  /// already decoded them (the message's Base64 text is then empty).
  boost::asio::awaitable<void> handleFileTransferMessage(ZanvoControlClientMessage message,
                                                         std::optional<Bytes> decodedChunk);
  bool controlNegotiated() const;

  // File transfers (ZanvoServerSessionFileTransfers.cpp).
  /// Sends a file-transfer answer, first forgetting an upload served on the
  /// receive path once its last answer goes out.
  boost::asio::awaitable<void> sendFileControl(ZanvoControlServerMessage message);
  boost::asio::awaitable<void> sendFileControlBody(ZanvoControlServerMessage message);
  boost::asio::awaitable<bool> fileJobMayRun(boost::uuids::uuid key);
  /// Starts an upload's answer after the one before it; returns once that
  /// one has run (see the dispatch context's `answerInOrder`).
  boost::asio::awaitable<void> queueFileAnswer(boost::asio::awaitable<void> answer);
  boost::asio::awaitable<void> queueFileAnswerBody(boost::asio::awaitable<void> answer);
  /// Strand only: returns once every upload answer started has run.
  boost::asio::awaitable<void> waitForFileAnswers();
  /// The full listing `requestID` is over (answered, dropped or cancelled).
  boost::asio::awaitable<void> endFullListing(boost::uuids::uuid requestID);
  boost::asio::awaitable<void> handleCancelTransfer(boost::uuids::uuid id);
  boost::asio::awaitable<void> startDownload(boost::uuids::uuid requestID, std::string relativePath,
                                             std::shared_ptr<FileTransferService> service,
                                             std::optional<int64_t> acknowledgementWindow);
  boost::asio::awaitable<void> registerDownload(boost::uuids::uuid requestID, boost::uuids::uuid transferID);
  boost::asio::awaitable<void> registerDownloadBody(boost::uuids::uuid requestID, boost::uuids::uuid transferID);
  boost::asio::awaitable<void> cancelDownload(boost::uuids::uuid id);
  boost::asio::awaitable<void> finishDownload(boost::uuids::uuid requestID);
  boost::asio::awaitable<void> finishDownloadBody(boost::uuids::uuid requestID);
  /// The file-transfer steps of `closeNow`: before and after the stream closes.
  boost::asio::awaitable<void> closeFileTransfers();
  boost::asio::awaitable<void> removeFileTransfers();
  bool isRunning() const { return machine_.phase() == RFBServerStateMachine::Phase::running; }

  // The frame pump (ZanvoServerSessionFramePump.cpp).
 public:
  /// Strand only: fences in flight at the budget, or their bytes above the cap.
  bool isFenceBudgetExhausted() const;
  /// From any thread: the last update this session sent held a video
  /// picture, so its next frame is likely to go to the video encoder too.
  bool sendsVideo() const { return sendsVideo_.load(std::memory_order_relaxed); }

 private:
  void schedulePumpIfNeeded();
  static boost::asio::awaitable<void> runFramePump(std::weak_ptr<ZanvoServerSession> weak);
  /// False when the session closed and the pump must stop.
  boost::asio::awaitable<bool> sendFrame(std::shared_ptr<const CapturedFrame> frame, FrameDamageHints hints,
                                         bool forceLossless);
  boost::asio::awaitable<bool> sendDesktopLayoutAnnouncement();
  void appendDesktopSizeAnnouncement(int64_t width, int64_t height, std::vector<RFBEncodedRectangle>& out) const;
  boost::asio::awaitable<void> handleUpdateRequest(bool incremental, uint16_t x, uint16_t y, uint16_t width,
                                                   uint16_t height);
  void setContinuousUpdates(bool enabled, uint16_t x, uint16_t y, uint16_t width, uint16_t height);
  boost::asio::awaitable<void> handleFenceResponse(uint32_t flags, Bytes payload);
  void restartFenceWatchdog();
  static boost::asio::awaitable<void> runFenceWatchdog(std::weak_ptr<ZanvoServerSession> weak,
                                                       std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<void> checkFenceTimeout();
  void scheduleLosslessRepair();
  static boost::asio::awaitable<void> runLosslessRepair(std::weak_ptr<ZanvoServerSession> weak,
                                                        std::chrono::steady_clock::duration delay);
  void cancelLosslessRepair();
  bool pumpMayRun() const;

  ActiveClientInfo info_;
  std::shared_ptr<ZanvoStreamIO> io_;
  ServerCapabilities capabilities_;
  uint64_t remoteInputUpdateVersion_ = 0;
  RFBServerStateMachine machine_;
  std::shared_ptr<FrameEncodingWorker> encodingWorker_;
  ServerSessionTimings timings_;

  int64_t currentWidth_;
  int64_t currentHeight_;
  bool pendingUpdateRequest_ = false;
  uint64_t pendingUpdateGeneration_ = 0;
  std::optional<FrameRect> pendingExplicitRegion_;
  std::optional<FrameRect> continuousUpdateRegion_;
  bool pendingDesktopLayoutAnnouncement_ = false;
  std::shared_ptr<const CapturedFrame> latestSubmittedFrame_;
  std::shared_ptr<const CapturedFrame> pendingFrame_;
  DamageHintAccumulator damageAccumulator_;
  bool pendingLosslessRepair_ = false;
  bool needsLosslessRepairFlag_ = false;
  std::atomic<bool> sendsVideo_{false};
  bool isPumpingFrames_ = false;
  Task framePumpTask_;
  Task losslessRepairTask_;
  uint32_t nextFenceToken_ = 1;
  std::map<uint32_t, std::chrono::steady_clock::time_point> pendingFenceInstants_;
  std::map<uint32_t, int64_t> pendingFenceBytes_;
  std::optional<std::chrono::steady_clock::time_point> lastDeliveryAcknowledgement_;
  Task fenceWatchdogTask_;
  int maxInFlightFences_ = 2;

  std::shared_ptr<FileTransferService> fileTransferService_;
  std::shared_ptr<BoundedFileInbox> fileInbox_;
  /// Running downloads by request ID; ended ones wait in `endedDownloadTasks_`
  /// until their body has returned (dropping a running handle cancels it).
  std::map<boost::uuids::uuid, Task> activeDownloadTasks_;
  std::vector<Task> endedDownloadTasks_;
  std::map<boost::uuids::uuid, boost::uuids::uuid> downloadIDByRequestID_;
  std::map<boost::uuids::uuid, std::shared_ptr<FileTransferCreditWindow>> downloadCredits_;
  std::set<boost::uuids::uuid> cancelledFileTransfers_;
  std::set<boost::uuids::uuid> legacyUploads_;
  /// The upload answer started last; each one waits for the one before.
  std::shared_ptr<Task> lastFileAnswer_;
  /// The request of this viewer's folder enumeration (a listing without a
  /// cursor) that is queued or running: one at a time, since each one costs
  /// the service every viewer shares a full read and sort of the folder.
  std::optional<boost::uuids::uuid> fullListingInFlight_;

  ServerEventHandler onEventCallback_;
  bool announcing_ = false;
  std::optional<std::optional<std::string>> deferredDisconnect_;
  bool isClosed_ = false;
  bool didFinish_ = false;
};

}  // namespace zanvo
