#pragma once

#include "Pellimor/models/common/ObserverHook.hpp"
#include "Pellimor/models/host/MacZanvoServerController.hpp"
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"
#include "Pellimor/ui/shell/RootSheets.hpp"
#include "Pellimor/ui/shell/RootWindowSlots.hpp"
#include "Pellimor/ui/shell/state/MacSidebarTab.hpp"
#include "Pellimor/ui/shell/state/RootSheetPresenter.hpp"

#include "ZanvoSupport/Task.hpp"

#include <QPointer>
#include <QWidget>

#include <memory>

class QListWidget;
class QStackedWidget;

namespace pellimor {

class DevicesTab;

/// The main window's content: the sidebar with its three tabs, replaced by
/// the session view while the viewer is connected; the one presenter of the
/// window's sheets (connection, both roles' approvals, downloads); and the
/// discovery rule (Bonjour only while active, on Devices, disconnected).
class RootWindow : public QWidget {
  Q_OBJECT
 public:
  RootWindow(ViewerSessionModel& viewer, MacZanvoServerController& server, RootWindowSlots slots,
             QWidget* parent = nullptr);
  ~RootWindow() override;

  MacSidebarTab selectedTab() const { return selectedTab_; }
  void setSelectedTab(MacSidebarTab tab);
  /// Whether the window's scene is active (the application has the focus).
  void setSceneActive(bool active);
  bool isSceneActive() const { return sceneActive_; }

  RootSheetPresenter& presenter() { return *presenter_; }
  /// The dialog on screen, if any.
  RootSheetDialog* presentedDialog() const { return dialog_; }
  DevicesTab* devicesTab() const { return devices_; }
  const ConnectionDraft& connectionDraft() const { return draft_; }

 Q_SIGNALS:
  void selectedTabChanged(MacSidebarTab tab);

 private:
  void updateAccountRefresh();
  void updateDiscovery();
  void renderContent();
  void scheduleSheetSync();
  void syncSheets();
  RootSheetDialog* makeDialog(const MacRootSheet& sheet);
  void dialogFinished(RootSheetDialog* dialog);
  void startConnection(const ManualConnectionTarget& target);

  ViewerSessionModel& viewer_;
  MacZanvoServerController& server_;
  RootWindowSlots slots_;
  std::unique_ptr<RootSheetPresenter> presenter_;
  MacSidebarTab selectedTab_ = MacSidebarTab::connect;
  bool sceneActive_ = false;
  // The account's restore and device refresh, while the scene is active.
  zanvo::Task accountRefresh_;
  ConnectionDraft draft_;
  bool syncQueued_ = false;
  QPointer<RootSheetDialog> dialog_;
  std::optional<boost::uuids::uuid> lastViewerChallenge_;
  std::optional<boost::uuids::uuid> lastHostRequest_;
  QStackedWidget* content_ = nullptr;
  QWidget* tabs_ = nullptr;
  QWidget* session_ = nullptr;
  QListWidget* sidebar_ = nullptr;
  QStackedWidget* detail_ = nullptr;
  DevicesTab* devices_ = nullptr;
  ObserverHook<ViewerSessionModel::Field>::Subscription subscription_;
};

}  // namespace pellimor
