// Remote input reaching a real X client: the injector's decisions posted
// through XTest into Xvfb, and a test window recording what it receives.
#include <gtest/gtest.h>  // before Xlib, whose macros it would trip over

#include "Pellimor/models/host/MacInputInjector.hpp"
#include "Pellimor/platform/x11/X11InputEmitter.hpp"
#include "XvfbServer.hpp"

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <boost/uuid/random_generator.hpp>
#include <poll.h>

#include <chrono>
#include <functional>

namespace pellimor {
namespace {

using namespace std::chrono_literals;

// An input event reduced to what the tests compare. Fields that do not apply to a type keep their
// defaults, and the defaulted equality also compares the root position, so a test that does not
// care where the pointer was has to copy x and y from the event it checks.
struct Received {
  int type = 0;  // KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify
  KeySym keysym = NoSymbol;
  unsigned button = 0;
  int x = 0, y = 0;  // root coordinates
  bool operator==(const Received&) const = default;
};

/// A client with one window over the whole screen that records its input.
class Recorder {
 public:
  // Leaves the window mapped, exposed and focused, in that order, so that a test can inject input
  // as soon as the constructor returns.
  Recorder(const std::string& display, int width, int height) : client_(display) {
    Display* d = client_.get();
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | ExposureMask;
    window_ = XCreateWindow(d, client_.root(), 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                            CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask,
                            &attributes);
    XMapRaised(d, window_);
    XEvent e;
    // Blocks until the window is on screen. XSetInputFocus on a window that is not yet viewable is
    // a BadMatch error.
    XWindowEvent(d, window_, ExposureMask, &e);
    XSetInputFocus(d, window_, RevertToParent, CurrentTime);
    // The round trip makes the server set the focus now. Left in Xlib's output buffer, the request
    // could arrive after another connection's first keys, which would then miss this window.
    XSync(d, False);
  }

  /// Reads events until `done` holds for what was received, or the limit.
  bool collect(const std::function<bool(const std::vector<Received>&)>& done, std::chrono::milliseconds limit = 5s) {
    // The condition is tested before anything is read and again after each event, so events
    // already recorded can satisfy it, and those behind the one that does stay queued for the next
    // call. On a timeout the events so far are kept for the failure message.
    Display* d = client_.get();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(events)) {
      // XPending flushes requests and looks into Xlib's own queue first. Polling the socket
      // straight away could sleep while events that Xlib has already read wait in that queue.
      if (XPending(d) == 0) {
        // The cast drops fractions, so 0.4 ms left counts as 0 and ends the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
        // The result of poll is not needed: after data, a signal or a timeout, the loop checks the
        // condition, the queue and the deadline again.
        continue;
      }
      XEvent e;
      XNextEvent(d, &e);
      // A keysym without a key of its own can be typed by remapping a spare keycode. Xlib caches
      // the keyboard map, so without this refresh the lookup below would still give the keycode's
      // former keysym.
      if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
      } else if (e.type == KeyPress || e.type == KeyRelease) {
        char text[16];
        KeySym keysym = NoSymbol;
        // Applies the modifiers held at the event, so the A key under Shift is recorded as 'A' and
        // not 'a'.
        XLookupString(&e.xkey, text, sizeof text, &keysym, nullptr);
        events.push_back({e.type, keysym, 0, e.xkey.x_root, e.xkey.y_root});
      } else if (e.type == ButtonPress || e.type == ButtonRelease) {
        events.push_back({e.type, NoSymbol, e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root});
      } else if (e.type == MotionNotify) {
        events.push_back({e.type, NoSymbol, 0, e.xmotion.x_root, e.xmotion.y_root});
      }
    }
    return true;
  }
  // Empties the record, so that the next collect cannot be satisfied by events from an earlier
  // step. Events still queued in Xlib are not touched.
  std::vector<Received> take() { return std::exchange(events, {}); }

  std::vector<Received> events;
  testing::TestXClient client_;

 private:
  Window window_ = 0;
};

// Picks the events of the given types and keeps their order, which lets a test ignore motion that
// comes along with a button.
std::vector<Received> only(const std::vector<Received>& events, std::initializer_list<int> types) {
  std::vector<Received> out;
  for (const auto& e : events)
    if (std::find(types.begin(), types.end(), e.type) != types.end()) out.push_back(e);
  return out;
}

class X11InputTest : public ::testing::Test {
 protected:
  // Odd sizes make capture and screen differ: the left monitor is 641 wide but captured as 640,
  // the right one is 1281 - 641 = 640 wide, and both are 721 high but captured as 720.
  static constexpr int kWidth = 1281, kHeight = 721, kLeftWidth = 641;

  void SetUp() override {
    server = std::make_unique<testing::XvfbServer>(kWidth, kHeight);
    ASSERT_TRUE(server->ok()) << "Xvfb did not start";
    recorder = std::make_unique<Recorder>(server->display(), kWidth, kHeight);
    emitter = std::make_unique<X11InputEmitter>(server->display());
    // The callbacks look up the emitter when they are called, so it has to live as long as the
    // injector uses it. The members are declared in that order: the injector is destroyed first
    // and the server last.
    injector = std::make_unique<MacInputInjector>(MacInputInjector::Callbacks{
        [this] { return emitter->permissionCheck(); }, [this](const SyntheticInputEvent& e) { emitter->emit(e); },
        [] { return 0.0; }, [] { return 0.5; }});
    injector->onBlockedShortcut = [this](const std::string& d) { blocked.push_back(d); };
  }

  /// Keys and buttons the server holds down now.
  std::pair<int, unsigned> heldKeysAndButtons() {
    Display* d = recorder->client_.get();
    char keys[32];
    XQueryKeymap(d, keys);
    int held = 0;
    // The key map is 32 bytes with one bit per keycode. The cast matters where char is signed:
    // 0x80 would widen to 0xFFFFFF80 and count 25 keys instead of 1.
    for (char byte : keys) held += __builtin_popcount(static_cast<unsigned char>(byte));
    Window r, c;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &mask);
    // The mask also carries modifiers such as Shift, which are dropped here. It has no bits for
    // buttons 6 and 7, so those cannot show up in this result.
    return {held, mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)};
  }

  void type(const boost::uuids::uuid& who, uint32_t keysym) {
    injector->handleKeyEvent(who, true, keysym);
    injector->handleKeyEvent(who, false, keysym);
  }

  // The right monitor as the capture service describes it.
  MacInputInjector::CaptureGeometry right{640, 720, kLeftWidth, 0, kWidth - kLeftWidth, kHeight};
  MacInputInjector::CaptureGeometry left{640, 720, 0, 0, kLeftWidth, kHeight};
  std::unique_ptr<testing::XvfbServer> server;
  std::unique_ptr<Recorder> recorder;
  std::unique_ptr<X11InputEmitter> emitter;
  std::unique_ptr<MacInputInjector> injector;
  std::vector<std::string> blocked;
  boost::uuids::uuid a = boost::uuids::random_generator()(), b = boost::uuids::random_generator()();
};

// The last captured pixel has to reach the last screen pixel although the sizes differ: column 639
// of the left capture lands on 640, and row 719 on 720. Coordinates far outside are clamped to the
// same edge, and column 320 on the right lands on 641 + 320 = 961.
TEST_F(X11InputTest, PointerMovesLandOnTheRightPixelAtBothMonitorEdges) {
  ASSERT_TRUE(emitter->permissionCheck()) << "XTest counts as trust";
  struct Case {
    MacInputInjector::CaptureGeometry geometry;
    uint16_t x, y;
    int rootX, rootY;
  };
  // Consecutive cases differ: a move to where the pointer already is sends nothing.
  const std::vector<Case> cases{{right, 0, 0, kLeftWidth, 0},
                                {right, 639, 719, kWidth - 1, kHeight - 1},
                                {left, 639, 0, kLeftWidth - 1, 0},
                                {right, 65535, 65535, kWidth - 1, kHeight - 1},
                                {right, 320, 0, 961, 0}};
  for (const auto& c : cases) {
    recorder->take();
    injector->handlePointerEvent(a, 0, c.x, c.y, c.geometry);
    EXPECT_TRUE(recorder->collect([&](const auto& events) {
      return !events.empty() && events.back().x == c.rootX && events.back().y == c.rootY;
    })) << "pixel " << c.x << "," << c.y << " did not reach " << c.rootX << "," << c.rootY << " but "
        << (recorder->events.empty() ? -1 : recorder->events.back().x) << ","
        << (recorder->events.empty() ? -1 : recorder->events.back().y);
  }
}

// Bit n of the mask, counted from 0, is X button n + 1, so 0x20 is button 6. Setting the bit gives
// the press and clearing it the release, for wheel buttons too.
TEST_F(X11InputTest, ButtonsAndBothWheelsArriveAsTheirXButtons) {
  struct Case {
    uint8_t mask;
    unsigned button;
  };
  for (const Case& c : {Case{0x01, 1}, Case{0x02, 2}, Case{0x04, 3}, Case{0x08, 4}, Case{0x10, 5}, Case{0x20, 6},
                        Case{0x40, 7}}) {
    recorder->take();
    injector->handlePointerEvent(a, c.mask, 100, 100, left);
    injector->handlePointerEvent(a, 0, 100, 100, left);
    EXPECT_TRUE(recorder->collect([](const auto& events) {
      return only(events, {ButtonRelease}).size() == 1;
    })) << "mask " << int(c.mask);
    const auto buttons = only(recorder->events, {ButtonPress, ButtonRelease});
    ASSERT_EQ(buttons.size(), 2u) << "mask " << int(c.mask) << ": one press and one release";
    EXPECT_EQ(buttons[0].type, ButtonPress);
    EXPECT_EQ(buttons[0].button, c.button);
    EXPECT_EQ(buttons[1].button, c.button);
  }
}

TEST_F(X11InputTest, ASentenceWithCapitalsPunctuationAndForeignLettersArrivesAsItsKeysyms) {
  const std::u32string sentence = U"Hi, World! (a+b)=\"ok\"; é€ß";
  std::vector<KeySym> expected;
  for (char32_t c : sentence) {
    // ASCII characters are their own keysyms. Others go out in the Unicode form, so é is sent as
    // 0x010000E9.
    type(a, c < 0x80 ? c : 0x01000000 + c);
    expected.push_back(X11InputEmitter::keysymForCharacter(c));
  }
  // The expected list comes from the emitter's own function, so one value is pinned by hand: é,
  // third from the end, must be the legacy 0xE9 and not the Unicode form that was sent.
  EXPECT_EQ(expected[expected.size() - 3], KeySym{0xE9});
  auto presses = [](const std::vector<Received>& events) {
    std::vector<KeySym> out;
    // The test sends no Shift itself, so Shift presses here were added to reach capitals and
    // symbols and are not part of the text.
    for (const auto& e : only(events, {KeyPress}))
      if (e.keysym != XK_Shift_L) out.push_back(e.keysym);
    return out;
  };
  // Waits for the number of presses and not for the right ones, so a wrong keysym shows up in the
  // comparison below instead of as a timeout.
  EXPECT_TRUE(recorder->collect([&](const auto& events) { return presses(events).size() >= expected.size(); }));
  EXPECT_EQ(presses(recorder->events), expected);
  EXPECT_EQ(heldKeysAndButtons(), (std::pair<int, unsigned>{0, 0}));
}

// Eight calls become four events: the first viewer to press a key presses it, and the last one to
// let go releases it. When the first viewer releases 'A' and Shift, the second still holds both,
// so nothing is sent.
TEST_F(X11InputTest, TwoViewersHoldingShiftAndTheSameKeyGiveOnePressAndOneRelease) {
  injector->handleKeyEvent(a, true, XK_Shift_L);
  injector->handleKeyEvent(b, true, XK_Shift_L);
  injector->handleKeyEvent(a, true, 'A');
  injector->handleKeyEvent(b, true, 'A');
  injector->handleKeyEvent(a, false, 'A');
  injector->handleKeyEvent(a, false, XK_Shift_L);
  injector->handleKeyEvent(b, false, 'A');
  injector->handleKeyEvent(b, false, XK_Shift_L);
  EXPECT_TRUE(recorder->collect([](const auto& events) { return only(events, {KeyRelease}).size() >= 2; }));
  const auto keys = only(recorder->events, {KeyPress, KeyRelease});
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0], (Received{KeyPress, XK_Shift_L, 0, keys[0].x, keys[0].y}));
  EXPECT_EQ(keys[1].type, KeyPress);
  EXPECT_EQ(keys[1].keysym, KeySym{'A'});
  EXPECT_EQ(keys[2].type, KeyRelease);
  EXPECT_EQ(keys[3].type, KeyRelease);
  EXPECT_EQ(keys[3].keysym, KeySym{XK_Shift_L});
}

TEST_F(X11InputTest, SuperQIsBlockedAndReportedWhileSuperItselfArrives) {
  injector->guardrailPolicy.blockSystemEscapeShortcuts = true;
  injector->handleKeyEvent(a, true, XK_Super_L);
  // With Super held this is the blocked shortcut. Neither its press nor its release may reach the
  // window.
  type(a, 'q');
  injector->handleKeyEvent(a, false, XK_Super_L);
  type(a, 'z');  // a marker: everything before it has been delivered
  EXPECT_TRUE(recorder->collect([](const auto& events) {
    const auto presses = only(events, {KeyPress});
    return !presses.empty() && presses.back().keysym == 'z';
  }));
  std::vector<KeySym> presses;
  for (const auto& e : only(recorder->events, {KeyPress})) presses.push_back(e.keysym);
  EXPECT_EQ(presses, (std::vector<KeySym>{XK_Super_L, 'z'}));
  // One report for the whole press and release of q.
  EXPECT_EQ(blocked, (std::vector<std::string>{"\u2318Q (Quit App)"}));
}

TEST_F(X11InputTest, HostileInputAndAViewerThatLeavesWithEverythingHeldLeaveNothingDown) {
  injector->handleKeyEvent(a, true, XK_Shift_L);
  injector->handleKeyEvent(a, true, XK_Control_L);
  injector->handleKeyEvent(a, true, 'x');  // a combination
  injector->handleKeyEvent(a, true, 0xFF52);  // Up
  // Values that name no typable key, such as 0 and the surrogate 0xD800 in Unicode form. They must
  // not disturb the keys already held.
  for (uint32_t junk : {0x0u, 0xFFFFFFu, 0x12345678u, 0x0100D800u, 0x7FFFFFFFu}) injector->handleKeyEvent(a, true, junk);
  injector->handlePointerEvent(a, 0xFF, 65535, 65535, right);  // every bit, far outside
  injector->handleKeyEvent(b, true, 0x01001F600);  // an emoji, through a spare keycode
  EXPECT_TRUE(recorder->collect([](const auto& events) { return only(events, {ButtonPress}).size() >= 7; }));
  // Proves that something is held before the release; otherwise the final check for nothing held
  // would pass without testing anything.
  EXPECT_NE(heldKeysAndButtons().first, 0);
  EXPECT_NE(heldKeysAndButtons().second, 0u);
  // Both viewers disconnect without letting go.
  injector->releaseAll(a);
  injector->releaseAll(b);
  XSync(recorder->client_.get(), False);
  // Asks the server for its state and ignores the recorded events. The release events wake
  // collect, which then asks again.
  EXPECT_TRUE(recorder->collect([&](const auto&) { return heldKeysAndButtons() == std::pair<int, unsigned>{0, 0}; }))
      << "keys or buttons stuck down";
  // The injector must also have forgotten both viewers, not just let their keys go.
  EXPECT_TRUE(injector->clientsWithState().empty());
}

}  // namespace
}  // namespace pellimor
