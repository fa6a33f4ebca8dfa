/*
 * Turns a symbol name into an icon by building the path of its bundled SVG, checking that this
 * resource exists, and only then asking the desktop theme for the icon that the table pairs with
 * the name. The bundled drawing is thus both the test for a known symbol and the fallback when the
 * theme has nothing. The drawings must be registered with Qt before a path is opened, so the
 * functions that deal with paths do that first.
 */
#include "Pellimor/ui/common/SymbolIcon.hpp"

#include <QFile>

#include <array>
#include <utility>

// The drawings live in a static library's resources, which need registering.
static void registerSymbols() { Q_INIT_RESOURCE(Symbols); }

namespace pellimor {

namespace {

// The one table of the windows' symbols and the freedesktop icon closest to
// each one's meaning. Symbols without a fitting theme icon map to "" and always use
// the bundled drawing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 59> symbols{{
    {"display", "video-display"},
    {"desktopcomputer", "computer"},
    {"iphone", "phone"},
    {"antenna.radiowaves.left.and.right", "network-wireless"},
    {"dot.radiowaves.left.and.right", "network-transmit-receive"},
    {"checkmark.shield", "security-high"},
    {"lock.shield.fill", "security-high"},
    {"xmark.shield.fill", "process-stop"},
    {"circle.dotted", ""},
    {"checkmark.circle.fill", "emblem-ok"},
    {"pause.circle", "media-playback-pause"},
    {"pause.circle.fill", "media-playback-pause"},
    {"play.circle", "media-playback-start"},
    {"play.fill", "media-playback-start"},
    {"exclamationmark.triangle", "dialog-warning"},
    {"exclamationmark.triangle.fill", "dialog-error"},
    {"key.slash", "dialog-password"},
    {"key.slash.fill", "dialog-password"},
    {"doc.on.doc", "edit-copy"},
    {"checkmark", "object-select"},
    {"xmark", "window-close"},
    {"wifi", "network-wireless"},
    {"wifi.exclamationmark", "network-wireless-offline"},
    {"cursorarrow.click", "input-mouse"},
    {"eye", "view-visible"},
    {"chevron.forward", "go-next"},
    {"ellipsis.circle", "open-menu"},
    {"arrow.down.doc", "document-save"},
    {"arrow.clockwise", "view-refresh"},
    {"number", ""},
    {"slider.horizontal.3", "preferences-system"},
    {"rectangle.portrait.and.arrow.right", "system-log-out"},
    {"person.crop.circle.badge.minus", "list-remove-user"},
    {"pellimor", ""},
    {"arrow.trianglehead.clockwise", "view-refresh"},
    {"checkmark.circle", "emblem-ok"},
    {"exclamationmark.circle.fill", "dialog-warning"},
    {"exclamationmark.circle", "dialog-warning"},
    {"clock", "appointment-soon"},
    {"lock.shield", "security-high"},
    {"stop.fill", "media-playback-stop"},
    {"circle", ""},
    {"circle.fill", ""},
    {"trash", "user-trash"},
    {"chevron.down", "pan-down-symbolic"},
    {"chevron.up", "pan-up-symbolic"},
    {"eye.fill", "view-reveal-symbolic"},
    {"display.2", "video-display-symbolic"},
    {"doc.on.clipboard", "edit-paste-symbolic"},
    {"folder", "folder-symbolic"},
    {"folder.fill", "folder"},
    {"exclamationmark.folder", "folder-important"},
    {"doc.fill", "text-x-generic"},
    {"arrow.down.doc.fill", "document-save-symbolic"},
    {"arrow.up.doc", "document-send-symbolic"},
    {"arrow.up", "go-up-symbolic"},
    {"info.circle", "dialog-information-symbolic"},
    {"xmark.circle.fill", "edit-clear-symbolic"},
    {"checkmark.shield.fill", "security-high-symbolic"},
}};

}  // namespace

// Scans the table for an exact, case-sensitive match: "wifi" gives "network-wireless", "Wifi"
// gives an empty view. A symbol paired with "" and one that is not listed look the same to the
// caller. The view points at a string literal, so it stays valid for the whole run.
std::string_view freedesktopIconName(std::string_view symbol) {
  for (const auto& [name, theme] : symbols) {
    if (name == symbol) return theme;
  }
  return {};
}

QString bundledSymbolPath(std::string_view symbol) {
  // A function-local static runs the registration once, on the first call, even if threads race;
  // the comma expression only gives it a value to hold. Q_INIT_RESOURCE must not be used inside a
  // namespace, hence the helper at global scope.
  static const bool registered = (registerSymbols(), true);
  (void)registered;
  // The size is passed because a string_view need not end in a null character.
  return QStringLiteral(":/pellimor/symbols/") + QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size())) +
         QStringLiteral(".svg");
}

QIcon symbolIcon(std::string_view symbol) {
  static const bool registered = (registerSymbols(), true);
  (void)registered;
  const QString bundled = bundledSymbolPath(symbol);
  // This comes before the theme lookup, so a symbol without a drawing gets a null icon even when
  // the theme could supply one.
  if (!QFile::exists(bundled)) return {};
  const std::string_view theme = freedesktopIconName(symbol);
  if (!theme.empty()) {
    const QString name = QString::fromUtf8(theme.data(), static_cast<qsizetype>(theme.size()));
    // Not every theme has every name; a missing one falls through to the drawing.
    if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
  }
  return QIcon(bundled);
}

}  // namespace pellimor
