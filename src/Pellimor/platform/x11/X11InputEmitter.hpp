#pragma once

#include "Pellimor/models/host/SyntheticInputEvent.hpp"
#include "Pellimor/platform/x11/X11Display.hpp"

#include <X11/Xlib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellimor {

/// Posts the injector's synthetic events into an X server with XTest, on a
/// connection of its own: the `emit` and `permissionCheck` seams of
/// MacInputInjector on X11.
///
/// Pointer events move the pointer in root coordinates and press buttons 1
/// (left), 2 (middle) and 3 (right); each scroll event is one press and
/// release of button 4/5 (vertical) or 6/7 (horizontal). Keys are found by
/// keysym on the server's current layout, with Shift pressed around a key
/// that needs it; a character the layout lacks is typed through a spare
/// keycode remapped for it (restored on close). When every spare is taken,
/// the one typed least recently is remapped: an application reads a key's
/// symbol when it handles the press, so a key remapped before then would
/// give it the new character.
/// Modifiers are real key presses. A key already held is not pressed again.
///
/// Confined to the main actor. Not copyable.
class X11InputEmitter {
 public:
  /// Opens its own connection to `displayName` (empty: $DISPLAY). Throws
  /// X11Error when the server cannot be reached.
  explicit X11InputEmitter(const std::string& displayName);
  /// Releases every key and button it still holds and restores the layout.
  ~X11InputEmitter();
  X11InputEmitter(const X11InputEmitter&) = delete;
  X11InputEmitter& operator=(const X11InputEmitter&) = delete;

  /// "Trusted": the XTest extension is present and the connection is alive.
  bool permissionCheck() const;
  /// Posts one event; events that cannot be made on this server are skipped.
  void emit(const SyntheticInputEvent& event);
  /// Releases every key and button this emitter holds.
  void releaseEverything();

  /// The keysym that types `character` (Latin-1 keysyms where they exist,
  /// else the Unicode keysym).
  static uint32_t keysymForCharacter(char32_t character);

 private:
  struct KeyLocation {
    KeyCode keycode = 0;
    bool needsShift = false;
  };

  void loadKeyboardMapping();
  void drainEvents();
  std::optional<KeyLocation> locate(uint32_t keysym) const;
  std::optional<KeyLocation> locateOrRemap(uint32_t keysym);
  std::optional<uint32_t> keysymForKeyCode(uint16_t keyCode) const;
  void pressKey(const SyntheticInputEvent& event);
  void releaseKey(const SyntheticInputEvent& event);
  void moveTo(const DisplayPoint& point);
  void fakeKey(KeyCode keycode, bool down);
  void fakeButton(unsigned button, bool down);
  bool shiftHeld() const;
  void restoreSpareKeys();

  std::unique_ptr<X11Display> display_;
  bool hasXTest_ = false;
  int minKeycode_ = 0;
  int maxKeycode_ = 0;
  int keysymsPerKeycode_ = 0;
  std::vector<KeySym> mapping_;
  KeyCode shiftKeycode_ = 0;
  /// A keycode empty in the layout, the keysym it now types, and when it was
  /// last typed (by `spareUseClock_`).
  struct SpareKey {
    KeyCode keycode = 0;
    KeySym keysym = NoSymbol;
    uint64_t lastUse = 0;
  };
  std::vector<SpareKey> spareKeys_;
  uint64_t spareUseClock_ = 0;
  /// What this emitter holds down: X keycodes by the injector's key code.
  std::map<uint16_t, KeyCode> pressedKeys_;
  std::map<unsigned, bool> pressedButtons_;
  std::optional<std::pair<int, int>> lastPointer_;
};

}  // namespace pellimor
