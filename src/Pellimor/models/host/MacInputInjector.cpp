/*
 * Merges pointer and key events from several viewers into one stream of synthetic input events,
 * sent through a callback. What each viewer holds is kept in statesByClient_, and a button, key
 * code or modifier held by two viewers goes up only when the last one lets go. Both handlers first
 * pass a permission gate that also sends releases still owed; releaseAll drops a viewer's state
 * and releases what nobody else holds. Click records are shared by the viewers and must be updated
 * before the mouse events that read them are built.
 */
#include "Pellimor/models/host/MacInputInjector.hpp"

#include "ZanvoIdentity/ZanvoCoreConstants.hpp"
#include "ZanvoRFB/KeysymTable.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace pellimor {

namespace {

using Kind = SyntheticInputEvent::Kind;

struct ButtonBit {
  uint8_t bit;
  MouseButton button;
};
// Always processed in this order.
constexpr std::array<ButtonBit, 3> kButtons{{{0x01, MouseButton::left}, {0x04, MouseButton::right},
                                             {0x02, MouseButton::other}}};

struct ScrollBit {
  uint8_t bit;
  int32_t wheel1;
  int32_t wheel2;
};
// These bits lie above the three button bits, so one mask can carry buttons and scrolling
// together.
constexpr std::array<ScrollBit, 4> kScrolls{{{0x08, 3, 0}, {0x10, -3, 0}, {0x20, 0, 3}, {0x40, 0, -3}}};

constexpr double kClickSlop = 4;  // points a press may move and still count as the same place

// Virtual key codes of the shortcuts the guardrail knows.
constexpr uint16_t kKeyQ = 12, kKeySpace = 49, kKeyEscape = 53, kKeyBackspace = 51;
// The order matters: the position plus one is the number shown in the blocked shortcut's
// description.
constexpr std::array<uint16_t, 12> kFunctionKeys{122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};

double distance(DisplayPoint a, DisplayPoint b) { return std::hypot(a.x - b.x, a.y - b.y); }

// A pixel position as a display coordinate: the first pixel maps to the
// bounds' start and the last to its last point.
double mapAxis(uint16_t pixel, double frameSize, double boundsStart, double boundsSize) {
  double n;
  // Dividing by frameSize - 1 lets the last pixel reach the end: pixel 1919 of 1920 on a display
  // of 960 points from 0 gives 959.
  if (frameSize - 1 > 1) {
    n = std::clamp(static_cast<double>(pixel) / (frameSize - 1), 0.0, 1.0);
  } else {
    // A frame of one or two pixels has only a start and an end, and a size of 1 would otherwise
    // divide by zero.
    n = pixel == 0 ? 0.0 : 1.0;
  }
  return boundsStart + n * std::max(boundsSize - 1, 0.0);
}

}  // namespace

MacInputInjector::MacInputInjector(Callbacks callbacks)
    : callbacks_(std::move(callbacks)), logger_(std::string(zanvo::ZanvoCoreConstants::subsystem), "MacInputInjector") {}

// Both sides of a modifier share one flag, but viewers' states store the keysym. Releasing the
// left shift therefore leaves the flag set while the right one is held.
std::optional<uint64_t> MacInputInjector::modifierFlag(uint32_t keysym) {
  switch (keysym) {
    case 0xFFE1:
    case 0xFFE2: return InputEventFlags::shift;
    case 0xFFE3:
    case 0xFFE4: return InputEventFlags::control;
    case 0xFFE9:
    case 0xFFEA: return InputEventFlags::option;
    case 0xFFEB:
    case 0xFFEC: return InputEventFlags::command;
    default: return std::nullopt;
  }
}

std::optional<std::string> MacInputInjector::blockedShortcutDescription(std::optional<uint16_t> keyCode,
                                                                        uint64_t flags) {
  if (!keyCode) return std::nullopt;
  // Each flag is tested on its own, so further modifiers do not prevent a match: with shift also
  // held, this key is still reported.
  if (flags & InputEventFlags::command) {
    if (*keyCode == kKeyQ) return "\u2318Q (Quit App)";
    if (*keyCode == kKeySpace) return "\u2318Space (Spotlight)";
    if (*keyCode == kKeyEscape && (flags & InputEventFlags::option)) return "\u2318\u2325Esc (Force Quit)";
  }
  // The X server's own escapes: they end the session or leave the display.
  if ((flags & InputEventFlags::control) && (flags & InputEventFlags::option)) {
    if (*keyCode == kKeyBackspace) return "\u2303\u2325\u232B (Terminate X Server)";
    const auto f = std::find(kFunctionKeys.begin(), kFunctionKeys.end(), *keyCode);
    if (f != kFunctionKeys.end()) {
      // Code 122 is at position 0 and gives F1; 111 is at position 11 and gives F12.
      return "\u2303\u2325F" + std::to_string(f - kFunctionKeys.begin() + 1) + " (Switch Virtual Terminal)";
    }
  }
  return std::nullopt;
}

std::set<boost::uuids::uuid> MacInputInjector::clientsWithState() const {
  std::set<boost::uuids::uuid> out;
  for (const auto& [id, state] : statesByClient_) out.insert(id);
  return out;
}

// The union of all viewers' buttons: one holding 0x01 and another 0x04 give 0x05. Comparing it
// before and after a change shows which buttons really go down or up.
uint8_t MacInputInjector::combinedButtonMask() const {
  uint8_t mask = 0;
  for (const auto& [id, state] : statesByClient_) mask |= state.buttonMask;
  return mask;
}

uint64_t MacInputInjector::combinedModifierFlags() const {
  uint64_t flags = 0;
  for (const auto& [id, state] : statesByClient_)
    for (uint32_t keysym : state.pressedModifiers) flags |= modifierFlag(keysym).value_or(0);
  return flags;
}

bool MacInputInjector::anyoneHoldsKey(uint16_t keyCode) const {
  return std::any_of(statesByClient_.begin(), statesByClient_.end(),
                     [&](const auto& entry) { return entry.second.pressedKeyCodes.count(keyCode) > 0; });
}

bool MacInputInjector::anyoneHoldsModifier(uint32_t keysym) const {
  return std::any_of(statesByClient_.begin(), statesByClient_.end(),
                     [&](const auto& entry) { return entry.second.pressedModifiers.count(keysym) > 0; });
}

bool MacInputInjector::passTrustGate() {
  // An event refused here is dropped before it changes any state.
  if (!callbacks_.permissionCheck()) return false;
  // Owed releases always go out before new input.
  releasePendingInput();
  return true;
}

void MacInputInjector::releasePendingInput() {
  if (!callbacks_.permissionCheck()) return;
  // A copy, because releaseAll erases from pendingReleases_ and would invalidate an iterator over
  // the set itself.
  const std::vector<boost::uuids::uuid> owed(pendingReleases_.begin(), pendingReleases_.end());
  for (const auto& id : owed) releaseAll(id);
}

SyntheticInputEvent MacInputInjector::mouseEvent(Kind kind, MouseButton button, DisplayPoint point,
                                                 uint64_t flags) const {
  SyntheticInputEvent e;
  e.kind = kind;
  e.button = button;
  e.location = point;
  e.flags = flags;
  // The record stays until the next press of the button, so a mouse-up carries the same click
  // count and number as its mouse-down.
  if (auto it = physicalClicks_.find(button); it != physicalClicks_.end()) {
    e.clickState = it->second.count;
    e.eventNumber = it->second.number;
  }
  return e;
}

// Keeps one click record per button. before and after are combined masks, so a viewer pressing a
// button that another already holds does not start a new click.
void MacInputInjector::trackClicks(const boost::uuids::uuid& clientID, uint8_t before, uint8_t after,
                                   DisplayPoint point) {
  const double now = callbacks_.now();
  for (const auto& b : kButtons) {
    const bool wasDown = (before & b.bit) != 0, isDown = (after & b.bit) != 0;
    if (isDown && !wasDown) {
      const int64_t number = ++mouseEventNumber_;
      int64_t count = 1;
      const auto previous = physicalClicks_.find(b.button);
      const auto owner = clickOwners_.find(b.button);
      // A press continues a series only if the same viewer made the last one, without a drag,
      // recently enough and close enough. Otherwise the count starts again at 1.
      if (previous != physicalClicks_.end() && owner != clickOwners_.end() && owner->second == clientID &&
          !previous->second.dragged && now - previous->second.time <= callbacks_.doubleClickInterval() &&
          distance(point, previous->second.point) <= kClickSlop) {
        // Counts run 1, 2, 3 and then stay at 3.
        count = std::min<int64_t>(previous->second.count + 1, 3);
      }
      physicalClicks_[b.button] = ClickState{point, now, count, number, false};
      clickOwners_[b.button] = clientID;
    } else if (wasDown) {
      if (auto it = physicalClicks_.find(b.button);
          it != physicalClicks_.end() && distance(point, it->second.point) > kClickSlop) {
        // Stays set when the pointer comes back, until the next press replaces the record. Release
        // events are tested too, so a move first seen with the release still counts as a drag.
        it->second.dragged = true;
      }
    }
  }
}

void MacInputInjector::handlePointerEvent(const boost::uuids::uuid& clientID, uint8_t buttonMask, uint16_t x,
                                          uint16_t y, const CaptureGeometry& g) {
  if (!passTrustGate()) return;
  if (!(g.pixelWidth > 0) || !(g.pixelHeight > 0) || !(g.boundsWidth > 0) || !(g.boundsHeight > 0)) return;
  const DisplayPoint point{mapAxis(x, g.pixelWidth, g.boundsX, g.boundsWidth),
                           mapAxis(y, g.pixelHeight, g.boundsY, g.boundsHeight)};
  // Must be read before this viewer's state changes, or the comparison below would find no
  // difference.
  const uint8_t before = combinedButtonMask();
  auto& state = statesByClient_[clientID];
  // Keeps only the button bits. A mask of 0x09 stores 0x01; the scroll bit 0x08 is not held state
  // and would make a plain move look like a button change.
  state.buttonMask = buttonMask & 0x07;
  state.lastPointerPoint = point;
  const uint8_t after = combinedButtonMask();
  // Must run before the mouseEvent calls below, which copy the click count and number from the
  // record.
  trackClicks(clientID, before, after, point);
  const uint64_t flags = combinedModifierFlags();

  // The union is unchanged, so this is a move, even if the viewer just pressed a button that
  // another one holds. With several buttons held a single drag is sent, for the first of left,
  // right, other.
  if (before == after) {
    if (after & 0x01) {
      callbacks_.emit(mouseEvent(Kind::mouseDragged, MouseButton::left, point, flags));
    } else if (after & 0x04) {
      callbacks_.emit(mouseEvent(Kind::mouseDragged, MouseButton::right, point, flags));
    } else if (after & 0x02) {
      callbacks_.emit(mouseEvent(Kind::mouseDragged, MouseButton::other, point, flags));
    } else {
      callbacks_.emit(mouseEvent(Kind::mouseMoved, MouseButton::left, point, flags));
    }
  } else {
    // One event can release some buttons and press others. No separate move is sent, as each press
    // or release carries the new position.
    for (const auto& b : kButtons) {
      const bool wasDown = (before & b.bit) != 0, isDown = (after & b.bit) != 0;
      if (isDown && !wasDown) callbacks_.emit(mouseEvent(Kind::mouseDown, b.button, point, flags));
      if (wasDown && !isDown) callbacks_.emit(mouseEvent(Kind::mouseUp, b.button, point, flags));
    }
  }
  // The event's own scroll bits: a viewer that keeps one set scrolls again.
  for (const auto& s : kScrolls) {
    if (!(buttonMask & s.bit)) continue;
    SyntheticInputEvent e;
    e.kind = Kind::scrollWheel;
    e.location = point;
    e.flags = flags;
    e.wheel1 = s.wheel1;
    e.wheel2 = s.wheel2;
    callbacks_.emit(e);
  }
}

void MacInputInjector::postKey(bool down, std::optional<uint16_t> keyCode, uint64_t flags,
                               std::optional<char32_t> character) {
  SyntheticInputEvent e;
  e.kind = down ? Kind::keyDown : Kind::keyUp;
  e.keyCode = keyCode;
  e.flags = flags;
  if (down) e.character = character;
  callbacks_.emit(e);
}

void MacInputInjector::handleKeyEvent(const boost::uuids::uuid& clientID, bool down, uint32_t keysym) {
  if (!passTrustGate()) return;
  auto translation = zanvo::KeysymTable::translateToMac(keysym);
  if (!translation && keysymCharacter) {
    if (const auto character = keysymCharacter(keysym)) {
      // No key code, so this takes the character-only path further down.
      translation = zanvo::KeysymTranslation{std::nullopt, *character, false, false};
    }
  }
  if (!translation || (!translation->macVirtualKeyCode && !translation->unicodeScalar)) return;
  const auto keyCode = translation->macVirtualKeyCode;
  // A working copy, written back only by store. A shortcut blocked below thus returns without
  // changing or creating the viewer's entry.
  ClientInputState state;
  if (auto it = statesByClient_.find(clientID); it != statesByClient_.end()) state = it->second;
  const auto store = [&] { statesByClient_[clientID] = state; };
  const auto press = [&](uint16_t code) {
    if (down) {
      state.pressedKeyCodes.insert(code);
    } else {
      state.pressedKeyCodes.erase(code);
    }
    store();
  };

  if (modifierFlag(keysym)) {
    // Taken before store and compared with the state after it, so a second viewer pressing the
    // same modifier posts nothing, and neither does the first of the two to let go.
    const bool heldBefore = anyoneHoldsModifier(keysym);
    if (down) {
      state.pressedModifiers.insert(keysym);
    } else {
      state.pressedModifiers.erase(keysym);
    }
    store();
    const bool heldNow = anyoneHoldsModifier(keysym);
    // The flags are computed after the change: the press of shift already carries the shift flag,
    // and its release no longer does unless another shift is held.
    if (keyCode && heldBefore != heldNow) postKey(heldNow, keyCode, combinedModifierFlags(), std::nullopt);
    return;
  }

  const uint64_t flags = combinedModifierFlags();
  if (down && guardrailPolicy.blockSystemEscapeShortcuts) {
    if (auto description = blockedShortcutDescription(keyCode, flags)) {
      logger_.error("Blocked system escape shortcut {}", zanvo::logPublic(*description));
      if (onBlockedShortcut) onBlockedShortcut(*description);
      return;
    }
  }
  // In a shortcut the key code and flags say everything, so the character is left out of the
  // event.
  const bool combination = keyCode && (flags & InputEventFlags::shortcutModifiers);
  if (combination || !translation->unicodeScalar) {
    // A key code exists here: a combination requires one, and translations with neither code nor
    // character were dropped above.
    press(*keyCode);
    // Repeated presses are each posted, which lets key repeat through; a release waits until no
    // viewer holds the key.
    if (down || !anyoneHoldsKey(*keyCode)) postKey(down, keyCode, flags, std::nullopt);
    return;
  }
  // Adds shift for this event only, when the character needs it and no viewer holds it. No
  // modifier is recorded as pressed.
  const uint64_t typedFlags = flags | (translation->requiresShift ? InputEventFlags::shift : 0);
  // Without a key code there is nothing to record as held, so press and release are posted as they
  // arrive and releaseAll has nothing to undo.
  if (!keyCode) {
    store();
    postKey(down, std::nullopt, typedFlags, translation->unicodeScalar);
    return;
  }
  press(*keyCode);
  if (down || !anyoneHoldsKey(*keyCode)) postKey(down, keyCode, typedFlags, translation->unicodeScalar);
}

void MacInputInjector::releaseAll(const boost::uuids::uuid& clientID) {
  const auto it = statesByClient_.find(clientID);
  if (it == statesByClient_.end()) return;
  if (!callbacks_.permissionCheck()) {
    // The state is kept and the release noted as owed; the next call that finds permission granted
    // sends it.
    pendingReleases_.insert(clientID);
    return;
  }
  const ClientInputState released = std::move(it->second);
  // Erased before the unions are computed, so they cover only the remaining viewers. If this one
  // held 0x05 and another holds 0x04, only 0x01 goes up.
  statesByClient_.erase(it);
  pendingReleases_.erase(clientID);
  const uint64_t flags = combinedModifierFlags();
  const uint8_t remainingButtons = combinedButtonMask();

  for (uint16_t keyCode : released.pressedKeyCodes) {
    if (!anyoneHoldsKey(keyCode)) postKey(false, keyCode, flags, std::nullopt);
  }
  // The point is stored together with the button mask, so a viewer without one holds no buttons.
  if (released.lastPointerPoint) {
    for (const auto& b : kButtons) {
      if ((released.buttonMask & b.bit) && !(remainingButtons & b.bit)) {
        callbacks_.emit(mouseEvent(Kind::mouseUp, b.button, *released.lastPointerPoint, flags));
      }
    }
  }
  for (uint32_t keysym : released.pressedModifiers) {
    if (anyoneHoldsModifier(keysym)) continue;
    // Only keysyms are stored for modifiers, so the key code is looked up again.
    const auto translation = zanvo::KeysymTable::translateToMac(keysym);
    if (translation && translation->macVirtualKeyCode) postKey(false, translation->macVirtualKeyCode, flags, std::nullopt);
  }
  // Comes last because the mouse-up events above still read the click records. With nobody left
  // the next press starts at count 1, while event numbers go on.
  if (statesByClient_.empty()) {
    physicalClicks_.clear();
    clickOwners_.clear();
  }
}

}  // namespace pellimor
