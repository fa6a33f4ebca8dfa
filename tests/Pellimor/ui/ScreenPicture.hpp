#pragma once
// What the X server shows of a widget. A widget grab paints the widgets
// again and leaves out what other windows draw, such as the canvas's own
// drawing window, so screenshots of the session window come from the screen.
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

namespace pellimor::testing {

inline QImage screenPicture(QWidget& widget) {
  QWidget* top = widget.window();
  const QPoint at = widget.mapTo(top, QPoint(0, 0));
  return top->screen()->grabWindow(top->winId(), at.x(), at.y(), widget.width(), widget.height()).toImage();
}

}  // namespace pellimor::testing
