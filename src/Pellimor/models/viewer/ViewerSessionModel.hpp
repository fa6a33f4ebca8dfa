#pragma once

#include "Pellimor/models/account/CloudAccountModel.hpp"
#include "Pellimor/models/common/ConnectionApprovalQueue.hpp"
#include "Pellimor/models/common/ObserverHook.hpp"
#include "Pellimor/models/viewer/DirtyRectJournal.hpp"
#include "Pellimor/models/viewer/DownloadStagingArea.hpp"
#include "Pellimor/models/viewer/QueuedViewerInput.hpp"
#include "Pellimor/models/viewer/RemoteFileBrowserState.hpp"
#include "Pellimor/models/viewer/ValidatedConnectionTarget.hpp"
#include "Pellimor/models/viewer/ViewerClientSession.hpp"
#include "Pellimor/models/viewer/ViewerConnectionState.hpp"
#include "Pellimor/models/viewer/ViewerDiscovery.hpp"
#include "ZanvoCodec/CursorCodec.hpp"
#include "ZanvoCodec/FrameBuffer.hpp"
#include "ZanvoCodec/VideoToolboxDecoder.hpp"
#include "ZanvoIdentity/PairingChallenge.hpp"
#include "ZanvoIdentity/TrustedPeer.hpp"
#include "ZanvoRelayProtocol/DisplayDescriptor.hpp"
#include "ZanvoSupport/Log.hpp"
#include "ZanvoSupport/StrandActor.hpp"
#include "ZanvoSupport/Task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellimor {

/// Runs bodies on the model's strand for callers on other executors (the
/// client session's callbacks), forwarding their cancellation. Shared by the
/// model and the callbacks it hands out, which may outlive it.
class ViewerMainActorHop final : public zanvo::StrandActor {
 public:
  explicit ViewerMainActorHop(const boost::asio::any_io_executor& mainActor) : StrandActor(mainActor) {}
  template <class T>
  boost::asio::awaitable<T> run(boost::asio::awaitable<T> body) const {
    return onStrand(std::move(body));
  }
};

/// The viewer role's one model: turns a chosen target into a client session,
/// follows the session's events (frames, cursor, displays, metrics,
/// clipboard, file transfer), queues the user's input in order, and drives
/// discovery, pairing approval, display and video-mode selection and the
/// remote file browser. Every viewer window binds to it.
///
/// Every connection attempt carries a fresh attempt identifier; everything
/// that comes back later (events, pairing requests, results, failures) is
/// applied only while `activeAttemptID()` still names that attempt.
///
/// Confined to the main actor: every member is called there, and every task
/// it starts runs there (on `mainActor()`). Observers are told of a field
/// only when a write changes it (counters and in-place list changes always).
class ViewerSessionModel {
 public:
  enum class Field {
    state,
    discoveryState,
    discoveredPeers,
    trustedPeers,
    persistenceWarning,
    framebuffer,
    latestVideoFrame,
    frameRevision,
    metrics,
    remoteCursor,
    lastClipboardReceived,
    clipboardReceiveRevision,
    effectiveClipboardPolicy,
    supportsVideoCodecControl,
    remoteDisplays,
    activeDisplayID,
    pendingDisplayID,
    controlError,
    videoPreference,
    clipboardPolicy,
    discovery,
    discoveryGeneration,
    activeAttemptID,
    connectionTask,
    activeSession,
    videoDecodingEnabled,
    inputQueue,
    inputDrainTask,
    inputDrainGeneration,
    activeUploadTask,
  };

  /// A target's connect step: given the attempt's new session, its pairing
  /// approval handler and its event callback, calls one of the session's
  /// connect operations with those two and returns when it returns; a thrown
  /// error fails the attempt.
  using ConnectStep = std::function<boost::asio::awaitable<void>(
      std::shared_ptr<ViewerClientSession>, zanvo::ApprovalHandler, zanvo::ZanvoClientEventCallback)>;

  /// What the model is built on besides the device's identity and trust.
  struct Services {
    /// The main actor's executor (the GUI thread's in the application).
    boost::asio::any_io_executor mainActor;
    ViewerClientSessionFactory sessionFactory;
    ViewerDiscoveryFactory discoveryFactory;
    /// Where this run's download staging folder goes; none: the user's cache
    /// (`DownloadStagingArea::defaultParent()`).
    std::optional<std::filesystem::path> downloadStagingParent;
    /// What the account model is built on; its main actor is the model's.
    CloudAccountModel::Services cloudAccount;
  };

  static constexpr const char* serviceType = "_pellimor._tcp";
  static constexpr const char* applicationProtocol = "pellimor/1";

  /// Creates the model (no network activity), removes the download staging
  /// folders that earlier runs left behind, makes this run's, and starts the
  /// reload of `trustedPeers()` without waiting for it.
  ViewerSessionModel(Services services, std::shared_ptr<const zanvo::DeviceIdentity> identity,
                     std::shared_ptr<zanvo::TrustStore> trustStore, std::string clientDisplayName,
                     std::optional<std::string> persistenceWarning);
  /// Drops the fields and stops the Bonjour browser; a session still open is
  /// not stopped (call `disconnect()` or `prepareForQuit()` first).
  ~ViewerSessionModel();
  ViewerSessionModel(const ViewerSessionModel&) = delete;
  ViewerSessionModel& operator=(const ViewerSessionModel&) = delete;

  ObserverHook<Field>& observers() { return observers_; }
  const boost::asio::any_io_executor& mainActor() const { return mainActor_; }

  // Owned parts
  ConnectionApprovalQueue<zanvo::PairingChallenge>& pairingQueue() { return pairingQueue_; }
  RemoteFileBrowserState& fileBrowser() { return fileBrowser_; }
  /// The account model of this device, made with the model and kept for the run.
  CloudAccountModel& cloudAccount() { return *cloudAccount_; }
  const std::shared_ptr<const zanvo::DeviceIdentity>& identity() const { return identity_; }
  const std::shared_ptr<zanvo::TrustStore>& trustStore() const { return trustStore_; }
  const std::string& clientDisplayName() const { return clientDisplayName_; }
  /// This run's download staging folder, when one could be made.
  std::optional<std::filesystem::path> downloadStagingFolder() const;

  // Observable state
  const ViewerConnectionState& state() const { return state_; }
  const BonjourDiscoveryState& discoveryState() const { return discoveryState_; }
  const std::vector<zanvo::DiscoveredPeer>& discoveredPeers() const { return discoveredPeers_; }
  const std::vector<zanvo::TrustedPeer>& trustedPeers() const { return trustedPeers_; }
  const std::optional<std::string>& persistenceWarning() const { return persistenceWarning_; }
  const std::optional<zanvo::FrameBuffer>& framebuffer() const { return framebuffer_; }
  const std::optional<zanvo::DecodedVideoFrame>& latestVideoFrame() const { return latestVideoFrame_; }
  uint64_t frameRevision() const { return frameRevision_; }
  const zanvo::SessionMetrics& metrics() const { return metrics_; }
  const std::optional<zanvo::CursorImage>& remoteCursor() const { return remoteCursor_; }
  const std::optional<std::string>& lastClipboardReceived() const { return lastClipboardReceived_; }
  uint64_t clipboardReceiveRevision() const { return clipboardReceiveRevision_; }
  zanvo::ClipboardPolicy effectiveClipboardPolicy() const { return effectiveClipboardPolicy_; }
  bool supportsVideoCodecControl() const { return supportsVideoCodecControl_; }
  const std::vector<zanvo::DisplayDescriptor>& remoteDisplays() const { return remoteDisplays_; }
  std::optional<uint32_t> activeDisplayID() const { return activeDisplayID_; }
  std::optional<uint32_t> pendingDisplayID() const { return pendingDisplayID_; }
  const std::optional<std::string>& controlError() const { return controlError_; }
  zanvo::VideoCodecPreference videoPreference() const { return videoPreference_; }
  zanvo::ClipboardPolicy clipboardPolicy() const { return clipboardPolicy_; }
  bool isDiscoveryRunning() const { return discoveryTask_.has_value(); }
  uint64_t discoveryGeneration() const { return discoveryGeneration_; }
  const std::optional<boost::uuids::uuid>& activeAttemptID() const { return activeAttemptID_; }
  /// The last attempt's connect task, until the next attempt or a disconnect.
  const std::optional<zanvo::Task>& connectionTask() const { return connectionTask_; }
  const std::shared_ptr<ViewerClientSession>& activeSession() const { return activeSession_; }
  bool videoDecodingEnabled() const { return videoDecodingEnabled_; }
  const std::deque<QueuedViewerInput>& inputQueue() const { return inputQueue_; }
  bool isInputDrainRunning() const { return inputDrainTask_.has_value(); }
  uint64_t inputDrainGeneration() const { return inputDrainGeneration_; }
  const std::optional<zanvo::Task>& activeUploadTask() const { return activeUploadTask_; }

  // Settings that take effect at the next connection
  void setClipboardPolicy(zanvo::ClipboardPolicy policy);
  void setVideoDecodingEnabled(bool enabled);

  // Life cycle (ViewerSessionModel.cpp)
  /// Clears what belongs to one session: frames, journal, metrics, cursor,
  /// received clipboard, displays, banner, and the file browser.
  void resetSessionState();
  /// `trustedPeers` becomes the store's list; a persistence error the store
  /// reports becomes `persistenceWarning`.
  boost::asio::awaitable<void> reloadTrustedPeers();
  void dismissPersistenceWarning();
  void dismissControlError();
  /// The session view's own banner text (a rendering failure of the canvas).
  void setControlError(std::optional<std::string> message);
  /// Before the application quits: disconnects, then deletes every staged
  /// download that was not saved and whatever else this run staged.
  boost::asio::awaitable<void> prepareForQuit();

  // Connecting (ViewerSessionModelConnect.cpp)
  /// Retires the previous attempt and session, shows `connecting(label)`,
  /// and runs `operation` with a new session in a task of its own.
  void startConnection(std::string label, ConnectStep operation);
  void connectToPeer(const zanvo::DiscoveredPeer& peer);
  /// A port of 0 fails at once ("Invalid TCP port 0") and starts nothing.
  void connectToHost(const ValidatedDirectTarget& target);
  void connectToRelayTarget(const ValidatedRelayTarget& target);
  /// A device of the account list, through a code its host prepares for
  /// this viewer (`CloudAccountModel::requestConnectionCode`), labelled with
  /// its name. Does nothing for an offline device or without a signed-in
  /// session.
  void connectToCloudDevice(const CloudDevice& device);

  // Disconnect and failure (ViewerSessionModelConnect.cpp)
  /// Detaches at once (the user sees `disconnected`), then stops the session.
  boost::asio::awaitable<void> disconnect();
  /// Ends the attempt and takes the session out; the caller stops it.
  std::shared_ptr<ViewerClientSession> detachActiveSession();
  void handleConnectionFailure(const std::string& label, const std::exception_ptr& error);
  boost::asio::awaitable<bool> requestPairingApproval(zanvo::PairingChallenge challenge, boost::uuids::uuid attemptID);

  // Discovery, pairing and trusted peers (ViewerSessionModelDiscovery.cpp)
  void startDiscovery();
  void stopDiscovery();
  void approvePairing(std::optional<boost::uuids::uuid> id);
  void rejectPairing(std::optional<boost::uuids::uuid> id);
  void resolvePairing(std::optional<boost::uuids::uuid> id, bool approved);
  boost::asio::awaitable<void> revokeTrustedPeer(zanvo::DeviceFingerprint fingerprint);

  // Display and video mode (ViewerSessionModelControls.cpp)
  void selectRemoteDisplay(uint32_t displayID);
  void setVideoPreference(zanvo::VideoCodecPreference preference);

  // Session events and the frame journal (ViewerSessionModelEvents.cpp)
  void handleSessionEvent(const zanvo::ZanvoClientSessionEvent& event, const boost::uuids::uuid& attemptID);
  void applyFramebufferUpdate(const zanvo::FrameBuffer& framebuffer, std::vector<zanvo::FrameRect> dirtyRects);
  void applyVideoFrame(const zanvo::DecodedVideoFrame& frame);
  /// The rectangles changed after `revision`, or nothing: upload everything.
  std::optional<std::vector<zanvo::FrameRect>> dirtyRects(uint64_t since) const;
  const DirtyRectJournal& dirtyRectJournal() const { return dirtyRectJournal_; }

  // Input (ViewerSessionModelInput.cpp)
  void enqueuePointer(uint8_t buttonMask, uint16_t x, uint16_t y);
  void enqueueKey(bool down, uint32_t keysym);
  void enqueueClipboard(std::string text);
  void enqueueKeyPress(uint32_t keysym);
  /// Modifiers down in order, the key down and up, modifiers up in reverse.
  void enqueueKeyCombination(const std::vector<uint32_t>& modifiers, uint32_t keysym);
  /// A press and release per Unicode scalar that has a keysym, as one entry.
  void enqueueText(const std::string& text);
  void clearInputQueue();
  void scheduleInputDrain();

  // File transfer (ViewerSessionModelFileTransfers.cpp)
  void listRemoteDirectory(const std::string& path, std::optional<std::string> cursor);
  void loadMoreRemoteEntries();
  void uploadFile(const std::filesystem::path& fileURL, std::optional<zanvo::UploadConflictPolicy> conflictPolicy);
  void resolveUploadConflict(zanvo::UploadConflictPolicy policy);
  void startUpload(const std::filesystem::path& fileURL, const std::string& remotePath,
                   zanvo::UploadConflictPolicy conflictPolicy);
  void downloadFile(const zanvo::RemoteFileEntry& entry);
  void cancelFileTransfer();

 private:
  using Alive = std::weak_ptr<ViewerSessionModel*>;
  static ViewerSessionModel* lock(const Alive& alive);

  template <class T, class U>
  bool assign(T& storage, U&& value, Field field) {
    return observers_.assign(storage, std::forward<U>(value), field);
  }
  void setState(ViewerConnectionState state) { assign(state_, std::move(state), Field::state); }
  /// Keeps a short task (a send whose outcome may change the banner) until
  /// it ends; finished ones are dropped as new ones come.
  void keep(zanvo::Task task);
  zanvo::ApprovalHandler makeApprovalHandler(const boost::uuids::uuid& attemptID) const;
  zanvo::ZanvoClientEventCallback makeEventCallback(const boost::uuids::uuid& attemptID) const;

  // Task bodies; parameters by value, the model held weakly.
  static boost::asio::awaitable<void> connectTask(Alive alive, boost::uuids::uuid attemptID,
                                                  std::shared_ptr<ViewerClientSession> previous,
                                                  std::shared_ptr<ViewerClientSession> session, ConnectStep operation,
                                                  std::string label);
  static boost::asio::awaitable<void> reloadTask(Alive alive);
  static boost::asio::awaitable<void> discoveryTask(Alive alive, uint64_t generation,
                                                    std::shared_ptr<ViewerDiscovery> discovery,
                                                    zanvo::BonjourEventStream stream);
  static boost::asio::awaitable<void> drainTask(Alive alive, uint64_t generation,
                                                std::optional<boost::uuids::uuid> attemptID);
  static boost::asio::awaitable<void> selectDisplayTask(Alive alive, std::shared_ptr<ViewerClientSession> session,
                                                        uint32_t displayID,
                                                        std::optional<boost::uuids::uuid> attemptID);
  static boost::asio::awaitable<void> videoModeTask(Alive alive, std::shared_ptr<ViewerClientSession> session,
                                                    zanvo::VideoCodecPreference preference,
                                                    std::optional<boost::uuids::uuid> attemptID,
                                                    std::string failurePrefix);
  static boost::asio::awaitable<void> listTask(Alive alive, std::shared_ptr<ViewerClientSession> session,
                                               boost::uuids::uuid requestID, std::string path,
                                               std::optional<std::string> cursor,
                                               std::optional<boost::uuids::uuid> attemptID);
  static boost::asio::awaitable<void> downloadTask(Alive alive, std::shared_ptr<ViewerClientSession> session,
                                                   boost::uuids::uuid requestID, std::string relativePath,
                                                   std::optional<boost::uuids::uuid> attemptID);
  static boost::asio::awaitable<void> uploadTask(Alive alive, std::shared_ptr<ViewerClientSession> session,
                                                 std::filesystem::path fileURL, std::string remotePath,
                                                 boost::uuids::uuid transferID,
                                                 zanvo::UploadConflictPolicy conflictPolicy,
                                                 std::optional<boost::uuids::uuid> attemptID);
  static boost::asio::awaitable<void> cancelTask(std::shared_ptr<ViewerClientSession> session,
                                                 boost::uuids::uuid transferID);

  // Event appliers
  void applyConnectedSession(const zanvo::ZanvoHello& hello, const zanvo::RFBServerInit& serverInit);
  void applySessionDisconnected(const std::optional<std::string>& reason);
  void applyFileTransferEvent(const zanvo::ZanvoClientSessionEvent& event);
  void sendInitialVideoMode(zanvo::VideoCodecPreference preference, std::shared_ptr<ViewerClientSession> session,
                            std::optional<boost::uuids::uuid> attemptID);
  void enqueue(QueuedViewerInput input);
  void cancelUploadTask();
  /// A listing or download request that could not be sent, for the current attempt only.
  static void applyRequestFailure(const Alive& alive, const boost::uuids::uuid& requestID,
                                  const std::optional<boost::uuids::uuid>& attemptID,
                                  const std::exception_ptr& failure);

  boost::asio::any_io_executor mainActor_;
  std::shared_ptr<ViewerMainActorHop> hop_;
  Services services_;
  zanvo::Logger logger_;
  std::shared_ptr<const zanvo::DeviceIdentity> identity_;
  std::shared_ptr<zanvo::TrustStore> trustStore_;
  std::string clientDisplayName_;
  ObserverHook<Field> observers_;
  ConnectionApprovalQueue<zanvo::PairingChallenge> pairingQueue_;
  RemoteFileBrowserState fileBrowser_;
  std::unique_ptr<CloudAccountModel> cloudAccount_;
  std::unique_ptr<DownloadStagingArea> stagingArea_;

  ViewerConnectionState state_;
  BonjourDiscoveryState discoveryState_;
  std::vector<zanvo::DiscoveredPeer> discoveredPeers_;
  std::vector<zanvo::TrustedPeer> trustedPeers_;
  std::optional<std::string> persistenceWarning_;
  std::optional<zanvo::FrameBuffer> framebuffer_;
  std::optional<zanvo::DecodedVideoFrame> latestVideoFrame_;
  uint64_t frameRevision_ = 0;
  zanvo::SessionMetrics metrics_;
  std::optional<zanvo::CursorImage> remoteCursor_;
  std::optional<std::string> lastClipboardReceived_;
  uint64_t clipboardReceiveRevision_ = 0;
  zanvo::ClipboardPolicy effectiveClipboardPolicy_ = zanvo::ClipboardPolicy::off;
  bool supportsVideoCodecControl_ = false;
  std::vector<zanvo::DisplayDescriptor> remoteDisplays_;
  std::optional<uint32_t> activeDisplayID_;
  std::optional<uint32_t> pendingDisplayID_;
  std::optional<std::string> controlError_;
  zanvo::VideoCodecPreference videoPreference_ = zanvo::VideoCodecPreference::automatic;
  zanvo::ClipboardPolicy clipboardPolicy_ = zanvo::ClipboardPolicy::off;
  std::shared_ptr<ViewerDiscovery> discovery_;
  std::optional<zanvo::Task> discoveryTask_;
  uint64_t discoveryGeneration_ = 0;
  std::optional<boost::uuids::uuid> activeAttemptID_;
  std::optional<zanvo::Task> connectionTask_;
  std::shared_ptr<ViewerClientSession> activeSession_;
  bool videoDecodingEnabled_ = true;
  std::deque<QueuedViewerInput> inputQueue_;
  std::optional<zanvo::Task> inputDrainTask_;
  uint64_t inputDrainGeneration_ = 0;
  std::optional<zanvo::Task> activeUploadTask_;
  DirtyRectJournal dirtyRectJournal_;
  std::vector<zanvo::Task> backgroundTasks_;
  zanvo::Task startupReloadTask_;

  // Last: callbacks and tasks find the model through it, and it goes first.
  std::shared_ptr<ViewerSessionModel*> alive_;
};

}  // namespace pellimor
