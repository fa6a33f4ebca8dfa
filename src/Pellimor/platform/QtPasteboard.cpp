/*
 * Reads and writes the clipboard as UTF-8 text and keeps a change count from Qt's change signal
 * and its own writes.
 */
#include "Pellimor/platform/QtPasteboard.hpp"

#include <QMimeData>
#include <QString>

namespace pellimor {

QtPasteboard::QtPasteboard(QClipboard* clipboard) : clipboard_(clipboard) {
  connection_ = QObject::connect(clipboard, &QClipboard::changed, clipboard, [this](QClipboard::Mode mode) {
    if (mode != QClipboard::Clipboard || !clipboard_) return;
    if (clipboard_->ownsClipboard()) return;  // our own write, counted when made
    ++changeCount_;
  });
}

// The handler captures `this` but is bound to the clipboard, which may live longer.
QtPasteboard::~QtPasteboard() { QObject::disconnect(connection_); }

std::optional<std::string> QtPasteboard::plainText() {
  if (!clipboard_) return std::nullopt;
  const QMimeData* data = clipboard_->mimeData(QClipboard::Clipboard);
  // Content without text gives no value, unlike an empty text.
  if (!data || !data->hasText()) return std::nullopt;
  const QByteArray utf8 = data->text().toUtf8();
  return std::string(utf8.constData(), static_cast<size_t>(utf8.size()));
}

void QtPasteboard::writePlainText(const std::string& text) {
  if (!clipboard_) return;
  // Counted first, so handlers run by `setText` see the new count.
  ++changeCount_;
  clipboard_->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QClipboard::Clipboard);
}

}  // namespace pellimor
