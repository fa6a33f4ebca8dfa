/*
 * Builds the devices pane: a title row with the Options menu, a connecting bar, and a scrolling
 * column of banners, the account box and the nearby list. The constructor creates the lasting
 * widgets once, then subscribes to the viewer model and renders. From then on a change in a field
 * the pane shows runs render(), which reads the model afresh and passes the nearby list to
 * renderNearby(). Clicks travel the other way: they call the viewer or the sheet presenter and
 * leave the widgets alone, so the pane changes once the model reports a change.
 */
#include "Pellimor/ui/shell/DevicesTab.hpp"

#include "Pellimor/ui/shell/ShellTasks.hpp"
#include "Pellimor/ui/shell/ShellWidgets.hpp"
#include "Pellimor/ui/common/SymbolIcon.hpp"
#include "Pellimor/ui/shell/state/DevicesTabState.hpp"
#include "Pellimor/ui/shell/state/RootSheetPresenter.hpp"

#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace pellimor {

namespace {

// The whole row is one flat button with labels laid out inside it, so a click anywhere on it
// counts. The loop at the end finds only children that exist by then, so new labels have to be
// added above it.
QWidget* deviceRow(const NearbyDeviceRowView& row, QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setObjectName(qstr("nearbyDevice-" + row.id));
  button->setFlat(true);
  button->setMinimumHeight(56);
  // The button has no text of its own; the name and capability are given here for screen readers.
  button->setAccessibleName(qstr(row.name));
  button->setAccessibleDescription(qstr(row.capabilityText));
  auto* layout = new QHBoxLayout(button);
  layout->setContentsMargins(8, 10, 8, 10);
  layout->setSpacing(12);
  QLabel* platform = symbolLabel(row.platformSymbol, 26, button);
  platform->setObjectName(QStringLiteral("platformSymbol"));
  // Keeps the symbol's name readable on the widget, next to the picture drawn from it.
  platform->setProperty("symbol", qstr(row.platformSymbol));
  layout->addWidget(platform);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  QLabel* name = plainLabel(row.name, button);
  name->setObjectName(QStringLiteral("peerName"));
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  texts->addWidget(name);
  auto* capability = new QHBoxLayout;
  capability->setSpacing(4);
  QLabel* capabilitySymbol = symbolLabel(row.capabilitySymbol, 12, button);
  capabilitySymbol->setProperty("symbol", qstr(row.capabilitySymbol));
  capability->addWidget(capabilitySymbol);
  QLabel* capabilityText = plainLabel(row.capabilityText, button);
  capabilityText->setObjectName(QStringLiteral("peerCapability"));
  capabilityText->setStyleSheet(QStringLiteral("color: palette(mid);"));
  capability->addWidget(capabilityText);
  capability->addStretch(1);
  texts->addLayout(capability);
  layout->addLayout(texts, 1);
  layout->addSpacing(8);
  layout->addWidget(symbolLabel("chevron.forward", 12, button));
  // The labels must not take the clicks from the button.
  for (auto* child : button->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
  return button;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setObjectName(QStringLiteral("nearbyDivider"));
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  line->setContentsMargins(52, 0, 0, 0);
  return line;
}

}  // namespace

QWidget* placeholderPane(const char* objectName, const char* text, QWidget* parent) {
  auto* pane = new QWidget(parent);
  pane->setObjectName(QString::fromUtf8(objectName));
  auto* layout = new QVBoxLayout(pane);
  QLabel* label = plainLabel(text, pane);
  label->setAlignment(Qt::AlignCenter);
  label->setStyleSheet(QStringLiteral("color: palette(mid);"));
  layout->addWidget(label);
  return pane;
}

DevicesTab::DevicesTab(ViewerSessionModel& viewer, RootSheetPresenter& presenter, const RootWindowSlots& slots,
                       QWidget* parent)
    : QWidget(parent), viewer_(viewer), presenter_(presenter), addAccountMenuEntries_(slots.addAccountMenuEntries) {
  setObjectName(QStringLiteral("devicesPane"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // The title row with the Options menu at its end.
  auto* toolbar = new QHBoxLayout;
  toolbar->setContentsMargins(24, 12, 24, 0);
  QLabel* title = plainLabel("Devices", this);
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
  titleFont.setBold(true);
  title->setFont(titleFont);
  toolbar->addWidget(title);
  toolbar->addStretch(1);
  optionsButton_ = new QToolButton(this);
  optionsButton_->setObjectName(QStringLiteral("optionsMenuButton"));
  optionsButton_->setText(QStringLiteral("Options"));
  optionsButton_->setIcon(symbolIcon("ellipsis.circle"));
  optionsButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  optionsButton_->setPopupMode(QToolButton::InstantPopup);
  // setMenu() does not take ownership, so the button is made the menu's parent to have it deleted
  // along with the button.
  optionsMenu_ = new QMenu(optionsButton_);
  optionsMenu_->setObjectName(QStringLiteral("optionsMenu"));
  optionsButton_->setMenu(optionsMenu_);
  // Filled on each opening, just before the menu appears, so the entries match the model at that
  // moment and need no observer.
  connect(optionsMenu_, &QMenu::aboutToShow, this, [this] { populateOptionsMenu(optionsMenu_); });
  toolbar->addWidget(optionsButton_);
  outer->addLayout(toolbar);

  // The connecting bar along the top edge.
  connectingBar_ = new QWidget(this);
  connectingBar_->setObjectName(QStringLiteral("connectingBar"));
  auto* bar = new QHBoxLayout(connectingBar_);
  bar->setContentsMargins(24, 10, 24, 6);
  bar->setSpacing(8);
  bar->addStretch(1);
  auto* pill = new QFrame(connectingBar_);
  pill->setObjectName(QStringLiteral("connectingPill"));
  pill->setStyleSheet(QStringLiteral("#connectingPill { background: palette(window); border: 1px solid rgba(127,127,127,0.5); border-radius: 16px; }"));
  auto* pillLayout = new QHBoxLayout(pill);
  pillLayout->setContentsMargins(16, 8, 16, 8);
  pillLayout->setSpacing(10);
  auto* spinner = new QProgressBar(pill);
  // Equal minimum and maximum make the bar show activity without a percentage.
  spinner->setRange(0, 0);
  spinner->setFixedSize(48, 8);
  spinner->setTextVisible(false);
  pillLayout->addWidget(spinner);
  connectingText_ = plainLabel("", pill);
  connectingText_->setObjectName(QStringLiteral("connectingText"));
  connectingText_->setWordWrap(true);
  pillLayout->addWidget(connectingText_);
  bar->addWidget(pill);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), connectingBar_);
  cancel->setObjectName(QStringLiteral("connectingCancel"));
  // Cancelling only asks the viewer to disconnect; the bar goes away when render() finds no
  // connecting text for the new state.
  connect(cancel, &QPushButton::clicked, this,
          [this] { startMainTask(viewer_.mainActor(), viewer_.disconnect()); });
  bar->addWidget(cancel);
  bar->addStretch(1);
  outer->addWidget(connectingBar_);

  auto* scroll = new QScrollArea(this);
  // Lets the holder follow the width of the viewport, which the width limit below depends on.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(20);
  // The 48 covers the left and right margins of 24 each, leaving at most 760 pixels for the boxes.
  content->setMaximumWidth(760 + 48);

  warning_ = new Banner(Banner::Kind::warning, content);
  // The warning is cleared in the model rather than hidden here, since the next render() would
  // show it again while the model still holds it.
  connect(warning_, &Banner::dismissed, this, [this] { viewer_.dismissPersistenceWarning(); });
  column->addWidget(warning_);
  error_ = new Banner(Banner::Kind::error, content);
  connect(error_, &Banner::dismissed, this, [this] {
    // Still failed: back to disconnected (no session is left to stop).
    if (viewer_.state().is<ViewerConnectionState::Failed>()) {
      startMainTask(viewer_.mainActor(), viewer_.disconnect());
    }
  });
  column->addWidget(error_);

  auto* account = new QGroupBox(content);
  account->setObjectName(QStringLiteral("accountBox"));
  auto* accountLayout = new QVBoxLayout(account);
  accountLayout->setContentsMargins(12, 6, 12, 6);
  // The account section is optional: an empty slot gets a placeholder, so the box is never blank.
  accountLayout->addWidget(slots.accountSection ? slots.accountSection(account)
                                                : placeholderPane("accountSectionPlaceholder",
                                                                  "Account devices appear here.", account));
  column->addWidget(account);

  nearby_ = new QGroupBox(QStringLiteral("Nearby Devices"), content);
  nearby_->setObjectName(QStringLiteral("nearbyDevices"));
  nearbyLayout_ = new QVBoxLayout(nearby_);
  nearbyLayout_->setSpacing(0);
  column->addWidget(nearby_);
  column->addStretch(1);

  // The scroll area resizes its direct child to the viewport, so the limited column sits in a
  // holder. In a viewport 1200 wide the column takes 808 and the stretch takes the other 392.
  auto* holder = new QWidget(scroll);
  auto* holderLayout = new QHBoxLayout(holder);
  holderLayout->setContentsMargins(0, 0, 0, 0);
  holderLayout->addWidget(content, 1);
  holderLayout->addStretch(0);
  scroll->setWidget(holder);
  outer->addWidget(scroll, 1);

  // Registered after all the widgets exist, because the handler reaches them through render(). The
  // four fields tested are the ones render() and renderNearby() read; anything new they show needs
  // its field added here.
  subscription_ = viewer_.observers().subscribe([this](ViewerSessionModel::Field field) {
    using Field = ViewerSessionModel::Field;
    if (field == Field::state || field == Field::persistenceWarning || field == Field::discoveredPeers ||
        field == Field::discoveryState) {
      render();
    }
  });
  // Fills the pane from the model's present values, without waiting for a first change.
  render();
}

// Takes no hint about which field changed and refreshes everything, so the order of notifications
// does not matter. Each optional text decides whether its widget is visible and is read only when
// present.
void DevicesTab::render() {
  const auto& warning = viewer_.persistenceWarning();
  warning_->setVisible(warning.has_value());
  if (warning) warning_->setMessage(*warning);
  const auto error = errorBannerText(viewer_.state());
  error_->setVisible(error.has_value());
  if (error) error_->setMessage(*error);
  const auto connecting = connectingBarText(viewer_.state());
  connectingBar_->setVisible(connecting.has_value());
  if (connecting) connectingText_->setText(qstr(*connecting));
  renderNearby();
}

void DevicesTab::renderNearby() {
  const auto& peers = viewer_.discoveredPeers();
  const auto& discovery = viewer_.discoveryState();
  // A connection state change also lands here, and rebuilding equal rows would drop keyboard focus
  // or a press in progress. The count test forces the first fill: with no peers yet, the lists
  // could already compare equal while the box is still empty.
  if (peers == shownPeers_ && shownDiscovery_ == discovery && nearbyLayout_->count() > 0) return;
  shownPeers_ = peers;
  shownDiscovery_ = discovery;
  // takeAt() hands over the layout item but not its widget, so both are disposed of. The widget
  // goes later because a rebuild may run inside the click of a button in this very list, such as
  // Try Again.
  while (QLayoutItem* item = nearbyLayout_->takeAt(0)) {
    if (QWidget* widget = item->widget()) widget->deleteLater();
    delete item;
  }
  if (!peers.empty()) {
    // Rows and peers are matched by index, so nearbyDeviceRows() must return one row per peer in
    // the same order; otherwise a click would connect to the wrong device.
    const auto rows = nearbyDeviceRows(peers);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      QWidget* row = deviceRow(rows[i], nearby_);
      // Copied for the click handler, which outlives this loop and must not depend on the model's
      // list staying unchanged.
      const zanvo::DiscoveredPeer peer = peers[i];
      // The cast holds because deviceRow() always creates a QPushButton.
      connect(static_cast<QPushButton*>(row), &QPushButton::clicked, this, [this, peer] { viewer_.connectToPeer(peer); });
      nearbyLayout_->addWidget(row);
      if (rows[i].dividerAfter) nearbyLayout_->addWidget(divider(nearby_));
    }
    return;
  }
  // Reached only without peers: once one device is listed, the discovery status is not shown, even
  // if discovery has failed.
  const auto status = discoveryStatusView(discovery);
  auto* box = new QWidget(nearby_);
  box->setObjectName(QStringLiteral("discoveryStatus"));
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(status.kind == DiscoveryStatusView::Kind::failed ? 8 : 4);
  auto* heading = new QHBoxLayout;
  heading->addWidget(symbolLabel(status.symbol, 16, box));
  QLabel* title = plainLabel(status.title, box);
  title->setObjectName(QStringLiteral("discoveryTitle"));
  title->setStyleSheet(QStringLiteral("color: palette(mid);"));
  heading->addWidget(title);
  heading->addStretch(1);
  layout->addLayout(heading);
  if (!status.message.empty()) {
    QLabel* message = plainLabel(status.message, box);
    message->setObjectName(QStringLiteral("discoveryMessage"));
    message->setWordWrap(true);
    message->setStyleSheet(QStringLiteral("color: palette(mid);"));
    layout->addWidget(message);
  }
  if (status.showsTryAgain) {
    auto* retry = new QPushButton(QStringLiteral("Try Again"), box);
    retry->setObjectName(QStringLiteral("discoveryTryAgain"));
    // The same stop and start as the Refresh entry of the Options menu.
    connect(retry, &QPushButton::clicked, this, [this] {
      viewer_.stopDiscovery();
      viewer_.startDiscovery();
    });
    // Left alignment keeps the button at its natural width instead of stretching it across the
    // box.
    layout->addWidget(retry, 0, Qt::AlignLeft);
  }
  nearbyLayout_->addWidget(box);
}

void DevicesTab::populateOptionsMenu(QMenu* menu) {
  // Deletes the actions of the previous opening along with their connections; without it a third
  // opening would list everything three times.
  menu->clear();
  using Action = OptionsMenuEntry::Action;
  for (const auto& entry : optionsMenuEntries(!viewer_.fileBrowser().downloadsAwaitingExport().empty())) {
    if (entry.separatorBefore) menu->addSeparator();
    QAction* action = menu->addAction(symbolIcon(entry.symbol), qstr(entry.title));
    // There is no default case, so a new action needs its own case here, or its entry would appear
    // and do nothing when chosen.
    switch (entry.action) {
      case Action::downloads:
        action->setObjectName(QStringLiteral("optionsDownloads"));
        connect(action, &QAction::triggered, this, [this] { presenter_.present({MacRootSheet::Downloads{}}); });
        break;
      case Action::refresh:
        action->setObjectName(QStringLiteral("optionsRefresh"));
        connect(action, &QAction::triggered, this, [this] {
          viewer_.stopDiscovery();
          viewer_.startDiscovery();
        });
        break;
      // This entry and the advanced one open the same connection sheet and differ only in the
      // option it starts with.
      case Action::connectWithCode:
        action->setObjectName(QStringLiteral("optionsConnectWithCode"));
        connect(action, &QAction::triggered, this,
                [this] { presenter_.present({MacRootSheet::Connection{ConnectionOption::code}}); });
        break;
      case Action::advanced:
        action->setObjectName(QStringLiteral("optionsAdvanced"));
        connect(action, &QAction::triggered, this,
                [this] { presenter_.present({MacRootSheet::Connection{ConnectionOption::advanced}}); });
        break;
    }
  }
  // Runs last, so the account's entries follow the fixed ones. The menu was cleared above, so the
  // callback has to add its entries anew each time.
  if (addAccountMenuEntries_) addAccountMenuEntries_(menu);
}

}  // namespace pellimor
