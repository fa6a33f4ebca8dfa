#pragma once

#include <QColor>
#include <QIcon>

#include <string_view>

namespace pellimor {

/// The session window's icons by their symbol names ("folder",
/// "xmark.circle.fill", …): the desktop theme's icon of the matching
/// freedesktop name, else a small drawing of our own, so a bare desktop (or
/// Xvfb) shows every one. `tint` colours the drawing (the theme's icons keep
/// their own colours). An unknown name gives an empty icon.
QIcon viewerSymbol(std::string_view symbol, const QColor& tint = QColor(0xE0, 0xE0, 0xE0));


}  // namespace pellimor
