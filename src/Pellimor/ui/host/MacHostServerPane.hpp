#pragma once

#include "Pellimor/models/host/MacZanvoServerController.hpp"
#include "Pellimor/models/host/Pasteboard.hpp"
#include "Pellimor/ui/host/CopyFeedback.hpp"
#include "Pellimor/ui/host/HostActivityViewState.hpp"
#include "Pellimor/ui/host/HostSettingsViewState.hpp"
#include "Pellimor/ui/host/HostSharingViewState.hpp"
#include "Pellimor/ui/host/HostStatusViewState.hpp"
#include "ZanvoSupport/Task.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <QElapsedTimer>
#include <QWidget>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTimer;
class QToolBar;
class QToolButton;
class QVBoxLayout;

namespace pellimor {

class DisclosureGroup;
class MiddleElidedLabel;

/// What the host pane stands on besides the controller.
struct MacHostServerPaneServices {
  /// The main actor: the controller's operations run in tasks there.
  boost::asio::any_io_executor mainActor;
  /// Where "Copy code" puts the one-time code.
  std::shared_ptr<Pasteboard> pasteboard;
  /// The copy feedback's timer; none: a single-shot Qt timer.
  CopyFeedback::Schedule schedule;
  /// Formats the one-time code's expiry and the log's times; none: the
  /// user's locale (`localTimeOfDay`).
  RelayInvitationStatusView::TimeOfDay timeOfDay;

  /// The account side of Remote Access: whether a valid account session
  /// exists, and the switch that turns the presence on with it. Unset: no
  /// session (the section shows the sign-in hint). Call
  /// `MacHostServerPane::accountChanged()` when the session changes.
  std::function<bool()> hasValidAccountSession;
  std::function<void()> enableRemoteAccess;

  /// What the system lacks for screen capture and for input ("XTEST", "the
  /// X display cannot be opened"; empty: nothing), shown in the permission
  /// rows when "Open Settings" finds no settings page to open.
  std::function<std::string()> missingScreenCaptureParts;
  std::function<std::string()> missingInputParts;
};

/// The "Share This Mac" pane: the status header and the sharing commands,
/// warnings and errors, Remote Access, the permissions, the screen and
/// control settings, the viewers, one-time codes and the activity log.
///
/// It owns no model: every section is rendered from the controller's state
/// through its view-state function whenever a field it reads changes, and
/// every control forwards to a controller operation (asynchronous ones in a
/// task on the main actor that the pane holds until it ends). GUI thread
/// only; the controller must outlive the pane.
class MacHostServerPane : public QWidget {
 public:
  MacHostServerPane(MacZanvoServerController& server, MacHostServerPaneServices services, QWidget* parent = nullptr);
  ~MacHostServerPane() override;

  /// The account's session changed: Remote Access is drawn again.
  void accountChanged();
  /// The toolbar's items, for a window that shows them in its own toolbar.
  QToolBar* toolbar() const { return toolbar_; }
  bool isCodeCopied() const { return copyFeedback_.isShowing(); }
  /// The shortest time between two drawings of the activity log.
  static constexpr std::chrono::milliseconds activityLogInterval{100};

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  using Field = MacZanvoServerController::Field;

  void run(boost::asio::awaitable<void> body);
  void fieldChanged(Field field);
  void renderAll();
  RemoteAccessInput remoteAccessInput() const;
  void restartPermissionRefresh();

  // Page, header, toolbar, banners, permissions (MacHostServerPane.cpp).
  void buildToolbar(QVBoxLayout* outer);
  QWidget* buildHeader(QWidget* parent);
  QWidget* buildBanner(QWidget* parent, bool warning);
  QGroupBox* buildPermissions(QWidget* parent);
  void renderHeaderAndToolbar();
  void renderBanners();
  void renderPermissions();
  void allowScreenRecording();
  void openSettings(bool screen);

  // Remote Access and one-time codes (MacHostServerPaneSharing.cpp).
  QGroupBox* buildRemoteAccess(QWidget* parent);
  DisclosureGroup* buildShareCode(QWidget* parent);
  void renderRemoteAccess();
  void renderShareCode();
  void copyCode();

  // Screen & Control (MacHostServerPaneSettings.cpp).
  QGroupBox* buildScreenControl(QWidget* parent);
  void renderScreenControl();
  void portEdited(QLineEdit* field, bool vencrypt);

  // Viewers and the activity log (MacHostServerPaneActivity.cpp).
  QGroupBox* buildViewers(QWidget* parent);
  DisclosureGroup* buildActivityLog(QWidget* parent);
  void renderViewers();
  void renderActivityLog();
  void activityLogChanged();

  MacZanvoServerController& server_;
  MacHostServerPaneServices services_;
  ObserverHook<Field>::Subscription subscription_;
  std::list<zanvo::Task> tasks_;
  zanvo::Task permissionRefresh_;
  CopyFeedback copyFeedback_;
  std::optional<std::string> screenMissing_;
  std::optional<std::string> inputMissing_;

  // The last state drawn of each section: a section is drawn again only
  // when its state changed.
  std::optional<HostStatusHeaderState> header_;
  std::optional<HostToolbarState> toolbarState_;
  std::optional<std::pair<PermissionRowState, PermissionRowState>> permissions_;
  std::optional<RemoteAccessState> remoteAccess_;
  std::optional<std::pair<ShareCodeState, bool>> shareCode_;
  std::optional<ScreenControlState> screenControl_;
  std::optional<ViewersSectionState> viewers_;
  std::optional<std::vector<AuditLogEntry>> activity_;

  QToolBar* toolbar_ = nullptr;
  QAction* resumeAction_ = nullptr;
  QAction* sharingAction_ = nullptr;
  QAction* stoppingAction_ = nullptr;
  QToolButton* sharingButton_ = nullptr;

  QLabel* headerIcon_ = nullptr;
  QProgressBar* headerProgress_ = nullptr;
  QLabel* headerTitle_ = nullptr;
  QLabel* headerCount_ = nullptr;
  QLabel* headerCountLabel_ = nullptr;

  QWidget* warningRow_ = nullptr;
  QLabel* warningText_ = nullptr;
  QWidget* errorRow_ = nullptr;
  QLabel* errorText_ = nullptr;

  struct PermissionRowWidgets {
    QLabel* icon = nullptr;
    QLabel* granted = nullptr;
    QPushButton* allow = nullptr;
    QPushButton* openSettings = nullptr;
    QLabel* note = nullptr;
  };
  PermissionRowWidgets screenRow_;
  PermissionRowWidgets inputRow_;

  QLabel* remoteStatusIcon_ = nullptr;
  QLabel* remoteStatusText_ = nullptr;
  QLabel* remoteNote_ = nullptr;
  QPushButton* remoteButton_ = nullptr;

  QWidget* codeBox_ = nullptr;
  QLabel* codeText_ = nullptr;
  QToolButton* copyCodeButton_ = nullptr;
  QPushButton* createCodeButton_ = nullptr;
  QLabel* codeStatusIcon_ = nullptr;
  QLabel* codeStatusText_ = nullptr;

  QWidget* displayRow_ = nullptr;
  QComboBox* displayPicker_ = nullptr;
  QProgressBar* displayProgress_ = nullptr;
  QCheckBox* allowControl_ = nullptr;
  QCheckBox* blockShortcuts_ = nullptr;
  DisclosureGroup* advanced_ = nullptr;
  QWidget* advancedContent_ = nullptr;
  QLineEdit* listenPort_ = nullptr;
  QWidget* vencryptPortRow_ = nullptr;
  QLineEdit* vencryptPort_ = nullptr;
  QLineEdit* relayAddress_ = nullptr;
  QComboBox* clipboardPicker_ = nullptr;
  QCheckBox* interopToggle_ = nullptr;
  QComboBox* fileTransferPicker_ = nullptr;
  QWidget* folderRow_ = nullptr;
  MiddleElidedLabel* folderPath_ = nullptr;

  QGroupBox* viewersBox_ = nullptr;
  QVBoxLayout* viewerRows_ = nullptr;

  DisclosureGroup* activityLog_ = nullptr;
  // The log is drawn at most every `activityLogInterval`: a host that logs a
  // hundred lines a second is not read line by line, and each drawing lays
  // out the page again.
  QTimer* activityTimer_ = nullptr;
  QElapsedTimer activityDrawn_;
  QLabel* noEvents_ = nullptr;
  std::vector<std::pair<QLabel*, QLabel*>> activityRows_;
};

}  // namespace pellimor
