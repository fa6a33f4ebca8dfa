#pragma once

#include "Pellimor/models/canvas/SessionMenuState.hpp"
#include "Pellimor/ui/viewer/SessionViewState.hpp"

#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QFrame;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace pellimor {

class DisplayCommandsMenu;
class VideoQualityCommandsMenu;

/// The display choices the HUD's menus list.
struct HUDDisplayMenus {
  std::optional<uint32_t> pendingDisplayID;
  std::vector<SessionMenuDisplay> displays;
  std::optional<uint32_t> activeDisplayID;
  zanvo::VideoCodecPreference videoPreference = zanvo::VideoCodecPreference::automatic;
};

/// The heads-up display along the top of the session view: the collapsed
/// pill or the expanded capsule (wide, or compact when the window is too
/// narrow for the wide row), Fit to window while zoomed, Hide controls,
/// Disconnect, and the warning banner below. Renders `HUDViewState` and
/// reports every press through its callbacks; it keeps no state of its own.
class SessionHUD final : public QWidget {
 public:
  explicit SessionHUD(QWidget* parent = nullptr);

  void render(const HUDViewState& state, const HUDDisplayMenus& menus);
  HUDState::Layout hudLayout() const { return layout_; }

  std::function<void()> onExpand;
  std::function<void()> onCollapse;
  std::function<void()> onFitToWindow;
  std::function<void()> onSendClipboard;
  std::function<void()> onShowFiles;
  std::function<void()> onDisconnect;
  std::function<void()> onDismissWarning;
  std::function<void(uint32_t)> onSelectDisplay;
  std::function<void(zanvo::VideoCodecPreference)> onSetVideoPreference;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuildControlsMenu();
  void applyLayout();
  void styleSurfaces();

  HUDViewState state_;
  HUDDisplayMenus menus_;
  HUDState::Layout layout_ = HUDState::Layout::wide;
  bool rendered_ = false;

  QPushButton* pill_;
  QFrame* capsule_;
  QLabel* hostName_;
  QLabel* viewOnly_;
  QToolButton* displaysButton_;
  DisplayCommandsMenu* displaysMenu_;
  QProgressBar* displaySwitchProgress_;
  QToolButton* clipboardButton_;
  QToolButton* filesButton_;
  QToolButton* controlsButton_;
  QMenu* controlsMenu_;
  DisplayCommandsMenu* controlsDisplaysMenu_;
  VideoQualityCommandsMenu* videoQualityMenu_;
  QMenu* detailsMenu_;
  QPushButton* fitButton_;
  QPushButton* hideButton_;
  QPushButton* disconnectButton_;
  QFrame* banner_;
  QLabel* bannerText_;
  QToolButton* bannerDismiss_;
};

}  // namespace pellimor
