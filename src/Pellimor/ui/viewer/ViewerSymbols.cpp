/*
 * Turns a symbol name into an icon, taking the desktop theme's version when there is one and
 * otherwise rendering a small built-in SVG drawing. viewerSymbol looks the name up in the table
 * first, so the table also decides which names are known. Only then does it ask the theme, and
 * drawn is the last resort. Nothing is cached here, so each fallback call renders its drawing
 * again.
 */
#include "Pellimor/ui/viewer/ViewerSymbols.hpp"

#include "Pellimor/ui/common/SymbolIcon.hpp"

#include <QImage>
#include <QPixmap>

#include <array>

namespace pellimor {

namespace {

struct Symbol {
  std::string_view name;
  // The fallback's body on a 16 × 16 canvas; "C" stands for the tint.
  std::string_view svg;
};

// The array's size is deduced, so a new symbol needs only a new entry. The raw strings end at the
// first closing parenthesis followed by a double quote, so a drawing must not contain that pair.
// Details laid over a tinted shape use translucent black, which keeps them visible whatever light
// tint is chosen.
constexpr std::array symbols{
    Symbol{"checkmark",
           R"(<path d="M3 8.5l3 3 7-7" fill="none" stroke="C" stroke-width="2"/>)"},
    Symbol{"checkmark.circle.fill",
           R"(<circle cx="8" cy="8" r="7" fill="C"/><path d="M4.5 8.2l2.3 2.3 4.7-4.8" fill="none" stroke="#000" stroke-opacity=".7" stroke-width="1.8"/>)"},
    Symbol{"chevron.down", R"(<path d="M3 6l5 5 5-5" fill="none" stroke="C" stroke-width="2"/>)"},
    Symbol{"chevron.up", R"(<path d="M3 10l5-5 5 5" fill="none" stroke="C" stroke-width="2"/>)"},
    Symbol{"eye.fill",
           R"(<path d="M1 8c2-3.5 4.5-5 7-5s5 1.5 7 5c-2 3.5-4.5 5-7 5S3 11.5 1 8z" fill="C"/><circle cx="8" cy="8" r="2.2" fill="#000" fill-opacity=".6"/>)"},
    Symbol{"display.2",
           R"(<rect x="1" y="2" width="9" height="7" rx="1" fill="none" stroke="C" stroke-width="1.4"/><rect x="6" y="6" width="9" height="7" rx="1" fill="C"/>)"},
    Symbol{"doc.on.clipboard",
           R"(<rect x="2.5" y="2.5" width="9" height="12" rx="1.5" fill="none" stroke="C" stroke-width="1.4"/><rect x="5" y="1" width="4" height="3" rx="1" fill="C"/><path d="M5 8h4M5 11h4" stroke="C" stroke-width="1.2"/>)"},
    Symbol{"folder",
           R"(<path d="M1.5 3.5h5l1.5 1.5h6.5v8.5h-13z" fill="none" stroke="C" stroke-width="1.4"/>)"},
    Symbol{"folder.fill", R"(<path d="M1 3h5.5l1.5 1.5H15V14H1z" fill="C"/>)"},
    Symbol{"exclamationmark.folder",
           R"(<path d="M1.5 3.5h5l1.5 1.5h6.5v8.5h-13z" fill="none" stroke="C" stroke-width="1.4"/><path d="M8 6.5v3.5" stroke="C" stroke-width="1.6"/><circle cx="8" cy="11.8" r="0.9" fill="C"/>)"},
    Symbol{"doc.fill", R"(<path d="M3 1h6l4 4v10H3z" fill="C"/><path d="M9 1v4h4" fill="#000" fill-opacity=".35"/>)"},
    Symbol{"arrow.down.doc.fill",
           R"(<path d="M3 1h6l4 4v10H3z" fill="C"/><path d="M8 5v6M5.5 8.5L8 11l2.5-2.5" fill="none" stroke="#000" stroke-opacity=".6" stroke-width="1.5"/>)"},
    Symbol{"arrow.up.doc",
           R"(<path d="M3.5 1.5h5.5l3.5 3.5v9.5h-9z" fill="none" stroke="C" stroke-width="1.3"/><path d="M8 12V6.5M5.5 9L8 6.5 10.5 9" fill="none" stroke="C" stroke-width="1.5"/>)"},
    Symbol{"arrow.up", R"(<path d="M8 14V3M3.5 7.5L8 3l4.5 4.5" fill="none" stroke="C" stroke-width="2"/>)"},
    Symbol{"arrow.clockwise",
           R"(<path d="M13 8a5 5 0 1 1-1.5-3.6" fill="none" stroke="C" stroke-width="1.8"/><path d="M12.5 1.5v4h-4z" fill="C"/>)"},
    Symbol{"ellipsis.circle",
           R"(<circle cx="8" cy="8" r="6.6" fill="none" stroke="C" stroke-width="1.3"/><circle cx="5" cy="8" r="1.1" fill="C"/><circle cx="8" cy="8" r="1.1" fill="C"/><circle cx="11" cy="8" r="1.1" fill="C"/>)"},
    Symbol{"info.circle",
           R"(<circle cx="8" cy="8" r="6.6" fill="none" stroke="C" stroke-width="1.3"/><path d="M8 7v5" stroke="C" stroke-width="1.6"/><circle cx="8" cy="4.6" r="1" fill="C"/>)"},
    Symbol{"xmark", R"(<path d="M3.5 3.5l9 9M12.5 3.5l-9 9" stroke="C" stroke-width="2"/>)"},
    Symbol{"xmark.circle.fill",
           R"(<circle cx="8" cy="8" r="7" fill="C"/><path d="M5.3 5.3l5.4 5.4M10.7 5.3l-5.4 5.4" stroke="#000" stroke-opacity=".6" stroke-width="1.6"/>)"},
    Symbol{"exclamationmark.triangle.fill",
           R"(<path d="M8 1l7.2 13.5H.8z" fill="C"/><path d="M8 5.5v4.5" stroke="#000" stroke-opacity=".7" stroke-width="1.7"/><circle cx="8" cy="12.3" r="1" fill="#000" fill-opacity=".7"/>)"},
    Symbol{"checkmark.shield.fill",
           R"(<path d="M8 1l6 2.5v4C14 11 11.5 13.8 8 15 4.5 13.8 2 11 2 7.5v-4z" fill="C"/><path d="M5 8l2.2 2.2L11 6.3" fill="none" stroke="#000" stroke-opacity=".6" stroke-width="1.6"/>)"},
};

// Compares names exactly and in table order, so the first of two equal names would win. The
// returned pointer refers to the static table and stays valid for the whole run.
const Symbol* find(std::string_view name) {
  for (const auto& symbol : symbols) {
    if (symbol.name == name) return &symbol;
  }
  return nullptr;
}

QIcon drawn(const Symbol& symbol, const QColor& tint) {
  // The length is passed explicitly because a string_view does not promise a terminating zero.
  QString body = QString::fromUtf8(symbol.svg.data(), qsizetype(symbol.svg.size()));
  // The quotes are part of the search text, which is what spares the C commands in paths such as
  // the shield's. QColor::name() gives the form #rrggbb, so the default tint becomes "#e0e0e0" and
  // any alpha in the tint is dropped.
  body.replace(QStringLiteral("\"C\""), QStringLiteral("\"%1\"").arg(tint.name()));
  // The 16-unit canvas is rendered at 64 pixels, four pixels to a unit, so a stroke of width 2
  // comes out 8 pixels wide.
  const QString svg =
      QStringLiteral(R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 16 16">%1</svg>)")
          .arg(body);
  QIcon icon;
  // Decoding depends on Qt having an SVG image handler; without one the image is null and the icon
  // stays empty.
  const QImage image = QImage::fromData(svg.toUtf8(), "SVG");
  if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
  return icon;
}

}  // namespace

QIcon viewerSymbol(std::string_view name, const QColor& tint) {
  const Symbol* symbol = find(name);
  // An unknown name stops here, before the theme is consulted.
  if (!symbol) return {};
  const std::string_view theme = freedesktopIconName(name);
  const QString themeName = QString::fromUtf8(theme.data(), qsizetype(theme.size()));
  // Asking first matters because fromTheme would otherwise return an empty icon for a missing name
  // instead of leading to the drawing.
  if (QIcon::hasThemeIcon(themeName)) return QIcon::fromTheme(themeName);
  return drawn(*symbol, tint);
}

}  // namespace pellimor
