/*
 * Checks how local mouse, wheel, gesture and key input becomes remote pointer masks and keysyms,
 * how remote cursor images are turned into local ones, and which key codes a keysym gets. The
 * fixture hooks the translator's callbacks and writes pointer and key events into one list, so
 * their order relative to each other is tested too. Button mask, scroll remainder and pressed keys
 * carry over from call to call, so each expectation depends on the calls before it in the same
 * test.
 */
#include <gtest/gtest.h>

#include "Pellimor/models/canvas/CanvasInputTranslator.hpp"
#include "ZanvoRFB/KeysymTable.hpp"

#include <string>
#include <vector>

namespace pellimor {
namespace {

using zanvo::RFBKeysym::shiftLeft;
using zanvo::RFBKeysym::shiftRight;

// One record for both kinds: a pointer event holds mask, x and y, a key event holds down, keysym
// and 0.
struct Event {
  std::string kind;  // "p" pointer, "k" key
  uint32_t a, b, c;
  bool operator==(const Event&) const = default;
};
// Lets GoogleTest print readable events when a comparison fails.
std::ostream& operator<<(std::ostream& o, const Event& e) { return o << e.kind << "(" << e.a << "," << e.b << "," << e.c << ")"; }
Event P(uint32_t mask, uint32_t x, uint32_t y) { return {"p", mask, x, y}; }
Event K(bool down, uint32_t keysym) { return {"k", down, keysym, 0}; }

struct TranslatorFixture : ::testing::Test {
  CanvasInputTranslator t;
  std::vector<Event> events;
  std::vector<double> scales;
  int magnifyEnded = 0, panEnded = 0;
  std::vector<CanvasSize> pans;
  void SetUp() override {
    t.onPointerEvent = [this](uint8_t m, uint16_t x, uint16_t y) { events.push_back(P(m, x, y)); };
    t.onKeyEvent = [this](bool d, uint32_t k) { events.push_back(K(d, k)); };
    t.onMagnifyDelta = [this](double s, CanvasPoint) { scales.push_back(s); };
    t.onMagnifyEnded = [this] { ++magnifyEnded; };
    t.onViewportPan = [this](CanvasSize d) { pans.push_back(d); };
    t.onViewportPanEnded = [this] { ++panEnded; };
    // One view point is one framebuffer pixel.
    t.framebufferPoint = [](CanvasPoint p) { return FramebufferPoint{uint16_t(p.x), uint16_t(p.y)}; };
  }
  // Scrolls at the fixed point (5, 6), which is why the ticks in the tests carry these
  // coordinates. The vertical delta comes first and the horizontal one last, as few tests need it.
  void wheel(double dy, bool precise, CanvasGesturePhase phase = CanvasGesturePhase::changed, uint32_t flags = 0,
             double dx = 0) {
    t.scroll({{5, 6}, dx, dy, precise, phase, flags});
  }
};

// Left is 1, middle 2 and right 4, so the masks run 1, 1+4=5, then 4 after the left button is up.
// The middle press has no mapped point and sends nothing, but its bit is kept: the next move
// reports 4+2=6.
TEST_F(TranslatorFixture, ButtonsBuildTheMaskAndAnUnmappedPointKeepsTheChange) {
  t.buttonDown(CanvasMouseButton::left, {10, 20});
  t.buttonDown(CanvasMouseButton::right, {11, 20});
  t.buttonUp(CanvasMouseButton::left, {12, 20});
  t.framebufferPoint = nullptr;  // no renderer
  t.buttonDown(CanvasMouseButton::middle, {13, 20});
  t.framebufferPoint = [](CanvasPoint p) { return FramebufferPoint{uint16_t(p.x), uint16_t(p.y)}; };
  t.pointerMoved({14, 21});
  EXPECT_EQ(events, (std::vector<Event>{P(1, 10, 20), P(5, 11, 20), P(4, 12, 20), P(6, 14, 21)}));
}

TEST_F(TranslatorFixture, WheelTicksFromNotchesAndFromAccumulatedDeltas) {
  // A tick is a press and a release of a wheel bit: 8 for a positive vertical delta, 16 for a
  // negative one, 32 for a positive horizontal one.
  wheel(3.0, false);
  EXPECT_EQ(events, (std::vector<Event>{P(8, 5, 6), P(0, 5, 6)})) << "one tick per notched event, whatever its size";
  events.clear();
  wheel(-1, false, CanvasGesturePhase::none, 0, 2);
  EXPECT_EQ(events, (std::vector<Event>{P(16, 5, 6), P(0, 5, 6), P(32, 5, 6), P(0, 5, 6)})) << "Y before X";
  events.clear();

  // Precise deltas add up to ticks of 12: 5 and 10 send nothing, 15 gives one tick and leaves 3.
  wheel(5, true, CanvasGesturePhase::began);
  wheel(5, true);
  EXPECT_TRUE(events.empty());
  wheel(5, true);
  EXPECT_EQ(events, (std::vector<Event>{P(8, 5, 6), P(0, 5, 6)}));
  EXPECT_DOUBLE_EQ(t.accumulatedScrollY(), 3);
  events.clear();

  // From 0, -30 gives two ticks and leaves -6. Had the old remainder of 3 been kept, -27 would
  // have left -3.
  wheel(-30, true, CanvasGesturePhase::began);
  EXPECT_EQ(events, (std::vector<Event>{P(16, 5, 6), P(0, 5, 6), P(16, 5, 6), P(0, 5, 6)}));
  EXPECT_DOUBLE_EQ(t.accumulatedScrollY(), -6) << "a new gesture starts from 0";
}

TEST_F(TranslatorFixture, WheelTicksKeepHeldButtons) {
  t.buttonDown(CanvasMouseButton::left, {1, 1});
  events.clear();
  wheel(1, false);
  // The wheel bit is added to the held left button, 8+1=9, and its release goes back to 1, not to
  // 0, so a drag survives scrolling.
  EXPECT_EQ(events, (std::vector<Event>{P(9, 5, 6), P(1, 5, 6)}));
}

// With the option flag both deltas go to the pan callback as (-2, 7), and this single event also
// reports the end of the pan.
TEST_F(TranslatorFixture, OptionScrollPansLocallyAndSendsNothing) {
  wheel(7, true, CanvasGesturePhase::changed, CanvasModifierFlags::option, -2);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(pans, (std::vector<CanvasSize>{{-2, 7}}));
  EXPECT_EQ(panEnded, 1);
}

TEST_F(TranslatorFixture, MagnifyReportsTheFactorSinceTheGestureBegan) {
  t.magnify(CanvasGesturePhase::began, 0.1, {0, 0});
  t.magnify(CanvasGesturePhase::changed, 0.2, {0, 0});
  t.magnify(CanvasGesturePhase::changed, -0.9, {0, 0});  // the step is held at 0.5
  ASSERT_EQ(scales.size(), 3u);
  EXPECT_NEAR(scales[0], 1.1, 1e-12);
  EXPECT_NEAR(scales[1], 1.32, 1e-12);
  EXPECT_NEAR(scales[2], 0.66, 1e-12);
  // Two more halvings would give 0.33 and 0.165; the second is raised to the floor of 0.25. The
  // end of the gesture sets the factor back to 1.
  t.magnify(CanvasGesturePhase::changed, -0.9, {0, 0});
  t.magnify(CanvasGesturePhase::changed, -0.9, {0, 0});
  EXPECT_DOUBLE_EQ(scales.back(), 0.25) << "the overall floor";
  t.magnify(CanvasGesturePhase::ended, 0, {0, 0});
  EXPECT_DOUBLE_EQ(t.cumulativeMagnifyScale(), 1);
  EXPECT_EQ(magnifyEnded, 1);
}

TEST_F(TranslatorFixture, ShortcutsSendThePlainLetterAndReleasesNameThePressedKeysym) {
  const uint16_t c = CanvasKeyCodes::keyCode('c', 54);
  t.flagsChanged(59, CanvasModifierFlags::control | 0x01);
  // With Control held the first text is a control character. The keysym is taken from the second,
  // plain text, while Control itself has already gone out as its own key event.
  t.keyDown(c, std::string("\x03"), std::string("c"), CanvasModifierFlags::control | 0x01);
  t.flagsChanged(59, 0);
  t.keyUp(c, std::string("C"));  // the characters changed: the release still says 'c'
  EXPECT_EQ(events, (std::vector<Event>{K(true, 0xFFE3), K(true, 'c'), K(false, 0xFFE3), K(false, 'c')}));
  events.clear();
  // Without any text the key has no keysym, so nothing is pressed. The release after it names a
  // key that was not down, and is ignored too.
  t.keyDown(c, std::nullopt, std::nullopt, 0);
  t.keyUp(CanvasKeyCodes::keyCode('x', 53), std::nullopt);
  EXPECT_TRUE(events.empty()) << "keys without a keysym are ignored both ways";
}

// Both Shift keys share one general flag, so it cannot tell them apart. The device bits do: 0x02
// for the left key and 0x04 for the right.
TEST_F(TranslatorFixture, BothShiftsAreReleasedInPartnerOrder) {
  t.flagsChanged(56, CanvasModifierFlags::shift | 0x02);         // left down
  t.flagsChanged(60, CanvasModifierFlags::shift | 0x02 | 0x04);  // right down
  // The shared flag is still set here, yet the left key has to count as released because its
  // device bit is gone.
  t.flagsChanged(56, CanvasModifierFlags::shift | 0x04);         // left up, right held
  EXPECT_EQ(t.pressedModifierKeyCodes(), (std::set<uint16_t>{60}));
  t.flagsChanged(60, 0);                                          // right up
  EXPECT_EQ(events, (std::vector<Event>{K(true, shiftLeft), K(true, shiftRight), K(false, shiftLeft),
                                        K(false, shiftRight)}));
  events.clear();
  // A release that was never reported is sent with its partner's.
  t.flagsChanged(56, CanvasModifierFlags::shift | 0x02);
  t.flagsChanged(60, CanvasModifierFlags::shift | 0x02 | 0x04);
  // Only the right key is reported, but no Shift bit is left. Its own release goes first, and the
  // left one's follows so that it does not stay stuck on the remote side.
  t.flagsChanged(60, 0);
  EXPECT_EQ(events, (std::vector<Event>{K(true, shiftLeft), K(true, shiftRight), K(false, shiftRight),
                                        K(false, shiftLeft)}));
  events.clear();
  t.flagsChanged(57, CanvasModifierFlags::shift);  // Caps Lock has no entry
  EXPECT_TRUE(events.empty());
}

TEST_F(TranslatorFixture, ReleaseLetsGoOfEverythingHeldAtTheLastPoint) {
  t.buttonDown(CanvasMouseButton::left, {30, 40});
  t.flagsChanged(56, CanvasModifierFlags::shift | 0x02);
  t.keyDown(CanvasKeyCodes::keyCode('a', 38), std::string("A"), std::string("A"), CanvasModifierFlags::shift | 0x02);
  // A delta of 5 makes no tick but leaves a remainder, which the release below has to clear as
  // well.
  wheel(5, true);
  events.clear();
  t.releaseHeldInput();
  // The order is buttons, then ordinary keys, then modifiers. The pointer event carries (30, 40),
  // where the button went down, and the key event the 'A' that was sent on the press.
  EXPECT_EQ(events, (std::vector<Event>{P(0, 30, 40), K(false, 'A'), K(false, shiftLeft)}));
  EXPECT_DOUBLE_EQ(t.accumulatedScrollY(), 0);
  events.clear();
  t.releaseHeldInput();
  EXPECT_TRUE(events.empty()) << "nothing is released twice";
}

TEST(CanvasInputCursor, ImagesThatDoNotAddUpGiveNoCursorAndTheHotSpotIsClamped) {
  // A 2x1 image with hot spot (7, -3) and two BGRA pixels. The result swaps blue and red, and the
  // hot spot is clamped into the image at (1, 0).
  zanvo::CursorImage image{{2, 1, 7, -3}, {1, 2, 3, 255, 10, 20, 30, 0}};
  const auto cursor = CanvasInputTranslator::makeCursor(image);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->rgbaPixels, (std::vector<uint8_t>{3, 2, 1, 255, 30, 20, 10, 0}));
  EXPECT_EQ(cursor->hotspotX, 1);
  EXPECT_EQ(cursor->hotspotY, 0);

  zanvo::CursorImage shortImage = image;
  // Leaves 7 bytes where 2 x 1 x 4 = 8 are needed.
  shortImage.bgraPixels.pop_back();
  EXPECT_FALSE(CanvasInputTranslator::makeCursor(shortImage));
  // 2^31 x 2^31 x 4 is 2^64, which wraps to 0 in 64 bits and would match the empty pixel list. The
  // size check has to notice the overflow.
  zanvo::CursorImage huge{{int64_t(1) << 31, int64_t(1) << 31, 0, 0}, {}};
  EXPECT_FALSE(CanvasInputTranslator::makeCursor(huge));

  CanvasInputTranslator t;
  // The result tells whether the call changed anything, so the caller knows when the cursor has to
  // be set anew.
  EXPECT_TRUE(t.updateRemoteCursor(image, true));
  EXPECT_FALSE(t.updateRemoteCursor(image, true)) << "the same image changes nothing";
  EXPECT_TRUE(t.updateRemoteCursor(image, false)) << "no remote cursor while input is not allowed";
  EXPECT_FALSE(t.activeCursor());
  // Counts as a change even though there was no active cursor before and there is none after.
  EXPECT_TRUE(t.updateRemoteCursor(shortImage, true));
  EXPECT_FALSE(t.activeCursor()) << "a broken image leaves the system cursor";
}

TEST(CanvasKeyCodes, TableKeysGetTheirCodesAndOtherKeysOneOfTheirOwn) {
  // The first argument is the keysym, the second the local key number. A keysym in the table gets
  // the table's code and the number is ignored: 0xFFE1 with 50 gives 56.
  EXPECT_EQ(CanvasKeyCodes::keyCode(0xFFE1, 50), 56);
  EXPECT_EQ(CanvasKeyCodes::keyCode(0xFFE4, 105), 62);
  EXPECT_EQ(CanvasKeyCodes::keyCode(0xFF0D, 36), 36);
  EXPECT_EQ(CanvasKeyCodes::keyCode(0xFFC9, 96), 111);
  // A keysym outside the table gets 0x100 plus the local number, here 256 + 54 = 310, which lies
  // above the 8-bit range of the table codes used here.
  EXPECT_EQ(CanvasKeyCodes::keyCode('c', 54), 0x100 + 54);
  EXPECT_EQ(CanvasKeyCodes::keyCode(0xFFE5, 66), 0x100 + 66) << "Caps Lock is not in the table";
  // Own code 0x100 + 36 must not be taken for table code 36, which belongs to Return. The lookup
  // therefore falls back to the text and gives 'q'.
  EXPECT_EQ(zanvo::KeysymTable::keysym(uint16_t(0x100 + 36), std::string_view("q")), uint32_t('q'))
      << "own codes never collide with the table";
  EXPECT_EQ(CanvasKeyCodes::modifierDeviceBit(62), 0x2000u);
  EXPECT_EQ(CanvasKeyCodes::modifierFlag(55), CanvasModifierFlags::command);
  // Key 36 is no modifier, and the answer for such a key is 0, no flag at all.
  EXPECT_EQ(CanvasKeyCodes::modifierFlag(36), 0u);
}

}  // namespace
}  // namespace pellimor
