#include "Pellimor/ui/host/HostSymbols.hpp"

#include <QFile>
#include <QPainter>

namespace pellimor {

QPixmap tintedSymbol(std::string_view symbol, const QColor& color, int size, qreal devicePixelRatio) {
  // The bundled shape is used here even where the theme has an icon: a
  // coloured status symbol is a silhouette, and themes draw theirs in colours
  // of their own.
  const QString path = bundledSymbolPath(symbol);
  const QIcon icon = QFile::exists(path) ? QIcon(path) : QIcon();
  if (icon.isNull()) return {};
  QPixmap pixmap = icon.pixmap(QSize(size, size), devicePixelRatio);
  QPainter painter(&pixmap);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(pixmap.rect(), color);
  return pixmap;
}

QColor toneColor(HostTone tone, const QPalette& palette) {
  switch (tone) {
    case HostTone::secondary: return palette.color(QPalette::PlaceholderText);
    case HostTone::green: return QColor(0x28, 0xA7, 0x45);
    case HostTone::orange: return QColor(0xF0, 0x8A, 0x00);
    case HostTone::red: return QColor(0xD9, 0x30, 0x25);
    case HostTone::tint: return palette.color(QPalette::Highlight);
  }
  return palette.color(QPalette::WindowText);
}

}  // namespace pellimor
