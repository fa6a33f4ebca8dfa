/*
 * Builds the session's control bar once in the constructor and afterwards only shows, hides, fills
 * and restyles the same widgets. Each render call stores a full snapshot, and the styling, menu
 * and layout steps read that stored copy rather than the arguments. A change of width reruns the
 * layout step alone, on the last snapshot. Presses leave through optional callbacks without
 * altering the snapshot, so expanding, collapsing or dismissing a warning becomes visible only
 * when the owner renders a new state.
 */
#include "Pellimor/ui/viewer/SessionHUD.hpp"

#include "Pellimor/ui/viewer/SessionCommandMenus.hpp"
#include "Pellimor/ui/viewer/ViewerSymbols.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace pellimor {

namespace {

const QColor green(0x34, 0xC7, 0x59);
const QColor orange(0xFF, 0x9F, 0x0A);
const QColor secondary(0xA8, 0xA8, 0xAE);
const QColor white(0xF2, 0xF2, 0xF7);
// Width in pixels beyond which render shortens the host name in the capsule; the name in the pill
// is not shortened.
constexpr int hostNameWidth = 280;

QString qs(const std::string& text) { return QString::fromStdString(text); }
// Accepts a null pointer, which fromUtf8 turns into a null QString. borderless relies on this for
// its icon-only buttons.
QString qs(const char* text) { return QString::fromUtf8(text); }

// Tooltips take rich text when it looks like markup: host text is escaped.
QString plainToolTip(const QString& text) { return QStringLiteral("<p>%1</p>").arg(text.toHtmlEscaped()); }

QString menuText(const std::string& text) { return qs(text).replace(QLatin1Char('&'), QStringLiteral("&&")); }

QLabel* iconLabel(std::string_view symbol, const QColor& tint, int size, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(viewerSymbol(symbol, tint).pixmap(size, size));
  label->setAccessibleName(QString());
  return label;
}

// Plain text format stops Qt from guessing: a host named "<b>x</b>" is drawn with its angle
// brackets instead of as a bold x.
QLabel* plainLabel(QWidget* parent, const char* objectName) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(objectName));
  label->setTextFormat(Qt::PlainText);
  return label;
}

// A null text makes an icon-only button. The caller then has to set an accessible name, as is done
// for the controls and dismiss buttons, because no text is left to describe it.
QToolButton* borderless(QWidget* parent, const char* objectName, const char* text, std::string_view symbol) {
  auto* button = new QToolButton(parent);
  button->setObjectName(QString::fromLatin1(objectName));
  button->setText(qs(text));
  button->setIcon(viewerSymbol(symbol, white));
  button->setIconSize(QSize(13, 13));
  button->setToolButtonStyle(text ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly);
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// The accessible name is set apart from the text, so a button stays named when its text is empty,
// as Disconnect's is while collapsed. The pill passes an empty name here and gets its real one in
// render.
QPushButton* glassButton(QWidget* parent, const char* objectName, const char* accessible, const char* help) {
  auto* button = new QPushButton(parent);
  button->setObjectName(QString::fromLatin1(objectName));
  button->setAccessibleName(qs(accessible));
  button->setToolTip(qs(help));
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace

SessionHUD::SessionHUD(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("sessionHUD"));
  auto* column = new QVBoxLayout(this);
  // The HUD takes the width it is given and picks its layout for it; its
  // wide row must not hold the window wider.
  column->setSizeConstraint(QLayout::SetNoConstraint);
  // Dropping the layout's size constraint frees this widget's own minimum; the Ignored policy also
  // makes a parent layout disregard the width hint. Without both, the width would not fall low
  // enough for the compact layout to be chosen.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  column->addLayout(row);

  // The pill: icon, host name, chevron.
  pill_ = glassButton(this, "hudPill", "", HUDTexts::showControls);
  {
    // The labels lie on top of the button as its children. A plain text QLabel ignores mouse
    // presses, so they pass on to the button and still count as clicks on it.
    auto* content = new QHBoxLayout(pill_);
    content->setContentsMargins(12, 7, 12, 7);
    content->setSpacing(6);
    content->addWidget(iconLabel("checkmark.circle.fill", green, 12, pill_));
    auto* name = plainLabel(pill_, "hudPillHostName");
    QFont font = name->font();
    font.setBold(true);
    name->setFont(font);
    content->addWidget(name);
    content->addWidget(iconLabel("chevron.down", secondary, 9, pill_));
  }
  QObject::connect(pill_, &QPushButton::clicked, this, [this] {
    if (onExpand) onExpand();
  });

  // The expanded capsule.
  capsule_ = new QFrame(this);
  // Object names are load-bearing: styleSurfaces selects hudCapsule, hudPill, hudBanner and
  // hudViewOnly by name, and render looks up hudPillHostName without a null check. Rename them in
  // both places together.
  capsule_->setObjectName(QStringLiteral("hudCapsule"));
  auto* controls = new QHBoxLayout(capsule_);
  controls->setContentsMargins(14, 8, 14, 8);
  controls->setSpacing(12);
  auto* status = new QHBoxLayout;
  status->setSpacing(6);
  status->addWidget(iconLabel("checkmark.circle.fill", green, 12, capsule_));
  hostName_ = plainLabel(capsule_, "hudHostName");
  QFont bold = hostName_->font();
  bold.setBold(true);
  hostName_->setFont(bold);
  status->addWidget(hostName_);
  viewOnly_ = plainLabel(capsule_, "hudViewOnly");
  viewOnly_->setText(qs(HUDTexts::viewOnly));
  viewOnly_->setFont(bold);
  status->addWidget(viewOnly_);
  controls->addLayout(status);

  displaysButton_ = borderless(capsule_, "hudDisplays", HUDTexts::displays, "display.2");
  // QToolButton::setMenu does not take ownership, so the parent passed here is what deletes the
  // menu. With InstantPopup a press opens the menu directly, and no clicked handler is needed.
  displaysMenu_ = new DisplayCommandsMenu(displaysButton_);
  displaysButton_->setMenu(displaysMenu_);
  displaysButton_->setPopupMode(QToolButton::InstantPopup);
  controls->addWidget(displaysButton_);
  displaySwitchProgress_ = new QProgressBar(capsule_);
  displaySwitchProgress_->setObjectName(QStringLiteral("hudDisplaySwitchProgress"));
  // An equal minimum and maximum of 0 puts the bar in Qt's busy mode, which shows activity without
  // a percentage.
  displaySwitchProgress_->setRange(0, 0);
  displaySwitchProgress_->setTextVisible(false);
  displaySwitchProgress_->setFixedSize(28, 6);
  controls->addWidget(displaySwitchProgress_);
  clipboardButton_ = borderless(capsule_, "hudClipboard", HUDTexts::clipboard, "doc.on.clipboard");
  clipboardButton_->setToolTip(qs(HUDTexts::sendClipboardHelp));
  QObject::connect(clipboardButton_, &QToolButton::clicked, this, [this] {
    if (onSendClipboard) onSendClipboard();
  });
  controls->addWidget(clipboardButton_);
  filesButton_ = borderless(capsule_, "hudFiles", HUDTexts::files, "folder");
  QObject::connect(filesButton_, &QToolButton::clicked, this, [this] {
    if (onShowFiles) onShowFiles();
  });
  controls->addWidget(filesButton_);
  controlsButton_ = borderless(capsule_, "hudControls", nullptr, "ellipsis.circle");
  controlsButton_->setIconSize(QSize(16, 16));
  controlsButton_->setAccessibleName(qs(HUDTexts::controls));
  controlsMenu_ = new QMenu(controlsButton_);
  controlsMenu_->setObjectName(QStringLiteral("hudControlsMenu"));
  controlsButton_->setMenu(controlsMenu_);
  controlsButton_->setPopupMode(QToolButton::InstantPopup);
  controls->addWidget(controlsButton_);
  // A second instance of the display menu, so the choice stays reachable when the compact layout
  // hides the Displays button. The class constructor gives both instances the same object name,
  // hence the override on the next line.
  controlsDisplaysMenu_ = new DisplayCommandsMenu(controlsMenu_);
  controlsDisplaysMenu_->setObjectName(QStringLiteral("hudControlsDisplaysMenu"));
  videoQualityMenu_ = new VideoQualityCommandsMenu(controlsMenu_);
  detailsMenu_ = new QMenu(qs(HUDTexts::details), controlsMenu_);
  detailsMenu_->setObjectName(QStringLiteral("hudDetailsMenu"));
  detailsMenu_->setIcon(viewerSymbol("info.circle", secondary));
  // Both display menus report through the same callback, which is looked up at the time of the
  // click, so the owner may assign or replace it after construction.
  for (auto* menu : {displaysMenu_, controlsDisplaysMenu_}) {
    menu->onSelectDisplay = [this](uint32_t id) {
      if (onSelectDisplay) onSelectDisplay(id);
    };
  }
  videoQualityMenu_->onSetVideoPreference = [this](zanvo::VideoCodecPreference preference) {
    if (onSetVideoPreference) onSetVideoPreference(preference);
  };

  fitButton_ = glassButton(this, "hudFitToWindow", HUDTexts::fitToWindow, HUDTexts::fitToWindow);
  QObject::connect(fitButton_, &QPushButton::clicked, this, [this] {
    if (onFitToWindow) onFitToWindow();
  });
  hideButton_ = glassButton(this, "hudHideControls", HUDTexts::hideControls, HUDTexts::hideControls);
  hideButton_->setIcon(viewerSymbol("chevron.up", white));
  hideButton_->setIconSize(QSize(11, 11));
  QObject::connect(hideButton_, &QPushButton::clicked, this, [this] {
    if (onCollapse) onCollapse();
  });
  disconnectButton_ = glassButton(this, "hudDisconnect", HUDTexts::disconnect, HUDTexts::disconnectHelp);
  disconnectButton_->setIcon(viewerSymbol("xmark", white));
  disconnectButton_->setIconSize(QSize(10, 10));
  QObject::connect(disconnectButton_, &QPushButton::clicked, this, [this] {
    if (onDisconnect) onDisconnect();
  });

  // Equal stretches at both ends centre whatever is visible between them. Hidden widgets take no
  // room, so the pill with Disconnect and the expanded set can share one row.
  row->addStretch(1);
  for (QWidget* w : {static_cast<QWidget*>(pill_), static_cast<QWidget*>(capsule_), static_cast<QWidget*>(fitButton_),
                     static_cast<QWidget*>(hideButton_), static_cast<QWidget*>(disconnectButton_)}) {
    row->addWidget(w);
  }
  row->addStretch(1);

  // The warning banner.
  banner_ = new QFrame(this);
  banner_->setObjectName(QStringLiteral("hudBanner"));
  auto* bannerRow = new QHBoxLayout(banner_);
  bannerRow->setContentsMargins(12, 6, 12, 6);
  bannerRow->setSpacing(8);
  bannerRow->addWidget(iconLabel("exclamationmark.triangle.fill", orange, 13, banner_));
  bannerText_ = plainLabel(banner_, "hudBannerText");
  bannerText_->setWordWrap(true);
  // Caps the wrapped warning at two lines plus 2 pixels: with a line spacing of 16 the limit is 16
  // * 2 + 2 = 34. Text beyond that is cut off.
  bannerText_->setMaximumHeight(bannerText_->fontMetrics().lineSpacing() * 2 + 2);
  bannerRow->addWidget(bannerText_, 1);
  bannerDismiss_ = borderless(banner_, "hudBannerDismiss", nullptr, "xmark.circle.fill");
  bannerDismiss_->setIcon(viewerSymbol("xmark.circle.fill", secondary));
  bannerDismiss_->setAccessibleName(qs(HUDTexts::dismissWarning));
  QObject::connect(bannerDismiss_, &QToolButton::clicked, this, [this] {
    if (onDismissWarning) onDismissWarning();
  });
  bannerRow->addWidget(bannerDismiss_);
  banner_->setMaximumWidth(640);
  column->addWidget(banner_, 0, Qt::AlignHCenter);
  banner_->hide();
}

void SessionHUD::render(const HUDViewState& state, const HUDDisplayMenus& menus) {
  // Compared before state_ is overwritten, or the change would never be seen. The rendered_ test
  // forces styling on the first call, when the default state may already hold the same value.
  const bool surfacesChanged = !rendered_ || state.opaqueSurfaces != state_.opaqueSurfaces;
  state_ = state;
  menus_ = menus;
  rendered_ = true;
  if (surfacesChanged) styleSurfaces();

  const QString host = qs(state.hostName);
  pill_->findChild<QLabel*>(QStringLiteral("hudPillHostName"))->setText(host);
  pill_->setAccessibleName(qs(state.pillAccessibleName));
  // Measured with the label's own bold font, so the cut matches what is drawn. Eliding the middle
  // keeps both ends of the name, and the tooltip and accessible name carry it in full.
  hostName_->setText(hostName_->fontMetrics().elidedText(host, Qt::ElideMiddle, hostNameWidth));
  hostName_->setToolTip(plainToolTip(host));
  hostName_->setAccessibleName(host);
  fitButton_->setText(qs(state.zoomLabel));
  disconnectButton_->setText(state.collapsed ? QString() : qs(HUDTexts::disconnect));

  displaysMenu_->setState(menus.pendingDisplayID, menus.displays, menus.activeDisplayID);
  controlsDisplaysMenu_->setState(menus.pendingDisplayID, menus.displays, menus.activeDisplayID);
  videoQualityMenu_->setPreference(menus.videoPreference);
  rebuildControlsMenu();

  banner_->setVisible(state.banner.has_value());
  if (state.banner) bannerText_->setText(qs(*state.banner));
  // Comes last because it measures the row: the host name, zoom label and Disconnect text set
  // above all change its width.
  applyLayout();
}

void SessionHUD::rebuildControlsMenu() {
  // Deletes the plain actions made by the previous call. The submenus survive, since each one owns
  // its own menu action, and are added again below as the state allows.
  controlsMenu_->clear();
  if (state_.showDisplays) controlsMenu_->addMenu(controlsDisplaysMenu_);
  if (state_.showVideoQuality) controlsMenu_->addMenu(videoQualityMenu_);
  if (state_.showClipboard) {
    QAction* send = controlsMenu_->addAction(viewerSymbol("doc.on.clipboard", secondary), qs(HUDTexts::sendClipboardItem));
    send->setObjectName(QStringLiteral("hudSendClipboardItem"));
    QObject::connect(send, &QAction::triggered, this, [this] {
      if (onSendClipboard) onSendClipboard();
    });
  }
  if (state_.showFiles) {
    QAction* files = controlsMenu_->addAction(viewerSymbol("folder", secondary), qs(HUDTexts::filesItem));
    files->setObjectName(QStringLiteral("hudFilesItem"));
    QObject::connect(files, &QAction::triggered, this, [this] {
      if (onShowFiles) onShowFiles();
    });
  }
  // If none of the entries above was added, QMenu collapses the leading separator by default, so
  // no stray line appears.
  controlsMenu_->addSeparator();
  QMenu* details = detailsMenu_;
  details->clear();
  controlsMenu_->addMenu(details);
  // Disabled actions serve as read-only lines of text. The latency line is left out altogether
  // when it has no value.
  details->addAction(menuText(state_.videoLine))->setEnabled(false);
  details->addAction(menuText(state_.resolutionLine))->setEnabled(false);
  if (state_.latencyLine) details->addAction(menuText(*state_.latencyLine))->setEnabled(false);
}

void SessionHUD::applyLayout() {
  const bool expanded = !state_.collapsed;
  pill_->setVisible(!expanded);
  capsule_->setVisible(expanded);
  fitButton_->setVisible(expanded && state_.showFitToWindow);
  hideButton_->setVisible(expanded);
  viewOnly_->setVisible(state_.showViewOnly);
  // Measure the wide row, then fall back to the compact one if it does not fit.
  displaysButton_->setVisible(state_.showDisplays);
  // A previous compact pass may have hidden these, so they are shown again before measuring.
  // Otherwise the row would measure narrow, pass as fitting, and the result would depend on the
  // layout before it.
  displaySwitchProgress_->setVisible(state_.showDisplaySwitchProgress);
  clipboardButton_->setVisible(state_.showClipboard);
  filesButton_->setVisible(state_.showFiles);
  auto* controls = static_cast<QHBoxLayout*>(capsule_->layout());
  // Restores the wide spacing, which the compact branch leaves at 10. Invalidating both layouts
  // then discards cached size hints, so the measurement sees the new spacing and visibility.
  controls->setSpacing(12);
  controls->invalidate();
  // The button row is item 0 because the constructor adds it to the column before the banner.
  // Anything inserted above it would be measured in its place.
  auto* row = QWidget::layout()->itemAt(0)->layout();
  row->invalidate();
  const int wideWidth = row->sizeHint().width();
  // A row needing 700 pixels in a width of 640 gives compact; one needing exactly 640 stays wide.
  // While collapsed no comparison is made and the layout is reported as wide.
  layout_ = expanded ? HUDState::layoutFor(width(), wideWidth) : HUDState::Layout::wide;
  if (layout_ == HUDState::Layout::compact) {
    // The controls button stays, and its menu offers displays, clipboard and files under the same
    // state flags. The progress bar has no counterpart there.
    displaysButton_->hide();
    displaySwitchProgress_->hide();
    clipboardButton_->hide();
    filesButton_->hide();
    controls->setSpacing(10);
  }
}

void SessionHUD::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Before the first render there is no state to lay out. Changes of height alone, such as a
  // banner appearing, are skipped because the choice of layout depends only on width.
  if (rendered_ && event->size().width() != event->oldSize().width()) applyLayout();
}

void SessionHUD::styleSurfaces() {
  // Glass is a translucent light capsule over the black session background;
  // with reduced transparency the capsule is opaque in the window colour with
  // a thin separator-coloured border.
  const QString surface = state_.opaqueSurfaces
                              ? QStringLiteral("background-color: palette(window); color: palette(window-text);"
                                               "border: 1px solid rgba(128, 128, 128, 128);")
                              : QStringLiteral("background-color: rgba(255, 255, 255, 34); color: #F2F2F7;"
                                               "border: 1px solid rgba(255, 255, 255, 22);");
  const QString text = state_.opaqueSurfaces ? QStringLiteral("color: palette(window-text);")
                                             : QStringLiteral("color: #F2F2F7;");
  // The surface rule names hudCapsule because QLabel derives from QFrame, and a bare QFrame rule
  // would draw the border and fill around the labels too. The hudViewOnly rule is more specific
  // than the QLabel rule, so its orange background wins over the transparent one.
  capsule_->setStyleSheet(QStringLiteral("QFrame#hudCapsule { %1 border-radius: 16px; }"
                                         "QLabel { %2 background: transparent; border: none; }"
                                         "QLabel#hudViewOnly { background-color: rgba(255, 159, 10, 56);"
                                         " border-radius: 9px; padding: 3px 8px; }"
                                         "QToolButton { %2 border: none; padding: 2px 4px; }"
                                         "QToolButton::menu-indicator { image: none; width: 0; }")
                              .arg(surface, text));
  pill_->setStyleSheet(QStringLiteral("QPushButton#hudPill { %1 border-radius: 15px; }"
                                      "QLabel { %2 background: transparent; border: none; }")
                           .arg(surface, text));
  // The banner takes an orange tint instead of the glass fill, but turns opaque like the other
  // surfaces when the state asks for it.
  banner_->setStyleSheet(
      QStringLiteral("QFrame#hudBanner { %1 border-radius: 14px; }"
                     "QLabel { %2 background: transparent; border: none; }"
                     "QToolButton { border: none; background: transparent; }")
          .arg(state_.opaqueSurfaces
                   ? QStringLiteral("background-color: palette(window); border: 1px solid rgba(128, 128, 128, 128);")
                   : QStringLiteral("background-color: rgba(255, 159, 10, 56);"),
               text));
  // From here on the styles ignore opaqueSurfaces: these three buttons look the same in both
  // modes.
  const QString glass = QStringLiteral(
      "QPushButton { background-color: rgba(255, 255, 255, 40); color: #F2F2F7; border: none;"
      " border-radius: 9px; padding: 5px 11px; font-weight: 600; }"
      "QPushButton:hover { background-color: rgba(255, 255, 255, 60); }");
  fitButton_->setStyleSheet(glass);
  hideButton_->setStyleSheet(glass);
  disconnectButton_->setStyleSheet(QStringLiteral(
      "QPushButton { background-color: #D7372F; color: white; border: none; border-radius: 11px;"
      " padding: 5px 12px; font-weight: 600; }"
      "QPushButton:hover { background-color: #E5483F; }"));
}

}  // namespace pellimor
