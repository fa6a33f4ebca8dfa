#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zanvo {

/// Named X11 keysyms used by this program.
namespace RFBKeysym {
inline constexpr uint32_t backSpace = 0xFF08;
inline constexpr uint32_t tab = 0xFF09;
inline constexpr uint32_t returnKey = 0xFF0D;
inline constexpr uint32_t escape = 0xFF1B;
inline constexpr uint32_t deleteKey = 0xFFFF;
inline constexpr uint32_t home = 0xFF50;
inline constexpr uint32_t left = 0xFF51;
inline constexpr uint32_t up = 0xFF52;
inline constexpr uint32_t right = 0xFF53;
inline constexpr uint32_t down = 0xFF54;
inline constexpr uint32_t pageUp = 0xFF55;
inline constexpr uint32_t pageDown = 0xFF56;
inline constexpr uint32_t end = 0xFF57;
inline constexpr uint32_t f1 = 0xFFBE;
inline constexpr uint32_t f2 = 0xFFBF;
inline constexpr uint32_t f3 = 0xFFC0;
inline constexpr uint32_t f4 = 0xFFC1;
inline constexpr uint32_t f5 = 0xFFC2;
inline constexpr uint32_t f6 = 0xFFC3;
inline constexpr uint32_t f7 = 0xFFC4;
inline constexpr uint32_t f8 = 0xFFC5;
inline constexpr uint32_t f9 = 0xFFC6;
inline constexpr uint32_t f10 = 0xFFC7;
inline constexpr uint32_t f11 = 0xFFC8;
inline constexpr uint32_t f12 = 0xFFC9;
inline constexpr uint32_t shiftLeft = 0xFFE1;
inline constexpr uint32_t shiftRight = 0xFFE2;
inline constexpr uint32_t controlLeft = 0xFFE3;
inline constexpr uint32_t controlRight = 0xFFE4;
inline constexpr uint32_t altLeft = 0xFFE9;
inline constexpr uint32_t altRight = 0xFFEA;
inline constexpr uint32_t superLeft = 0xFFEB;
inline constexpr uint32_t superRight = 0xFFEC;
/// Keysyms 0x01000000 + a Unicode scalar stand for that character.
inline constexpr uint32_t unicodeOffset = 0x1000000;
}  // namespace RFBKeysym

/// What a keysym means on the host: the virtual key (macOS ANSI key codes,
/// the wire vocabulary of this program's input layer), the character, and
/// whether it is a modifier or needs Shift on the US layout.
struct KeysymTranslation {
  std::optional<uint16_t> macVirtualKeyCode;
  /// A Unicode scalar value.
  std::optional<char32_t> unicodeScalar;
  bool isModifier = false;
  bool requiresShift = false;

  bool operator==(const KeysymTranslation&) const = default;
};

/// The keysym tables and conversions; built once on first use.
namespace KeysymTable {

/// A received keysym as a Mac key, or nothing when it has no translation:
/// special keys by table, printable ASCII by the US layout, 0x01000000 +
/// scalar as a bare character.
std::optional<KeysymTranslation> translateToMac(uint32_t keysym);

/// The keysym of a local key: special keys by table, otherwise the keysym of
/// the first scalar of `characters` (UTF-8); nothing when neither applies.
std::optional<uint32_t> keysym(uint16_t forMacVirtualKeyCode, std::optional<std::string_view> characters);

/// The keysym that types `scalar`; 0 for none (beyond U+10FFFF).
uint32_t keysym(char32_t scalar);

}  // namespace KeysymTable

}  // namespace zanvo
