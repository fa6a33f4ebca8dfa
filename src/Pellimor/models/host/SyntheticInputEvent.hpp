#pragma once

#include <cstdint>
#include <optional>

namespace pellimor {

/// Modifier flags carried by synthetic events.
namespace InputEventFlags {
inline constexpr uint64_t shift = 0x20000;
inline constexpr uint64_t control = 0x40000;
inline constexpr uint64_t option = 0x80000;  // Alt
inline constexpr uint64_t command = 0x100000;  // Super
/// Control, Option or Command: a key combination rather than typing.
inline constexpr uint64_t shortcutModifiers = control | option | command;
}  // namespace InputEventFlags

/// A point in global display coordinates.
struct DisplayPoint {
  double x = 0;
  double y = 0;
  bool operator==(const DisplayPoint&) const = default;
};

/// Mouse buttons as the injector numbers them.
enum class MouseButton { left = 0, right = 1, other = 2 };

/// One system input event that the injector posts through its `emit` seam.
struct SyntheticInputEvent {
  enum class Kind {
    keyDown,
    keyUp,
    mouseMoved,
    mouseDown,
    mouseUp,
    mouseDragged,
    scrollWheel,
  };
  Kind kind = Kind::mouseMoved;
  uint64_t flags = 0;

  /// Keys: the virtual key code; absent for a character that has no key of
  /// its own (it is typed by its character alone).
  std::optional<uint16_t> keyCode;
  /// Keys: the character a key down types (a Unicode scalar), if any.
  std::optional<char32_t> character;

  /// Mouse and scroll events: where, and which button.
  DisplayPoint location;
  MouseButton button = MouseButton::left;
  /// The click count and mouse event number of the button's last press.
  std::optional<int64_t> clickState;
  std::optional<int64_t> eventNumber;

  /// Scroll: lines on the vertical (wheel 1, positive = up) and horizontal
  /// (wheel 2, positive = the 0x20 direction) wheels.
  int32_t wheel1 = 0;
  int32_t wheel2 = 0;

  bool operator==(const SyntheticInputEvent&) const = default;
};

}  // namespace pellimor
