#pragma once

#include "Pellimor/models/common/ObserverHook.hpp"
#include "Pellimor/models/host/MacZanvoServerController.hpp"
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"

#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace pellimor {

/// The tray item's panel: the host's state, its viewer count and this
/// device's short fingerprint (a click copies it), the host's share, stop
/// and resume actions, and Quit, which stops sharing and disconnects the
/// viewer before the application ends. Opened as a frameless popup under
/// the tray icon, or directly (tests, desktops without a tray).
class MenuBarStatusPanel : public QWidget {
  Q_OBJECT
 public:
  /// `quit` ends the application once both roles have stopped.
  MenuBarStatusPanel(ViewerSessionModel& viewer, MacZanvoServerController& server, std::function<void()> quit,
                     QWidget* parent = nullptr);

  /// How long the copy's checkmark stays (1.5 s).
  static constexpr int copiedMilliseconds = 1500;

 private:
  void render();
  void copyFingerprint();

  ViewerSessionModel& viewer_;
  MacZanvoServerController& server_;
  std::function<void()> quit_;
  bool copied_ = false;
  ObserverHook<MacZanvoServerController::Field>::Subscription subscription_;
  QLabel* statusSymbol_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* viewers_ = nullptr;
  QToolButton* fingerprint_ = nullptr;
  QPushButton* resume_ = nullptr;
  QPushButton* stop_ = nullptr;
  QPushButton* share_ = nullptr;
};

/// The quit sequence: stops sharing, then disconnects the viewer (and
/// discards its unsaved downloads), then calls `quit`.
boost::asio::awaitable<void> stopBothRolesThenQuit(MacZanvoServerController* server, ViewerSessionModel* viewer,
                                                   std::function<void()> quit);

/// The same panel's place when start-up failed: the failure's text.
QWidget* startupFailurePanel(const std::optional<std::string>& failure, QWidget* parent = nullptr);

}  // namespace pellimor
