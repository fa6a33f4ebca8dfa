#pragma once

#include "Pellimor/ui/common/SymbolIcon.hpp"
#include "Pellimor/ui/host/HostStatusViewState.hpp"

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QPixmap>

#include <string_view>

namespace pellimor {

/// The symbol as a one-colour picture of `size` device-independent pixels,
/// painted in `color`.
QPixmap tintedSymbol(std::string_view symbol, const QColor& color, int size, qreal devicePixelRatio = 1.0);

/// The colour of a tone in `palette` (green, orange and red are fixed).
QColor toneColor(HostTone tone, const QPalette& palette);

}  // namespace pellimor
