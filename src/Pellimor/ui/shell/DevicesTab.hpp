#pragma once

#include "Pellimor/models/common/ObserverHook.hpp"
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"
#include "Pellimor/ui/shell/RootWindowSlots.hpp"

#include <QWidget>

class QGroupBox;
class QLabel;
class QMenu;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace pellimor {

class Banner;
class RootSheetPresenter;

/// The Devices tab: the storage warning, the last connection failure, the
/// account section, the nearby hosts Bonjour finds (a click connects), the
/// connecting bar with Cancel, and the Options menu. It renders the view
/// state of the viewer model's fields and forwards clicks; whether
/// discovery runs is the root window's decision.
class DevicesTab : public QWidget {
  Q_OBJECT
 public:
  DevicesTab(ViewerSessionModel& viewer, RootSheetPresenter& presenter, const RootWindowSlots& slots,
             QWidget* parent = nullptr);

  /// Builds the Options menu's entries as they stand now.
  void populateOptionsMenu(QMenu* menu);
  QMenu* optionsMenu() const { return optionsMenu_; }

 private:
  void render();
  void renderNearby();

  ViewerSessionModel& viewer_;
  RootSheetPresenter& presenter_;
  std::function<void(QMenu*)> addAccountMenuEntries_;
  ObserverHook<ViewerSessionModel::Field>::Subscription subscription_;
  ObserverHook<RemoteFileBrowserState::Field>::Subscription browserSubscription_;
  Banner* warning_ = nullptr;
  Banner* error_ = nullptr;
  QWidget* connectingBar_ = nullptr;
  QLabel* connectingText_ = nullptr;
  QGroupBox* nearby_ = nullptr;
  QVBoxLayout* nearbyLayout_ = nullptr;
  QToolButton* optionsButton_ = nullptr;
  QMenu* optionsMenu_ = nullptr;
  std::vector<zanvo::DiscoveredPeer> shownPeers_;
  std::optional<BonjourDiscoveryState> shownDiscovery_;
};

}  // namespace pellimor
