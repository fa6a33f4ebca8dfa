#pragma once

#include <cstdint>
#include <optional>

namespace pellimor {

/// The character a keysym types, by libxkbcommon's keysym table: the
/// injector's `keysymCharacter` seam on X11, for the keysyms the wire keysym
/// table leaves out. Standard VNC viewers send the legacy keysyms of their
/// X keyboard for letters beyond ASCII ("é" 0xE9, "ß" 0xDF, "ł" 0x1B3,
/// "€" 0x20AC); keypad digits and signs come out as their characters too.
///
/// Nothing for a keysym without a character (function keys, modifiers, dead
/// keys) and for one that maps onto a control character (Linefeed, KP_Enter):
/// those are keys, not text, and typing them as characters would be wrong.
std::optional<char32_t> xkbKeysymCharacter(uint32_t keysym);

}  // namespace pellimor
