#pragma once

#include "Pellimor/models/canvas/CanvasInputTranslator.hpp"

#include <QWidget>

namespace pellimor {

/// The canvas's input surface: hands the widget's mouse, wheel, pinch and key
/// events to a `CanvasInputTranslator` in the translator's vocabulary (view
/// points, key codes of the key table, modifier flags with left/right device
/// bits), shows the host's cursor, and releases everything held when it loses
/// focus, its window is deactivated, the application goes inactive, or it is
/// hidden. Keys are identified by their X11 keysym (`nativeVirtualKey`) and
/// scan code, as the xcb platform reports them.
class CanvasInputWidget : public QWidget {
 public:
  explicit CanvasInputWidget(QWidget* parent = nullptr);

  CanvasInputTranslator& translator() { return translator_; }
  /// Shows the host's cursor shape while input is allowed, the system one otherwise.
  void updateRemoteCursor(const std::optional<zanvo::CursorImage>& cursor, bool allowInput);
  /// Releases every button and key the host believes held.
  void releaseHeldInput();

 protected:
  bool event(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;
  /// Tab and Backtab go to the host, not to the next widget.
  bool focusNextPrevChild(bool) override { return false; }

 private:
  void key(QKeyEvent* event, bool down);
  uint32_t modifierFlags(Qt::KeyboardModifiers modifiers) const;

  CanvasInputTranslator translator_;
  /// Device bits of the modifier keys held, as this widget saw them.
  uint32_t heldModifierBits_ = 0;
};

}  // namespace pellimor
