#pragma once

#include <QIcon>

#include <string_view>

namespace pellimor {

/// The icon for a symbol name the windows use ("wifi", "lock.shield.fill"):
/// the desktop theme's icon of the freedesktop name the symbol maps to, else
/// the bundled drawing of the symbol, so that a bare desktop and Xvfb show
/// every icon. An unknown symbol gives a null icon.
QIcon symbolIcon(std::string_view symbol);

/// The freedesktop icon name a symbol maps to, or empty.
std::string_view freedesktopIconName(std::string_view symbol);

/// The bundled drawing's resource path (":/pellimor/symbols/<symbol>.svg").
QString bundledSymbolPath(std::string_view symbol);

}  // namespace pellimor
