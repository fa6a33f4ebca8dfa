/*
 * Pins down the mapping between RFB keysyms and Mac key codes in both directions. translateToMac
 * turns a keysym into a key code, a character, a modifier flag and a shift flag, or into nothing;
 * the keysym overloads go back from a key code with its characters, or from a single scalar. Two
 * tables written out here hold the expected data and are walked in full, so a change to the
 * mapping needs the same change here.
 */
#include "ZanvoRFB/KeysymTable.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zanvo {
namespace {

using KeysymTable::keysym;
using KeysymTable::translateToMac;

// Covers results that have a key code; a character without a key on the layout needs a
// KeysymTranslation spelled out with an empty code.
KeysymTranslation key(uint16_t code, std::optional<char32_t> scalar, bool modifier, bool shift) {
  return KeysymTranslation{code, scalar, modifier, shift};
}

TEST(KeysymTableTest, KeysymsToMacKeys) {
  EXPECT_EQ(translateToMac(0x41), key(0, U'A', false, true));
  EXPECT_EQ(translateToMac(0x61), key(0, U'a', false, false));
  EXPECT_EQ(translateToMac(0x20), key(49, U' ', false, false));
  EXPECT_EQ(translateToMac(0x28), key(25, U'(', false, true));
  EXPECT_EQ(translateToMac(0x39), key(25, U'9', false, false));
  EXPECT_EQ(translateToMac(0x7E), key(50, U'~', false, true));
  EXPECT_EQ(translateToMac(0x22), key(39, U'"', false, true));
  EXPECT_EQ(translateToMac(0xFFE1), key(56, std::nullopt, true, false));
  EXPECT_EQ(translateToMac(0xFF0D), key(36, std::nullopt, false, false));
  EXPECT_EQ(translateToMac(0xFFFF), key(117, std::nullopt, false, false));
  EXPECT_EQ(translateToMac(0xFFC9), key(111, std::nullopt, false, false));
  EXPECT_EQ(translateToMac(0xFFEC), key(54, std::nullopt, true, false));
  // Keysyms from 0x01000000 up carry a Unicode scalar as an offset: 0x010020AC less 0x01000000 is
  // U+20AC, which has no key here, so just the character comes back.
  EXPECT_EQ(translateToMac(0x010020AC), (KeysymTranslation{std::nullopt, U'\u20AC', false, false}));
  EXPECT_EQ(translateToMac(0x0110FFFF), (KeysymTranslation{std::nullopt, char32_t{0x10FFFF}, false, false}));
  // 0xD800 and 0xDFFF are surrogates and 0x110000 is past the last Unicode scalar; 0xE9 lacks the
  // 0x01000000 offset; 0x1F and 0x7F lie just outside printable ASCII; 0xFFCA is one past 0xFFC9,
  // the end of a listed run; 0x02000041 has the wrong top byte.
  for (uint32_t none : {0x0100D800u, 0x0100DFFFu, 0x01110000u, 0xE9u, 0x1Fu, 0x7Fu, 0xFFCAu, 0x02000041u}) {
    EXPECT_EQ(translateToMac(none), std::nullopt) << std::hex << none;
  }
}

// The special keys: keysym, US-layout Mac key code, and whether it is a modifier.
struct SpecialKey {
  uint32_t keysym;
  uint16_t macKey;
  bool modifier;
};
// No key code occurs twice here or again in kPrintableKeys, which lets the tests expect each code
// to lead back to one keysym.
constexpr SpecialKey kSpecialKeys[] = {
    {0xFF08, 51, false},  {0xFF09, 48, false},  {0xFF0D, 36, false},  {0xFF1B, 53, false},  {0xFFFF, 117, false},
    {0xFF50, 115, false}, {0xFF57, 119, false}, {0xFF55, 116, false}, {0xFF56, 121, false}, {0xFF51, 123, false},
    {0xFF53, 124, false}, {0xFF54, 125, false}, {0xFF52, 126, false}, {0xFFBE, 122, false}, {0xFFBF, 120, false},
    {0xFFC0, 99, false},  {0xFFC1, 118, false}, {0xFFC2, 96, false},  {0xFFC3, 97, false},  {0xFFC4, 98, false},
    {0xFFC5, 100, false}, {0xFFC6, 101, false}, {0xFFC7, 109, false}, {0xFFC8, 103, false}, {0xFFC9, 111, false},
    {0xFFE1, 56, true},   {0xFFE2, 60, true},   {0xFFE3, 59, true},   {0xFFE4, 62, true},   {0xFFE9, 58, true},
    {0xFFEA, 61, true},   {0xFFEB, 55, true},   {0xFFEC, 54, true},
};

// The printable characters by US-layout Mac key: the unshifted character,
// then the one Shift gives (the space bar has no second).
struct PrintableKey {
  uint16_t macKey;
  const char* characters;
};
constexpr PrintableKey kPrintableKeys[] = {
    {0, "aA"},  {1, "sS"},  {2, "dD"},  {3, "fF"},  {4, "hH"},  {5, "gG"},   {6, "zZ"},  {7, "xX"},  {8, "cC"},
    {9, "vV"},  {11, "bB"}, {12, "qQ"}, {13, "wW"}, {14, "eE"}, {15, "rR"},  {16, "yY"}, {17, "tT"}, {18, "1!"},
    {19, "2@"}, {20, "3#"}, {21, "4$"}, {22, "6^"}, {23, "5%"}, {24, "=+"},  {25, "9("}, {26, "7&"}, {27, "-_"},
    {28, "8*"}, {29, "0)"}, {30, "]}"}, {31, "oO"}, {32, "uU"}, {33, "[{"},  {34, "iI"}, {35, "pP"}, {37, "lL"},
    {38, "jJ"}, {39, "'\""}, {40, "kK"}, {41, ";:"}, {42, "\\|"}, {43, ",<"}, {44, "/?"}, {45, "nN"}, {46, "mM"},
    {47, ".>"}, {49, " "},  {50, "`~"},
};

TEST(KeysymTableTest, EverySpecialKeyMapsBothWaysAndNoOtherFunctionKeyDoes) {
  ASSERT_EQ(std::size(kSpecialKeys), 33u);
  std::set<uint32_t> listed;
  for (const auto& k : kSpecialKeys) {
    listed.insert(k.keysym);
    EXPECT_EQ(translateToMac(k.keysym), key(k.macKey, std::nullopt, k.modifier, false)) << std::hex << k.keysym;
    EXPECT_EQ(keysym(k.macKey, std::nullopt), k.keysym) << std::dec << k.macKey;
    // The special-key table wins over the characters a key produced.
    EXPECT_EQ(keysym(k.macKey, std::string_view("x")), k.keysym) << std::dec << k.macKey;
  }
  // The counter is wider than 16 bits so that it can pass 0xFFFF and end the loop.
  for (uint32_t ks = 0xFF00; ks <= 0xFFFF; ++ks) {
    if (listed.count(ks) == 0) EXPECT_EQ(translateToMac(ks), std::nullopt) << std::hex << ks;
  }
}

TEST(KeysymTableTest, EveryPrintableCharacterHasItsKeyAndShiftState) {
  std::set<char> covered;
  for (const auto& k : kPrintableKeys) {
    const std::string characters = k.characters;
    for (std::size_t i = 0; i < characters.size(); ++i) {
      const char c = characters[i];
      covered.insert(c);
      // Index 1 is the Shift character: "9(" gives 9 without Shift and ( with it, both on key 25.
      const bool shifted = i == 1;
      EXPECT_EQ(translateToMac(static_cast<uint8_t>(c)), key(k.macKey, char32_t(c), false, shifted))
          << "'" << c << "'";
      // A printable key that is no special key sends its character's keysym.
      EXPECT_EQ(keysym(k.macKey, std::string_view(&characters[i], 1)), uint32_t(static_cast<uint8_t>(c)))
          << "'" << c << "'";
      EXPECT_EQ(keysym(char32_t(c)), uint32_t(static_cast<uint8_t>(c))) << "'" << c << "'";
    }
  }
  // The table above holds each of the 95 printable characters exactly once.
  EXPECT_EQ(covered.size(), 95u);
  // With 95 distinct values these two ends leave no room for a gap, since 0x7E - 0x20 + 1 is 95.
  EXPECT_EQ(*covered.begin(), 0x20);
  EXPECT_EQ(*covered.rbegin(), 0x7E);
}

TEST(KeysymTableTest, MacKeysToKeysyms) {
  EXPECT_EQ(keysym(51, std::string_view("x")), 0xFF08u);
  EXPECT_EQ(keysym(51, std::nullopt), 0xFF08u);
  EXPECT_EQ(keysym(0, std::string_view("a")), 0x61u);
  EXPECT_EQ(keysym(0, std::nullopt), std::nullopt);
  EXPECT_EQ(keysym(0, std::string_view("")), std::nullopt);
  // Key code 200 is in neither table, so the UTF-8 text decides: C3 A9 decodes to U+00E9 and gains
  // the 0x01000000 offset, while 0x7F gives the same keysym as key 51.
  EXPECT_EQ(keysym(200, std::string_view("\xC3\xA9")), 0x010000E9u);
  EXPECT_EQ(keysym(200, std::string_view("\x7F")), 0xFF08u);
  EXPECT_EQ(keysym(200, std::string_view("\xF0\x9F\x98\x80")), 0x0101F600u);
}

// Control characters that have a special key take its keysym, so 0x0A and 0x0D meet at 0xFF0D.
// Others such as 0x03 get the 0x01000000 offset, printable ASCII keeps its value, and a value past
// 0x10FFFF yields 0.
TEST(KeysymTableTest, ScalarsToKeysyms) {
  EXPECT_EQ(keysym(char32_t{0x7F}), 0xFF08u);
  EXPECT_EQ(keysym(char32_t{0x08}), 0xFF08u);
  EXPECT_EQ(keysym(char32_t{0x09}), 0xFF09u);
  EXPECT_EQ(keysym(char32_t{0x0A}), 0xFF0Du);
  EXPECT_EQ(keysym(char32_t{0x0D}), 0xFF0Du);
  EXPECT_EQ(keysym(char32_t{0x1B}), 0xFF1Bu);
  EXPECT_EQ(keysym(char32_t{0x03}), 0x01000003u);
  EXPECT_EQ(keysym(U'~'), 0x7Eu);
  EXPECT_EQ(keysym(char32_t{0xA0}), 0x010000A0u);
  EXPECT_EQ(keysym(char32_t{0x10FFFF}), 0x0110FFFFu);
  EXPECT_EQ(keysym(char32_t{0x110000}), 0u);
}

}  // namespace
}  // namespace zanvo
