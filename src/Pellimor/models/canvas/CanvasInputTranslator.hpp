#pragma once

#include "Pellimor/models/canvas/CanvasGeometry.hpp"
#include "ZanvoCodec/CursorCodec.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pellimor {

/// Modifier flags of key events, as the RFB key vocabulary of this program
/// names them: the general flags and, in the low bits, the device bits that
/// tell the left and right keys apart.
namespace CanvasModifierFlags {
inline constexpr uint32_t shift = 0x20000;
inline constexpr uint32_t control = 0x40000;
inline constexpr uint32_t option = 0x80000;
inline constexpr uint32_t command = 0x100000;
/// Control, Option or Command: the characters are then taken without modifiers.
inline constexpr uint32_t shortcutMask = 0x1C0000;
}  // namespace CanvasModifierFlags

enum class CanvasMouseButton { left, middle, right };
enum class CanvasGesturePhase { none, began, changed, ended, cancelled };

/// One scroll event: deltas in points for precise devices, in notches otherwise.
struct CanvasScrollEvent {
  CanvasPoint location;
  double deltaX = 0;
  double deltaY = 0;
  /// A trackpad or smooth mouse; false for a notched wheel.
  bool precise = false;
  CanvasGesturePhase phase = CanvasGesturePhase::none;
  uint32_t modifierFlags = 0;
};

/// The host's cursor as a local cursor image: RGBA, not premultiplied.
struct CanvasCursorBitmap {
  int64_t width = 0;
  int64_t height = 0;
  int64_t hotspotX = 0;
  int64_t hotspotY = 0;
  std::vector<uint8_t> rgbaPixels;
  bool operator==(const CanvasCursorBitmap&) const = default;
};

/// Where the canvas's input goes: remote pointer and key events, and the
/// local zoom and pan gestures for the viewport.
struct CanvasInputCallbacks {
  std::function<void(uint8_t buttonMask, uint16_t x, uint16_t y)> onPointerEvent;
  std::function<void(bool down, uint32_t keysym)> onKeyEvent;
  /// The running gesture's zoom factor since it began, and its anchor.
  std::function<void(double scale, CanvasPoint anchor)> onMagnifyDelta;
  std::function<void()> onMagnifyEnded;
  std::function<void(CanvasSize delta)> onViewportPan;
  std::function<void()> onViewportPanEnded;
};

/// Turns the canvas's mouse, wheel, gesture and key events into RFB pointer
/// events (button mask and framebuffer pixel) and key events (X11 keysyms),
/// local zoom and pan gestures, and the host's cursor shape. It knows
/// nothing of sessions or windows: a widget feeds it events in view points
/// (y downwards) with the key codes of `KeysymTable`, and it reports through
/// its callbacks. Whatever it believes held is released towards the host by
/// `releaseHeldInput()`, which the widget calls when it loses focus, its
/// window is deactivated, or it is hidden. Main thread only.
class CanvasInputTranslator : public CanvasInputCallbacks {
 public:
  /// Scroll distance per wheel tick for precise devices.
  static constexpr double pointsPerWheelTick = 12;

  /// Maps a view point to a framebuffer pixel; unset (no renderer yet) or
  /// answering none drops pointer events but keeps their button changes.
  std::function<std::optional<FramebufferPoint>(CanvasPoint)> framebufferPoint;

  void buttonDown(CanvasMouseButton button, CanvasPoint location);
  void buttonUp(CanvasMouseButton button, CanvasPoint location);
  void pointerMoved(CanvasPoint location);
  void scroll(const CanvasScrollEvent& event);
  void magnify(CanvasGesturePhase phase, double magnification, CanvasPoint location);

  /// A key went down; `characters` as typed, `charactersIgnoringModifiers`
  /// without Control, Option or Command (both UTF-8). Repeats are sent too.
  void keyDown(uint16_t keyCode, const std::optional<std::string>& characters,
               const std::optional<std::string>& charactersIgnoringModifiers, uint32_t modifierFlags);
  /// A key went up: the release names the keysym its press sent.
  void keyUp(uint16_t keyCode, const std::optional<std::string>& charactersIgnoringModifiers);
  /// A modifier key changed; `modifierFlags` are all flags after the change,
  /// device bits included.
  void flagsChanged(uint16_t keyCode, uint32_t modifierFlags);

  /// Releases every button and key the host believes held: the button mask
  /// goes to 0 at the last sent point, then key-ups, then modifier-ups; the
  /// scroll accumulators are cleared.
  void releaseHeldInput();

  /// Shows (allowed input and a non-empty image) or clears the host's cursor.
  /// Returns true when `activeCursor()` changed, so the widget sets it again.
  bool updateRemoteCursor(const std::optional<zanvo::CursorImage>& cursor, bool allowInput);
  const std::optional<CanvasCursorBitmap>& activeCursor() const { return activeCursor_; }
  /// The image as RGBA with the hot spot clamped into it; none for a side
  /// below 1 or pixel data that is not exactly width × height × 4 bytes.
  static std::optional<CanvasCursorBitmap> makeCursor(const zanvo::CursorImage& cursor);

  uint8_t buttonMask() const { return currentButtonMask_; }
  FramebufferPoint lastValidFramebufferPoint() const { return lastValidFramebufferPoint_; }
  double accumulatedScrollX() const { return accumulatedScrollX_; }
  double accumulatedScrollY() const { return accumulatedScrollY_; }
  double cumulativeMagnifyScale() const { return cumulativeMagnifyScale_; }
  const std::map<uint16_t, uint32_t>& pressedKeysyms() const { return pressedKeysymByKeyCode_; }
  const std::set<uint16_t>& pressedModifierKeyCodes() const { return pressedModifierKeyCodes_; }

 private:
  void sendPointer(CanvasPoint location);
  void sendWheelTick(uint8_t bit, FramebufferPoint position);
  std::optional<FramebufferPoint> map(CanvasPoint location) const;

  uint8_t currentButtonMask_ = 0;
  FramebufferPoint lastValidFramebufferPoint_;
  std::map<uint16_t, uint32_t> pressedKeysymByKeyCode_;
  std::set<uint16_t> pressedModifierKeyCodes_;
  double accumulatedScrollX_ = 0;
  double accumulatedScrollY_ = 0;
  double cumulativeMagnifyScale_ = 1;
  std::optional<CanvasCursorBitmap> activeCursor_;
  std::optional<zanvo::CursorImage> lastCursorImage_;
};

/// The key codes a canvas widget gives the translator for an X11 key: the
/// code of `KeysymTable`'s key table for editing, navigation, function and
/// modifier keys (so modifiers get their left/right keysyms), otherwise a
/// code of its own per physical key (X keycodes 8–255 become 0x108–0x1FF,
/// outside that table), so that a release finds its press.
namespace CanvasKeyCodes {
inline constexpr uint16_t physicalKeyBase = 0x100;
std::optional<uint16_t> tableKeyCode(uint32_t x11Keysym);
uint16_t keyCode(uint32_t x11Keysym, uint32_t nativeScanCode);
/// The device bit of a modifier key code (0 for any other key).
uint32_t modifierDeviceBit(uint16_t keyCode);
/// The general flag of a modifier key code (0 for any other key).
uint32_t modifierFlag(uint16_t keyCode);
}  // namespace CanvasKeyCodes

}  // namespace pellimor
