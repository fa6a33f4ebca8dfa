// The canvas's input surface as a person drives it, under the offscreen
// platform: real Qt events with explicit X11 keysyms and scan codes.
#include <gtest/gtest.h>

#include "OffscreenApplication.hpp"
#include "Pellimor/ui/viewer/CanvasInputWidget.hpp"
#include "ZanvoRFB/KeysymTable.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QTest>
#include <QWheelEvent>

#include <string>
#include <vector>

namespace pellimor {
namespace {

// One record type for both callbacks, so a single list shows how pointer and key events
// interleave. A pointer event holds mask, x, y; a key event holds down as 0 or 1, the keysym, and
// 0.
struct Sent {
  char kind;  // 'p' pointer, 'k' key
  uint32_t a, b, c;
  bool operator==(const Sent&) const = default;
};
// Found by GoogleTest when a comparison fails. The middle field is in hex for the sake of keysyms,
// so a pointer's x is too: x 20 prints as 0x14.
std::ostream& operator<<(std::ostream& o, const Sent& s) {
  return o << s.kind << "(" << s.a << ", 0x" << std::hex << s.b << std::dec << ", " << s.c << ")";
}
Sent P(uint32_t mask, uint32_t x, uint32_t y) { return {'p', mask, x, y}; }
Sent K(bool down, uint32_t keysym) { return {'k', down, keysym, 0}; }

// What one X11 key event carries into Qt: scanCode becomes the native scan code and keysym the
// native virtual key. The two Shifts share a Qt key and differ only in these two.
struct Key {
  int qtKey;
  uint32_t scanCode;
  uint32_t keysym;
  const char* text;
};
constexpr Key kShiftL{Qt::Key_Shift, 50, 0xFFE1, ""};
constexpr Key kShiftR{Qt::Key_Shift, 62, 0xFFE2, ""};
constexpr Key kControlL{Qt::Key_Control, 37, 0xFFE3, ""};
constexpr Key kA{Qt::Key_A, 38, 'a', "a"};

// Shows a real window holding the canvas and a line edit that can take the focus from it, and
// records what the canvas's translator reports. The helpers use sendEvent, which delivers before
// it returns, so a test can check the lists right after a call.
struct InputWidgetFixture : ::testing::Test {
  QApplication& app = testing::offscreenApplication();
  QWidget window;
  // Both children are owned by the window, which deletes them.
  CanvasInputWidget* canvas = new CanvasInputWidget(&window);
  QLineEdit* other = new QLineEdit(&window);
  std::unique_ptr<QWidget> another;  // a second top-level window, when a case needs one
  std::vector<Sent> sent;
  std::vector<double> scales;
  std::vector<CanvasSize> pans;
  int panEnded = 0, magnifyEnded = 0;

  void SetUp() override {
    window.resize(400, 300);
    canvas->setGeometry(0, 0, 320, 240);
    other->setGeometry(0, 250, 200, 30);
    auto& t = canvas->translator();
    t.onPointerEvent = [this](uint8_t m, uint16_t x, uint16_t y) { sent.push_back(P(m, x, y)); };
    t.onKeyEvent = [this](bool d, uint32_t k) { sent.push_back(K(d, k)); };
    t.onMagnifyDelta = [this](double s, CanvasPoint) { scales.push_back(s); };
    t.onMagnifyEnded = [this] { ++magnifyEnded; };
    t.onViewportPan = [this](CanvasSize d) { pans.push_back(d); };
    t.onViewportPanEnded = [this] { ++panEnded; };
    // Two view points a framebuffer pixel.
    t.framebufferPoint = [](CanvasPoint p) { return FramebufferPoint{uint16_t(p.x * 2), uint16_t(p.y * 2)}; };
    // The canvas can only gain or lose the keyboard focus in an active window, so activation is
    // awaited before setFocus.
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    canvas->setFocus();
  }

  // A null text means the key's own; pass one to send the same key with other text.
  void key(const Key& k, bool down, Qt::KeyboardModifiers modifiers = {}, const char* text = nullptr) {
    QKeyEvent event(down ? QEvent::KeyPress : QEvent::KeyRelease, k.qtKey, modifiers, k.scanCode, k.keysym, 0,
                    QString::fromUtf8(text ? text : k.text));
    QApplication::sendEvent(canvas, &event);
  }
  // Always at view point (10, 20), which the mapping doubles, so the ticks are expected at pixel
  // (20, 40).
  void wheel(QPoint pixelDelta, QPoint angleDelta, Qt::ScrollPhase phase, Qt::KeyboardModifiers modifiers = {}) {
    QWheelEvent event(QPointF(10, 20), canvas->mapToGlobal(QPointF(10, 20)), pixelDelta, angleDelta, Qt::NoButton,
                      modifiers, phase, false);
    QApplication::sendEvent(canvas, &event);
  }
  void gesture(Qt::NativeGestureType type, double value) {
    QNativeGestureEvent event(type, QPointingDevice::primaryPointingDevice(), 2, QPointF(50, 60), QPointF(50, 60),
                              canvas->mapToGlobal(QPointF(50, 60)), value, QPointF());
    QApplication::sendEvent(canvas, &event);
  }
};

TEST_F(InputWidgetFixture, ButtonsAreSentAtTheMappedPixelAndOnlyLeftAndRightTakeFocus) {
  other->setFocus();
  QTest::mousePress(canvas, Qt::MiddleButton, {}, QPoint(10, 20));
  EXPECT_FALSE(canvas->hasFocus()) << "a middle press leaves the focus where it was";
  QTest::mouseRelease(canvas, Qt::MiddleButton, {}, QPoint(10, 20));
  QTest::mousePress(canvas, Qt::LeftButton, {}, QPoint(11, 20));
  EXPECT_TRUE(canvas->hasFocus());
  QTest::mousePress(canvas, Qt::RightButton, Qt::NoModifier, QPoint(12, 21));
  QTest::mouseRelease(canvas, Qt::RightButton, {}, QPoint(12, 21));
  QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(13, 22));
  // The mask is the set of buttons held after each event: left 1, middle 2, right 4. Pressing
  // right while left is down gives 5, and releasing right goes back to 1.
  EXPECT_EQ(sent, (std::vector<Sent>{P(2, 20, 40), P(0, 20, 40), P(1, 22, 40), P(5, 24, 42), P(1, 24, 42),
                                     P(0, 26, 44)}));
}

TEST_F(InputWidgetFixture, WheelNotchesAndTrackpadDeltasBecomeTicks) {
  // Qt counts 120 to a notch, so 360 is three notches in one event, yet a single press and release
  // of button mask 8 is expected.
  wheel({}, {0, 360}, Qt::NoScrollPhase);  // one notched event of 3.0
  EXPECT_EQ(sent, (std::vector<Sent>{P(8, 20, 40), P(0, 20, 40)}));
  sent.clear();

  wheel({0, 5}, {0, 15}, Qt::ScrollBegin);
  // Two deltas of 5 make 10 and send nothing. The third makes 15, which sends one tick and leaves
  // 3, so a tick uses up 12.
  wheel({0, 5}, {0, 15}, Qt::ScrollUpdate);
  EXPECT_TRUE(sent.empty());
  wheel({0, 5}, {0, 15}, Qt::ScrollUpdate);
  EXPECT_EQ(sent, (std::vector<Sent>{P(8, 20, 40), P(0, 20, 40)}));
  EXPECT_DOUBLE_EQ(canvas->translator().accumulatedScrollY(), 3);
  sent.clear();

  // The new gesture drops the 3 left over: -30 gives two ticks of -12 and leaves -6. Had the 3
  // been carried along, -3 would remain.
  wheel({0, -30}, {0, -90}, Qt::ScrollBegin);
  EXPECT_EQ(sent, (std::vector<Sent>{P(16, 20, 40), P(0, 20, 40), P(16, 20, 40), P(0, 20, 40)}));
  EXPECT_DOUBLE_EQ(canvas->translator().accumulatedScrollY(), -6);
}

TEST_F(InputWidgetFixture, AltWheelPansTheViewAndSendsNothing) {
  // The pan takes the pixel delta unchanged, not the angle delta, and this one event also ends the
  // pan.
  wheel({4, -9}, {12, -27}, Qt::ScrollUpdate, Qt::AltModifier);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(pans, (std::vector<CanvasSize>{{4, -9}}));
  EXPECT_EQ(panEnded, 1);
}

TEST_F(InputWidgetFixture, PinchReportsTheFactorSinceItBegan) {
  gesture(Qt::BeginNativeGesture, 0.1);
  gesture(Qt::ZoomNativeGesture, 0.2);
  // Each value multiplies the factor so far by 1 + value, the opening event's included: 1.1, then
  // 1.1 * 1.2 = 1.32. Here 1 - 0.9 would be 0.1, but the step is held at 0.5, giving 0.66.
  gesture(Qt::ZoomNativeGesture, -0.9);
  gesture(Qt::EndNativeGesture, 0);
  ASSERT_EQ(scales.size(), 3u);
  EXPECT_NEAR(scales[0], 1.1, 1e-12);
  EXPECT_NEAR(scales[1], 1.32, 1e-12);
  EXPECT_NEAR(scales[2], 0.66, 1e-12);
  EXPECT_EQ(magnifyEnded, 1);
  EXPECT_TRUE(sent.empty());
}

TEST_F(InputWidgetFixture, ControlCSendsThePlainLetterBetweenControlDownAndUp) {
  key(kControlL, true, Qt::ControlModifier);
  // With Control held the event's text is a control character, so the letter has to come from the
  // keysym.
  key({Qt::Key_C, 54, 'c', "\x03"}, true, Qt::ControlModifier);
  key({Qt::Key_C, 54, 'c', "\x03"}, false, Qt::ControlModifier);
  key(kControlL, false);
  EXPECT_EQ(sent, (std::vector<Sent>{K(true, 0xFFE3), K(true, 'c'), K(false, 'c'), K(false, 0xFFE3)}));
}

TEST_F(InputWidgetFixture, ShiftedKeysAndTabGoToTheHost) {
  key(kShiftL, true, Qt::ShiftModifier);
  key({Qt::Key_A, 38, 'A', "A"}, true, Qt::ShiftModifier);
  key(kShiftL, false);
  key({Qt::Key_A, 38, 'a', "a"}, false);  // released after Shift: still the keysym it pressed
  // Qt would normally use Tab to move the focus to the line edit, and the host would never see it.
  key({Qt::Key_Tab, 23, 0xFF09, "\t"}, true);
  key({Qt::Key_Tab, 23, 0xFF09, "\t"}, false);
  EXPECT_EQ(sent, (std::vector<Sent>{K(true, 0xFFE1), K(true, 'A'), K(false, 0xFFE1), K(false, 'A'),
                                     K(true, 0xFF09), K(false, 0xFF09)}));
  EXPECT_TRUE(canvas->hasFocus()) << "Tab did not move the focus";
}

TEST_F(InputWidgetFixture, BothShiftsAreReleasedSideBySide) {
  key(kShiftL, true, Qt::ShiftModifier);
  key(kShiftR, true, Qt::ShiftModifier);
  key(kShiftL, false, Qt::ShiftModifier);
  // 60 is the translator's own code for the right Shift, not the scan code 62 that the event
  // carried.
  EXPECT_EQ(canvas->translator().pressedModifierKeyCodes(), (std::set<uint16_t>{60})) << "the right one stays held";
  key(kShiftR, false);
  EXPECT_EQ(sent, (std::vector<Sent>{K(true, 0xFFE1), K(true, 0xFFE2), K(false, 0xFFE1), K(false, 0xFFE2)}));
}

// Each way of losing the keyboard releases what is held towards the host:
// the buttons at the last point, then the keys, then the modifiers.
struct Loss {
  const char* name;
  // A plain function pointer, so each lambda captures nothing and reaches the widgets through the
  // fixture it is given.
  void (*lose)(InputWidgetFixture&);
};

class HeldInputRelease : public InputWidgetFixture, public ::testing::WithParamInterface<Loss> {};

TEST_P(HeldInputRelease, ReleasesButtonsKeysAndModifiers) {
  QTest::mousePress(canvas, Qt::LeftButton, {}, QPoint(30, 40));
  key(kShiftL, true, Qt::ShiftModifier);
  key({Qt::Key_A, 38, 'A', "A"}, true, Qt::ShiftModifier);
  // Drops the three presses, so that only what the loss itself sends is compared.
  sent.clear();
  GetParam().lose(*this);
  EXPECT_EQ(sent, (std::vector<Sent>{P(0, 60, 80), K(false, 'A'), K(false, 0xFFE1)})) << GetParam().name;
  sent.clear();
  canvas->releaseHeldInput();
  EXPECT_TRUE(sent.empty()) << "nothing is released twice";
}

INSTANTIATE_TEST_SUITE_P(
    Losses, HeldInputRelease,
    ::testing::Values(Loss{"FocusMovesToAnotherWidget", [](InputWidgetFixture& f) { f.other->setFocus(); }},
                      Loss{"AnotherWindowActivated",
                           [](InputWidgetFixture& f) {
                             // Held by the fixture so that the window is still there, and active,
                             // when the test checks what was sent.
                             f.another = std::make_unique<QWidget>();
                             f.another->show();
                             f.another->activateWindow();
                             // Waiting runs the event loop, which lets the canvas learn that its
                             // window is no longer active before the lambda returns.
                             ASSERT_TRUE(QTest::qWaitForWindowActive(f.another.get()));
                           }},
                      Loss{"Hidden", [](InputWidgetFixture& f) { f.canvas->hide(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InputWidgetFixture, TheHostCursorIsShownOnlyWhenItsImageAddsUp) {
  // Two by two pixels at four bytes each need exactly 16 bytes. The hot spot (9, 1) lies outside
  // and is expected at (1, 1).
  zanvo::CursorImage image{{2, 2, 9, 1}, zanvo::Bytes(16, 0x80)};
  canvas->updateRemoteCursor(image, true);
  EXPECT_EQ(canvas->cursor().shape(), Qt::BitmapCursor);
  EXPECT_EQ(canvas->cursor().hotSpot(), QPoint(1, 1)) << "the hot spot is clamped into the image";

  canvas->updateRemoteCursor(image, false);
  EXPECT_FALSE(canvas->testAttribute(Qt::WA_SetCursor)) << "input not allowed: the system cursor";

  zanvo::CursorImage shortImage{{2, 2, 0, 0}, zanvo::Bytes(15, 0x80)};
  canvas->updateRemoteCursor(shortImage, true);
  EXPECT_FALSE(canvas->testAttribute(Qt::WA_SetCursor)) << "one byte short: no custom cursor";
}

}  // namespace
}  // namespace pellimor
