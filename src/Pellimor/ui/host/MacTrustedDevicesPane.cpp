/*
 * Shows this Mac's fingerprint and the list of trusted peers, with actions to copy a fingerprint,
 * forget a peer, reload the list and dismiss a storage warning. The constructor builds the fixed
 * widgets, subscribes to the model and draws once. After that, changes to the peers or the warning
 * lead to render, which compares a fresh state with the one last drawn and makes the peer rows
 * again only when the peers differ. Actions go to the model, and the display follows when the
 * model reports the change. Asynchronous ones are started through run, which holds on to their
 * tasks.
 */
#include "Pellimor/ui/host/MacTrustedDevicesPane.hpp"

#include "Pellimor/ui/host/HostPaneWidgets.hpp"
#include "Pellimor/ui/host/HostSymbols.hpp"

#include <QAction>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QToolBar>

namespace pellimor {

using Field = ViewerSessionModel::Field;

// Order matters here: render uses the warning, peer and empty-state widgets unchecked, so they are
// all made before the subscription and the first draw at the end.
MacTrustedDevicesPane::MacTrustedDevicesPane(ViewerSessionModel& model, std::shared_ptr<Pasteboard> pasteboard,
                                             QWidget* parent)
    : QWidget(parent), model_(model), pasteboard_(std::move(pasteboard)) {
  setObjectName(QStringLiteral("trustedDevicesPane"));
  setWindowTitle(QStringLiteral("Trusted"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  QAction* refresh = nullptr;
  toolbar_ = paneToolbar(this, QStringLiteral("trustedToolbar"), "Trusted", &refresh);
  // The refresh pointer starts as null and is filled in by paneToolbar through its last argument,
  // so the connection has to come after that call.
  QObject::connect(refresh, &QAction::triggered, this, [this] { run(model_.reloadTrustedPeers()); });
  outer->addWidget(toolbar_);

  auto* scroll = new QScrollArea(this);
  // Lets the page follow the width of the scroll area, so that wrapped names and fingerprints
  // reflow when the pane is resized.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget(scroll);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(20, 16, 20, 16);
  column->setSpacing(16);

  warningRow_ = roundedPanel(page, QStringLiteral("trustWarningRow"), QColor(0xF0, 0x8A, 0x00, 26), 10);
  auto* warning = new QHBoxLayout(warningRow_);
  warning->setContentsMargins(12, 10, 12, 10);
  auto* warningIcon = new QLabel(warningRow_);
  setSymbol(warningIcon, "exclamationmark.triangle.fill", HostTone::orange);
  warningText_ = plainLabel("", warningRow_, QStringLiteral("trustWarningText"));
  warningText_->setWordWrap(true);
  auto* dismiss = new QPushButton(QStringLiteral("Dismiss"), warningRow_);
  dismiss->setObjectName(QStringLiteral("dismissTrustWarning"));
  dismiss->setFlat(true);
  QObject::connect(dismiss, &QPushButton::clicked, this, [this] { model_.dismissPersistenceWarning(); });
  warning->addWidget(warningIcon, 0, Qt::AlignTop);
  warning->addWidget(warningText_, 1);
  warning->addWidget(dismiss, 0, Qt::AlignTop);
  column->addWidget(warningRow_);

  auto* thisDevice = new QGroupBox(QStringLiteral("This Mac"), page);
  thisDevice->setObjectName(QStringLiteral("thisDeviceSection"));
  auto* thisLayout = new QVBoxLayout(thisDevice);
  auto* details = new DisclosureGroup(QStringLiteral("Details"), thisDevice);
  details->header()->setObjectName(QStringLiteral("thisDeviceDetails"));
  auto* fingerprintRow = new QHBoxLayout;
  fingerprintRow->addWidget(plainLabel("Fingerprint", thisDevice));
  fingerprintRow->addStretch(1);
  auto* copyOwn = new QToolButton(thisDevice);
  // No member points to this button; render finds it again by this name, so the two strings have
  // to stay equal.
  copyOwn->setObjectName(QStringLiteral("copyThisDeviceFingerprint"));
  copyOwn->setAutoRaise(true);
  copyOwn->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  copyOwn->setIcon(symbolIcon("doc.on.doc"));
  copyOwn->setAccessibleName(QStringLiteral("Copy fingerprint"));
  applyTextStyle(copyOwn, TextStyle::body, false, true);
  QObject::connect(copyOwn, &QToolButton::clicked, this, [this] {
    // The button shows the short code but copies the separate copy text of the state last drawn.
    // Until the first draw there is no such state, and a click does nothing.
    if (drawn_) copy(drawn_->thisDeviceCopyText);
  });
  fingerprintRow->addWidget(copyOwn);
  details->contentLayout()->addLayout(fingerprintRow);
  thisLayout->addWidget(details);
  column->addWidget(thisDevice);

  peersSection_ = new QGroupBox(page);
  peersSection_->setObjectName(QStringLiteral("peersSection"));
  peerRows_ = new QVBoxLayout(peersSection_);
  peerRows_->setSpacing(4);
  column->addWidget(peersSection_);

  emptyState_ = new QWidget(page);
  emptyState_->setObjectName(QStringLiteral("noTrustedDevices"));
  auto* empty = new QVBoxLayout(emptyState_);
  empty->setSpacing(6);
  auto* emptyIcon = new QLabel(emptyState_);
  setSymbol(emptyIcon, "lock.shield", HostTone::secondary, 40);
  auto* emptyTitle = plainLabel("No Trusted Devices", emptyState_, QStringLiteral("emptyTitle"));
  applyTextStyle(emptyTitle, TextStyle::title3, true);
  auto* emptyText = plainLabel("Verified devices appear here.", emptyState_);
  makeSecondary(emptyText);
  for (QLabel* label : {emptyIcon, emptyTitle, emptyText}) empty->addWidget(label, 0, Qt::AlignHCenter);
  column->addWidget(emptyState_);
  column->addStretch(1);
  scroll->setWidget(page);
  outer->addWidget(scroll, 1);

  // Other fields of the model do not affect this pane, so their changes are passed over without
  // building a state.
  subscription_ = model_.observers().subscribe([this](Field field) {
    if (field == Field::trustedPeers || field == Field::persistenceWarning) render();
  });
  render();
}

// The subscription's callback holds a bare this pointer. Ending it first means that no change can
// call render while the members are being destroyed.
MacTrustedDevicesPane::~MacTrustedDevicesPane() { subscription_.reset(); }

// Drops the finished tasks, then starts the new one on the model's main actor and keeps its
// handle. Clearing happens only here, so a finished task stays in the list until the next call:
// after three finished runs, a fourth leaves one entry.
void MacTrustedDevicesPane::run(boost::asio::awaitable<void> body) {
  tasks_.remove_if([](const zanvo::Task& task) { return !task.isRunning(); });
  tasks_.push_back(zanvo::Task::start(model_.mainActor(), std::move(body)));
}

void MacTrustedDevicesPane::copy(const std::string& text) {
  if (pasteboard_) pasteboard_->writePlainText(text);
}

// Builds the state from the model and returns if it equals the one on screen. Otherwise the cheap
// parts are set again each time, while the peer rows are replaced only if the peers changed.
void MacTrustedDevicesPane::render() {
  auto state = trustedDevicesState(model_.identity()->fingerprint(), model_.trustedPeers(), model_.persistenceWarning());
  if (state == drawn_) return;
  // Compared before drawn_ is replaced below. A change of the warning alone thus keeps the rows,
  // and with them any the user has opened; new rows start with their arrow unchecked.
  const bool peersChanged = !drawn_ || drawn_->peers != state.peers;
  warningRow_->setVisible(state.warning.has_value());
  warningText_->setText(qs(state.warning.value_or("")));
  if (auto* copyOwn = findChild<QToolButton*>(QStringLiteral("copyThisDeviceFingerprint"))) {
    copyOwn->setText(qs(state.thisDeviceShortCode));
  }
  emptyState_->setVisible(state.showsEmptyState);
  peersSection_->setVisible(!state.showsEmptyState);
  if (peersChanged) {
    clearRows(peerRows_);
    for (const auto& peer : state.peers) peerRows_->addWidget(peerRow(peer, peersSection_));
  }
  // Moved last, because the rows above are still being made from state.
  drawn_ = std::move(state);
}

// Builds one row whose parts are all owned by it, so deleting the row also removes its buttons,
// its menu actions and their connections.
QWidget* MacTrustedDevicesPane::peerRow(const TrustedDevicesState::PeerRow& peer, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName(QStringLiteral("peerRow"));
  row->setProperty("fingerprint", qs(peer.fingerprint.sha256Hex()));
  auto* layout = new QVBoxLayout(row);
  layout->setContentsMargins(0, 4, 0, 4);
  // The group's own header is hidden because the name has to wrap beside a shield. The arrow
  // button made below takes over the header's part and opens the group through setExpanded.
  auto* group = new DisclosureGroup(QString(), row);
  group->header()->setObjectName(QStringLiteral("peerDisclosure"));
  group->header()->hide();
  // The header's label is the shield and the name, which wraps; the arrow
  // button opens the row.
  auto* label = new QHBoxLayout;
  auto* arrow = new QToolButton(row);
  arrow->setObjectName(QStringLiteral("peerToggle"));
  arrow->setAutoRaise(true);
  arrow->setArrowType(Qt::RightArrow);
  arrow->setCheckable(true);
  arrow->setStyleSheet(group->header()->styleSheet());
  auto* shield = new QLabel(row);
  setSymbol(shield, "checkmark.shield", HostTone::secondary);
  auto* name = plainLabel(peer.displayName, row, QStringLiteral("peerName"));
  applyTextStyle(name, TextStyle::headline);
  name->setWordWrap(true);
  label->addWidget(arrow, 0, Qt::AlignTop);
  label->addWidget(shield, 0, Qt::AlignTop);
  label->addWidget(name, 1);
  layout->addLayout(label);
  // The group is the context object, so the connection ends with it and the handler cannot run on
  // a deleted group.
  QObject::connect(arrow, &QToolButton::toggled, group, [group, arrow](bool open) {
    arrow->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    group->setExpanded(open);
  });

  auto* fingerprint = plainLabel(peer.displayString, row, QStringLiteral("peerFingerprint"));
  applyTextStyle(fingerprint, TextStyle::caption, false, true);
  makeSecondary(fingerprint);
  fingerprint->setWordWrap(true);
  fingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);
  group->contentLayout()->addWidget(fingerprint);
  auto* actions = new QHBoxLayout;
  auto* copyButton = new QPushButton(symbolIcon("doc.on.doc"), QStringLiteral("Copy"), row);
  copyButton->setObjectName(QStringLiteral("copyPeerFingerprint"));
  auto* forget = new QPushButton(QStringLiteral("Forget"), row);
  forget->setObjectName(QStringLiteral("forgetPeer"));
  forget->setStyleSheet(QStringLiteral("QPushButton { color: #D93025; }"));
  actions->addWidget(copyButton);
  actions->addStretch(1);
  actions->addWidget(forget);
  group->contentLayout()->addLayout(actions);
  layout->addWidget(group);

  // Copied out of peer because the handlers outlive this call, while peer refers to an entry of
  // the state that render is working on.
  const std::string copyText = peer.displayString;
  const auto id = peer.fingerprint;
  auto copyPeer = [this, copyText] { copy(copyText); };
  // The row is not removed here. It goes when the model reports changed peers and render makes the
  // rows again.
  auto forgetPeer = [this, id] { run(model_.revokeTrustedPeer(id)); };
  QObject::connect(copyButton, &QPushButton::clicked, this, copyPeer);
  QObject::connect(forget, &QPushButton::clicked, this, forgetPeer);
  // With this policy Qt builds the context menu from the row's own actions, so adding them below
  // is enough. They share their handlers with the two buttons, which keeps both routes doing the
  // same.
  row->setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* copyAction = new QAction(QStringLiteral("Copy Fingerprint"), row);
  copyAction->setObjectName(QStringLiteral("copyFingerprintAction"));
  auto* forgetAction = new QAction(QStringLiteral("Forget"), row);
  forgetAction->setObjectName(QStringLiteral("forgetAction"));
  QObject::connect(copyAction, &QAction::triggered, this, copyPeer);
  QObject::connect(forgetAction, &QAction::triggered, this, forgetPeer);
  row->addAction(copyAction);
  row->addAction(forgetAction);
  return row;
}

}  // namespace pellimor
