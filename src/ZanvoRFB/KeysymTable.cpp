/*
 * Translates between X11 keysyms and Mac virtual key codes, in both directions. Two constant
 * lists, one of special keys and one of printable US-layout keys, feed lookup tables that are
 * built on first use and only read afterwards. An incoming keysym is tried as a special key, then
 * as printable ASCII, then as a Unicode keysym. An outgoing key is tried in the special table
 * first, and only then by the text it produced.
 */
#include "ZanvoRFB/KeysymTable.hpp"

#include <array>
#include <string_view>
#include <unordered_map>

namespace zanvo::KeysymTable {

namespace {

struct SpecialKey {
  uint32_t keysym;
  uint16_t macKey;
  bool isModifier;
};

// Each keysym and each key code occurs once, so the list can be read in both directions. With a
// repeated entry, emplace would keep the first and silently drop the later one.
constexpr std::array<SpecialKey, 33> kSpecialKeys{{
    {0xFF08, 51, false},  {0xFF09, 48, false},  {0xFF0D, 36, false},  {0xFF1B, 53, false},  {0xFFFF, 117, false},
    {0xFF50, 115, false}, {0xFF57, 119, false}, {0xFF55, 116, false}, {0xFF56, 121, false}, {0xFF51, 123, false},
    {0xFF53, 124, false}, {0xFF54, 125, false}, {0xFF52, 126, false}, {0xFFBE, 122, false}, {0xFFBF, 120, false},
    {0xFFC0, 99, false},  {0xFFC1, 118, false}, {0xFFC2, 96, false},  {0xFFC3, 97, false},  {0xFFC4, 98, false},
    {0xFFC5, 100, false}, {0xFFC6, 101, false}, {0xFFC7, 109, false}, {0xFFC8, 103, false}, {0xFFC9, 111, false},
    {0xFFE1, 56, true},   {0xFFE2, 60, true},   {0xFFE3, 59, true},   {0xFFE4, 62, true},   {0xFFE9, 58, true},
    {0xFFEA, 61, true},   {0xFFEB, 55, true},   {0xFFEC, 54, true},
}};

// Each US-layout key with its unshifted and shifted character (space alone).
struct PrintableKey {
  uint16_t macKey;
  char plain;
  // Zero when the key has no separate shifted character.
  char shifted;
};

constexpr std::array<PrintableKey, 48> kPrintableKeys{{
    {0, 'a', 'A'},   {1, 's', 'S'},   {2, 'd', 'D'},  {3, 'f', 'F'},   {4, 'h', 'H'},   {5, 'g', 'G'},
    {6, 'z', 'Z'},   {7, 'x', 'X'},   {8, 'c', 'C'},  {9, 'v', 'V'},   {11, 'b', 'B'},  {12, 'q', 'Q'},
    {13, 'w', 'W'},  {14, 'e', 'E'},  {15, 'r', 'R'}, {16, 'y', 'Y'},  {17, 't', 'T'},  {18, '1', '!'},
    {19, '2', '@'},  {20, '3', '#'},  {21, '4', '$'}, {22, '6', '^'},  {23, '5', '%'},  {24, '=', '+'},
    {25, '9', '('},  {26, '7', '&'},  {27, '-', '_'}, {28, '8', '*'},  {29, '0', ')'},  {30, ']', '}'},
    {31, 'o', 'O'},  {32, 'u', 'U'},  {33, '[', '{'}, {34, 'i', 'I'},  {35, 'p', 'P'},  {37, 'l', 'L'},
    {38, 'j', 'J'},  {39, '\'', '"'}, {40, 'k', 'K'}, {41, ';', ':'},  {42, '\\', '|'}, {43, ',', '<'},
    {44, '/', '?'},  {45, 'n', 'N'},  {46, 'm', 'M'}, {47, '.', '>'},  {49, ' ', 0},    {50, '`', '~'},
}};

// Must list the same characters as the shifted column of kPrintableKeys, since translateToMac
// takes the key from one and the need for Shift from the other.
constexpr std::string_view kShiftedCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%^&*()_+{}|:\"<>?~";

struct Tables {
  std::unordered_map<uint32_t, SpecialKey> byKeysym;
  std::unordered_map<uint16_t, uint32_t> keysymByMacKey;
  // Indexed by ASCII code. An unset entry reads 0, which is also the key code of 'a', so the
  // printable list has to cover 0x20 to 0x7E completely, as it does now.
  std::array<uint16_t, 128> macKeyByCharacter{};

  Tables() {
    for (const SpecialKey& k : kSpecialKeys) {
      byKeysym.emplace(k.keysym, k);
      keysymByMacKey.emplace(k.macKey, k.keysym);
    }
    for (const PrintableKey& k : kPrintableKeys) {
      macKeyByCharacter[static_cast<unsigned char>(k.plain)] = k.macKey;
      if (k.shifted != 0) macKeyByCharacter[static_cast<unsigned char>(k.shifted)] = k.macKey;
    }
  }
};

const Tables& tables() {
  // C++ initialises a local static once, even when several threads arrive together.
  static const Tables instance;
  return instance;
}

// The first Unicode scalar of UTF-8 text; nothing for empty or malformed text.
std::optional<char32_t> firstScalar(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return b0;
  // The lead byte gives the length. A continuation byte (0x80 to 0xBF) cannot start a character
  // and yields 0.
  std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (length == 0 || text.size() < length) return std::nullopt;
  // Keeps the payload bits of the lead byte; each further byte adds six. For E2 82 AC the value
  // goes 0x2, 0x82, 0x20AC.
  char32_t value = b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (b(i) & 0x3F);
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<KeysymTranslation> translateToMac(uint32_t keysym) {
  const Tables& t = tables();
  if (auto it = t.byKeysym.find(keysym); it != t.byKeysym.end()) {
    // Special keys carry no character, so the caller has only the key code to act on.
    return KeysymTranslation{it->second.macKey, std::nullopt, it->second.isModifier, false};
  }
  if (keysym >= 0x20 && keysym <= 0x7E) {
    // For 'A' (0x41) this gives key code 0 with Shift, for 'a' the same key without it.
    const bool shifted = kShiftedCharacters.find(static_cast<char>(keysym)) != std::string_view::npos;
    return KeysymTranslation{t.macKeyByCharacter[keysym], static_cast<char32_t>(keysym), false, shifted};
  }
  const uint32_t scalar = keysym & 0x00FFFFFFu;
  // Accepts 0x01000000 to 0x0110FFFF without the surrogates, so 0x010020AC becomes U+20AC. No key
  // code is given, as the character need not exist on the US layout.
  if ((keysym >> 24) == 0x01 && ((keysym >> 16) & 0xFF) <= 0x10 && !(scalar >= 0xD800 && scalar <= 0xDFFF)) {
    return KeysymTranslation{std::nullopt, static_cast<char32_t>(scalar), false, false};
  }
  return std::nullopt;
}

std::optional<uint32_t> keysym(uint16_t forMacVirtualKeyCode, std::optional<std::string_view> characters) {
  const Tables& t = tables();
  // The table wins over the text: key code 36 gives 0xFF0D whatever `characters` holds.
  if (auto it = t.keysymByMacKey.find(forMacVirtualKeyCode); it != t.keysymByMacKey.end()) return it->second;
  if (!characters || characters->empty()) return std::nullopt;
  const auto scalar = firstScalar(*characters);
  if (!scalar) return std::nullopt;
  const uint32_t result = keysym(*scalar);
  if (result == 0) return std::nullopt;
  return result;
}

uint32_t keysym(char32_t scalar) {
  switch (scalar) {
    case 0x08:
    // 0x7F counts as backspace here; forward delete is reached through its key code, 117, instead.
    case 0x7F: return RFBKeysym::backSpace;
    case 0x09: return RFBKeysym::tab;
    case 0x0A:
    case 0x0D: return RFBKeysym::returnKey;
    case 0x1B: return RFBKeysym::escape;
    default: break;
  }
  if (scalar >= 0x20 && scalar <= 0x7E) return scalar;
  // Everything else below 0x110000 takes the Unicode form, Latin-1 included: U+00E9 becomes
  // 0x010000E9.
  if (scalar < 0x110000) return RFBKeysym::unicodeOffset + scalar;
  return 0;
}

}  // namespace zanvo::KeysymTable
