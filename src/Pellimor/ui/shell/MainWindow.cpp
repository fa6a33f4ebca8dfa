/*
 * Builds the main window around one question, asked again in nearly every method: are both models
 * there? With both, the centre holds the root window, and observer callbacks keep the Session menu
 * and tray icon in step with host and viewer. With either missing, a failure view takes the centre
 * and the models are left untouched. Menu commands and closing the window start coroutines on the
 * viewer's main actor, and their results come back through those observers. The constructor makes
 * the actions before it subscribes, because renderCommands() looks them up.
 */
#include "Pellimor/ui/shell/MainWindow.hpp"

#include "Pellimor/ui/shell/MenuBarStatusPanel.hpp"
#include "Pellimor/ui/shell/RootWindow.hpp"
#include "Pellimor/ui/shell/ShellTasks.hpp"
#include "Pellimor/ui/shell/ShellWidgets.hpp"
#include "Pellimor/ui/common/SymbolIcon.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

namespace pellimor {

namespace {

// Stacks symbol, title, description and quit button between two equal stretches, which keeps the
// group vertically centred as the window grows. The texts are read once, so a later change of
// failure would not show.
QWidget* startupFailureView(const std::optional<std::string>& failure, const std::function<void()>& quit,
                            QWidget* parent) {
  const auto state = startupFailureState(failure);
  auto* view = new QWidget(parent);
  view->setObjectName(QStringLiteral("startupFailureView"));
  view->setMinimumSize(460, 320);
  auto* layout = new QVBoxLayout(view);
  layout->addStretch(1);
  layout->addWidget(symbolLabel(state.symbol, 48, view), 0, Qt::AlignHCenter);
  QLabel* title = plainLabel(state.title, view);
  title->setObjectName(QStringLiteral("startupFailureTitle"));
  QFont bold = title->font();
  bold.setPointSizeF(bold.pointSizeF() * 1.5);
  bold.setBold(true);
  title->setFont(bold);
  title->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);
  QLabel* description = plainLabel(state.description, view);
  description->setObjectName(QStringLiteral("startupFailureDescription"));
  description->setAlignment(Qt::AlignCenter);
  description->setWordWrap(true);
  layout->addWidget(description);
  auto* quitButton = new QPushButton(qstr(state.quitTitle), view);
  quitButton->setObjectName(QStringLiteral("startupFailureQuit"));
  // Captures `quit` by value: the parameter is a reference, and the click comes long after this
  // function has returned.
  QObject::connect(quitButton, &QPushButton::clicked, view, [quit] { quit(); });
  layout->addWidget(quitButton, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  return view;
}

}  // namespace

MainWindow::MainWindow(ViewerSessionModel* viewer, MacZanvoServerController* server,
                       std::optional<std::string> startupFailure, RootWindowSlots slots, std::function<void()> quit,
                       QWidget* parent)
    : QMainWindow(parent),
      viewer_(viewer),
      server_(server),
      startupFailure_(std::move(startupFailure)),
      quit_(std::move(quit)) {
  setObjectName(QStringLiteral("main"));
  setWindowTitle(qstr(zanvo::ZanvoCoreConstants::productName));
  setWindowIcon(symbolIcon("pellimor"));
  resize(980, 680);

  // One model alone counts as a failed start, here and in the other methods that test the pair.
  const bool running = viewer_ && server_;
  if (running) {
    root_ = new RootWindow(*viewer_, *server_, std::move(slots), this);
    setCentralWidget(root_);
    // Follows tab changes made inside the root window; runCommand() covers those made from the
    // menu.
    connect(root_, &RootWindow::selectedTabChanged, this, [this](MacSidebarTab tab) { selectedTab_ = tab; });
    // Back in the application: a permission granted meanwhile shows at once.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      if (state == Qt::ApplicationActive) server_->refreshPermissions();
    });
  } else {
    setCentralWidget(startupFailureView(startupFailure_, quit_, this));
  }

  sessionMenu_ = menuBar()->addMenu(QStringLiteral("Session"));
  sessionMenu_->setObjectName(QStringLiteral("sessionMenu"));
  sessionMenu_->setSeparatorsCollapsible(true);
  // Titles, shortcuts and separators are fixed from this first list. A client count of 0 will do,
  // since renderCommands() sets visibility and enabling from the live count before the constructor
  // ends.
  const auto items = sessionMenuItems(running ? std::optional(presentation(server_->lifecycle(), 0)) : std::nullopt,
                                      running ? std::optional(viewer_->state()) : std::nullopt);
  for (const auto& item : items) {
    if (item.separatorBefore) sessionMenu_->addSeparator();
    QAction* action = sessionMenu_->addAction(qstr(item.title));
    action->setObjectName(qstr("session-" + item.title));
    if (!item.shortcut.empty()) {
      // PortableText parses the string the same way in any locale. Application scope lets the
      // shortcut act while another of the application's windows is active.
      action->setShortcut(QKeySequence(qstr(item.shortcut), QKeySequence::PortableText));
      action->setShortcutContext(Qt::ApplicationShortcut);
    }
    // Copied out of the loop variable, which is gone by the time the action fires.
    const ShellCommand command = item.command;
    connect(action, &QAction::triggered, this, [this, command] { runCommand(command); });
    actions_[command] = action;
  }

  if (running) {
    viewerSubscription_ = viewer_->observers().subscribe([this](ViewerSessionModel::Field field) {
      if (field == ViewerSessionModel::Field::state) renderCommands();
    });
    serverSubscription_ = server_->observers().subscribe([this](MacZanvoServerController::Field field) {
      if (field == MacZanvoServerController::Field::lifecycle ||
          field == MacZanvoServerController::Field::activeClients) {
        renderCommands();
      }
    });
  }
  // The tray comes first because renderCommands() also sets its icon, and skips that step while
  // tray_ is null.
  setupTray();
  renderCommands();
}

// Lets go of the subscriptions before anything else, because their callbacks capture `this` and
// reach the actions and the tray icon.
MainWindow::~MainWindow() {
  viewerSubscription_.reset();
  serverSubscription_.reset();
}

QAction* MainWindow::sessionAction(ShellCommand command) const {
  auto it = actions_.find(command);
  return it == actions_.end() ? nullptr : it->second;
}

// Works out the whole list again from the current states and copies just visibility and enabling
// onto the existing actions. A command listed here therefore needs an action made by the
// constructor.
void MainWindow::renderCommands() {
  const bool running = viewer_ && server_;
  std::optional<MacHostLifecyclePresentation> host;
  std::optional<ViewerConnectionState> viewer;
  if (running) {
    host = presentation(server_->lifecycle(), static_cast<long long>(server_->activeClients().size()));
    viewer = viewer_->state();
  }
  for (const auto& item : sessionMenuItems(host, viewer)) {
    QAction* action = sessionAction(item.command);
    action->setVisible(item.shown);
    action->setEnabled(item.enabled);
  }
  traySymbol_ = host ? host->menuBarSymbol : std::string("exclamationmark.triangle");
  if (tray_) tray_->setIcon(symbolIcon(traySymbol_));
}

// Runs in two stages: tabs, refresh and quit are handled before the model check, and the sharing
// and connection commands after it, as they dereference both models.
void MainWindow::runCommand(ShellCommand command) {
  switch (command) {
    case ShellCommand::selectConnect:
    case ShellCommand::selectHost:
    case ShellCommand::selectTrust: {
      const auto tab = command == ShellCommand::selectConnect ? MacSidebarTab::connect
                       : command == ShellCommand::selectHost  ? MacSidebarTab::host
                                                              : MacSidebarTab::trust;
      selectedTab_ = tab;
      if (root_) root_->setSelectedTab(tab);
      return;
    }
    case ShellCommand::refresh:
      refresh();
      return;
    case ShellCommand::quit:
      quit_();
      return;
    default:
      break;
  }
  if (!viewer_ || !server_) return;
  const auto& main = viewer_->mainActor();
  switch (command) {
    case ShellCommand::stopSharing: startMainTask(main, server_->stopSharing()); break;
    case ShellCommand::startSharing: startMainTask(main, server_->startSharing()); break;
    case ShellCommand::resumeSharing: startMainTask(main, server_->resumeCapture()); break;
    case ShellCommand::disconnect: startMainTask(main, viewer_->disconnect()); break;
    default: break;
  }
}

void MainWindow::refresh() {
  if (!viewer_ || !server_) return;
  server_->refreshPermissions();
  // A static function rather than a capturing lambda: its parameters are copied into the coroutine
  // frame, while a temporary lambda's captures would be gone after the first suspension.
  struct Body {
    static boost::asio::awaitable<void> run(MacZanvoServerController* server, ViewerSessionModel* viewer) {
      co_await server->refreshDisplays();
      // Keeps a warning already shown when the store reports none.
      co_await viewer->reloadTrustedPeers();
    }
  };
  startMainTask(viewer_->mainActor(), Body::run(server_, viewer_));
}

// With a tray item this goes no further than closing the window, and neither role is stopped.
void MainWindow::closeEvent(QCloseEvent* event) {
  QMainWindow::closeEvent(event);
  if (tray_) return;
  if (viewer_ && server_) {
    startMainTask(viewer_->mainActor(), stopBothRolesThenQuit(server_, viewer_, quit_));
  } else {
    quit_();
  }
}

QWidget* MainWindow::trayPanel() {
  if (panel_) return panel_;
  if (viewer_ && server_) {
    panel_ = new MenuBarStatusPanel(*viewer_, *server_, quit_, this);
  } else {
    panel_ = startupFailurePanel(startupFailure_, this);
  }
  // These flags make the panel a top-level window although it has a parent, which still owns it.
  // As a popup it closes on a click outside.
  panel_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
  return panel_;
}

void MainWindow::setupTray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  tray_ = new QSystemTrayIcon(this);
  tray_->setObjectName(QStringLiteral("trayItem"));
  tray_->setToolTip(qstr(zanvo::ZanvoCoreConstants::productName));
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) toggleTrayPanel();
  });
  tray_->show();
}

void MainWindow::toggleTrayPanel() {
  QWidget* panel = trayPanel();
  if (panel->isVisible()) {
    panel->hide();
    return;
  }
  // Sizes the panel before it is first shown, because the placement below needs its real width and
  // height.
  panel->adjustSize();
  // Under the tray icon, kept on the screen.
  QPoint at = tray_->geometry().bottomLeft();
  if (const QScreen* screen = QGuiApplication::screenAt(at)) {
    const QRect area = screen->availableGeometry();
    at.setX(std::min(at.x(), area.right() - panel->width()));
    // Flips the panel above the icon when it would pass the bottom edge. With the area ending at y
    // 1039, an icon from 1045 to 1075 and a panel 300 high, 1375 is too low, so y becomes 745.
    if (at.y() + panel->height() > area.bottom()) at.setY(tray_->geometry().top() - panel->height());
  }
  panel->move(at);
  panel->show();
}

}  // namespace pellimor
