/*
 * Feeds viewers' pointer masks and key events to the input injector and checks the synthetic
 * events it posts. The injector reaches the outside through callbacks that the fixture answers
 * from its own fields, so a test can withdraw trust or move the clock between two calls. Posted
 * events collect in `posted`, and tests read them there or empty it with take(). Two viewers share
 * one injector, which shows where their buttons and modifiers are combined and where they are kept
 * apart.
 */
#include "Pellimor/models/host/MacInputInjector.hpp"

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace pellimor {
namespace {

using Kind = SyntheticInputEvent::Kind;
constexpr uint32_t kShift = 0xFFE1, kSuper = 0xFFEB, kAlt = 0xFFE9, kControl = 0xFFE3;

class InjectorTest : public ::testing::Test {
 protected:
  // These fields stand before the injector because its callbacks refer to them. Members are
  // destroyed in reverse order, so the fields outlive it.
  std::vector<SyntheticInputEvent> posted;
  bool trusted = true;
  double clock = 100;
  std::vector<std::string> blocked;
  MacInputInjector injector{{[this] { return trusted; }, [this](const SyntheticInputEvent& e) { posted.push_back(e); },
                             [this] { return clock; }, [] { return 0.5; }}};
  boost::uuids::uuid a = boost::uuids::random_generator()(), b = boost::uuids::random_generator()();
  // A 100 × 50 frame of a display at (1000, 0) that is 200 × 100 points.
  MacInputInjector::CaptureGeometry geometry{100, 50, 1000, 0, 200, 100};

  void SetUp() override {
    injector.onBlockedShortcut = [this](const std::string& d) { blocked.push_back(d); };
  }
  void pointer(const boost::uuids::uuid& who, uint8_t mask, uint16_t x = 10, uint16_t y = 10) {
    injector.handlePointerEvent(who, mask, x, y, geometry);
  }
  void key(const boost::uuids::uuid& who, bool down, uint32_t keysym) { injector.handleKeyEvent(who, down, keysym); }
  std::vector<Kind> kinds() const {
    std::vector<Kind> out;
    for (const auto& e : posted) out.push_back(e.kind);
    return out;
  }
  // Hands over the recorded events and leaves the list empty, so later size checks count new
  // events alone.
  std::vector<SyntheticInputEvent> take() { return std::exchange(posted, {}); }
};

TEST_F(InjectorTest, PixelEdgesMapToTheDisplayEdgesAndFarOutsideIsClamped) {
  struct Case {
    double frameWidth;
    uint16_t x;
    double expected;
  };
  // The bounds start at 1000 and are 200 points wide, so 1199 is the last point inside them. Pixel
  // 99 of 100 has to land there and not on 1198 or 1200. The frame that is one pixel wide covers
  // the case where the last pixel index is 0 and cannot serve as a divisor.
  for (const Case& c : {Case{100, 0, 1000}, Case{100, 99, 1199}, Case{100, 65535, 1199}, Case{2, 1, 1199},
                        Case{2, 0, 1000}, Case{1, 7, 1199}}) {
    geometry.pixelWidth = c.frameWidth;
    pointer(a, 0, c.x, 0);
    ASSERT_FALSE(posted.empty());
    EXPECT_DOUBLE_EQ(posted.back().location.x, c.expected) << "frame " << c.frameWidth << " x " << c.x;
  }
  geometry.boundsWidth = 0;
  posted.clear();
  pointer(a, 1);
  EXPECT_TRUE(posted.empty()) << "zero-sized bounds drop the event";
}

TEST_F(InjectorTest, AButtonHeldByTwoViewersGoesUpOnlyWithTheLast) {
  pointer(a, 1);
  pointer(b, 1);
  // Viewer b still holds the button, so this release counts as movement and posts a drag. The
  // mouse-up has to wait for b's own release.
  pointer(a, 0);
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::mouseDown, Kind::mouseDragged, Kind::mouseDragged}));
  take();
  pointer(b, 0);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].kind, Kind::mouseUp);
}

TEST_F(InjectorTest, ClickCountsFollowTimeDistanceOwnerAndDrags) {
  auto clicks = [&](const boost::uuids::uuid& second, uint16_t secondX, bool dragFirst) {
    std::vector<int64_t> counts;
    pointer(a, 1, 10, 10);
    counts.push_back(*posted.back().clickState);
    // The drag goes to x 20 and the release comes back to 10, so the second press is at the same
    // place and soon enough. What breaks the streak is the drag itself.
    if (dragFirst) pointer(a, 1, 20, 10);
    pointer(a, 0, 10, 10);
    clock += 0.2;
    pointer(second, 1, secondX, 10);
    counts.push_back(*posted.back().clickState);
    pointer(second, 0, secondX, 10);
    // Releasing both viewers and moving the clock on by 10 keeps one run's presses from counting
    // towards the next run's streak.
    injector.releaseAll(a);
    injector.releaseAll(b);
    clock += 10;
    return counts;
  };
  // 1 pixel is 2 points here: 1 pixel apart is 2 points, 3 pixels 6 points.
  EXPECT_EQ(clicks(a, 11, false), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(clicks(a, 13, false), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(clicks(b, 10, false), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(clicks(a, 10, true), (std::vector<int64_t>{1, 1}));
  // A third press counts 3, a fourth stays 3.
  std::vector<int64_t> counts;
  for (int i = 0; i < 4; ++i) {
    pointer(a, 1);
    counts.push_back(*posted.back().clickState);
    pointer(a, 0);
    clock += 0.1;
  }
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 2, 3, 3}));
}

TEST_F(InjectorTest, ScrollBitsScrollEveryTimeTheyAreSetInTableOrder) {
  pointer(a, 0x08);
  pointer(a, 0x08);
  pointer(a, 0x28);
  std::vector<std::pair<int32_t, int32_t>> wheels;
  for (const auto& e : posted)
    if (e.kind == Kind::scrollWheel) wheels.emplace_back(e.wheel1, e.wheel2);
  // Repeating mask 0x08 scrolls again, unlike a button bit, which acts when it changes. The mask
  // 0x28 holds 0x08 and 0x20 and gives two events, the vertical one first.
  EXPECT_EQ(wheels, (std::vector<std::pair<int32_t, int32_t>>{{3, 0}, {3, 0}, {3, 0}, {0, 3}}));
  take();
  pointer(a, 0xFF);  // every bit: three buttons down, four scrolls, 0x80 ignored
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::mouseDown, Kind::mouseDown, Kind::mouseDown, Kind::scrollWheel,
                                        Kind::scrollWheel, Kind::scrollWheel, Kind::scrollWheel}));
  take();
  // Scroll bits leave nothing held, so the release posts three button-ups and no more.
  injector.releaseAll(a);
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::mouseUp, Kind::mouseUp, Kind::mouseUp}));
}

TEST_F(InjectorTest, OneViewersShiftAppliesToAnothersLetterAndSharedModifiersPostOnce) {
  key(a, true, kShift);
  key(b, true, 'a');
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_TRUE(posted[1].flags & InputEventFlags::shift);
  EXPECT_EQ(posted[1].character, U'a');
  take();
  key(a, true, kSuper);
  key(b, true, kSuper);
  // Viewer b still holds the key, so neither b's press nor this release posts anything. The count
  // stays at the one key-down from a's press.
  key(a, false, kSuper);
  EXPECT_EQ(posted.size(), 1u);
  key(b, false, kSuper);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1].kind, Kind::keyUp);
  EXPECT_EQ(posted[1].keyCode, uint16_t{55});
}

TEST_F(InjectorTest, CharactersWithoutAKeyAreTypedByCharacterAndUntranslatableKeysymsDropped) {
  key(a, true, 0x010020AC);  // €
  key(a, false, 0x010020AC);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].keyCode, std::nullopt);
  EXPECT_EQ(posted[0].character, U'\u20AC');
  EXPECT_EQ(posted[1].character, std::nullopt) << "key-ups carry no character";
  take();
  // Unicode keysyms are 0x01000000 plus the code point. 0x0100D800 would be a surrogate and
  // 0x01110000 lies just past U+10FFFF, so neither names a character.
  for (uint32_t junk : {0x0u, 0xFFFFFFu, 0x12345678u, 0x0100D800u, 0x01110000u}) key(b, true, junk);
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(injector.clientsWithState().count(b), 0u) << "dropped keys give no viewer state";
}

TEST_F(InjectorTest, ShiftedCharactersCarryShift) {
  // Nobody holds Shift here. The capital letter brings the flag itself and uses the same key code
  // 0 as the small letter.
  key(a, true, 'A');
  key(a, false, 'A');
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_TRUE(posted[0].flags & InputEventFlags::shift);
  EXPECT_EQ(posted[0].keyCode, uint16_t{0});
}

struct ShortcutCase {
  std::vector<uint32_t> modifiers;
  uint32_t keysym;
  const char* description;  // null: not blocked
};

class GuardrailTest : public InjectorTest, public ::testing::WithParamInterface<ShortcutCase> {};

TEST_P(GuardrailTest, BlocksTheEscapesOnlyWhenAskedAndReportsThem) {
  const auto& c = GetParam();
  // The same keys run with the policy off and then on, which shows that the block comes from the
  // policy and not from the keys. The releases at the end of a round matter, as modifiers left
  // held would carry over into the next one.
  for (bool blocking : {false, true}) {
    injector.guardrailPolicy.blockSystemEscapeShortcuts = blocking;
    blocked.clear();
    for (uint32_t m : c.modifiers) key(a, true, m);
    take();
    key(b, true, c.keysym);  // another viewer's key meets the first one's modifiers
    const bool isBlocked = blocking && c.description;
    EXPECT_EQ(posted.empty(), isBlocked);
    if (isBlocked) {
      ASSERT_EQ(blocked.size(), 1u);
      EXPECT_EQ(blocked[0], c.description);
    } else {
      EXPECT_TRUE(blocked.empty());
    }
    key(b, false, c.keysym);
    injector.releaseAll(a);
    injector.releaseAll(b);
    take();
  }
}

// An extra Shift or a capital Q does not get past the block, while a shortcut that lacks one of
// its modifiers goes through. F1 and F12 stand for the two ends of the function key range.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuardrailTest,
    ::testing::Values(ShortcutCase{{kSuper}, 'q', "\u2318Q (Quit App)"}, ShortcutCase{{kSuper}, 'Q', "\u2318Q (Quit App)"},
                      ShortcutCase{{kSuper, kShift}, 'q', "\u2318Q (Quit App)"},
                      ShortcutCase{{kSuper}, ' ', "\u2318Space (Spotlight)"},
                      ShortcutCase{{kSuper, kAlt}, 0xFF1B, "\u2318\u2325Esc (Force Quit)"},
                      ShortcutCase{{kSuper}, 0xFF1B, nullptr}, ShortcutCase{{kAlt}, 'q', nullptr},
                      ShortcutCase{{kControl, kAlt}, 0xFF08, "\u2303\u2325\u232B (Terminate X Server)"},
                      ShortcutCase{{kControl, kAlt}, 0xFFBE, "\u2303\u2325F1 (Switch Virtual Terminal)"},
                      ShortcutCase{{kControl, kAlt}, 0xFFC9, "\u2303\u2325F12 (Switch Virtual Terminal)"},
                      ShortcutCase{{kControl}, 0xFFBE, nullptr}, ShortcutCase{{kControl, kAlt}, 'x', nullptr}));

TEST_F(InjectorTest, ReleasesOwedWhileUntrustedArePostedBeforeTheNextEvent) {
  key(a, true, kShift);
  key(a, true, 'x');
  pointer(a, 0x04);
  take();
  trusted = false;
  // Nothing can be posted without trust, so the injector keeps viewer a's state as a record of the
  // releases it still owes.
  injector.releaseAll(a);
  key(b, true, 'y');
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(injector.clientsWithState().count(a), 1u);
  trusted = true;
  key(b, true, 'z');
  // Viewer b's key press triggers the owed releases first: the ordinary key, then the button, then
  // the modifier, and only then the new key-down. If they came later, z would be typed with a's
  // Shift still held.
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::keyUp, Kind::mouseUp, Kind::keyUp, Kind::keyDown}));
  EXPECT_EQ(posted[0].keyCode, uint16_t{7});   // x
  EXPECT_EQ(posted[1].button, MouseButton::right);
  EXPECT_EQ(posted[2].keyCode, uint16_t{56});  // Shift
  EXPECT_EQ(posted[3].character, U'z');
  EXPECT_EQ(injector.clientsWithState().count(a), 0u);
  take();
  injector.releaseAll(boost::uuids::random_generator()());
  EXPECT_TRUE(posted.empty()) << "a viewer that never sent input has nothing to release";
}

}  // namespace
}  // namespace pellimor
