/*
 * Draws the cloud account's devices, or the sign-in panel, loading line, empty message or retry
 * button that takes their place. Account notifications, a palette change, the text-size setter and
 * the expiry timer all lead to render(). It gathers input(), has cloudDeviceListViewState() turn
 * that into a state, and rebuilds the content only when the state differs from the one shown. The
 * error line above the content is updated in place instead. Clicks go to the viewer or account
 * model, and the view itself keeps no account data beyond the shown state and the devices its
 * handlers captured.
 */
#include "Pellimor/ui/shell/CloudDeviceListView.hpp"

#include "Pellimor/models/viewer/ViewerSessionModel.hpp"
#include "Pellimor/ui/shell/CloudAccountActions.hpp"

#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QEvent>
#include <QFocusEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStyleOption>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace pellimor {

using cloudui::qstr;

namespace {

using Content = CloudDeviceListViewState::Content;

// A borderless button whose whole rectangle is clickable and whose label is
// a layout of its own: the row of an online device.
class CloudDeviceRowButton : public QAbstractButton {
 public:
  explicit CloudDeviceRowButton(QWidget* parent) : QAbstractButton(parent) {
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
  }
  // The label is a layout of child widgets that QAbstractButton knows nothing of, so both size
  // hints come from that layout; the base value serves while there is none.
  QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QAbstractButton::sizeHint(); }
  QSize minimumSizeHint() const override {
    return layout() ? layout()->minimumSize() : QAbstractButton::minimumSizeHint();
  }

 protected:
  void focusInEvent(QFocusEvent* event) override {
    // Only focus the keyboard moved here is drawn: a window that opens
    // would otherwise show its first row as if chosen.
    keyboardFocus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractButton::focusInEvent(event);
  }
  void focusOutEvent(QFocusEvent* event) override {
    keyboardFocus_ = false;
    QAbstractButton::focusOutEvent(event);
  }
  // Paints only the background; the child labels draw themselves above it. Pressed (0.22) wins
  // over hover (0.10), and keyboard focus alone leaves the fill transparent and shows just the
  // outline.
  void paintEvent(QPaintEvent*) override {
    const bool focused = keyboardFocus_ && hasFocus();
    if (!underMouse() && !isDown() && !focused) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = palette().color(QPalette::Highlight);
    QColor fill = accent;
    fill.setAlphaF(isDown() ? 0.22f : (underMouse() ? 0.10f : 0.0f));
    painter.setPen(focused ? QPen(accent, 1.5) : QPen(Qt::NoPen));
    painter.setBrush(fill);
    // The inset leaves room for the 1.5 wide outline, half of which falls outside the rectangle
    // and would be cut off at the widget's edge.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
  }

 private:
  bool keyboardFocus_ = false;
};

// The icon drawn in `color`: the accent colour for an online Mac.
QPixmap tinted(const QIcon& icon, int size, const QColor& color) {
  QPixmap pixmap = icon.pixmap(size, size);
  QPainter painter(&pixmap);
  // SourceIn keeps the alpha already in the pixmap and replaces the colour, so only the symbol's
  // shape is filled and transparent pixels stay transparent.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(pixmap.rect(), color);
  return pixmap;
}

// Lets the mouse through to the row beneath, since a label lying on it would otherwise get the
// events first.
QLabel* transparent(QLabel* label) {
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

// A row's small secondary line (status, identifier suffix); the row takes
// the clicks.
QLabel* caption(const std::string& text, const char* objectName, QWidget* row) {
  QLabel* label = transparent(cloudui::plainLabel(text, row));
  label->setObjectName(QString::fromLatin1(objectName));
  cloudui::makeSecondary(label);
  cloudui::scaleFont(label, 0.85);
  return label;
}

// The statuses and suffix read by a screen reader for a row that is not a
// button, as one element.
QString combinedDescription(const CloudDeviceRowState& row) {
  // A row named "Studio" with the status "Offline" and the suffix "A1B2" reads "Studio, Offline,
  // A1B2"; without a suffix it ends after the status.
  QString text = qstr(row.name) + QStringLiteral(", ") + qstr(row.statusText);
  if (row.identifierSuffix) text += QStringLiteral(", ") + qstr(*row.identifierSuffix);
  return text;
}

}  // namespace

CloudDeviceListView::CloudDeviceListView(ViewerSessionModel& viewer, CloudSymbolIcons icons, QWidget* parent)
    : QWidget(parent), viewer_(viewer), account_(viewer.cloudAccount()), icons_(std::move(icons)) {
  setObjectName(QStringLiteral("cloudDeviceList"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(8);

  errorLine_ = new QWidget(this);
  errorLine_->setObjectName(QStringLiteral("cloudErrorLine"));
  auto* errorLayout = new QHBoxLayout(errorLine_);
  errorLayout->setContentsMargins(0, 0, 0, 0);
  errorLayout->setSpacing(6);
  errorLayout->addWidget(cloudui::iconLabel(icon("exclamationmark.circle"), 14, errorLine_), 0, Qt::AlignTop);
  errorText_ = cloudui::plainLabel("", errorLine_);
  errorText_->setObjectName(QStringLiteral("cloudErrorText"));
  errorText_->setWordWrap(true);
  cloudui::makeSecondary(errorText_);
  cloudui::scaleFont(errorText_, 0.9);
  errorLayout->addWidget(errorText_, 1);
  layout_->addWidget(errorLine_);

  expiryTimer_ = new QTimer(this);
  expiryTimer_->setSingleShot(true);
  connect(expiryTimer_, &QTimer::timeout, this, [this] { render(); });

  // The field is ignored: each change recomputes the whole state, and the comparison in render()
  // drops those that alter nothing visible. The subscription comes after the error line and the
  // timer exist, because render() uses both.
  subscription_ = account_.observers().subscribe([this](CloudAccountModel::Field) { render(); });
  render();
}

CloudDeviceListView::~CloudDeviceListView() = default;

void CloudDeviceListView::setAccessibilityTextSize(bool large) {
  accessibilityTextSize_ = large;
  render();
}

void CloudDeviceListView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The sign-in button takes the colour opposite to the window's.
  if (event->type() == QEvent::PaletteChange && layout_) render();
}

QIcon CloudDeviceListView::icon(std::string_view symbol) const {
  if (icons_) {
    QIcon themed = icons_(symbol);
    // A null icon means the caller's set has no such symbol, and the bundled one stands in.
    if (!themed.isNull()) return themed;
  }
  return bundledCloudSymbol(symbol);
}

CloudDeviceListInput CloudDeviceListView::input() const {
  CloudDeviceListInput input;
  input.hasAPI = account_.api().has_value();
  input.devices = account_.devices();
  input.hasLoadedDevices = account_.hasLoadedDevices();
  input.errorMessage = account_.errorMessage();
  input.isSigningIn = account_.isSigningIn();
  // Lightness runs from 0 to 255 and is split in the middle: a window background of 30 counts as
  // dark, one of 240 as light.
  input.darkColorScheme = palette().color(QPalette::Window).lightness() < 128;
  input.accessibilityTextSize = accessibilityTextSize_;
  return input;
}

void CloudDeviceListView::scheduleExpiryCheck() {
  // Nothing in the model changes when a session runs out, but the list must
  // then give way to the sign-in panel.
  expiryTimer_->stop();
  const auto& session = account_.session();
  if (!session) return;
  const double remaining = session->expiresAt - account_.now();
  // QTimer takes its interval as an int, which holds about 24.8 days of milliseconds, so a wait of
  // more than 24 days is not armed; a later render() measures it again. A session already over
  // needs no timer, as the render() in progress sees it as it now stands.
  if (remaining <= 0 || remaining > 24.0 * 24 * 3600) return;
  // Rounded up with one millisecond added, to aim just past the expiry: 1.2345 seconds left give
  // 1235 + 1 = 1236 ms. Should the timer fire a little early, render() comes back here and waits
  // out the rest.
  expiryTimer_->start(static_cast<int>(std::ceil(remaining * 1000.0)) + 1);
}

void CloudDeviceListView::render() {
  // Done before the comparison below, so that a session with a new expiry moves the timer even
  // when nothing visible has changed.
  scheduleExpiryCheck();
  CloudDeviceListViewState state = cloudDeviceListViewState(input());
  // Equal content is left alone, as a rebuild would lose the keyboard focus and a press in
  // progress.
  if (shown_ && *shown_ == state) return;

  errorLine_->setVisible(state.errorLine.has_value());
  errorText_->setText(state.errorLine ? qstr(*state.errorLine) : QString());

  // The old content may hold the button whose click led here: it goes once
  // the click has been handled.
  if (content_) {
    content_->hide();
    // The old widget exists until its deferred deletion; with its name cleared, a search for the
    // content by object name finds only the new one.
    content_->setObjectName(QString());
    content_->deleteLater();
  }
  content_ = makeContent(state);
  layout_->addWidget(content_);
  // A layout shows a new child only at the next turn of the event loop.
  content_->show();
  // Moved only now, after makeContent() has read it.
  shown_ = std::move(state);
}

QWidget* CloudDeviceListView::makeContent(const CloudDeviceListViewState& state) {
  switch (state.content) {
    case Content::signInPanel:
      return makeSignInPanel(state);
    case Content::noDevices:
      return makeNoDevices(state);
    case Content::deviceRows:
      return makeRows(state);
    case Content::retry: {
      auto* retry = new QPushButton(qstr(state.retryTitle), this);
      retry->setObjectName(QStringLiteral("cloudTryAgain"));
      // Keeps the button at its natural width instead of stretching it across the list.
      retry->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
      connect(retry, &QPushButton::clicked, this,
              [this] { startCloudTask(account_.mainActor(), account_.refreshDevices()); });
      return retry;
    }
    case Content::loading:
      return makeBusy(state.loadingTitle, "cloudLoading");
  }
  // For a value outside the cases above; render() uses the result without a null check, so it must
  // be a widget.
  return new QWidget(this);
}

QWidget* CloudDeviceListView::makeBusy(const std::string& title, const char* objectName) {
  auto* busy = new QWidget(this);
  busy->setObjectName(QString::fromLatin1(objectName));
  auto* layout = new QHBoxLayout(busy);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(cloudui::busyIndicator(busy, 48));
  auto* label = cloudui::plainLabel(title, busy);
  cloudui::makeSecondary(label);
  layout->addWidget(label);
  layout->addStretch(1);
  return busy;
}

QWidget* CloudDeviceListView::makeSignInPanel(const CloudDeviceListViewState& state) {
  auto* panel = new QWidget(this);
  panel->setObjectName(QStringLiteral("cloudSignInPanel"));
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);

  auto* hint = cloudui::plainLabel(state.signInHint, panel);
  hint->setObjectName(QStringLiteral("cloudSignInHint"));
  hint->setWordWrap(true);
  cloudui::makeSecondary(hint);
  layout->addWidget(hint);

  auto* button = new QPushButton(QString::fromUtf8(cloudtext::signInButton), panel);
  button->setObjectName(QStringLiteral("cloudSignInButton"));
  button->setFixedSize(240, 44);
  button->setEnabled(state.signInButtonEnabled);
  cloudui::scaleFont(button, 1.1, QFont::DemiBold);
  // The button's own colours, as the sign-in provider asks: white on a dark
  // window, black on a light one.
  button->setStyleSheet(state.signInButtonWhite
                            ? QStringLiteral("QPushButton { background: white; color: black; border: none; "
                                             "border-radius: 7px; } QPushButton:disabled { color: #8a8a8a; }")
                            : QStringLiteral("QPushButton { background: black; color: white; border: none; "
                                             "border-radius: 7px; } QPushButton:disabled { color: #9a9a9a; "
                                             "background: #3a3a3a; }"));
  connect(button, &QPushButton::clicked, this, [this] { account_.beginBrowserSignIn(); });
  layout->addWidget(button, 0, Qt::AlignHCenter);

  // The waiting line and its Cancel button are separate in the state: Cancel can be missing while
  // the line shows, but it does not appear without the line.
  if (state.signingInTitle) {
    auto* row = new QWidget(panel);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(8);
    QWidget* busy = makeBusy(*state.signingInTitle, "cloudSigningIn");
    // makeBusy() makes its widget a child of the whole view; as a child of the row it goes when
    // the panel is deleted.
    busy->setParent(row);
    rowLayout->addWidget(busy, 1);
    if (state.offersCancelSignIn) {
      auto* cancel = new QPushButton(QString::fromUtf8(cloudtext::cancelSignIn), row);
      cancel->setObjectName(QStringLiteral("cloudCancelSignIn"));
      connect(cancel, &QPushButton::clicked, this, [this] { account_.cancelSignIn(); });
      rowLayout->addWidget(cancel);
    }
    layout->addWidget(row);
  }
  return panel;
}

QWidget* CloudDeviceListView::makeNoDevices(const CloudDeviceListViewState& state) {
  auto* box = new QWidget(this);
  box->setObjectName(QStringLiteral("cloudNoDevices"));
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 8, 0, 8);
  layout->setSpacing(4);
  auto* titleRow = new QHBoxLayout();
  titleRow->setSpacing(6);
  titleRow->addWidget(cloudui::iconLabel(icon("desktopcomputer"), 18, box));
  auto* title = cloudui::plainLabel(state.emptyTitle, box);
  cloudui::scaleFont(title, 1.05, QFont::DemiBold);
  titleRow->addWidget(title);
  titleRow->addStretch(1);
  layout->addLayout(titleRow);
  auto* message = cloudui::plainLabel(state.emptyMessage, box);
  message->setWordWrap(true);
  cloudui::makeSecondary(message);
  layout->addWidget(message);
  return box;
}

QWidget* CloudDeviceListView::makeRows(const CloudDeviceListViewState& state) {
  auto* list = new QWidget(this);
  list->setObjectName(QStringLiteral("cloudDeviceRows"));
  auto* layout = new QVBoxLayout(list);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  const auto& devices = account_.devices();
  // The rows hold what is drawn, while the click and Forget handlers need the CloudDevice itself,
  // so the two lists are paired by index and must have the same order. The second bound stops at
  // the shorter list: three rows against two devices draw two rows instead of reading past the
  // end.
  for (std::size_t i = 0; i < state.rows.size() && i < devices.size(); ++i) {
    QWidget* row = makeRow(state.rows[i], devices[i]);
    // makeRow() creates the row under the view; it has to belong to the list so that it is deleted
    // with the old content.
    row->setParent(list);
    layout->addWidget(row);
    if (state.rows[i].dividerAfter) {
      auto* divider = new QFrame(list);
      divider->setObjectName(QStringLiteral("cloudDeviceDivider"));
      divider->setFrameShape(QFrame::HLine);
      divider->setFrameShadow(QFrame::Sunken);
      layout->addWidget(divider);
    }
  }
  return list;
}

// A button row connects on click, while the other kind is a plain frame whose context menu offers
// Forget. Both then get the same inner layout, and its labels let the mouse through to whichever
// widget was made.
QWidget* CloudDeviceListView::makeRow(const CloudDeviceRowState& row, const CloudDevice& device) {
  QWidget* widget = nullptr;
  if (row.isButton) {
    auto* button = new CloudDeviceRowButton(this);
    button->setAccessibleName(qstr(row.accessibilityLabel));
    if (row.accessibilityValue) button->setAccessibleDescription(qstr(*row.accessibilityValue));
    // The device is captured by value, because the account's list may change while the row is
    // still on screen.
    connect(button, &QAbstractButton::clicked, this,
            [this, device] { viewer_.connectToCloudDevice(device); });
    widget = button;
  } else {
    auto* frame = new QFrame(this);
    frame->setAccessibleName(combinedDescription(row));
    // With this policy Qt emits customContextMenuRequested, so a plain QFrame can offer a menu
    // without a subclass.
    frame->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(frame, &QWidget::customContextMenuRequested, this,
            [this, frame, device](const QPoint& position) { showForgetMenu(frame, device, position); });
    widget = frame;
  }
  widget->setObjectName(QStringLiteral("cloudDeviceRow"));
  // Tells the rows apart, as they all share one object name.
  widget->setProperty("deviceID", qstr(row.id));
  widget->setMinimumHeight(44);
  widget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);

  auto* layout = new QHBoxLayout(widget);
  layout->setContentsMargins(6, 4, 6, 4);
  layout->setSpacing(12);
  if (row.showsIcon) {
    auto* iconView = transparent(new QLabel(widget));
    iconView->setObjectName(QStringLiteral("cloudDeviceIcon"));
    const QColor color = row.iconTinted ? palette().color(QPalette::Highlight) : palette().color(QPalette::PlaceholderText);
    iconView->setPixmap(tinted(icon("desktopcomputer"), 24, color));
    // The column is a little wider than the 24 pixel symbol and fixed, so the names of rows with
    // an icon line up.
    iconView->setFixedWidth(28);
    iconView->setAlignment(Qt::AlignCenter);
    layout->addWidget(iconView);
  }

  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  auto* name = transparent(cloudui::plainLabel(row.name, widget));
  name->setObjectName(QStringLiteral("cloudDeviceName"));
  name->setWordWrap(true);
  cloudui::scaleFont(name, 1.0, QFont::Medium);
  texts->addWidget(name);

  auto* statusRow = new QHBoxLayout();
  statusRow->setSpacing(4);
  statusRow->addWidget(transparent(cloudui::iconLabel(icon(row.statusSymbol), 9, widget)));
  statusRow->addWidget(caption(row.statusText, "cloudDeviceStatus", widget));
  // Takes the spare width, so that the symbol and the status text stay next to each other.
  statusRow->addStretch(1);
  texts->addLayout(statusRow);

  if (row.identifierSuffix) texts->addWidget(caption(*row.identifierSuffix, "cloudDeviceSuffix", widget));
  // The stretch factor gives the texts all spare width, which pushes the chevron to the row's far
  // edge.
  layout->addLayout(texts, 1);
  layout->addSpacing(4);

  if (row.showsChevron) {
    auto* chevron = transparent(new QLabel(widget));
    chevron->setObjectName(QStringLiteral("cloudDeviceChevron"));
    chevron->setPixmap(tinted(icon("chevron.forward"), 12, palette().color(QPalette::PlaceholderText)));
    layout->addWidget(chevron);
  }
  return widget;
}

void CloudDeviceListView::showForgetMenu(QWidget* row, const CloudDevice& device, const QPoint& position) {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("cloudForgetMenu"));
  // The menu is a child of the view, so without this each request would leave another one behind
  // until the view goes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* forget = menu->addAction(icon("trash"), QString::fromUtf8(cloudtext::forget));
  forget->setObjectName(QStringLiteral("cloudForgetAction"));
  // `device` refers to the copy held by the row's connection, and a render() may delete that row
  // while the menu is open. The action therefore captures a copy of its own and has the view as
  // its context.
  connect(forget, &QAction::triggered, this,
          [this, device] { startCloudTask(account_.mainActor(), account_.forgetDevice(device)); });
  // The position arrives in the row's coordinates, while popup() takes global ones. It returns at
  // once, so `row` is not needed after this line.
  menu->popup(row->mapToGlobal(position));
}

}  // namespace pellimor
