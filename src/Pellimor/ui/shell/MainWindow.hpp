#pragma once

#include "Pellimor/models/common/ObserverHook.hpp"
#include "Pellimor/models/host/MacZanvoServerController.hpp"
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"
#include "Pellimor/ui/shell/RootWindowSlots.hpp"
#include "Pellimor/ui/shell/state/MacSidebarTab.hpp"
#include "Pellimor/ui/shell/state/ShellCommandsState.hpp"

#include <QMainWindow>

#include <functional>
#include <map>
#include <optional>
#include <string>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace pellimor {

class MenuBarStatusPanel;
class RootWindow;

/// The application's main window ("main"): the root window when both models
/// exist, else the start-up failure with "Quit Pellimor"; the Session menu;
/// and the tray item with its panel where the desktop has a tray.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  /// Both models, or neither with `startupFailure`. `quit` ends the event
  /// loop (after the panel's quit has stopped both roles).
  MainWindow(ViewerSessionModel* viewer, MacZanvoServerController* server, std::optional<std::string> startupFailure,
             RootWindowSlots slots, std::function<void()> quit, QWidget* parent = nullptr);
  ~MainWindow() override;

  MacSidebarTab selectedTab() const { return selectedTab_; }
  RootWindow* rootWindow() const { return root_; }
  QMenu* sessionMenu() const { return sessionMenu_; }
  /// The Session menu's action for a command.
  QAction* sessionAction(ShellCommand command) const;
  /// The tray panel (made on first use; null when start-up failed).
  QWidget* trayPanel();
  /// The tray icon's symbol as it stands.
  const std::string& traySymbol() const { return traySymbol_; }
  /// Runs a Session menu command as the menu would.
  void runCommand(ShellCommand command);

 protected:
  /// Without a tray the window is the only way back: closing it quits
  /// (after both roles have stopped).
  void closeEvent(QCloseEvent* event) override;

 private:
  void renderCommands();
  void refresh();
  void setupTray();
  void toggleTrayPanel();

  ViewerSessionModel* viewer_;
  MacZanvoServerController* server_;
  std::optional<std::string> startupFailure_;
  std::function<void()> quit_;
  MacSidebarTab selectedTab_ = MacSidebarTab::connect;
  RootWindow* root_ = nullptr;
  QMenu* sessionMenu_ = nullptr;
  std::map<ShellCommand, QAction*> actions_;
  QWidget* panel_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  std::string traySymbol_;
  ObserverHook<ViewerSessionModel::Field>::Subscription viewerSubscription_;
  ObserverHook<MacZanvoServerController::Field>::Subscription serverSubscription_;
};

}  // namespace pellimor
