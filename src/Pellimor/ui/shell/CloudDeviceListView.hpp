#pragma once

#include "Pellimor/models/account/CloudAccountModel.hpp"
#include "Pellimor/models/common/ObserverHook.hpp"
#include "Pellimor/ui/shell/CloudUIWidgets.hpp"
#include "Pellimor/ui/shell/state/CloudDeviceListState.hpp"

#include <QWidget>

#include <optional>

class QLabel;
class QTimer;
class QVBoxLayout;

namespace pellimor {

class ViewerSessionModel;

/// The account section of the Devices tab: the sign-in panel while the
/// account has no usable session, else the account's Macs (a click on an
/// online one connects to it, an offline one offers "Forget" in its context
/// menu), with the account's failure text above either. It renders
/// `cloudDeviceListViewState` of the account model's fields and forwards
/// clicks to the models; it starts no periodic work of its own.
///
/// Every text the service supplied (names, messages) is shown as plain text.
/// The viewer model (and so its account model) must outlive the view.
class CloudDeviceListView : public QWidget {
  Q_OBJECT
 public:
  explicit CloudDeviceListView(ViewerSessionModel& viewer, CloudSymbolIcons icons = {}, QWidget* parent = nullptr);
  ~CloudDeviceListView() override;

  /// At a large accessibility text size the rows drop their icon and
  /// chevron and names wrap.
  void setAccessibilityTextSize(bool large);

  /// What is shown now.
  const CloudDeviceListViewState& viewState() const { return *shown_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void render();
  CloudDeviceListInput input() const;
  void scheduleExpiryCheck();
  QWidget* makeContent(const CloudDeviceListViewState& state);
  QWidget* makeSignInPanel(const CloudDeviceListViewState& state);
  QWidget* makeNoDevices(const CloudDeviceListViewState& state);
  QWidget* makeRows(const CloudDeviceListViewState& state);
  QWidget* makeRow(const CloudDeviceRowState& row, const CloudDevice& device);
  QWidget* makeBusy(const std::string& title, const char* objectName);
  void showForgetMenu(QWidget* row, const CloudDevice& device, const QPoint& position);
  QIcon icon(std::string_view symbol) const;

  ViewerSessionModel& viewer_;
  CloudAccountModel& account_;
  CloudSymbolIcons icons_;
  bool accessibilityTextSize_ = false;
  ObserverHook<CloudAccountModel::Field>::Subscription subscription_;
  std::optional<CloudDeviceListViewState> shown_;
  QVBoxLayout* layout_ = nullptr;
  QWidget* errorLine_ = nullptr;
  QLabel* errorText_ = nullptr;
  QWidget* content_ = nullptr;
  QTimer* expiryTimer_ = nullptr;
};

}  // namespace pellimor
