// Keysyms the wire table leaves out, typed through the injector's
// `keysymCharacter` seam: by their character alone, and only where the table
// has nothing.
#include "Pellimor/models/host/MacInputInjector.hpp"

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace pellimor {
namespace {

using Kind = SyntheticInputEvent::Kind;
constexpr uint32_t kShiftKeysym = 0xFFE1, kControlKeysym = 0xFFE3;

class InjectorKeysymCharacterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    injector.keysymCharacter = [this](uint32_t keysym) -> std::optional<char32_t> {
      asked.push_back(keysym);
      if (auto it = characters.find(keysym); it != characters.end()) return it->second;
      return std::nullopt;
    };
  }
  void type(uint32_t keysym) {
    injector.handleKeyEvent(a, true, keysym);
    injector.handleKeyEvent(a, false, keysym);
  }

  std::vector<SyntheticInputEvent> posted;
  std::vector<uint32_t> asked;
  std::map<uint32_t, char32_t> characters{{0xE9, U'é'}, {0xDF, U'ß'}, {0x1B3, U'ł'}, {0x20AC, U'€'}, {0xC9, U'É'}};
  MacInputInjector injector{{[] { return true; }, [this](const SyntheticInputEvent& e) { posted.push_back(e); },
                             [] { return 0.0; }, [] { return 0.5; }}};
  boost::uuids::uuid a = boost::uuids::random_generator()();
};

TEST_F(InjectorKeysymCharacterTest, LegacyKeysymsAreTypedByCharacterWithoutAKeyCode) {
  for (const auto& [keysym, character] : characters) {
    posted.clear();
    type(keysym);
    ASSERT_EQ(posted.size(), 2u) << std::hex << keysym;
    EXPECT_EQ(posted[0].kind, Kind::keyDown);
    EXPECT_EQ(posted[0].character, character);
    EXPECT_EQ(posted[0].keyCode, std::nullopt) << "no key of its own: typed by its character";
    EXPECT_EQ(posted[1].kind, Kind::keyUp);
    EXPECT_EQ(posted[1].character, std::nullopt);
  }
}

TEST_F(InjectorKeysymCharacterTest, KeysymsTheTableKnowsKeepTheirKeysAndNeverAskTheSeam) {
  type('a');
  type(0xFF0D);       // Return
  type(0x010020AC);   // € as a Unicode keysym
  injector.handleKeyEvent(a, true, kShiftKeysym);
  injector.handleKeyEvent(a, false, kShiftKeysym);
  EXPECT_TRUE(asked.empty());
  ASSERT_EQ(posted.size(), 8u);
  EXPECT_EQ(posted[0].keyCode, uint16_t{0}) << "'a' keeps its key";
  EXPECT_EQ(posted[2].keyCode, uint16_t{36}) << "Return keeps its key";
}

TEST_F(InjectorKeysymCharacterTest, HeldModifiersTravelWithTheCharacterAndUnknownKeysymsStayDropped) {
  injector.handleKeyEvent(a, true, kShiftKeysym);
  posted.clear();
  type(0xC9);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].character, U'É');
  EXPECT_TRUE(posted[0].flags & InputEventFlags::shift);
  injector.handleKeyEvent(a, false, kShiftKeysym);

  // A character typed with Control held is still a character: there is no
  // key to make a combination of.
  injector.handleKeyEvent(a, true, kControlKeysym);
  posted.clear();
  type(0xDF);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].character, U'ß');
  injector.handleKeyEvent(a, false, kControlKeysym);

  posted.clear();
  type(0xFE03);  // ISO_Level3_Shift: the seam has no character for it
  EXPECT_TRUE(posted.empty());
}

}  // namespace
}  // namespace pellimor
