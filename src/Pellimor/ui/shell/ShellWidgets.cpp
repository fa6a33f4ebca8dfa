/*
 * Builds the small widgets the shell's views share. Banner messages go through the same plain-text
 * label as other supplied text.
 */
#include "Pellimor/ui/shell/ShellWidgets.hpp"

#include "Pellimor/ui/common/SymbolIcon.hpp"

#include <QHBoxLayout>
#include <QToolButton>

namespace pellimor {

QLabel* plainLabel(std::string_view text, QWidget* parent) {
  auto* label = new QLabel(parent);
  // Qt's default format guesses from the content and could render HTML found in a device name.
  label->setTextFormat(Qt::PlainText);
  label->setText(qstr(text));
  return label;
}

QLabel* symbolLabel(std::string_view symbol, int size, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(symbolIcon(symbol).pixmap(size, size));
  label->setFixedSize(size, size);
  return label;
}

Banner::Banner(Kind kind, QWidget* parent) : QFrame(parent) {
  const bool warning = kind == Kind::warning;
  setObjectName(warning ? QStringLiteral("warningBanner") : QStringLiteral("errorBanner"));
  const QString tint = warning ? QStringLiteral("255,149,0") : QStringLiteral("255,59,48");
  // The rule selects by object name, so the name must be set first; without the selector, the
  // border and background would also apply to the labels inside the banner.
  setStyleSheet(QStringLiteral("#%1 { background: rgba(%2,0.10); border: 1px solid rgba(%2,0.25); border-radius: 12px; }")
                    .arg(objectName(), tint));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(10);
  row->addWidget(symbolLabel(warning ? "key.slash.fill" : "exclamationmark.triangle.fill", 18, this));
  message_ = plainLabel("", this);
  message_->setObjectName(QStringLiteral("bannerMessage"));
  message_->setWordWrap(true);
  row->addWidget(message_, 1);
  dismiss_ = new QToolButton(this);
  dismiss_->setObjectName(QStringLiteral("bannerDismiss"));
  dismiss_->setAutoRaise(true);
  dismiss_->setIcon(symbolIcon("xmark"));
  dismiss_->setAccessibleName(warning ? QStringLiteral("Dismiss warning") : QStringLiteral("Dismiss error"));
  row->addWidget(dismiss_);
  // Forwarded signal to signal: the banner does not hide itself, so its owner has to react to
  // `dismissed`.
  connect(dismiss_, &QToolButton::clicked, this, &Banner::dismissed);
}

void Banner::setMessage(std::string_view message) {
  message_->setText(qstr(message));
}

QString Banner::message() const {
  return message_->text();
}

}  // namespace pellimor
