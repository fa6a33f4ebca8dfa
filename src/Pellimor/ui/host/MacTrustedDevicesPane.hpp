#pragma once

#include "Pellimor/models/host/Pasteboard.hpp"
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"
#include "Pellimor/ui/host/TrustedDevicesViewState.hpp"
#include "ZanvoSupport/Task.hpp"

#include <QWidget>

#include <list>
#include <memory>
#include <optional>

class QLabel;
class QToolBar;
class QVBoxLayout;

namespace pellimor {

/// The "Trusted" pane: this device's fingerprint, the paired devices with
/// Copy and Forget, and the trust store's warning.
///
/// Everything comes from the viewer model: its identity, `trustedPeers` and
/// `persistenceWarning`; Forget is `revokeTrustedPeer` (no confirmation) and
/// Refresh is `reloadTrustedPeers`, which never clears a warning already
/// shown. Copies put the 47-character colon form on `pasteboard`. GUI thread
/// only; the model must outlive the pane.
class MacTrustedDevicesPane : public QWidget {
 public:
  MacTrustedDevicesPane(ViewerSessionModel& model, std::shared_ptr<Pasteboard> pasteboard, QWidget* parent = nullptr);
  ~MacTrustedDevicesPane() override;

  QToolBar* toolbar() const { return toolbar_; }

 private:
  void run(boost::asio::awaitable<void> body);
  void render();
  void copy(const std::string& text);
  QWidget* peerRow(const TrustedDevicesState::PeerRow& peer, QWidget* parent);

  ViewerSessionModel& model_;
  std::shared_ptr<Pasteboard> pasteboard_;
  ObserverHook<ViewerSessionModel::Field>::Subscription subscription_;
  std::list<zanvo::Task> tasks_;
  std::optional<TrustedDevicesState> drawn_;

  QToolBar* toolbar_ = nullptr;
  QWidget* warningRow_ = nullptr;
  QLabel* warningText_ = nullptr;
  QWidget* emptyState_ = nullptr;
  QWidget* peersSection_ = nullptr;
  QVBoxLayout* peerRows_ = nullptr;
};

}  // namespace pellimor
