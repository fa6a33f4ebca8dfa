/*
 * Small building blocks for the panes: text styling, labels, a collapsible group, an eliding
 * label, a toolbar, row removal and a filled panel. The functions that create widgets hand them to
 * a Qt parent, which owns and deletes them. Colors are resolved when a function is called and
 * stored in the palette, pixmap or style sheet, so a later theme change shows only after another
 * call.
 */
#include "Pellimor/ui/host/HostPaneWidgets.hpp"

#include "Pellimor/ui/host/HostSymbols.hpp"

#include <QAction>
#include <QFontDatabase>
#include <QToolBar>
#include <QResizeEvent>

namespace pellimor {

void applyTextStyle(QWidget* widget, TextStyle style, bool semibold, bool monospaced) {
  QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : widget->font();
  // Sizes start from the application font, not the widget's own, so styling a widget twice does
  // not shrink it twice: with a 10 pt base, caption is 8.5 pt each time. A font sized in pixels
  // reports -1 points, and 10 is used instead.
  const qreal base = QFont().pointSizeF() > 0 ? QFont().pointSizeF() : 10.0;
  qreal factor = 1.0;
  switch (style) {
    case TextStyle::body: factor = 1.0; break;
    case TextStyle::callout: factor = 0.95; break;
    case TextStyle::caption: factor = 0.85; break;
    case TextStyle::caption2: factor = 0.8; break;
    case TextStyle::headline: factor = 1.0; semibold = true; break;
    case TextStyle::title2: factor = 1.55; break;
    case TextStyle::title3: factor = 1.3; break;
  }
  font.setPointSizeF(base * factor);
  // Only ever raises the weight: without `semibold`, a widget that keeps its own font also keeps
  // its weight.
  if (semibold) font.setWeight(QFont::DemiBold);
  widget->setFont(font);
}

QLabel* plainLabel(const std::string& text, QWidget* parent, const QString& objectName) {
  auto* label = new QLabel(parent);
  // Set before the text, since QLabel's default format would treat text that looks like markup as
  // rich text.
  label->setTextFormat(Qt::PlainText);
  label->setText(qs(text));
  if (!objectName.isEmpty()) label->setObjectName(objectName);
  return label;
}

void makeSecondary(QLabel* label) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, toneColor(HostTone::secondary, label->palette()));
  label->setPalette(palette);
}

void setSymbol(QLabel* label, std::string_view symbol, HostTone tone, int size) {
  if (symbol.empty()) {
    label->clear();
    label->hide();
    return;
  }
  // The device pixel ratio is passed along so that the picture can be drawn for the label's screen
  // scale.
  label->setPixmap(tintedSymbol(symbol, toneColor(tone, label->palette()), size, label->devicePixelRatioF()));
  label->setProperty("symbol", qs(symbol));
  label->show();
}

DisclosureGroup::DisclosureGroup(const QString& title, QWidget* parent)
    : QWidget(parent), header_(new QToolButton(this)), content_(new QWidget(this)),
      contentLayout_(new QVBoxLayout(content_)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  header_->setText(title);
  header_->setCheckable(true);
  header_->setAutoRaise(true);
  header_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  header_->setArrowType(Qt::RightArrow);
  header_->setObjectName(QStringLiteral("disclosureHeader"));
  // A disclosure arrow, not a button that stays pressed.
  header_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 2px; }"));
  contentLayout_->setContentsMargins(18, 0, 0, 0);
  layout->addWidget(header_, 0, Qt::AlignLeft);
  layout->addWidget(content_);
  content_->hide();
  // `toggled` fires for clicks and for setExpanded alike, so arrow, content and callback stay in
  // step. Setting the state it already has emits nothing. The callback runs last and sees the
  // content already switched.
  QObject::connect(header_, &QToolButton::toggled, this, [this](bool expanded) {
    header_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    content_->setVisible(expanded);
    if (onExpandedChanged) onExpandedChanged(expanded);
  });
}

void DisclosureGroup::setExpanded(bool expanded) { header_->setChecked(expanded); }

void MiddleElidedLabel::setFullText(const QString& text) {
  setTextFormat(Qt::PlainText);
  fullText_ = text;
  setToolTip(text);
  elide();
}

// QLabel would ask for the width of its current text and keep the layout from narrowing it; a
// fixed 40 pixels lets it shrink and elide.
QSize MiddleElidedLabel::minimumSizeHint() const { return {40, QLabel::minimumSizeHint().height()}; }

void MiddleElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void MiddleElidedLabel::elide() {
  // Cuts from `fullText_`, not from the text on show, so widening the label brings the lost middle
  // back.
  setText(fontMetrics().elidedText(fullText_, Qt::ElideMiddle, width()));
}

QToolBar* paneToolbar(QWidget* parent, const QString& objectName, const std::string& title, QAction** refresh) {
  auto* toolbar = new QToolBar(parent);
  toolbar->setObjectName(objectName);
  toolbar->setMovable(false);
  auto* label = plainLabel(title, toolbar, QStringLiteral("navigationTitle"));
  applyTextStyle(label, TextStyle::headline);
  label->setContentsMargins(8, 0, 8, 0);
  toolbar->addWidget(label);
  // An empty expanding widget takes up the spare width and pushes the action to the far end.
  auto* stretch = new QWidget(toolbar);
  stretch->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar->addWidget(stretch);
  *refresh = toolbar->addAction(symbolIcon("arrow.clockwise"), QStringLiteral("Refresh"));
  (*refresh)->setObjectName(QStringLiteral("refreshAction"));
  return toolbar;
}

void clearRows(QLayout* rows) {
  while (auto* item = rows->takeAt(0)) {
    if (auto* widget = item->widget()) {
      // Deletion is deferred, so the row is hidden and detached now; otherwise it would linger
      // under its old parent beside the new rows.
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    delete item;
  }
}

QFrame* roundedPanel(QWidget* parent, const QString& objectName, const QColor& fill, int radius) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(objectName);
  // The selector names this frame, so child widgets do not inherit the fill or the rounded
  // corners. `objectName` must therefore work as a style sheet ID.
  frame->setStyleSheet(QStringLiteral("QFrame#%1 { background-color: rgba(%2, %3, %4, %5); border-radius: %6px; }")
                           .arg(objectName)
                           .arg(fill.red())
                           .arg(fill.green())
                           .arg(fill.blue())
                           .arg(fill.alpha())
                           .arg(radius));
  return frame;
}

}  // namespace pellimor
