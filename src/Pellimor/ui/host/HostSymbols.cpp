#include "Pellimor/ui/host/HostSymbols.hpp"

#include <QPainter>

#include <array>
#include <utility>

namespace pellimor {

namespace {

// The one table from the panes' symbol names to the freedesktop names.
// Symbols that have no freedesktop icon name keep an empty name and
// always come from the bundled set.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> symbolTable{{
    {"arrow.clockwise", "view-refresh"},
    {"arrow.trianglehead.clockwise", "view-refresh"},
    {"play.circle", "media-playback-start"},
    {"play.fill", "media-playback-start"},
    {"xmark", "process-stop"},
    {"stop.fill", "media-playback-stop"},
    {"circle.dotted", ""},
    {"checkmark.circle.fill", "emblem-default"},
    {"checkmark.circle", "emblem-default"},
    {"pause.circle.fill", "media-playback-pause"},
    {"key.slash.fill", ""},
    {"exclamationmark.triangle.fill", "dialog-warning"},
    {"exclamationmark.triangle", "dialog-warning"},
    {"exclamationmark.circle.fill", "dialog-warning"},
    {"clock", "appointment-soon"},
    {"doc.on.doc", "edit-copy"},
    {"checkmark", ""},
    {"lock.shield", "security-high"},
    {"checkmark.shield", "security-high"},
}};

bool known(std::string_view symbol) {
  for (const auto& [name, icon] : symbolTable) {
    if (name == symbol) return true;
  }
  return false;
}

QIcon bundled(std::string_view symbol) {
  return QIcon(QStringLiteral(":/pellimor/symbols/") + QString::fromUtf8(symbol.data(), qsizetype(symbol.size())) +
               QStringLiteral(".svg"));
}

}  // namespace

std::string_view freedesktopIconName(std::string_view symbol) {
  for (const auto& [name, icon] : symbolTable) {
    if (name == symbol) return icon;
  }
  return {};
}

QIcon symbolIcon(std::string_view symbol) {
  if (!known(symbol)) return {};
  const auto themed = freedesktopIconName(symbol);
  if (themed.empty()) return bundled(symbol);
  return QIcon::fromTheme(QString::fromUtf8(themed.data(), qsizetype(themed.size())), bundled(symbol));
}

QPixmap tintedSymbol(std::string_view symbol, const QColor& color, int size, qreal devicePixelRatio) {
  // The bundled shape is used here even where the theme has an icon: a
  // coloured status symbol is a silhouette, and themes draw theirs in colours
  // of their own.
  const QIcon icon = known(symbol) ? bundled(symbol) : QIcon();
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
