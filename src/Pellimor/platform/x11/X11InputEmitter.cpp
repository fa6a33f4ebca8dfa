/*
 * Turns synthetic input events into XTest requests on an X connection of its own. emit() first
 * takes in pending keyboard-mapping changes, then hands the event to the key, pointer or button
 * code and flushes. A key goes from its character or key code to a keysym, and from there to an X
 * keycode through locate(), with locateOrRemap() binding a spare keycode when the layout has no
 * place for it. pressedKeys_ and pressedButtons_ record what is held, so that releases match
 * presses and releaseEverything() can undo them.
 */
#include "Pellimor/platform/x11/X11InputEmitter.hpp"

#include "ZanvoRFB/KeysymTable.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace pellimor {

namespace {

// As many spares as the layout leaves empty, up to this: the more there are,
// the longer a character keeps its key.
constexpr size_t kMaxSpareKeys = 48;

unsigned buttonNumber(MouseButton button) {
  switch (button) {
    case MouseButton::left: return 1;
    case MouseButton::other: return 2;
    case MouseButton::right: return 3;
  }
  return 1;
}

bool isShiftKeyCode(uint16_t keyCode) { return keyCode == 56 || keyCode == 60; }

// The injector's key codes of the printable keys, as the unshifted keysym of
// each (derived from the keysym table, so the two never disagree).
const std::map<uint16_t, uint32_t>& printableKeysyms() {
  // Built on first use. emplace() keeps the first keysym met for a key code, so if two unshifted
  // keysyms shared a key, the lower one would stand.
  static const std::map<uint16_t, uint32_t> table = [] {
    std::map<uint16_t, uint32_t> out;
    for (uint32_t keysym = 0x20; keysym <= 0x7E; ++keysym) {
      const auto t = zanvo::KeysymTable::translateToMac(keysym);
      if (t && t->macVirtualKeyCode && !t->requiresShift) out.emplace(*t->macVirtualKeyCode, keysym);
    }
    return out;
  }();
  return table;
}

// Coordinates as X takes them: rounded, and kept inside what a request can carry.
int toCoordinate(double value) {
  // NaN and infinity have no usable rounding, so they become 0. Otherwise 12.5 gives 13 and
  // 40000.0 gives 32767.
  if (!std::isfinite(value)) return 0;
  return static_cast<int>(std::clamp(std::lround(value), -32768L, 32767L));
}

}  // namespace

X11InputEmitter::X11InputEmitter(const std::string& displayName) : display_(X11Display::open(displayName)) {
  int event = 0, error = 0, major = 0, minor = 0;
  hasXTest_ = XTestQueryExtension(display_->get(), &event, &error, &major, &minor) != 0;
  // Another client's server grab must not hold our input back.
  XTestGrabControl(display_->get(), True);
  loadKeyboardMapping();
}

X11InputEmitter::~X11InputEmitter() {
  // The order matters: held keys go up while their spare keycodes still carry a symbol, then the
  // spares are emptied, and XSync waits for the server to process it all before display_ closes.
  if (display_->isBroken()) return;
  releaseEverything();
  restoreSpareKeys();
  XSync(display_->raw(), False);
}

bool X11InputEmitter::permissionCheck() const { return hasXTest_ && !display_->isBroken(); }

uint32_t X11InputEmitter::keysymForCharacter(char32_t character) {
  // In this range the keysym equals the code point: U+00E9 is keysym 0xE9.
  if (character >= 0xA0 && character <= 0xFF) return static_cast<uint32_t>(character);
  return zanvo::KeysymTable::keysym(character);
}

// Copies the server's keymap into mapping_, one row of keysymsPerKeycode_ entries per keycode.
// With a lowest keycode of 8 and 7 entries a row, keycode 38 at level 1 is at (38 - 8) * 7 + 1 =
// 211. A reload keeps the existing spare list, because a spare that was remapped is no longer
// empty and the scan would pass it over.
void X11InputEmitter::loadKeyboardMapping() {
  Display* dpy = display_->get();
  XDisplayKeycodes(dpy, &minKeycode_, &maxKeycode_);
  const int count = maxKeycode_ - minKeycode_ + 1;
  int perKeycode = 0;
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKeycode_), count, &perKeycode);
  mapping_.assign(map, map + static_cast<size_t>(count) * static_cast<size_t>(perKeycode));
  XFree(map);
  keysymsPerKeycode_ = perKeycode;
  shiftKeycode_ = XKeysymToKeycode(dpy, XK_Shift_L);
  // Spares: keycodes with nothing on them, from the top (least likely to be
  // a real key), keeping ones we remapped earlier.
  if (spareKeys_.empty()) {
    for (int code = maxKeycode_; code >= minKeycode_ && spareKeys_.size() < kMaxSpareKeys; --code) {
      bool empty = true;
      for (int level = 0; level < perKeycode; ++level)
        if (mapping_[static_cast<size_t>((code - minKeycode_) * perKeycode + level)] != NoSymbol) empty = false;
      if (empty) spareKeys_.push_back(SpareKey{static_cast<KeyCode>(code), NoSymbol, 0});
    }
  }
}

// X sends MappingNotify unasked, also after our own remaps. XRefreshKeyboardMapping renews Xlib's
// cached keymap before XKeysymToKeycode is used in the reload, and several notices in the queue
// cost one reload.
void X11InputEmitter::drainEvents() {
  Display* dpy = display_->get();
  bool remapped = false;
  while (XPending(dpy) > 0) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      remapped = true;
    }
  }
  if (remapped) loadKeyboardMapping();
}

// The level is the outer loop, so a keysym that can be typed both ways is found without Shift;
// within a level the lowest keycode wins.
std::optional<X11InputEmitter::KeyLocation> X11InputEmitter::locate(uint32_t keysym) const {
  if (keysymsPerKeycode_ <= 0) return std::nullopt;
  // Levels 0 and 1 of the first group: plain and with Shift.
  for (int level = 0; level < std::min(keysymsPerKeycode_, 2); ++level) {
    for (int code = minKeycode_; code <= maxKeycode_; ++code) {
      if (mapping_[static_cast<size_t>((code - minKeycode_) * keysymsPerKeycode_ + level)] == keysym) {
        return KeyLocation{static_cast<KeyCode>(code), level == 1};
      }
    }
  }
  for (const auto& spare : spareKeys_)
    if (spare.keysym == keysym) return KeyLocation{spare.keycode, false};
  return std::nullopt;
}

// Returns nothing when no keymap is loaded, when every spare is held down, or when the server
// refuses the remap. Finding a keysym already on a spare renews its lastUse, which puts off its
// reuse.
std::optional<X11InputEmitter::KeyLocation> X11InputEmitter::locateOrRemap(uint32_t keysym) {
  if (auto found = locate(keysym)) {
    for (auto& spare : spareKeys_)
      if (spare.keycode == found->keycode) spare.lastUse = ++spareUseClock_;
    return found;
  }
  if (keysymsPerKeycode_ <= 0) return std::nullopt;
  // The spare typed least recently (an unused one first), never one held down.
  SpareKey* chosen = nullptr;
  // With lastUse values 5, 0 and 3 and none held, the second spare is chosen, then the third. On a
  // tie the earlier entry stays, so unused spares are taken from the highest keycode down.
  for (auto& spare : spareKeys_) {
    const bool held = std::any_of(pressedKeys_.begin(), pressedKeys_.end(),
                                  [&](const auto& pressed) { return pressed.second == spare.keycode; });
    if (!held && (!chosen || spare.lastUse < chosen->lastUse)) chosen = &spare;
  }
  if (!chosen) return std::nullopt;
  std::vector<KeySym> syms(static_cast<size_t>(keysymsPerKeycode_), NoSymbol);
  syms[0] = keysym;
  // The same symbol goes on the Shift level, so a Shift held at that moment does not change what
  // is typed.
  if (syms.size() > 1) syms[1] = keysym;
  X11Display::ErrorTrap trap(*display_);
  XChangeKeyboardMapping(display_->get(), chosen->keycode, keysymsPerKeycode_, syms.data(), 1);
  // The round trip puts the new mapping in place before the key press is sent. On an error the
  // spare's record is still untouched.
  if (trap.sync()) return std::nullopt;
  chosen->keysym = keysym;
  chosen->lastUse = ++spareUseClock_;
  // Mirrors the change locally, so the next locate() finds the keysym without waiting for the
  // MappingNotify reload.
  const size_t at = static_cast<size_t>((chosen->keycode - minKeycode_) * keysymsPerKeycode_);
  std::copy(syms.begin(), syms.end(), mapping_.begin() + static_cast<std::ptrdiff_t>(at));
  return KeyLocation{chosen->keycode, false};
}

void X11InputEmitter::restoreSpareKeys() {
  std::vector<KeySym> none(static_cast<size_t>(std::max(keysymsPerKeycode_, 1)), NoSymbol);
  for (auto& spare : spareKeys_) {
    if (spare.keysym == NoSymbol) continue;
    // raw() is used because it does not throw, and this runs from the destructor.
    XChangeKeyboardMapping(display_->raw(), spare.keycode, keysymsPerKeycode_, none.data(), 1);
    spare.keysym = NoSymbol;
  }
}

// The result for a printable key is its unshifted keysym; capitals come from Shift being held as a
// key press of its own.
std::optional<uint32_t> X11InputEmitter::keysymForKeyCode(uint16_t keyCode) const {
  if (auto special = zanvo::KeysymTable::keysym(keyCode, std::nullopt)) return special;
  const auto& printable = printableKeysyms();
  if (auto it = printable.find(keyCode); it != printable.end()) return it->second;
  return std::nullopt;
}

bool X11InputEmitter::shiftHeld() const {
  return pressedKeys_.count(56) > 0 || pressedKeys_.count(60) > 0;
}

void X11InputEmitter::fakeKey(KeyCode keycode, bool down) {
  XTestFakeKeyEvent(display_->get(), keycode, down ? True : False, CurrentTime);
}

void X11InputEmitter::fakeButton(unsigned button, bool down) {
  XTestFakeButtonEvent(display_->get(), button, down ? True : False, CurrentTime);
}

void X11InputEmitter::moveTo(const DisplayPoint& point) {
  const std::pair<int, int> target{toCoordinate(point.x), toCoordinate(point.y)};
  if (lastPointer_ == target) return;
  // Screen -1 stands for the screen the pointer is on. Points are compared after rounding, so 10.2
  // followed by 10.4 sends one motion.
  XTestFakeMotionEvent(display_->get(), -1, target.first, target.second, CurrentTime);
  lastPointer_ = target;
}

// A character takes precedence over the key code in choosing the symbol, while the key code, if
// there is one, is what the held key is filed under for its release.
void X11InputEmitter::pressKey(const SyntheticInputEvent& event) {
  if (event.keyCode && pressedKeys_.count(*event.keyCode)) return;  // a held key is not pressed again
  std::optional<KeyLocation> location;
  if (event.character) {
    location = locateOrRemap(keysymForCharacter(*event.character));
  } else if (event.keyCode) {
    if (auto keysym = keysymForKeyCode(*event.keyCode)) location = locateOrRemap(*keysym);
  }
  if (!location) return;
  // For "!" on a US layout with no Shift held, this sends Shift down, key down, Shift up, so the
  // added Shift does not affect later keys while this one stays down. If Shift is already held,
  // just the key is sent.
  const bool addShift = location->needsShift && !shiftHeld() && shiftKeycode_ != 0;
  if (addShift) fakeKey(shiftKeycode_, true);
  fakeKey(location->keycode, true);
  if (addShift) fakeKey(shiftKeycode_, false);
  if (event.keyCode) {
    pressedKeys_[*event.keyCode] = location->keycode;
  } else {
    fakeKey(location->keycode, false);  // no key of its own to release later: typed as a tap
  }
}

void X11InputEmitter::releaseKey(const SyntheticInputEvent& event) {
  if (!event.keyCode) return;  // typed as a tap on key down
  const auto it = pressedKeys_.find(*event.keyCode);
  if (it == pressedKeys_.end()) return;
  // Releases the X keycode stored at the press instead of looking it up again, since the layout
  // may have changed in between.
  fakeKey(it->second, false);
  pressedKeys_.erase(it);
}

void X11InputEmitter::emit(const SyntheticInputEvent& event) {
  if (!permissionCheck()) return;
  try {
    // Must come before the key lookup, which relies on mapping_ matching the server's current
    // layout.
    drainEvents();
    using Kind = SyntheticInputEvent::Kind;
    switch (event.kind) {
      case Kind::keyDown: pressKey(event); break;
      case Kind::keyUp: releaseKey(event); break;
      case Kind::mouseMoved:
      case Kind::mouseDragged: moveTo(event.location); break;
      case Kind::mouseDown:
      case Kind::mouseUp: {
        moveTo(event.location);
        const unsigned button = buttonNumber(event.button);
        const bool down = event.kind == Kind::mouseDown;
        // A button not seen before reads as up, so a release without a press is dropped, as is a
        // second press of a held button.
        if (pressedButtons_[button] == down) break;
        pressedButtons_[button] = down;
        fakeButton(button, down);
        break;
      }
      case Kind::scrollWheel: {
        moveTo(event.location);
        // The sign alone counts, and vertical wins over horizontal: wheel1 = -3 with wheel2 = 2
        // gives one click of button 5.
        const unsigned button = event.wheel1 > 0   ? 4
                                : event.wheel1 < 0 ? 5
                                : event.wheel2 > 0 ? 6
                                : event.wheel2 < 0 ? 7
                                                   : 0;
        if (button == 0) break;
        fakeButton(button, true);
        fakeButton(button, false);
        break;
      }
    }
    XFlush(display_->get());
  } catch (const X11Error&) {
    // A lost server: permissionCheck() answers false from now on.
  }
}

void X11InputEmitter::releaseEverything() {
  if (!permissionCheck()) return;
  // Shift keys go up in a second pass, so the other keys are released with Shift still in the
  // state it had.
  for (const auto& [keyCode, keycode] : pressedKeys_) {
    if (!isShiftKeyCode(keyCode)) fakeKey(keycode, false);
  }
  for (const auto& [keyCode, keycode] : pressedKeys_) {
    if (isShiftKeyCode(keyCode)) fakeKey(keycode, false);
  }
  // With the records cleared, a key-up event that arrives later for one of these keys finds
  // nothing and is ignored.
  pressedKeys_.clear();
  for (auto& [button, down] : pressedButtons_) {
    if (down) fakeButton(button, false);
    down = false;
  }
  XFlush(display_->raw());
}

}  // namespace pellimor
