#pragma once

#include "Pellimor/ui/host/HostStatusViewState.hpp"

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QPixmap>

#include <string_view>

namespace pellimor {

/// The freedesktop icon name that stands for a symbol name of the panes
/// ("arrow.clockwise" → "view-refresh"); empty when the theme has none.
std::string_view freedesktopIconName(std::string_view symbol);

/// The symbol from the icon theme, else from the bundled SVG set, so that a
/// bare desktop (and Xvfb) shows every icon. Null for an unknown symbol.
QIcon symbolIcon(std::string_view symbol);

/// The symbol as a one-colour picture of `size` device-independent pixels,
/// painted in `color`.
QPixmap tintedSymbol(std::string_view symbol, const QColor& color, int size, qreal devicePixelRatio = 1.0);

/// The colour of a tone in `palette` (green, orange and red are fixed).
QColor toneColor(HostTone tone, const QPalette& palette);

}  // namespace pellimor
