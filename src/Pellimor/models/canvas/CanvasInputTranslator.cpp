/*
 * Turns mouse, wheel, pinch and key events on the canvas into pointer masks and keysyms for the
 * remote side, and into pan and zoom callbacks for the local view. Locations go through the
 * framebufferPoint callback, and pointer or wheel events that it cannot map are not sent. The
 * button mask and the records of pressed keys persist between events, so that a release matches
 * its press and releaseHeldInput can let go of whatever is still down. The rest builds a local
 * cursor from the remote image and maps X11 keysyms to the key codes used here.
 */
#include "Pellimor/models/canvas/CanvasInputTranslator.hpp"

#include "ZanvoRFB/KeysymTable.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace pellimor {

namespace {

// One side of a two-sided modifier. `flag` is shared by both sides, while `deviceBit` and
// `partnerBit` tell this key from the other one.
struct ModifierKey {
  uint16_t keyCode;
  uint32_t flag;
  uint32_t deviceBit;
  uint16_t partner;
  uint32_t partnerBit;
};

// Rows must mirror each other in pairs: 56 names 60 with bit 0x04, and 60 names 56 with bit 0x02.
// flagsChanged relies on this to tell the sides apart.
constexpr std::array<ModifierKey, 8> kModifierKeys{{
    {54, CanvasModifierFlags::command, 0x10, 55, 0x08},
    {55, CanvasModifierFlags::command, 0x08, 54, 0x10},
    {56, CanvasModifierFlags::shift, 0x02, 60, 0x04},
    {58, CanvasModifierFlags::option, 0x20, 61, 0x40},
    {59, CanvasModifierFlags::control, 0x01, 62, 0x2000},
    {60, CanvasModifierFlags::shift, 0x04, 56, 0x02},
    {61, CanvasModifierFlags::option, 0x40, 58, 0x20},
    {62, CanvasModifierFlags::control, 0x2000, 59, 0x01},
}};

const ModifierKey* modifierKeyInfo(uint16_t keyCode) {
  for (const auto& key : kModifierKeys) {
    if (key.keyCode == keyCode) return &key;
  }
  return nullptr;
}

// The low three bits of the RFB button mask; scroll uses the next four, 8 to 64, for wheel ticks.
uint8_t buttonBit(CanvasMouseButton button) {
  switch (button) {
    case CanvasMouseButton::left: return 1;
    case CanvasMouseButton::middle: return 2;
    case CanvasMouseButton::right: return 4;
  }
  return 0;
}

std::optional<uint32_t> translate(uint16_t keyCode, const std::optional<std::string>& characters) {
  if (characters) return zanvo::KeysymTable::keysym(keyCode, std::string_view(*characters));
  return zanvo::KeysymTable::keysym(keyCode, std::nullopt);
}

}  // namespace

std::optional<FramebufferPoint> CanvasInputTranslator::map(CanvasPoint location) const {
  if (!framebufferPoint) return std::nullopt;
  return framebufferPoint(location);
}

void CanvasInputTranslator::sendPointer(CanvasPoint location) {
  const auto position = map(location);
  if (!position) return;
  // Kept for releaseHeldInput, which has to send a position but is given none.
  lastValidFramebufferPoint_ = *position;
  if (onPointerEvent) onPointerEvent(currentButtonMask_, position->x, position->y);
}

void CanvasInputTranslator::buttonDown(CanvasMouseButton button, CanvasPoint location) {
  // The mask changes before the location is mapped. A button let go outside the picture therefore
  // still clears its bit, and the next event that maps reports it.
  currentButtonMask_ |= buttonBit(button);
  sendPointer(location);
}

void CanvasInputTranslator::buttonUp(CanvasMouseButton button, CanvasPoint location) {
  currentButtonMask_ &= uint8_t(~buttonBit(button));
  sendPointer(location);
}

void CanvasInputTranslator::pointerMoved(CanvasPoint location) { sendPointer(location); }

// RFB has no wheel event, so a tick is a press and release of a wheel button while the real
// buttons stay as they are: with left held, an upward tick sends 9 and then 1.
void CanvasInputTranslator::sendWheelTick(uint8_t bit, FramebufferPoint position) {
  lastValidFramebufferPoint_ = position;
  if (onPointerEvent) onPointerEvent(uint8_t(currentButtonMask_ | bit), position.x, position.y);
  if (onPointerEvent) onPointerEvent(currentButtonMask_, position.x, position.y);
}

void CanvasInputTranslator::scroll(const CanvasScrollEvent& event) {
  // Option-scrolling moves the local view and sends nothing to the remote side. It is handled
  // before mapping, so it also works beside the picture.
  if (event.modifierFlags & CanvasModifierFlags::option) {
    if (onViewportPan) onViewportPan({event.deltaX, event.deltaY});
    if (onViewportPanEnded) onViewportPanEnded();
    return;
  }
  const auto position = map(event.location);
  if (!position) return;
  // Drops the unfinished part of a tick, so that one gesture does not carry over into the next.
  // The delta of this same event is still added afterwards.
  if (event.phase == CanvasGesturePhase::began || event.phase == CanvasGesturePhase::ended ||
      event.phase == CanvasGesturePhase::cancelled) {
    accumulatedScrollX_ = accumulatedScrollY_ = 0;
  }
  // A stepped wheel gives one tick per axis and event, whatever the size of the delta.
  if (!event.precise) {
    if (event.deltaY > 0) sendWheelTick(8, *position);
    if (event.deltaY < 0) sendWheelTick(16, *position);
    if (event.deltaX > 0) sendWheelTick(32, *position);
    if (event.deltaX < 0) sendWheelTick(64, *position);
    return;
  }
  // Collects fine deltas until they make whole ticks and keeps the rest: a delta of 2.5 times
  // pointsPerWheelTick sends two ticks and leaves half a tick. Movement the other way first uses
  // up that remainder.
  auto drain = [&](double& accumulator, double delta, uint8_t positiveBit, uint8_t negativeBit) {
    accumulator += delta;
    while (std::abs(accumulator) >= pointsPerWheelTick) {
      const bool positive = accumulator > 0;
      sendWheelTick(positive ? positiveBit : negativeBit, *position);
      accumulator += positive ? -pointsPerWheelTick : pointsPerWheelTick;
    }
  };
  drain(accumulatedScrollY_, event.deltaY, 8, 16);
  drain(accumulatedScrollX_, event.deltaX, 32, 64);
}

void CanvasInputTranslator::magnify(CanvasGesturePhase phase, double magnification, CanvasPoint location) {
  switch (phase) {
    case CanvasGesturePhase::began:
      cumulativeMagnifyScale_ = std::max(magnification + 1, 0.25);
      if (onMagnifyDelta) onMagnifyDelta(cumulativeMagnifyScale_, location);
      break;
    case CanvasGesturePhase::changed:
      cumulativeMagnifyScale_ = std::max(cumulativeMagnifyScale_ * std::max(magnification + 1, 0.5), 0.25);
      if (onMagnifyDelta) onMagnifyDelta(cumulativeMagnifyScale_, location);
      break;
    case CanvasGesturePhase::ended:
    case CanvasGesturePhase::cancelled:
      // Back to 1 before the callback runs; the magnification of the closing event is not applied.
      cumulativeMagnifyScale_ = 1;
      if (onMagnifyEnded) onMagnifyEnded();
      break;
    case CanvasGesturePhase::none: break;
  }
}

void CanvasInputTranslator::keyDown(uint16_t keyCode, const std::optional<std::string>& characters,
                                    const std::optional<std::string>& charactersIgnoringModifiers,
                                    uint32_t modifierFlags) {
  // With a shortcut modifier held, the text without modifiers names the key; the modifier keys
  // themselves are reported by flagsChanged.
  const auto& chars = (modifierFlags & CanvasModifierFlags::shortcutMask) ? charactersIgnoringModifiers : characters;
  const auto keysym = translate(keyCode, chars);
  if (!keysym) return;
  // Remembers what was really sent, because keyUp may see other characters for the same key.
  pressedKeysymByKeyCode_[keyCode] = *keysym;
  if (onKeyEvent) onKeyEvent(true, *keysym);
}

void CanvasInputTranslator::keyUp(uint16_t keyCode, const std::optional<std::string>& charactersIgnoringModifiers) {
  std::optional<uint32_t> keysym;
  // Releases the keysym that was pressed. If "A" went down with Shift and Shift was let go first,
  // a fresh lookup could give "a" and leave "A" held on the remote side.
  if (auto held = pressedKeysymByKeyCode_.find(keyCode); held != pressedKeysymByKeyCode_.end()) {
    keysym = held->second;
    pressedKeysymByKeyCode_.erase(held);
  } else {
    keysym = translate(keyCode, charactersIgnoringModifiers);
  }
  if (!keysym) return;
  if (onKeyEvent) onKeyEvent(false, *keysym);
}

void CanvasInputTranslator::flagsChanged(uint16_t keyCode, uint32_t modifierFlags) {
  const auto keysym = translate(keyCode, std::nullopt);
  if (!keysym) return;
  const ModifierKey* info = modifierKeyInfo(keyCode);
  if (!info) return;
  const bool flagHeld = (modifierFlags & info->flag) != 0;
  const bool ownBit = (modifierFlags & info->deviceBit) != 0;
  const bool partnerBit = (modifierFlags & info->partnerBit) != 0;
  bool pressed;
  // Device bits, when present, decide by side: with both Shift keys down, letting go of 56 leaves
  // the flag and 0x04 set but clears 0x02, so 56 counts as released.
  if (ownBit || partnerBit) {
    pressed = flagHeld && ownBit;
  } else {
    // Without device bits a second event for the same key is its release.
    pressed = flagHeld && !pressedModifierKeyCodes_.contains(keyCode);
  }
  if (pressed) {
    pressedModifierKeyCodes_.insert(keyCode);
  } else {
    pressedModifierKeyCodes_.erase(keyCode);
  }
  if (onKeyEvent) onKeyEvent(pressed, *keysym);
  // A cleared flag means that neither side is down. erase reports whether the partner was
  // recorded, so its release is sent once and only if its press was seen.
  if (!flagHeld && pressedModifierKeyCodes_.erase(info->partner) > 0) {
    // The other side's release was never reported: release it now.
    if (auto partner = translate(info->partner, std::nullopt); partner && onKeyEvent) onKeyEvent(false, *partner);
  }
}

void CanvasInputTranslator::releaseHeldInput() {
  if (currentButtonMask_ != 0) {
    currentButtonMask_ = 0;
    if (onPointerEvent) onPointerEvent(0, lastValidFramebufferPoint_.x, lastValidFramebufferPoint_.y);
  }
  // The records are emptied before the callbacks run, so a callback that leads back here finds
  // nothing held and no key is released twice. Ordinary keys go up before the modifiers.
  auto keys = std::move(pressedKeysymByKeyCode_);
  pressedKeysymByKeyCode_.clear();
  for (const auto& [code, keysym] : keys) {
    if (onKeyEvent) onKeyEvent(false, keysym);
  }
  auto modifiers = std::move(pressedModifierKeyCodes_);
  pressedModifierKeyCodes_.clear();
  for (uint16_t code : modifiers) {
    // Modifiers are recorded by key code, so the keysym is looked up the same way as in
    // flagsChanged.
    if (auto keysym = translate(code, std::nullopt); keysym && onKeyEvent) onKeyEvent(false, *keysym);
  }
  accumulatedScrollX_ = accumulatedScrollY_ = 0;
}

// Returns whether the caller has to refresh the cursor it shows. Disallowed input, a missing image
// or an empty one removes the active cursor.
bool CanvasInputTranslator::updateRemoteCursor(const std::optional<zanvo::CursorImage>& cursor, bool allowInput) {
  if (allowInput && cursor && cursor->descriptor.width > 0 && cursor->descriptor.height > 0) {
    if (lastCursorImage_ == cursor) return false;
    // Remembered even when makeCursor gives no bitmap, so an unusable image is not tried again
    // each time it arrives.
    lastCursorImage_ = cursor;
    activeCursor_ = makeCursor(*cursor);
    return true;
  }
  if (!activeCursor_) return false;
  activeCursor_.reset();
  lastCursorImage_.reset();
  return true;
}

std::optional<CanvasCursorBitmap> CanvasInputTranslator::makeCursor(const zanvo::CursorImage& cursor) {
  const auto& d = cursor.descriptor;
  // Also keeps the division by the height below from dividing by zero, and the upper bounds of the
  // hotspot clamps from going negative.
  if (d.width < 1 || d.height < 1) return std::nullopt;
  // Checked by division so that a hostile size cannot overflow the product.
  if (cursor.bgraPixels.size() % 4 != 0 || uint64_t(d.width) > cursor.bgraPixels.size() / 4 / uint64_t(d.height) ||
      uint64_t(d.width) * uint64_t(d.height) * 4 != cursor.bgraPixels.size()) {
    return std::nullopt;
  }
  CanvasCursorBitmap bitmap;
  bitmap.width = d.width;
  bitmap.height = d.height;
  // A hotspot outside the image moves to the nearest edge pixel: 20 in a cursor 16 wide becomes
  // 15.
  bitmap.hotspotX = std::clamp<int64_t>(d.hotspotX, 0, d.width - 1);
  bitmap.hotspotY = std::clamp<int64_t>(d.hotspotY, 0, d.height - 1);
  bitmap.rgbaPixels = cursor.bgraPixels;
  // Swaps blue and red to turn BGRA into RGBA. The length was checked to be a multiple of 4, so `i
  // + 2` stays inside.
  for (size_t i = 0; i < bitmap.rgbaPixels.size(); i += 4) std::swap(bitmap.rgbaPixels[i], bitmap.rgbaPixels[i + 2]);
  return bitmap;
}

namespace CanvasKeyCodes {

std::optional<uint16_t> tableKeyCode(uint32_t x11Keysym) {
  // Only the keysyms of the key table (0xFF00 and up); printable characters
  // travel as characters.
  if (x11Keysym < 0xFF00 || x11Keysym > 0xFFFF) return std::nullopt;
  const auto translation = zanvo::KeysymTable::translateToMac(x11Keysym);
  if (!translation || !translation->macVirtualKeyCode) return std::nullopt;
  return translation->macVirtualKeyCode;
}

// Keys outside the table get a code made from the low byte of their scan code, from
// physicalKeyBase to physicalKeyBase + 255, so a press and its release share one code even if the
// keysym changes in between.
uint16_t keyCode(uint32_t x11Keysym, uint32_t nativeScanCode) {
  if (auto code = tableKeyCode(x11Keysym)) return *code;
  return uint16_t(physicalKeyBase + (nativeScanCode & 0xFF));
}

// Gives 0 for a key that is not in the modifier table, so the result can be combined into a flag
// word without a test.
uint32_t modifierDeviceBit(uint16_t keyCode) {
  const ModifierKey* info = modifierKeyInfo(keyCode);
  return info ? info->deviceBit : 0;
}

uint32_t modifierFlag(uint16_t keyCode) {
  const ModifierKey* info = modifierKeyInfo(keyCode);
  return info ? info->flag : 0;
}

}  // namespace CanvasKeyCodes

}  // namespace pellimor
