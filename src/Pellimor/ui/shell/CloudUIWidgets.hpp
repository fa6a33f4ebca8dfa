#pragma once

#include <QIcon>
#include <QString>

#include <functional>
#include <string_view>

class QLabel;
class QWidget;

namespace pellimor {

/// The icon of a symbol name ("circle.fill", "trash"). The application
/// passes the windows' one symbol table; without one, the account screens
/// use their bundled drawings.
using CloudSymbolIcons = std::function<QIcon(std::string_view symbol)>;

/// The bundled drawing of a symbol the account screens use, or a null icon.
QIcon bundledCloudSymbol(std::string_view symbol);

namespace cloudui {

inline QString qstr(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

/// A label that shows `text` as characters, never as markup: the account
/// service chose it.
QLabel* plainLabel(std::string_view text, QWidget* parent);

/// A label showing `icon` at `size` pixels.
QLabel* iconLabel(const QIcon& icon, int size, QWidget* parent);

/// An indeterminate progress indicator, `width` × 8 pixels (0: as wide as
/// its layout makes it).
QWidget* busyIndicator(QWidget* parent, int width = 0);

/// The secondary text colour of `widget`'s palette.
void makeSecondary(QWidget* widget);

/// Scales `widget`'s font by `factor`, optionally bold or medium.
void scaleFont(QWidget* widget, double factor, int weight = -1);

}  // namespace cloudui
}  // namespace pellimor
