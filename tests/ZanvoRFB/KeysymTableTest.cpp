#include "ZanvoRFB/KeysymTable.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zanvo {
namespace {

using KeysymTable::keysym;
using KeysymTable::translateToMac;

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
  EXPECT_EQ(translateToMac(0x010020AC), (KeysymTranslation{std::nullopt, U'\u20AC', false, false}));
  EXPECT_EQ(translateToMac(0x0110FFFF), (KeysymTranslation{std::nullopt, char32_t{0x10FFFF}, false, false}));
  for (uint32_t none : {0x0100D800u, 0x0100DFFFu, 0x01110000u, 0xE9u, 0x1Fu, 0x7Fu, 0xFFCAu, 0x02000041u}) {
    EXPECT_EQ(translateToMac(none), std::nullopt) << std::hex << none;
  }
}

TEST(KeysymTableTest, EveryPrintableCharacterHasAKeyAndTheShiftRule) {
  const std::string shifted = "ABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%^&*()_+{}|:\"<>?~";
  std::set<uint16_t> keys;
  for (uint32_t c = 0x20; c <= 0x7E; ++c) {
    const auto t = translateToMac(c);
    ASSERT_TRUE(t.has_value()) << c;
    ASSERT_TRUE(t->macVirtualKeyCode.has_value());
    EXPECT_EQ(t->requiresShift, shifted.find(static_cast<char>(c)) != std::string::npos) << c;
    keys.insert(*t->macVirtualKeyCode);
  }
  EXPECT_EQ(keys.size(), 48u);  // 47 two-character keys and the space bar
  EXPECT_EQ(shifted.size(), 47u);
}

TEST(KeysymTableTest, SpecialKeyTablesAreInverse) {
  int count = 0;
  for (uint32_t ks = 0xFF00; ks <= 0xFFFF; ++ks) {
    const auto t = translateToMac(ks);
    if (!t) continue;
    ++count;
    EXPECT_EQ(keysym(*t->macVirtualKeyCode, std::nullopt), ks);
  }
  EXPECT_EQ(count, 33);
}

TEST(KeysymTableTest, MacKeysToKeysyms) {
  EXPECT_EQ(keysym(51, std::string_view("x")), 0xFF08u);
  EXPECT_EQ(keysym(51, std::nullopt), 0xFF08u);
  EXPECT_EQ(keysym(0, std::string_view("a")), 0x61u);
  EXPECT_EQ(keysym(0, std::nullopt), std::nullopt);
  EXPECT_EQ(keysym(0, std::string_view("")), std::nullopt);
  EXPECT_EQ(keysym(200, std::string_view("\xC3\xA9")), 0x010000E9u);
  EXPECT_EQ(keysym(200, std::string_view("\x7F")), 0xFF08u);
  EXPECT_EQ(keysym(200, std::string_view("\xF0\x9F\x98\x80")), 0x0101F600u);
}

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
