/*
 * Keeps the main window in step with the viewer model, the two approval queues and the
 * application's focus. A viewer state change swaps tabs and session view and reconsiders
 * discovery, while a new head entry in either queue prompts the presenter. The presenter decides
 * which sheet is wanted, and its change hook queues `syncSheets`, which opens or closes the one
 * dialog to match. A finished dialog passes through `dialogFinished`, which queues another pass,
 * so the next sheet opens only after the previous one has ended.
 */
#include "Pellimor/ui/shell/RootWindow.hpp"

#include "Pellimor/models/host/HostSettings.hpp"
#include "Pellimor/ui/shell/DevicesTab.hpp"
#include "Pellimor/ui/shell/RootSheets.hpp"
#include "Pellimor/ui/shell/ShellWidgets.hpp"
#include "Pellimor/ui/common/SymbolIcon.hpp"
#include "Pellimor/ui/shell/state/DevicesTabState.hpp"
#include "Pellimor/ui/shell/state/Overload.hpp"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QListWidget>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace pellimor {

RootWindow::RootWindow(ViewerSessionModel& viewer, MacZanvoServerController& server, RootWindowSlots slots,
                       QWidget* parent)
    : QWidget(parent), viewer_(viewer), server_(server), slots_(std::move(slots)) {
  setObjectName(QStringLiteral("rootWindow"));
  setMinimumSize(880, 580);
  draft_.relayURL = defaultRelayServiceURL();

  RootSheetPresenter::Hooks hooks;
  hooks.viewerCurrent = [this] { return viewer_.pairingQueue().currentChallenge(); };
  hooks.hostCurrent = [this] { return server_.incomingApprovals().currentChallenge(); };
  hooks.resolveViewer = [this](const boost::uuids::uuid& id, bool approved) {
    if (approved) viewer_.approvePairing(id); else viewer_.rejectPairing(id);
  };
  hooks.resolveHost = [this](const boost::uuids::uuid& id, bool approved) {
    server_.incomingApprovals().resolve(id, approved);
  };
  hooks.connect = [this](const ManualConnectionTarget& target) { startConnection(target); };
  presenter_ = std::make_unique<RootSheetPresenter>(std::move(hooks));
  // Must be set before the first `presentNextApproval` below, or a sheet chosen there would open
  // no dialog.
  presenter_->onChange = [this] { scheduleSheetSync(); };

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  content_ = new QStackedWidget(this);
  outer->addWidget(content_);

  tabs_ = new QWidget(content_);
  auto* split = new QHBoxLayout(tabs_);
  split->setContentsMargins(0, 0, 0, 0);
  split->setSpacing(0);
  sidebar_ = new QListWidget(tabs_);
  sidebar_->setObjectName(QStringLiteral("sidebar"));
  sidebar_->setMinimumWidth(200);
  sidebar_->setMaximumWidth(260);
  sidebar_->setIconSize(QSize(18, 18));
  // `setSelectedTab` uses a tab's enum value both as its sidebar row and as its page in `detail_`,
  // so `allSidebarTabs`, the enum and the order of the `addWidget` calls below must agree.
  for (auto tab : allSidebarTabs) {
    auto* item = new QListWidgetItem(symbolIcon(symbolName(tab)), qstr(rawValue(tab)), sidebar_);
    item->setSizeHint(QSize(220, 34));
  }
  split->addWidget(sidebar_);
  detail_ = new QStackedWidget(tabs_);
  devices_ = new DevicesTab(viewer_, *presenter_, slots_, detail_);
  detail_->addWidget(devices_);
  // Calling an empty `std::function` throws, so each slot is tested first.
  detail_->addWidget(slots_.hostPane ? slots_.hostPane(detail_)
                                     : placeholderPane("hostPanePlaceholder", "Share This Mac", detail_));
  detail_->addWidget(slots_.trustedPane ? slots_.trustedPane(detail_)
                                        : placeholderPane("trustedPanePlaceholder", "Trusted Devices", detail_));
  split->addWidget(detail_, 1);
  content_->addWidget(tabs_);
  session_ = slots_.sessionView ? slots_.sessionView(content_)
                                : placeholderPane("sessionViewPlaceholder", "Connected", content_);
  content_->addWidget(session_);
  // Selected before the signal is connected, so this first selection does not reach
  // `setSelectedTab`.
  sidebar_->setCurrentRow(0);
  connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) {
    // Qt reports row -1 when no item is current; the tab then stays as it was.
    if (row >= 0 && row < static_cast<int>(allSidebarTabs.size())) setSelectedTab(allSidebarTabs[row]);
  });

  subscription_ = viewer_.observers().subscribe([this](ViewerSessionModel::Field field) {
    if (field == ViewerSessionModel::Field::state) {
      renderContent();
      updateDiscovery();
    }
  });
  // The approval queues tell of every write; the presenter acts when the
  // current entry's identity changes.
  viewer_.pairingQueue().setObserver([this] {
    const auto& current = viewer_.pairingQueue().currentChallenge();
    std::optional<boost::uuids::uuid> id;
    if (current) id = current->id;
    // With A current and B joining behind it, the id stays A and nothing happens. Once A is
    // resolved the id becomes B, or empty, and the presenter is asked again.
    if (id == lastViewerChallenge_) return;
    lastViewerChallenge_ = id;
    presenter_->presentNextApproval();
  });
  server_.incomingApprovals().setObserver([this] {
    const auto& current = server_.incomingApprovals().currentChallenge();
    std::optional<boost::uuids::uuid> id;
    if (current) id = current->id();
    // Remembered apart from the viewer's id, because each queue notifies on its own.
    if (id == lastHostRequest_) return;
    lastHostRequest_ = id;
    presenter_->presentNextApproval();
  });

  // The signal reports only later changes, so the starting state is read here.
  sceneActive_ = QGuiApplication::applicationState() == Qt::ApplicationActive;
  connect(qApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) { setSceneActive(state == Qt::ApplicationActive); });

  // As the window appears: discovery, permissions, a waiting approval.
  renderContent();
  updateDiscovery();
  updateAccountRefresh();
  server_.refreshPermissions();
  presenter_->presentNextApproval();
}

// Callbacks are cut first, so nothing the teardown triggers can call into a half-destroyed window.
// Dialog and panes are then deleted by hand: left to `~QWidget`, they would outlive members such
// as `draft_` and `presenter_`, which the sheets' callbacks use.
RootWindow::~RootWindow() {
  accountRefresh_.cancel();
  viewer_.pairingQueue().setObserver(nullptr);
  server_.incomingApprovals().setObserver(nullptr);
  subscription_.reset();
  presenter_->onChange = nullptr;
  if (dialog_) {
    // Keeps a signal sent during the deletion from reaching `dialogFinished`, which would schedule
    // a second delete.
    disconnect(dialog_, nullptr, this, nullptr);
    delete dialog_.data();
  }
  // The panes go before the model is touched again: they observe it.
  delete content_;
  content_ = nullptr;
  viewer_.stopDiscovery();
}

void RootWindow::setSelectedTab(MacSidebarTab tab) {
  if (tab == selectedTab_) return;
  // Stored before the sidebar is touched: `setCurrentRow` emits `currentRowChanged`, which calls
  // this method again, and the test above ends that inner call.
  selectedTab_ = tab;
  const int row = static_cast<int>(tab);
  if (sidebar_->currentRow() != row) sidebar_->setCurrentRow(row);
  detail_->setCurrentIndex(row);
  updateDiscovery();
  Q_EMIT selectedTabChanged(tab);
}

void RootWindow::setSceneActive(bool active) {
  // Several application states map to false, so going from inactive to hidden arrives twice; the
  // repeat is dropped.
  if (active == sceneActive_) return;
  sceneActive_ = active;
  updateDiscovery();
  updateAccountRefresh();
}

void RootWindow::updateAccountRefresh() {
  // Each activation restores the saved session unless an earlier one did or
  // found none, then refreshes the device list until the scene leaves.
  if (sceneActive_) {
    // A refresh still running is kept; one that has ended is replaced by a new task.
    if (!accountRefresh_.isRunning())
      accountRefresh_ = zanvo::Task::start(viewer_.mainActor(), viewer_.cloudAccount().keepDevicesRefreshed());
  } else {
    accountRefresh_.cancel();
    // Dropping the handle lets the next activation start afresh, even if the cancelled task is
    // still winding down.
    accountRefresh_ = {};
  }
}

// Has to run after a change to any of its three inputs: scene, tab or viewer state. Calls may
// repeat without a change between them; moving from the second tab to the third stops discovery
// twice.
void RootWindow::updateDiscovery() {
  if (shouldRunDiscovery(sceneActive_, selectedTab_, viewer_.state())) {
    viewer_.startDiscovery();
  } else {
    viewer_.stopDiscovery();
  }
}

void RootWindow::renderContent() {
  const bool connected = viewer_.state().is<ViewerConnectionState::Connected>();
  // The tabs are only hidden during a session, so their widgets and the selected tab are still
  // there afterwards.
  content_->setCurrentWidget(connected ? session_ : tabs_);
}

// Several changes within one turn of the event loop share a single pass. The timer is bound to
// `this`, so a pass still waiting when the window is destroyed never runs.
void RootWindow::scheduleSheetSync() {
  if (syncQueued_) return;
  syncQueued_ = true;
  // Out of the model's notification: dialogs open and close after the
  // write that changed the sheet has finished.
  QTimer::singleShot(0, this, [this] {
    // Cleared before the pass, so a change made during it queues another one.
    syncQueued_ = false;
    syncSheets();
  });
}

void RootWindow::syncSheets() {
  const auto& wanted = presenter_->presentedSheet();
  // A dialog whose id still matches is left alone. If A is open and B is wanted, this pass only
  // closes A; the pass queued by `dialogFinished` opens B.
  if (dialog_) {
    if (!wanted || wanted->id() != dialog_->sheetID()) dialog_->closeFromPresenter();
    // The next dialog opens once this one has gone (dialogFinished).
    return;
  }
  if (!wanted) return;
  dialog_ = makeDialog(*wanted);
  RootSheetDialog* dialog = dialog_;
  connect(dialog, &RootSheetDialog::closeRequested, this, [this, dialog] {
    // A request from a dialog whose sheet has already been replaced must not clear the newer
    // sheet.
    if (presenter_->presentedSheet() && presenter_->presentedSheet()->id() == dialog->sheetID()) {
      presenter_->setPresentedSheet(std::nullopt);
    }
  });
  connect(dialog, &QDialog::finished, this, [this, dialog] { dialogFinished(dialog); });
  dialog->open();
}

void RootWindow::dialogFinished(RootSheetDialog* dialog) {
  // This runs inside the dialog's own `finished` signal, so deleting it directly would destroy the
  // sender in mid-emission.
  dialog->deleteLater();
  // Emptied now rather than when the `QPointer` notices the deletion, so the pass queued below
  // finds the place free.
  if (dialog_ == dialog) dialog_ = nullptr;
  presenter_->sheetDidClose();
  scheduleSheetSync();
}

RootSheetDialog* RootWindow::makeDialog(const MacRootSheet& sheet) {
  // The visitors borrow this copy by reference because they run at once; the callbacks they store
  // capture only `this` and look up the window's state when called.
  const std::string id = sheet.id();
  return std::visit(
      Overload{
          [&](const MacRootSheet::Connection& connection) -> RootSheetDialog* {
            ConnectionOptionsSheet::Bindings bindings;
            // The draft lives in the window, so typed input outlasts the sheet and is there when
            // it is opened again.
            bindings.draft = [this] { return draft_; };
            bindings.setDraft = [this](ConnectionDraft draft) { draft_ = std::move(draft); };
            bindings.clipboardPolicy = [this] { return viewer_.clipboardPolicy(); };
            bindings.setClipboardPolicy = [this](zanvo::ClipboardPolicy policy) { viewer_.setClipboardPolicy(policy); };
            bindings.onConnect = [this](const ManualConnectionTarget& target) {
              // Only handed to the presenter here; `startConnection` is reached solely through the
              // presenter's `connect` hook.
              presenter_->setPendingConnection(target);
            };
            return new ConnectionOptionsSheet(id, connection.option, std::move(bindings), this);
          },
          [&](const MacRootSheet::Viewer& viewer) -> RootSheetDialog* {
            auto* dialog = new PairingApprovalSheet(id, "Verify Device", viewer.challenge, this);
            connect(dialog, &PairingApprovalSheet::approveRequested, this, [this] { presenter_->approvePresented(); });
            return dialog;
          },
          [&](const MacRootSheet::Host& host) -> RootSheetDialog* {
            // A host request without a pairing challenge must carry a VeNCrypt request, which is
            // dereferenced below.
            if (const auto* challenge = host.request.pairingChallenge()) {
              auto* dialog = new PairingApprovalSheet(id, "Verify Device", *challenge, this);
              connect(dialog, &PairingApprovalSheet::approveRequested, this, [this] { presenter_->approvePresented(); });
              return dialog;
            }
            auto* dialog = new VeNCryptApprovalSheet(id, *host.request.vencryptRequest(), this);
            connect(dialog, &VeNCryptApprovalSheet::approveRequested, this, [this] { presenter_->approvePresented(); });
            return dialog;
          },
          [&](const MacRootSheet::Downloads&) -> RootSheetDialog* {
            auto* dialog = new RootSheetDialog(id, this);
            dialog->setWindowTitle(QStringLiteral("Downloads"));
            auto* layout = new QVBoxLayout(dialog);
            layout->addWidget(slots_.downloadsSheet ? slots_.downloadsSheet(dialog)
                                                    : placeholderPane("downloadsPlaceholder", "Downloads", dialog));
            return dialog;
          },
      },
      sheet.value);
}

void RootWindow::startConnection(const ManualConnectionTarget& target) {
  // `get_if` gives null for the alternative not held, so exactly one kind of connection is started
  // for a relay or direct target.
  if (const auto* relay = std::get_if<ValidatedRelayTarget>(&target)) {
    viewer_.connectToRelayTarget(*relay);
  } else if (const auto* direct = std::get_if<ValidatedDirectTarget>(&target)) {
    viewer_.connectToHost(*direct);
  }
}

}  // namespace pellimor
