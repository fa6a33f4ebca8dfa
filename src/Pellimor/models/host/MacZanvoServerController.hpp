#pragma once

#include "Pellimor/models/common/ConnectionApprovalQueue.hpp"
#include "Pellimor/models/common/ObserverHook.hpp"
#include "Pellimor/models/host/AuditLogEntry.hpp"
#include "Pellimor/models/host/CaptureFrameMailbox.hpp"
#include "Pellimor/models/host/HostServerListener.hpp"
#include "Pellimor/models/host/HostSettings.hpp"
#include "Pellimor/models/host/MacClipboardBridge.hpp"
#include "Pellimor/models/host/MacDisplayInfo.hpp"
#include "Pellimor/models/host/MacHostLifecycleState.hpp"
#include "Pellimor/models/host/MacIncomingConnectionRequest.hpp"
#include "Pellimor/models/host/MacInputInjector.hpp"
#include "Pellimor/models/host/MacScreenCaptureService.hpp"
#include "Pellimor/models/host/Pasteboard.hpp"
#include "Pellimor/models/host/PermissionProbe.hpp"
#include "Pellimor/models/host/SharedFolderChooser.hpp"
#include "ZanvoSupport/Log.hpp"
#include "ZanvoSupport/StrandActor.hpp"
#include "ZanvoSupport/Task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellimor {

class CloudAccountModel;

/// The account service's hold on this host's listing in the device
/// directory, as the cloud presence hands it to the stop.
class HostListingClient {
 public:
  virtual ~HostListingClient() = default;
  /// Removes the listing; logs its own failure and never throws.
  virtual boost::asio::awaitable<void> clearHostListing() = 0;
};

/// Everything the controller is built from. The application makes one of
/// each at start-up; tests put scripted parts in.
struct MacZanvoServerControllerEnvironment {
  /// The main actor: every member of the controller runs there.
  boost::asio::any_io_executor mainActor;
  /// Where the frame mailbox drains (the I/O threads).
  boost::asio::any_io_executor backgroundExecutor;
  /// The blocking pool the shared folder's disk work runs on.
  boost::asio::any_io_executor fileTransferExecutor;
  std::shared_ptr<const zanvo::DeviceIdentity> identity;
  std::shared_ptr<zanvo::TrustStore> trustStore;
  /// The warning that the device identity is temporary; none when it persists.
  std::optional<std::string> persistenceWarning;
  std::shared_ptr<MacInputInjector> inputInjector;
  std::shared_ptr<ScreenCaptureBackend> captureBackend;
  std::shared_ptr<Pasteboard> pasteboard;
  std::shared_ptr<PermissionProbe> permissionProbe;
  /// The folder chooser of `chooseSharedFolder()`; may be null (headless).
  std::shared_ptr<SharedFolderChooser> folderChooser;
  /// Makes the listener of each start.
  HostListenerFactory makeListener;
  /// The name viewers see (`hostDeviceName`).
  std::string deviceName = "Mac";
  /// The settings the controller starts with.
  HostSettings settings;
  /// The permission monitor's period.
  std::chrono::steady_clock::duration permissionPollInterval = std::chrono::seconds(2);
  /// The clipboard bridge's polling period.
  std::chrono::steady_clock::duration clipboardPollInterval = std::chrono::milliseconds(500);
};

/// The host: settings and state, the start and stop of sharing (the stop is
/// also the kill switch), capture of one display into the listener, remote
/// input gated by what the host allows, the approval queue, the audit log,
/// one-time relay codes and the handling of everything the listener reports.
///
/// Confined to the main actor. Observable through `observers()`: a write
/// notifies its field only when the value changes; in-place list changes
/// (`activeClients`, `auditLog`) and the listener and mailbox always notify.
/// Work that waits remembers the operation ID (and around capture the
/// capture generation) and, after each wait, leaves without touching state
/// unless both are unchanged. Every task and callback holds the controller
/// weakly. Destroy it only while stopped (after `stopSharing()`).
class MacZanvoServerController {
 public:
  enum class Field {
    lifecycle,
    boundPort,
    boundVeNCryptPort,
    availableDisplays,
    activeDisplayID,
    requestedDisplayID,
    settings,
    activeRelayInvitation,
    activeClients,
    hasScreenRecordingPermission,
    hasAccessibilityPermission,
    auditLog,
    lastError,
    serverListener,
    frameMailbox,
    activeOperationID,
    readyCaptureGeneration,
    captureOperationGeneration,
    startupTask,
    permissionMonitor,
    cloudHosting,
    cloudPresenceID,
    cloudHostingClient,
    isCloudOnline,
  };

  /// The audit log's length limit.
  static constexpr std::size_t auditLogLimit = 100;
  static constexpr int32_t captureFramesPerSecond = 30;
  static constexpr int64_t maxFileSizeBytes = 268435456;
  static constexpr int64_t fileChunkSizeBytes = 65536;
  static constexpr const char* killSwitchSentence = "Kill Switch activated — all remote sessions terminated";
  static constexpr const char* displayUnavailableText = "Screen capture is unavailable. Resume sharing and try again.";

  /// Reads both permissions before it returns.
  explicit MacZanvoServerController(MacZanvoServerControllerEnvironment environment);
  ~MacZanvoServerController();
  MacZanvoServerController(const MacZanvoServerController&) = delete;
  MacZanvoServerController& operator=(const MacZanvoServerController&) = delete;

  ObserverHook<Field>& observers() { return observers_; }
  ConnectionApprovalQueue<MacIncomingConnectionRequest>& incomingApprovals() { return incomingApprovals_; }
  MacClipboardBridge& clipboardBridge() { return clipboardBridge_; }
  MacScreenCaptureService& captureService() { return captureService_; }
  MacInputInjector& inputInjector() { return *inputInjector_; }

  // ---- State -------------------------------------------------------------
  const MacHostLifecycleState& lifecycle() const { return lifecycle_; }
  uint16_t boundPort() const { return boundPort_; }
  std::optional<uint16_t> boundVeNCryptPort() const { return boundVeNCryptPort_; }
  const std::vector<MacDisplayInfo>& availableDisplays() const { return availableDisplays_; }
  std::optional<uint32_t> activeDisplayID() const { return activeDisplayID_; }
  std::optional<uint32_t> requestedDisplayID() const { return requestedDisplayID_; }
  const std::optional<zanvo::RelayInvitation>& activeRelayInvitation() const { return activeRelayInvitation_; }
  const std::vector<zanvo::ActiveClientInfo>& activeClients() const { return activeClients_; }
  bool hasScreenRecordingPermission() const { return hasScreenRecordingPermission_; }
  bool hasAccessibilityPermission() const { return hasAccessibilityPermission_; }
  const std::optional<std::string>& persistenceWarning() const { return persistenceWarning_; }
  /// Newest first, at most `auditLogLimit` entries.
  const std::vector<AuditLogEntry>& auditLog() const { return auditLog_; }
  const std::optional<std::string>& lastError() const { return lastError_; }
  const std::shared_ptr<HostServerListener>& serverListener() const { return serverListener_; }
  const std::shared_ptr<CaptureFrameMailbox>& frameMailbox() const { return frameMailbox_; }
  std::optional<boost::uuids::uuid> activeOperationID() const { return activeOperationID_; }
  std::optional<uint64_t> readyCaptureGeneration() const { return readyCaptureGeneration_; }
  uint64_t captureOperationGeneration() const { return captureOperationGeneration_; }
  bool hasStartupTask() const { return startupTask_.isRunning(); }
  bool hasPermissionMonitor() const { return permissionMonitor_.isRunning(); }
  bool isCloudOnline() const { return isCloudOnline_; }
  const std::string& deviceName() const { return deviceName_; }

  /// Remote Access is on: a cloud presence is current.
  bool isRemoteAccessEnabled() const { return cloudPresenceID_.has_value(); }
  /// The one-time code to hand out: the active invitation's while it waits.
  std::optional<std::string> shareableRelayCode() const;
  /// Viewer input is applied now (see the conditions in the .cpp).
  bool isRemoteInputEffective() const;

  // ---- Settings ----------------------------------------------------------
  const HostSettings& settings() const { return settings_; }
  /// Read at the next start.
  void setListenPort(uint16_t port);
  void setEnableVeNCryptInterop(bool enabled);
  void setVencryptPort(uint16_t port);
  /// Read when a one-time code is made.
  void setRelayURLInput(std::string text);
  void setClipboardPolicy(zanvo::ClipboardPolicy policy);
  void setFileTransferPolicy(zanvo::FileTransferPolicy policy);
  void setSharedFolderURL(std::filesystem::path folder);
  /// A change re-evaluates remote input at once.
  void setAllowRemoteInput(bool allowed);
  /// Every write, also of the same value, reaches the injector.
  void setBlockSystemEscapeShortcuts(bool block);

  // ---- Operations ----------------------------------------------------------
  /// Starts sharing from `stopped`; a second call during a start waits for
  /// that start. Failures end in `lastError` and the audit log.
  boost::asio::awaitable<void> startSharing();
  /// Ends everything in a fixed order, from any state; the kill switch.
  boost::asio::awaitable<void> stopSharing();
  /// Reads both permissions; a change of trust re-evaluates remote input.
  void refreshPermissions();
  /// Restarts capture after it stopped while sharing goes on.
  boost::asio::awaitable<void> resumeCapture();
  /// Lists the displays again and tells the viewers.
  boost::asio::awaitable<void> refreshDisplays();
  /// Moves capture to `displayID`; a viewer that asked (`requestedBy`) learns
  /// of a failure through a control error.
  boost::asio::awaitable<void> selectDisplay(uint32_t displayID, std::optional<boost::uuids::uuid> requestedBy);
  /// Registers a one-time relay code (starting sharing first when stopped).
  boost::asio::awaitable<void> createRelayCode();
  /// Ends one viewer's session after releasing what it holds.
  boost::asio::awaitable<void> disconnectClient(boost::uuids::uuid clientID);
  /// Opens the folder chooser; the choice applies when the chooser closes
  /// (never a nested event loop).
  void chooseSharedFolder();
  /// Linux has no settings page for these permissions: does nothing; the
  /// host pane names what the system lacks instead.
  void openPrivacySettings(const std::string& anchor);

  /// Appends one audit line (newest first) and copies it to the system log
  /// with control characters escaped.
  void appendAudit(const std::string& sentence);
  /// The same for a line with one private part: the entry reads
  /// `prefix + privateDetail + suffix`; the system log shows the detail as
  /// "<private>".
  void appendAudit(const std::string& prefix, const std::string& privateDetail, const std::string& suffix = {});

  /// The listener's events, for the start that installed the handler.
  void handleServerEvent(const zanvo::ZanvoServerEvent& event, const boost::uuids::uuid& operationID);
  /// Capture ended on its own.
  void captureDidStop(const CaptureTerminationReason& reason);

  /// The cloud presence's seam (Remote Access): marks a presence as current
  /// with the task that keeps the listing and the client the stop clears it
  /// with.
  void adoptCloudPresence(zanvo::Task presenceTask, std::shared_ptr<HostListingClient> client);

  /// Turns Remote Access on for the signed-in `account` (nothing without a
  /// valid session, or while it is on): starts sharing, then every 2 s
  /// lists this host in the account's devices and answers the first pending
  /// connect request with a relay invitation bound to the requesting
  /// viewer's fingerprint. It ends with sharing, with a changed or lost
  /// session (sharing is stopped, no message), or after a 401 (sharing is
  /// stopped, `lastError` "Sign in again to keep Remote Access available.").
  void enableRemoteAccess(CloudAccountModel& account);
  static constexpr const char* remoteAccessSignInText = "Sign in again to keep Remote Access available.";
  /// The name the account's device list shows for `deviceName`: trimmed of
  /// white space, "Mac" when nothing is left, at most 64 characters.
  static std::string cloudPresenceName(const std::string& deviceName);
  /// The pause between two passes of the cloud presence; tests may shorten it.
  static inline std::chrono::steady_clock::duration cloudPresencePeriod = std::chrono::seconds(2);

 private:
  using Weak = std::weak_ptr<MacZanvoServerController*>;
  static MacZanvoServerController* lock(const Weak& weak);

  // Main-actor hops for callbacks that arrive on other executors.
  class MainActorHop : public zanvo::StrandActor {
   public:
    explicit MainActorHop(const boost::asio::any_io_executor& executor) : StrandActor(executor) {}
    template <class T>
    boost::asio::awaitable<T> run(boost::asio::awaitable<T> body) const {
      return onStrand(std::move(body));
    }
  };

  // Writes with the notification rules.
  void setLifecycle(MacHostLifecycleState state);
  void setCaptureOperationGeneration(uint64_t generation);
  void setLastError(std::optional<std::string> text);
  void setServerListener(std::shared_ptr<HostServerListener> listener);
  void setFrameMailbox(std::shared_ptr<CaptureFrameMailbox> mailbox);
  void setActiveClients(std::vector<zanvo::ActiveClientInfo> clients);
  void releaseAllHeldInput();
  void syncRemoteInputState();
  void spawnSideTask(boost::asio::awaitable<void> body);

  // Start (MacZanvoServerControllerStart.cpp).
  static boost::asio::awaitable<void> runStart(Weak weak, boost::uuids::uuid operationID);
  bool isCurrentOperation(const boost::uuids::uuid& operationID, bool cancelled) const;
  std::shared_ptr<zanvo::FileTransferService> makeFileTransferService(zanvo::FileTransferPolicy& policy);
  std::shared_ptr<HostServerListener> makeListener();
  static boost::asio::awaitable<void> startListeners(Weak weak, std::shared_ptr<HostServerListener> listener,
                                                     std::shared_ptr<CaptureFrameMailbox> mailbox,
                                                     boost::uuids::uuid operationID);
  static boost::asio::awaitable<void> startCapture(Weak weak, std::shared_ptr<HostServerListener> listener,
                                                   std::shared_ptr<CaptureFrameMailbox> mailbox,
                                                   boost::uuids::uuid operationID);
  static boost::asio::awaitable<void> abandonStart(Weak weak, std::shared_ptr<HostServerListener> listener,
                                                   std::shared_ptr<CaptureFrameMailbox> mailbox,
                                                   boost::uuids::uuid operationID);
  void finishStartup(const boost::uuids::uuid& operationID);
  void startPermissionMonitor();
  static boost::asio::awaitable<void> permissionMonitorLoop(Weak weak, std::chrono::steady_clock::duration interval);
  void startClipboardPolling();

  // Handlers handed to the listener, the capture and the mailbox
  // (MacZanvoServerControllerEvents.cpp).
  zanvo::ApprovalHandler pairingApprovalHandler(const boost::uuids::uuid& operationID);
  zanvo::VeNCryptApprovalHandler vencryptApprovalHandler(const boost::uuids::uuid& operationID);
  zanvo::ServerEventHandler serverEventHandler(const boost::uuids::uuid& operationID);
  static boost::asio::awaitable<bool> requestHostApproval(Weak weak, MacIncomingConnectionRequest request,
                                                          boost::uuids::uuid operationID);
  CaptureFrameHandler frameHandler(std::shared_ptr<CaptureFrameMailbox> mailbox, const boost::uuids::uuid& operationID,
                                   uint64_t generation);
  CaptureStopHandler stopHandler();
  void handleFrame(const std::shared_ptr<CaptureFrameMailbox>& mailbox, const boost::uuids::uuid& operationID,
                   uint64_t generation, std::shared_ptr<const zanvo::CapturedFrame> frame,
                   const zanvo::FrameDamageHints& hints);
  static CaptureFrameMailbox::Deliver mailboxDelivery(std::weak_ptr<HostServerListener> listener);
  void handleRelayInvitationUpdate(const zanvo::RelayInvitation& invitation);
  void updateClientCapabilities(const zanvo::ActiveClientInfo& info);
  void handleClientDisconnected(const boost::uuids::uuid& id, const std::optional<std::string>& reason);
  static boost::asio::awaitable<void> sendLocalClipboard(Weak weak, std::weak_ptr<HostServerListener> listener,
                                                         std::string text);
  static boost::asio::awaitable<void> pushRemoteInputState(Weak weak, std::weak_ptr<HostServerListener> listener,
                                                           std::optional<boost::uuids::uuid> operationID);
  MacInputInjector::CaptureGeometry captureGeometry() const;

  // The cloud presence of Remote Access (MacZanvoServerControllerCloud.cpp).
  struct CloudPresence;
  /// Clears the presence fields while `presenceID` is still the current one.
  void endCloudPresence(const boost::uuids::uuid& presenceID);

  // Capture resume and display selection (MacZanvoServerControllerCapture.cpp).
  std::vector<zanvo::DisplayDescriptor> descriptors(const std::vector<MacDisplayInfo>& displays) const;
  bool isCurrentCapture(const std::optional<boost::uuids::uuid>& operationID, uint64_t generation) const;
  uint64_t beginCaptureGeneration();
  struct CaptureOutcome {
    std::optional<MacDisplayInfo> display;
    std::exception_ptr failure;
  };
  /// Starts capture with this start's handlers; the failure is returned.
  boost::asio::awaitable<CaptureOutcome> startCaptureOn(std::optional<uint32_t> displayID,
                                                        std::shared_ptr<CaptureFrameMailbox> mailbox,
                                                        boost::uuids::uuid operationID, uint64_t generation);
  static std::string describeFailure(const std::exception_ptr& failure);

  boost::asio::any_io_executor mainActor_;
  boost::asio::any_io_executor backgroundExecutor_;
  boost::asio::any_io_executor fileTransferExecutor_;
  MainActorHop hop_;
  zanvo::Logger logger_;
  std::shared_ptr<const zanvo::DeviceIdentity> identity_;
  std::shared_ptr<zanvo::TrustStore> trustStore_;
  std::shared_ptr<MacInputInjector> inputInjector_;
  std::shared_ptr<PermissionProbe> permissionProbe_;
  std::shared_ptr<SharedFolderChooser> folderChooser_;
  HostListenerFactory makeListener_;
  std::string deviceName_;
  std::chrono::steady_clock::duration permissionPollInterval_;
  ObserverHook<Field> observers_;
  ConnectionApprovalQueue<MacIncomingConnectionRequest> incomingApprovals_;
  MacScreenCaptureService captureService_;
  MacClipboardBridge clipboardBridge_;

  MacHostLifecycleState lifecycle_;
  uint16_t boundPort_ = 5901;
  std::optional<uint16_t> boundVeNCryptPort_;
  std::vector<MacDisplayInfo> availableDisplays_;
  std::optional<uint32_t> activeDisplayID_;
  std::optional<uint32_t> requestedDisplayID_;
  HostSettings settings_;
  std::optional<zanvo::RelayInvitation> activeRelayInvitation_;
  std::vector<zanvo::ActiveClientInfo> activeClients_;
  bool hasScreenRecordingPermission_ = false;
  bool hasAccessibilityPermission_ = false;
  std::optional<std::string> persistenceWarning_;
  std::vector<AuditLogEntry> auditLog_;
  std::optional<std::string> lastError_;
  std::shared_ptr<HostServerListener> serverListener_;
  std::shared_ptr<CaptureFrameMailbox> frameMailbox_;
  std::optional<boost::uuids::uuid> activeOperationID_;
  std::optional<uint64_t> readyCaptureGeneration_;
  uint64_t captureOperationGeneration_ = 0;
  zanvo::Task startupTask_;
  zanvo::Task permissionMonitor_;
  zanvo::Task cloudHosting_;
  std::optional<boost::uuids::uuid> cloudPresenceID_;
  std::shared_ptr<HostListingClient> cloudHostingClient_;
  bool isCloudOnline_ = false;
  // Short tasks the controller starts and nobody awaits (remote-input pushes,
  // clipboard sends, display switches a viewer asked for); finished ones are
  // dropped as new ones start.
  std::list<zanvo::Task> sideTasks_;
  // Last, so that callbacks see it gone before anything else goes.
  std::shared_ptr<MacZanvoServerController*> alive_;
};

}  // namespace pellimor
