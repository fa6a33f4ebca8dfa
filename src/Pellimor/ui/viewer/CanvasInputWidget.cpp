/*
 * Turns Qt input events into calls on one `CanvasInputTranslator`, converting positions, buttons,
 * scroll phases and keys on the way. Modifier keys take their own path: they update a mask of held
 * device bits, which is then merged into the flags sent with scrolls and key presses. Loss of
 * focus, hiding and deactivation all end in the same release, which clears the translator's held
 * input and that mask together. Cursor changes run the other way, from the translator's answer to
 * the widget's own cursor.
 */
#include "Pellimor/ui/viewer/CanvasInputWidget.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPixmap>
#include <QWheelEvent>

namespace pellimor {

namespace {

CanvasPoint pointOf(const QPointF& p) { return {p.x(), p.y()}; }

// Any button other than these three gives no value, and the press and release handlers both drop
// it, so the translator sees neither half of such a click.
std::optional<CanvasMouseButton> buttonOf(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton: return CanvasMouseButton::left;
    case Qt::MiddleButton: return CanvasMouseButton::middle;
    case Qt::RightButton: return CanvasMouseButton::right;
    default: return std::nullopt;
  }
}

// Momentum counts as part of the running gesture, so it is reported as a change like finger
// movement.
CanvasGesturePhase phaseOf(Qt::ScrollPhase phase) {
  switch (phase) {
    case Qt::ScrollBegin: return CanvasGesturePhase::began;
    case Qt::ScrollUpdate:
    case Qt::ScrollMomentum: return CanvasGesturePhase::changed;
    case Qt::ScrollEnd: return CanvasGesturePhase::ended;
    case Qt::NoScrollPhase: return CanvasGesturePhase::none;
  }
  return CanvasGesturePhase::none;
}

std::string utf8(char32_t scalar) {
  return QString::fromUcs4(&scalar, 1).toStdString();
}

// The character a key gives without modifiers: its keysym when that names a
// Latin-1 or Unicode character, else what the event typed.
std::optional<std::string> charactersIgnoringModifiers(const QKeyEvent* event) {
  const uint32_t keysym = event->nativeVirtualKey();
  // Keysyms in these two ranges equal their Latin-1 code points, so 0x61 becomes "a" directly. The
  // gap from 0x7F to 0x9F holds control codes and is left out.
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) return utf8(char32_t(keysym));
  // Other Unicode characters are encoded as the code point plus 0x01000000: 0x010020AC gives
  // U+20AC, the euro sign. The upper bound is that offset plus U+10FFFF, the last code point.
  if (keysym > 0x01000000 && keysym <= 0x0110FFFF) return utf8(char32_t(keysym - 0x01000000));
  if (event->text().isEmpty()) return std::nullopt;
  return event->text().toStdString();
}

}  // namespace

CanvasInputWidget::CanvasInputWidget(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("canvasInputWidget"));
  // Without tracking, Qt reports moves only while a button is held, and plain hovering would not
  // reach the translator.
  setMouseTracking(true);
  // Left and right presses take the focus themselves; a middle press does not.
  setFocusPolicy(Qt::TabFocus);
  setAttribute(Qt::WA_InputMethodEnabled, false);
  // With `this` as context the connection ends with the widget, so the lambda cannot run on a
  // destroyed one.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive) releaseHeldInput();
  });
}

void CanvasInputWidget::updateRemoteCursor(const std::optional<zanvo::CursorImage>& cursor, bool allowInput) {
  // False means there is nothing new to show, and the cursor already set stays.
  if (!translator_.updateRemoteCursor(cursor, allowInput)) return;
  const auto& bitmap = translator_.activeCursor();
  if (!bitmap) {
    unsetCursor();
    return;
  }
  const QImage image(bitmap->rgbaPixels.data(), int(bitmap->width), int(bitmap->height), int(bitmap->width * 4),
                     QImage::Format_RGBA8888);
  // `image` only borrows the translator's bytes, with rows of exactly width * 4 bytes; the copy
  // owns its pixels, so the cursor does not depend on that storage afterwards.
  setCursor(QCursor(QPixmap::fromImage(image.copy()), int(bitmap->hotspotX), int(bitmap->hotspotY)));
}

// The mask has to be cleared along with the translator. A modifier released while another window
// has the focus sends no release here, and its bit would otherwise be added to every later scroll
// and key press.
void CanvasInputWidget::releaseHeldInput() {
  translator_.releaseHeldInput();
  heldModifierBits_ = 0;
}

bool CanvasInputWidget::event(QEvent* event) {
  if (event->type() == QEvent::NativeGesture) {
    auto* gesture = static_cast<QNativeGestureEvent*>(event);
    const CanvasPoint anchor = pointOf(gesture->position());
    switch (gesture->gestureType()) {
      case Qt::BeginNativeGesture: translator_.magnify(CanvasGesturePhase::began, gesture->value(), anchor); break;
      case Qt::ZoomNativeGesture: translator_.magnify(CanvasGesturePhase::changed, gesture->value(), anchor); break;
      case Qt::EndNativeGesture: translator_.magnify(CanvasGesturePhase::ended, 0, anchor); break;
      // Gestures other than begin, zoom and end, such as rotation, keep QWidget's default
      // handling.
      default: return QWidget::event(event);
    }
    event->accept();
    return true;
  }
  return QWidget::event(event);
}

void CanvasInputWidget::mousePressEvent(QMouseEvent* event) {
  const auto button = buttonOf(event->button());
  if (!button) return;
  // Focus moves before the press is passed on, so the widget losing it has handled that loss by
  // the time the translator sees the button.
  if (*button != CanvasMouseButton::middle) setFocus(Qt::MouseFocusReason);
  translator_.buttonDown(*button, pointOf(event->position()));
}

// Qt keeps sending mouse events to the widget that got the press, so a release after a drag can
// carry a position outside this widget's bounds.
void CanvasInputWidget::mouseReleaseEvent(QMouseEvent* event) {
  if (const auto button = buttonOf(event->button())) translator_.buttonUp(*button, pointOf(event->position()));
}

void CanvasInputWidget::mouseMoveEvent(QMouseEvent* event) { translator_.pointerMoved(pointOf(event->position())); }

void CanvasInputWidget::wheelEvent(QWheelEvent* event) {
  CanvasScrollEvent scroll;
  scroll.location = pointOf(event->position());
  // Pixel deltas win when the device supplies them. Otherwise the deltas are fractions of a notch:
  // an angle of 120 gives 1.0 and one of 30 gives 0.25.
  scroll.precise = !event->pixelDelta().isNull();
  if (scroll.precise) {
    scroll.deltaX = event->pixelDelta().x();
    scroll.deltaY = event->pixelDelta().y();
  } else {
    // 120 units are one notch.
    scroll.deltaX = event->angleDelta().x() / 120.0;
    scroll.deltaY = event->angleDelta().y() / 120.0;
  }
  scroll.phase = phaseOf(event->phase());
  scroll.modifierFlags = modifierFlags(event->modifiers());
  translator_.scroll(scroll);
  event->accept();
}

// Qt's modifiers name only the kind of key, not its side. The held device bits supply the side,
// and Qt's state supplies the kind even for a modifier pressed before this widget had the focus.
uint32_t CanvasInputWidget::modifierFlags(Qt::KeyboardModifiers modifiers) const {
  uint32_t flags = heldModifierBits_;
  if (modifiers & Qt::ShiftModifier) flags |= CanvasModifierFlags::shift;
  if (modifiers & Qt::ControlModifier) flags |= CanvasModifierFlags::control;
  if (modifiers & Qt::AltModifier) flags |= CanvasModifierFlags::option;
  if (modifiers & Qt::MetaModifier) flags |= CanvasModifierFlags::command;
  return flags;
}

void CanvasInputWidget::key(QKeyEvent* event, bool down) {
  const uint16_t code = CanvasKeyCodes::keyCode(event->nativeVirtualKey(), event->nativeScanCode());
  // A code without a device bit yields 0 here and goes on to the ordinary key path below.
  if (const uint32_t bit = CanvasKeyCodes::modifierDeviceBit(code)) {
    if (event->isAutoRepeat()) return;
    if (down) {
      heldModifierBits_ |= bit;
    } else {
      heldModifierBits_ &= ~bit;
    }
    // The flags after the change come from the keys held, so that one side's
    // release is told apart from the other's.
    uint32_t flags = heldModifierBits_;
    // Each listed code whose device bit is still held adds its general flag. Where two codes share
    // a flag, it therefore stays set until both keys are up.
    for (uint16_t other : {54, 55, 56, 58, 59, 60, 61, 62}) {
      if (heldModifierBits_ & CanvasKeyCodes::modifierDeviceBit(uint16_t(other))) {
        flags |= CanvasKeyCodes::modifierFlag(uint16_t(other));
      }
    }
    translator_.flagsChanged(code, flags);
    return;
  }
  // Repeated presses are passed on as further key downs, unlike repeated modifier presses, which
  // were dropped above.
  if (down) {
    std::optional<std::string> characters;
    if (!event->text().isEmpty()) characters = event->text().toStdString();
    translator_.keyDown(code, characters, charactersIgnoringModifiers(event), modifierFlags(event->modifiers()));
  } else if (!event->isAutoRepeat()) {
    // Repeats arrive as release and press pairs; only the last release counts.
    translator_.keyUp(code, charactersIgnoringModifiers(event));
  }
}

void CanvasInputWidget::keyPressEvent(QKeyEvent* event) {
  key(event, true);
  // Accepted whatever the key was, so that it does not travel on to the parent widget.
  event->accept();
}

void CanvasInputWidget::keyReleaseEvent(QKeyEvent* event) {
  key(event, false);
  event->accept();
}

void CanvasInputWidget::focusOutEvent(QFocusEvent* event) {
  releaseHeldInput();
  QWidget::focusOutEvent(event);
}

void CanvasInputWidget::hideEvent(QHideEvent* event) {
  releaseHeldInput();
  QWidget::hideEvent(event);
}

void CanvasInputWidget::changeEvent(QEvent* event) {
  // This event comes on activation as well as deactivation; the window test keeps only the latter.
  if (event->type() == QEvent::ActivationChange && !isActiveWindow()) {
    releaseHeldInput();
  }
  QWidget::changeEvent(event);
}

}  // namespace pellimor
