/*
 * Small widget builders shared by the account screens, with the rules for service text, missing
 * drawings and font scaling kept in one place.
 */
#include "Pellimor/ui/shell/CloudUIWidgets.hpp"

#include "Pellimor/ui/common/SymbolIcon.hpp"

#include <QFile>
#include <QLabel>
#include <QProgressBar>

namespace pellimor {

QIcon bundledCloudSymbol(std::string_view symbol) {
  const QString path = bundledSymbolPath(symbol);
  // The existence check turns an unknown symbol into a null icon, which a caller can test for.
  return QFile::exists(path) ? QIcon(path) : QIcon();
}

namespace cloudui {

QLabel* plainLabel(std::string_view text, QWidget* parent) {
  auto* label = new QLabel(parent);
  // Set before the text, so the label never gets to guess the format and treat a name such as
  // "<b>x</b>" as markup.
  label->setTextFormat(Qt::PlainText);
  label->setText(qstr(text));
  return label;
}

QLabel* iconLabel(const QIcon& icon, int size, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(icon.pixmap(size, size));
  label->setFixedSize(size, size);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

QWidget* busyIndicator(QWidget* parent, int width) {
  auto* spinner = new QProgressBar(parent);
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedHeight(8);
  if (width > 0) spinner->setFixedWidth(width);
  return spinner;
}

void makeSecondary(QWidget* widget) {
  // By role rather than by colour: inside a button a label would otherwise
  // take the button's text colour.
  widget->setForegroundRole(QPalette::PlaceholderText);
}

void scaleFont(QWidget* widget, double factor, int weight) {
  QFont font = widget->font();
  // Works from the current font, so calls add up: scaling by 1.5 twice gives 2.25 times the first
  // size.
  font.setPointSizeF(font.pointSizeF() * factor);
  if (weight >= 0) font.setWeight(static_cast<QFont::Weight>(weight));
  widget->setFont(font);
}

}  // namespace cloudui
}  // namespace pellimor
