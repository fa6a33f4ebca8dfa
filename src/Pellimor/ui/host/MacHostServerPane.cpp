/*
 * Builds the host pane's widgets once and afterwards only updates them from the controller's
 * state. The constructor lays out the sections, subscribes to the controller's field changes and
 * draws everything; from then on fieldChanged picks the sections that depend on the changed field.
 * Clicks go the other way, into controller operations, and the awaitable ones run as tasks on the
 * main actor. The header, toolbar and permission rows remember the state they last drew and return
 * early when it is the same, so a render call is cheap to repeat.
 */
#include "Pellimor/ui/host/MacHostServerPane.hpp"

#include "Pellimor/ui/host/HostPaneWidgets.hpp"
#include "Pellimor/ui/host/HostSymbols.hpp"
#include "Pellimor/ui/host/LocalTimeText.hpp"

#include <QAction>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

namespace pellimor {

namespace {

// A range of 0 to 0 puts a QProgressBar in its busy mode, which shows activity without a
// percentage.
QProgressBar* smallProgress(QWidget* parent, const QString& objectName) {
  auto* progress = new QProgressBar(parent);
  progress->setObjectName(objectName);
  progress->setRange(0, 0);
  progress->setTextVisible(false);
  progress->setFixedSize(48, 8);
  return progress;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

}  // namespace

// copyFeedback_ reads the member services_, not the parameter, which has been moved from by then.
// This relies on services_ being declared before copyFeedback_ in the class, because members are
// initialised in declaration order.
MacHostServerPane::MacHostServerPane(MacZanvoServerController& server, MacHostServerPaneServices services,
                                     QWidget* parent)
    : QWidget(parent),
      server_(server),
      services_(std::move(services)),
      copyFeedback_(services_.schedule ? services_.schedule
                                       : CopyFeedback::Schedule([this](std::chrono::milliseconds delay,
                                                                       std::function<void()> done) {
                                           // Passing this as the context object ties the timer to
                                           // the pane: Qt drops the callback if the pane is
                                           // destroyed before the delay ends.
                                           QTimer::singleShot(delay, this, std::move(done));
                                         }),
                    [this] { renderShareCode(); }) {
  // The default has to be in place before renderAll at the end of the constructor, since the
  // sections that print times draw for the first time there.
  if (!services_.timeOfDay) {
    services_.timeOfDay = [](std::chrono::system_clock::time_point time) { return localTimeOfDay(QLocale(), time); };
  }
  setObjectName(QStringLiteral("hostServerPane"));
  setWindowTitle(QStringLiteral("Share This Mac"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  buildToolbar(outer);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("hostPaneScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* page = new QWidget(scroll);
  page->setObjectName(QStringLiteral("hostPanePage"));
  auto* pageLayout = new QHBoxLayout(page);
  pageLayout->setContentsMargins(24, 24, 24, 24);
  auto* column = new QWidget(page);
  column->setMaximumWidth(760);
  auto* sections = new QVBoxLayout(column);
  sections->setContentsMargins(0, 0, 0, 0);
  sections->setSpacing(20);
  sections->addWidget(buildHeader(column));
  // buildBanner returns the row and also stores its label in warningText_ or errorText_, so
  // renderBanners needs both calls to have been made.
  sections->addWidget(warningRow_ = buildBanner(column, true));
  sections->addWidget(errorRow_ = buildBanner(column, false));
  sections->addWidget(buildRemoteAccess(column));
  sections->addWidget(buildPermissions(column));
  sections->addWidget(buildScreenControl(column));
  sections->addWidget(buildViewers(column));
  sections->addWidget(buildShareCode(column));
  sections->addWidget(buildActivityLog(column));
  sections->addStretch(1);
  // Up to 760 wide, at the leading edge of the full width.
  column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  pageLayout->addWidget(column, 1);
  pageLayout->addStretch(0);
  scroll->setWidget(page);
  outer->addWidget(scroll, 1);

  // Subscribing comes after the build calls because fieldChanged goes straight to widget pointers
  // that are null until then. renderAll then draws the state the controller already has, for which
  // no change will be reported.
  subscription_ = server_.observers().subscribe([this](Field field) { fieldChanged(field); });
  renderAll();
}

// Members are destroyed in reverse order of declaration, and subscription_ is declared ahead of
// the tasks and the remembered states. Left to that order, it would still be active while they go
// away, so it is ended here first.
MacHostServerPane::~MacHostServerPane() {
  // Nothing the controller reports reaches a pane half taken apart.
  subscription_.reset();
}

// Starts a controller operation and keeps its task in tasks_. Finished tasks are removed at the
// next call, not when they end, so the list may hold a few completed ones in between.
void MacHostServerPane::run(boost::asio::awaitable<void> body) {
  tasks_.remove_if([](const zanvo::Task& task) { return !task.isRunning(); });
  tasks_.push_back(zanvo::Task::start(services_.mainActor, std::move(body)));
}

// The account session is not one of the controller's fields, so no observer call announces it; the
// owner of the pane has to call this.
void MacHostServerPane::accountChanged() { renderRemoteAccess(); }

// Maps a controller field to the sections that read it. A section that starts to read another
// field needs a line here, or it keeps showing the old value until something else redraws it.
// Fields without a case are ignored.
void MacHostServerPane::fieldChanged(Field field) {
  switch (field) {
    case Field::lifecycle:
      renderHeaderAndToolbar();
      renderRemoteAccess();
      renderShareCode();
      renderScreenControl();
      break;
    case Field::activeClients:
      renderHeaderAndToolbar();
      renderViewers();
      break;
    case Field::persistenceWarning:
    case Field::lastError: renderBanners(); break;
    case Field::hasScreenRecordingPermission:
      renderPermissions();
      // Needed in both directions: a permission just granted starts a display refresh, and one
      // just lost cancels the refresh under way.
      restartPermissionRefresh();
      break;
    case Field::hasAccessibilityPermission: renderPermissions(); break;
    case Field::availableDisplays:
    case Field::activeDisplayID:
    case Field::requestedDisplayID: renderScreenControl(); break;
    case Field::settings:
      renderScreenControl();
      renderShareCode();
      break;
    case Field::activeRelayInvitation: renderShareCode(); break;
    case Field::cloudPresenceID:
    case Field::isCloudOnline:
      renderRemoteAccess();
      renderScreenControl();
      break;
    case Field::auditLog: activityLogChanged(); break;
    default: break;
  }
}

void MacHostServerPane::renderAll() {
  renderHeaderAndToolbar();
  renderBanners();
  renderPermissions();
  renderRemoteAccess();
  renderShareCode();
  renderScreenControl();
  renderViewers();
  renderActivityLog();
}

RemoteAccessInput MacHostServerPane::remoteAccessInput() const {
  RemoteAccessInput input;
  input.isRemoteAccessEnabled = server_.isRemoteAccessEnabled();
  input.isCloudOnline = server_.isCloudOnline();
  // An unset callback counts as having no session; testing it first also avoids calling an empty
  // std::function, which would throw.
  input.hasValidAccountSession = services_.hasValidAccountSession && services_.hasValidAccountSession();
  input.lifecycle = server_.lifecycle();
  return input;
}

// ---- Display refresh keyed by the screen-recording permission ---------------

void MacHostServerPane::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Qt marks a widget visible before it delivers the show event, so the isVisible test in
  // restartPermissionRefresh already passes here.
  restartPermissionRefresh();
}

void MacHostServerPane::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  permissionRefresh_.cancel();
}

// Keeps at most one automatic display refresh, apart from tasks_ so that hiding the pane can
// cancel it without touching operations the person started. The old task is cancelled and dropped
// before the conditions are checked, so a hidden pane or a missing permission ends with no
// refresh.
void MacHostServerPane::restartPermissionRefresh() {
  permissionRefresh_.cancel();
  permissionRefresh_ = {};
  if (!isVisible() || !server_.hasScreenRecordingPermission()) return;
  permissionRefresh_ = zanvo::Task::start(services_.mainActor, server_.refreshDisplays());
}

// ---- Toolbar and header ------------------------------------------------------

void MacHostServerPane::buildToolbar(QVBoxLayout* outer) {
  QAction* refresh = nullptr;
  toolbar_ = paneToolbar(this, QStringLiteral("hostPaneToolbar"), "Share This Mac", &refresh);
  refresh->setToolTip(QStringLiteral("Refresh permissions and displays"));
  QObject::connect(refresh, &QAction::triggered, this, [this] {
    server_.refreshPermissions();
    // This refresh goes through run, so unlike the automatic one it is not cancelled when the pane
    // is hidden.
    run(server_.refreshDisplays());
  });
  auto* spacer = new QWidget(toolbar_);
  spacer->setFixedWidth(12);
  toolbar_->addWidget(spacer);

  resumeAction_ = toolbar_->addAction(symbolIcon("play.circle"), QStringLiteral("Resume Sharing"));
  resumeAction_->setObjectName(QStringLiteral("resumeAction"));
  QObject::connect(resumeAction_, &QAction::triggered, this, [this] { run(server_.resumeCapture()); });

  sharingAction_ = toolbar_->addAction(QStringLiteral("Share Nearby"));
  sharingAction_->setObjectName(QStringLiteral("sharingAction"));
  // The action carries text, icon and visibility, but the button style and the style sheet belong
  // to the tool button, which the toolbar creates when the action is added. The lookup therefore
  // has to follow addAction.
  sharingButton_ = qobject_cast<QToolButton*>(toolbar_->widgetForAction(sharingAction_));
  sharingButton_->setObjectName(QStringLiteral("sharingButton"));
  sharingButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  QObject::connect(sharingAction_, &QAction::triggered, this, [this] {
    // The command follows the state at the click: the controller decides
    // what a repeated press does.
    if (server_.lifecycle().kind == MacHostLifecycleState::Kind::stopped) {
      run(server_.startSharing());
    } else {
      // Covers "Cancel" as well as "Stop Sharing": a press while the host is starting also ends up
      // here.
      run(server_.stopSharing());
    }
  });
  // A widget inside a QToolBar is shown and hidden through the action addWidget returns, which is
  // why that action is kept rather than the progress bar.
  stoppingAction_ = toolbar_->addWidget(smallProgress(toolbar_, QStringLiteral("stoppingProgress")));
  stoppingAction_->setObjectName(QStringLiteral("stoppingAction"));
  outer->addWidget(toolbar_);
}

QWidget* MacHostServerPane::buildHeader(QWidget* parent) {
  auto* panel = roundedPanel(parent, QStringLiteral("statusHeader"), QColor(127, 127, 127, 30), 14);
  auto* row = new QHBoxLayout(panel);
  row->setContentsMargins(16, 16, 16, 16);
  row->setSpacing(14);
  headerIcon_ = new QLabel(panel);
  headerIcon_->setObjectName(QStringLiteral("statusIcon"));
  headerIcon_->setFixedWidth(28);
  headerIcon_->setAlignment(Qt::AlignCenter);
  headerProgress_ = smallProgress(panel, QStringLiteral("statusProgress"));
  // As wide as the icon it replaces, so the title does not move when one gives way to the other.
  headerProgress_->setFixedSize(28, 8);
  headerTitle_ = plainLabel("", panel, QStringLiteral("statusTitle"));
  applyTextStyle(headerTitle_, TextStyle::title3, true);
  auto* count = new QVBoxLayout;
  count->setSpacing(2);
  headerCount_ = plainLabel("", panel, QStringLiteral("viewerCount"));
  applyTextStyle(headerCount_, TextStyle::title2, true);
  headerCount_->setAlignment(Qt::AlignRight);
  headerCountLabel_ = plainLabel("", panel, QStringLiteral("viewerCountLabel"));
  applyTextStyle(headerCountLabel_, TextStyle::caption);
  makeSecondary(headerCountLabel_);
  headerCountLabel_->setAlignment(Qt::AlignRight);
  count->addWidget(headerCount_);
  count->addWidget(headerCountLabel_);
  row->addWidget(headerIcon_, 0, Qt::AlignVCenter);
  row->addWidget(headerProgress_, 0, Qt::AlignVCenter);
  row->addWidget(headerTitle_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  row->addLayout(count);
  return panel;
}

// Header and toolbar are compared separately because they change on different occasions. When a
// second viewer joins, the header goes from "1", "Viewer" to "2", "Viewers", while the toolbar
// state is equal and the method returns before touching the buttons.
void MacHostServerPane::renderHeaderAndToolbar() {
  const auto header = hostStatusHeaderState(server_.lifecycle(), static_cast<int>(server_.activeClients().size()));
  if (header != header_) {
    header_ = header;
    headerProgress_->setVisible(header.showsProgress);
    headerIcon_->setVisible(!header.showsProgress);
    // The hidden icon may keep an outdated symbol during progress; leaving progress changes the
    // header state, so the right symbol is set before the icon is seen again.
    if (!header.showsProgress) setSymbol(headerIcon_, header.symbol, header.symbolTone, 26);
    headerTitle_->setText(qs(header.title));
    headerCount_->setText(qs(header.viewerCount));
    headerCountLabel_->setText(qs(header.viewerCountLabel));
  }
  const auto toolbar = hostToolbarState(server_.lifecycle());
  if (toolbar == toolbarState_) return;
  toolbarState_ = toolbar;
  resumeAction_->setVisible(toolbar.showsResume);
  const auto button = sharingButton(toolbar.sharing);
  sharingAction_->setVisible(button.has_value());
  stoppingAction_->setVisible(!button);
  // While stopping, the progress bar stands in for the button. The hidden button keeps its old
  // title and icon until a later state brings new ones.
  if (!button) return;
  sharingAction_->setText(qs(button->title));
  sharingAction_->setIcon(symbolIcon(button->symbol));
  // "Stop Sharing" is tinted red; "Cancel" is destructive without the tint.
  sharingButton_->setStyleSheet(toolbar.sharing == HostToolbarState::Sharing::stopSharing
                                    ? QStringLiteral("QToolButton { color: #D93025; font-weight: 600; }")
                                    : QString());
}

// ---- Warning and error rows ----------------------------------------------------

QWidget* MacHostServerPane::buildBanner(QWidget* parent, bool warning) {
  // The fourth value is the alpha: 26 of 255 is about a tenth, a faint wash of the banner's
  // colour.
  const QColor fill = warning ? QColor(0xF0, 0x8A, 0x00, 26) : QColor(0xD9, 0x30, 0x25, 26);
  auto* panel = roundedPanel(parent, warning ? QStringLiteral("warningRow") : QStringLiteral("errorRow"), fill, 12);
  auto* row = new QHBoxLayout(panel);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(10);
  auto* icon = new QLabel(panel);
  setSymbol(icon, warning ? "key.slash.fill" : "exclamationmark.triangle.fill",
            warning ? HostTone::orange : HostTone::red);
  auto* text = plainLabel("", panel, warning ? QStringLiteral("warningText") : QStringLiteral("errorText"));
  text->setWordWrap(true);
  applyTextStyle(text, TextStyle::callout);
  auto* dismiss = new QToolButton(panel);
  dismiss->setObjectName(warning ? QStringLiteral("dismissWarning") : QStringLiteral("dismissError"));
  dismiss->setAutoRaise(true);
  dismiss->setIcon(symbolIcon("xmark"));
  dismiss->setAccessibleName(warning ? QStringLiteral("Dismiss warning") : QStringLiteral("Dismiss error"));
  dismiss->setToolTip(dismiss->accessibleName());
  // Clears the controller's value instead of hiding the row: renderBanners sets visibility from
  // that value, so a row that was merely hidden would return at the next drawing.
  QObject::connect(dismiss, &QToolButton::clicked, this, [this, warning] {
    if (warning) {
      server_.clearPersistenceWarning();
    } else {
      server_.clearLastError();
    }
  });
  row->addWidget(icon, 0, Qt::AlignVCenter);
  row->addWidget(text, 1);
  row->addWidget(dismiss, 0, Qt::AlignVCenter);
  (warning ? warningText_ : errorText_) = text;
  return panel;
}

// Draws both rows whichever of the two fields changed, without remembering an earlier state. An
// absent message hides its row and empties the text.
void MacHostServerPane::renderBanners() {
  const auto& warning = server_.persistenceWarning();
  warningRow_->setVisible(warning.has_value());
  warningText_->setText(qs(warning.value_or("")));
  const auto& error = server_.lastError();
  errorRow_->setVisible(error.has_value());
  errorText_->setText(qs(error.value_or("")));
}

// ---- Permissions -------------------------------------------------------------------

QGroupBox* MacHostServerPane::buildPermissions(QWidget* parent) {
  auto* box = new QGroupBox(QStringLiteral("Permissions"), parent);
  box->setObjectName(QStringLiteral("permissionsSection"));
  auto* column = new QVBoxLayout(box);
  column->setSpacing(10);
  column->setContentsMargins(12, 4 + 8, 12, 4 + 4);
  // Fills one row's widgets and adds the note beneath it. The lambda captures locals by reference,
  // which is fine as it runs only within this method; the click handlers outlive it, so they
  // capture this and screen by value.
  auto addRow = [&](PermissionRowWidgets& widgets, const std::string& title, bool screen) {
    const QString prefix = screen ? QStringLiteral("screenRecording") : QStringLiteral("keyboardAndMouse");
    auto* row = new QHBoxLayout;
    widgets.icon = new QLabel(box);
    widgets.icon->setObjectName(prefix + QStringLiteral("Icon"));
    auto* name = plainLabel(title, box);
    widgets.granted = plainLabel("Granted", box, prefix + QStringLiteral("Granted"));
    applyTextStyle(widgets.granted, TextStyle::caption);
    makeSecondary(widgets.granted);
    row->addWidget(widgets.icon);
    row->addWidget(name);
    row->addStretch(1);
    row->addWidget(widgets.granted);
    // The keyboard and mouse row gets no such button, so its allow pointer stays null and
    // renderPermissions has to test it before use.
    if (screen) {
      widgets.allow = new QPushButton(QStringLiteral("Allow\u2026"), box);
      widgets.allow->setObjectName(prefix + QStringLiteral("Allow"));
      QObject::connect(widgets.allow, &QPushButton::clicked, this, [this] { allowScreenRecording(); });
      row->addWidget(widgets.allow);
    }
    widgets.openSettings = new QPushButton(QStringLiteral("Open Settings"), box);
    widgets.openSettings->setObjectName(prefix + QStringLiteral("OpenSettings"));
    QObject::connect(widgets.openSettings, &QPushButton::clicked, this, [this, screen] { openSettings(screen); });
    row->addWidget(widgets.openSettings);
    column->addLayout(row);
    widgets.note = plainLabel("", box, prefix + QStringLiteral("Note"));
    widgets.note->setWordWrap(true);
    applyTextStyle(widgets.note, TextStyle::caption);
    makeSecondary(widgets.note);
    column->addWidget(widgets.note);
  };
  addRow(screenRow_, "Screen Recording", true);
  column->addWidget(divider(box));
  addRow(inputRow_, "Keyboard & Mouse", false);
  return box;
}

// Combines the controller's two permission flags with the answers kept in screenMissing_ and
// inputMissing_. The note is part of the compared state, so a new answer redraws the rows even
// when neither permission changed.
void MacHostServerPane::renderPermissions() {
  const std::pair rows{screenRecordingRow(server_.hasScreenRecordingPermission(), screenMissing_),
                       keyboardAndMouseRow(server_.hasAccessibilityPermission(), inputMissing_)};
  if (rows == permissions_) return;
  permissions_ = rows;
  auto apply = [](PermissionRowWidgets& widgets, const PermissionRowState& state) {
    setSymbol(widgets.icon, state.symbol, state.symbolTone);
    widgets.granted->setVisible(state.granted);
    if (widgets.allow) widgets.allow->setVisible(state.showsAllow);
    widgets.openSettings->setVisible(state.showsOpenSettings);
    widgets.note->setText(qs(state.note));
    widgets.note->setVisible(!state.note.empty());
  };
  apply(screenRow_, rows.first);
  apply(inputRow_, rows.second);
}

// Checks again before reporting anything, as the permission may have been granted since the rows
// were drawn. If it is still missing after the second check, the probe's answer is stored for the
// row's note.
void MacHostServerPane::allowScreenRecording() {
  server_.refreshPermissions();
  if (server_.hasScreenRecordingPermission()) return;
  // The X server asks nobody: what a request would show is what is missing,
  // read afresh after the second look.
  server_.refreshPermissions();
  if (!server_.hasScreenRecordingPermission() && services_.missingScreenCaptureParts) {
    screenMissing_ = services_.missingScreenCaptureParts();
  }
  // Called directly because screenMissing_ belongs to the pane, and a change to it raises no
  // controller field.
  renderPermissions();
}

void MacHostServerPane::openSettings(bool screen) {
  // permissions_ is dereferenced without a test: renderAll in the constructor has filled it before
  // a button can be pressed.
  const auto& row = screen ? permissions_->first : permissions_->second;
  server_.openPrivacySettings(row.settingsAnchor);
  // There is no settings page to open on Linux: the row says what the system
  // lacks instead of doing nothing silently.
  const auto& probe = screen ? services_.missingScreenCaptureParts : services_.missingInputParts;
  (screen ? screenMissing_ : inputMissing_) = probe ? std::optional<std::string>(probe()) : std::nullopt;
  // Turns the stored answer into the note. An empty answer, or an unset probe, leaves the note
  // hidden, and pressing again with the same answer changes nothing on screen.
  renderPermissions();
}

}  // namespace pellimor
