// The host controller sharing a real X display: Xvfb split into two RandR
// monitors, X11 capture and XTest input, the real listener on port 0 with
// real identities, and the project's own viewer session on the other end.
// GoogleTest comes before Xlib, whose macros (None, Bool) it would trip over.
#include <gtest/gtest.h>

#include "ControllerFakes.hpp"
#include "Pellimor/platform/x11/X11InputEmitter.hpp"
#include "Pellimor/platform/x11/X11PermissionProbe.hpp"
#include "Pellimor/platform/x11/X11ScreenCaptureBackend.hpp"
#include "Pellimor/platform/x11/XkbKeysymCharacter.hpp"
#include "ViewerTestHost.hpp"
#include "XvfbServer.hpp"
#include "ChildProcess.hpp"
#include "support/LoopWait.hpp"
#include "support/TestEnvironment.hpp"

#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Log.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/RelayServiceTLS.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"
#include "ZanvoTransport/viewer/ZanvoClientSession.hpp"
#include "support/relay/RelayServiceDouble.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <boost/asio/thread_pool.hpp>
#include <boost/uuid/random_generator.hpp>

#include <openssl/pem.h>

#include <clocale>
#include <fstream>
#include <mutex>

namespace pellimor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zanvo::ZanvoClientSessionEvent;
using VE = zanvo::ZanvoClientSessionEvent;

// One screen of 1280 by 480, cut into two monitors of 640 by 480 side by side. The right one
// starts at x = 640 and takes the remaining width.
constexpr int kWidth = 1280, kHeight = 480, kMonitorWidth = 640;

/// The X permissions, with accessibility withdrawable by the test.
class WithdrawableProbe : public PermissionProbe {
 public:
  explicit WithdrawableProbe(const std::string& display) : real_(display) {}
  // Read at each query, and the injector and the controller share one probe, so flipping it in a
  // running test reaches both.
  bool withdrawn = false;
  bool screenRecordingGranted() override { return real_.screenRecordingGranted(); }
  bool accessibilityTrusted() override { return !withdrawn && real_.accessibilityTrusted(); }

 private:
  X11PermissionProbe real_;
};

/// A focused window on the host's display that records the text its key
/// presses type, as an application would read it.
class TypingWindow {
 public:
  // Opens its own connection, so its events stay apart from those of the test's other X client.
  // When this returns, the window is mapped and the focus request has been handled; whether text
  // can be read is told by hasInputContext().
  TypingWindow(const std::string& display, int x, int y) {
    // The locale has to be set before XOpenIM, which takes the current one. A UTF-8 locale is what
    // lets key presses turn into letters such as € and ł.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    // Keeps Xlib to its built-in input method, so the test does not depend on an input method
    // server of the machine it runs on.
    XSetLocaleModifiers("@im=none");
    display_ = XOpenDisplay(display.c_str());
    XSetWindowAttributes attributes{};
    // An override-redirect window is placed exactly where it is asked to be, without a window
    // manager having a say.
    attributes.override_redirect = True;
    attributes.background_pixel = 0x202020;
    attributes.event_mask = KeyPressMask | ExposureMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, 200, 100, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XEvent event;
    // The first Expose event shows that the window is viewable. Setting the focus to a window that
    // is not viewable yet is a BadMatch error in X.
    XWindowEvent(display_, window_, ExposureMask, &event);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    im_ = XOpenIM(display_, nullptr, nullptr, nullptr);
    if (im_) {
      ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window_, XNFocusWindow,
                      window_, nullptr);
    }
    // Waits until the server has worked through the requests, so keys sent after the constructor
    // go to this window.
    XSync(display_, False);
  }
  ~TypingWindow() {
    // Taken down in the reverse order of creation: the context belongs to the input method, and
    // both belong to the connection.
    if (ic_) XDestroyIC(ic_);
    if (im_) XCloseIM(im_);
    XCloseDisplay(display_);
  }
  bool hasInputContext() const { return ic_ != nullptr; }

  /// Reads what arrived so far.
  const std::string& text() {
    // XPending does not block, so this can serve as a polled condition. The text builds up in
    // `text_` over the calls, and a caller sees what has arrived since the window was made.
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != KeyPress) continue;
      char buffer[64];
      KeySym keysym = 0;
      Status status = 0;
      const int length = Xutf8LookupString(ic_, &event.xkey, buffer, sizeof buffer, &keysym, &status);
      // The status is checked beside the length because on XBufferOverflow the length is the size
      // needed, not the bytes written. Presses that yield no text, such as Shift alone, add
      // nothing.
      if (length > 0 && (status == XLookupChars || status == XLookupBoth)) text_.append(buffer, length);
    }
    return text_;
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
  std::string text_;
};

/// The relay double's CA trusted while it lives.
struct TrustedRelay {
  // The trust anchors are set through a static function and so hold beyond this object; the
  // destructor puts the system's own trust back for whatever runs next in this process.
  explicit TrustedRelay(const zanvo::testing::RelayServiceDouble& relay) {
    zanvo::RelayServiceTLS::useTrustAnchors(relay.caCertificatePEM());
  }
  ~TrustedRelay() { zanvo::RelayServiceTLS::useSystemTrust(); }
};

// A test calls makeController(), starts sharing, and then connects a viewer. Host and viewer run
// on the same loop, so nothing may block on one end while the other still has to act; the waits
// here run the loop instead. Connection and picture changes reach the tests through `events`, the
// host's view through its audit log.
class HostControllerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = std::make_unique<testing::XvfbServer>(kWidth, kHeight);
    ASSERT_TRUE(xvfb->ok()) << "Xvfb did not start";
    x = std::make_unique<testing::TestXClient>(xvfb->display());
    // The monitors are defined before a controller exists, so its capture finds both from the
    // start.
    leftMonitor = x->addMonitor("PellimorLeft", 0, 0, kMonitorWidth, kHeight, true, true);
    rightMonitor = x->addMonitor("PellimorRight", kMonitorWidth, 0, kWidth - kMonitorWidth, kHeight, false, false);
    emitter = std::make_unique<X11InputEmitter>(xvfb->display());
    probe = std::make_shared<WithdrawableProbe>(xvfb->display());
    // Input is allowed while the test's probe and the emitter both agree, and this is asked on
    // each call, so withdrawing the permission takes effect without rebuilding the injector. The
    // callbacks use `probe` and `emitter` through the fixture, which must outlive the injector's
    // use.
    injector = std::make_shared<MacInputInjector>(MacInputInjector::Callbacks{
        [this] { return probe->accessibilityTrusted() && emitter->permissionCheck(); },
        [this](const SyntheticInputEvent& e) { emitter->emit(e); }, [] { return 0.0; }, [] { return 0.5; }});
    injector->keysymCharacter = xkbKeysymCharacter;
  }

  // Builds the controller without starting it, so a test can still set things up, such as the
  // relay address, before it shares.
  void makeController(HostSettings settings = {}) {
    // Both ports are forced to 0 whatever the caller passed, so the system picks free ones and
    // test runs do not collide. The real numbers come from boundPort() and boundVeNCryptPort().
    settings.listenPort = 0;
    settings.vencryptPort = 0;
    MacZanvoServerControllerEnvironment environment;
    environment.mainActor = loop.executor();
    environment.backgroundExecutor = pool.get_executor();
    environment.fileTransferExecutor = pool.get_executor();
    environment.identity = hostIdentity;
    environment.trustStore = hostTrust;
    environment.inputInjector = injector;
    environment.captureBackend = std::make_shared<X11ScreenCaptureBackend>(pool.get_executor(), xvfb->display());
    environment.pasteboard = pasteboard;
    // The same probe the injector asks, so the controller and the injector cannot disagree about a
    // withdrawn permission.
    environment.permissionProbe = probe;
    environment.deviceName = "Xvfb Host";
    environment.settings = std::move(settings);
    // The listener gets the same identity and trust store as the controller.
    environment.makeListener =
        makeZanvoHostListenerFactory(loop.executor(), pool.get_executor(), hostIdentity, hostTrust);
    controller = std::make_unique<MacZanvoServerController>(std::move(environment));
  }

  // The viewer leaves first, then the host stops, and then the objects go while the loop and the
  // pool still exist. A test may have stopped sharing already; stopping once more is allowed.
  void TearDown() override {
    if (session) loop.run(session->stop(), 20s);
    if (controller) loop.run(controller->stopSharing(), 30s);
    controller.reset();
    session.reset();
    // Work the listener queued on the pool ends before the pool goes.
    loop.run(zanvo::sleepFor(50ms));
  }

  /// Runs the main actor until `condition` holds; false after `limit`.
  bool waitUntil(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit = 20s) {
    return zanvo::testing::waitOnLoop(loop, condition, limit);
  }

  // The newest sentence comes first, so front() is the latest one and a higher index is older.
  std::vector<std::string> audit() const {
    std::vector<std::string> out;
    for (const auto& entry : controller->auditLog()) out.push_back(entry.message);
    return out;
  }

  // Compares whole sentences; a sentence that merely contains the text does not count.
  bool auditHas(const std::string& sentence) const {
    const auto lines = audit();
    return std::find(lines.begin(), lines.end(), sentence) != lines.end();
  }

  /// Connects the viewer natively, answering the host's first-contact request
  /// through the controller's queue; returns the `connected` event.
  VE::Connected connectViewer() {
    session = zanvo::ZanvoClientSession::create(loop.executor(), pool.get_executor(), viewerIdentity, viewerTrust,
                                                "Test Viewer", zanvo::ClipboardPolicy::bidirectional);
    zanvo::ApprovalHandler approve = [](zanvo::PairingChallenge) -> asio::awaitable<bool> { co_return true; };
    zanvo::NetworkEndpoint endpoint{zanvo::NetworkEndpoint::HostPort{"127.0.0.1", controller->boundPort()}};
    // Started as a task rather than run to its end: the connection waits for the host's approval,
    // which the next call gives on this same loop. Running it to completion here would wait for an
    // answer that could not come.
    connecting = zanvo::Task::start(loop.executor(), session->connectDirect(endpoint, std::string(zanvo::ZanvoTLSParameters::defaultALPN),
                                                                          approve, events.callback()));
    approveFirstContact();
    return loop.run(events.nextSkipping<VE::Connected>(20s), 30s);
  }

  // A failed ASSERT leaves just this helper, not the test. The caller then goes on to its own wait
  // for the connection, which fails there as well.
  void approveFirstContact() {
    ASSERT_TRUE(waitUntil([&] { return controller->incomingApprovals().currentChallenge().has_value(); }));
    const auto request = *controller->incomingApprovals().currentChallenge();
    ASSERT_TRUE(request.pairingChallenge());
    // The sentence has to be in the log while the request is still open, and with the code the
    // viewer was given.
    EXPECT_TRUE(auditHas("Pairing request from Test Viewer [" + request.pairingChallenge()->verificationCode + "]"));
    controller->incomingApprovals().resolveCurrent(true);
  }

  /// Viewer pictures until one shows the host's monitor as XGetImage reads it.
  bool viewerShows(int originX, int width) {
    // The capture draws the cursor in; XGetImage does not: park it on the
    // other monitor.
    x->movePointer(originX == 0 ? kWidth - 4 : 4, kHeight - 4);
    // Read once, before the pictures are compared, so the host's screen has to stay still until
    // this returns. Tests therefore do their painting before the call.
    const auto expected = x->readRoot(originX, 0, width, kHeight);
    zanvo::FrameBuffer last;
    // Pictures sent before the latest painting, or of the monitor shown earlier, may still arrive
    // and are passed over, up to 60 of them.
    for (int i = 0; i < 60; ++i) {
      std::optional<VE::FramebufferUpdated> updated;
      try {
        updated = loop.run(events.nextSkipping<VE::FramebufferUpdated>(10s), 20s);
      } catch (const std::runtime_error&) {
        break;  // no further picture: the last one stays wrong
      }
      // The whole picture is compared, not just the changed part, so damage applied at the wrong
      // place shows up too.
      if (sameBGR(updated->frame, expected)) return true;
      last = std::move(updated->frame);
    }
    // With this variable set, a failure prints how many pixels of the last picture differ and
    // where the first one is, counted row by row from the top.
    if (std::getenv("PELLIMOR_TRACE_EVENTS")) {
      int64_t differing = 0, firstX = -1, firstY = -1;
      for (int64_t y = 0; y < last.height(); ++y)
        for (int64_t c = 0; c < last.width(); ++c) {
          const uint8_t* a = last.data() + y * last.bytesPerRow() + c * 4;
          const uint8_t* b = expected.data() + (y * last.width() + c) * 4;
          if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) {
            if (differing++ == 0) { firstX = c; firstY = y; }
          }
        }
      std::fprintf(stderr, "last %ldx%ld differing %ld first %ld,%ld\n", long(last.width()), long(last.height()),
                   long(differing), long(firstX), long(firstY));
    }
    return false;
  }

  static bool sameBGR(const zanvo::FrameBuffer& frame, const std::vector<uint8_t>& bgrx) {
    // Also keeps the loops below inside `bgrx`: a 640 by 480 monitor takes 1,228,800 bytes, and a
    // picture of another size is rejected before a pixel is read.
    if (static_cast<size_t>(frame.width() * frame.height() * 4) != bgrx.size()) return false;
    for (int64_t y = 0; y < frame.height(); ++y) {
      for (int64_t col = 0; col < frame.width(); ++col) {
        // The frame has its own row length, which may include padding, while the X picture is
        // packed. In a packed row of 640 pixels, pixel (10, 2) starts at byte (2 * 640 + 10) * 4 =
        // 5160.
        const uint8_t* a = frame.data() + y * frame.bytesPerRow() + col * 4;
        const uint8_t* b = bgrx.data() + (y * frame.width() + col) * 4;
        // The fourth byte is left out: X does not give it a meaning in this format, so it need not
        // match the frame's.
        if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) return false;
      }
    }
    return true;
  }

  // Asks the server for the position on the whole screen, not on a monitor, and for the buttons
  // held. The mask is cut down to three buttons so that held modifiers do not disturb a comparison
  // with 0 or Button1Mask.
  std::pair<std::pair<int, int>, unsigned> pointer() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(x->get(), x->root(), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {{rx, ry}, mask & (Button1Mask | Button2Mask | Button3Mask)};
  }

  // Passes over changes to the other state. It waits for an event, so when input is already on and
  // nothing changes it runs into its time limit; callers look at the capabilities in the hello
  // first.
  void waitForRemoteInput(bool enabled) {
    auto changed = loop.run(events.nextSkipping<VE::RemoteInputChanged>(20s), 30s);
    while (changed.enabled != enabled) changed = loop.run(events.nextSkipping<VE::RemoteInputChanged>(20s), 30s);
  }

  void typeText(const std::u32string& text) {
    loop.run([](std::shared_ptr<zanvo::ZanvoClientSession> s, std::u32string text) -> asio::awaitable<void> {
      for (char32_t c : text) {
        // ASCII characters are their own keysyms. The others are sent in the Unicode keysym range,
        // which adds 0x01000000 to the code point: € (U+20AC) becomes 0x010020AC.
        const uint32_t keysym = c < 0x80 ? c : 0x01000000 + c;
        // Press and release are awaited one after the other, so the keys go out in the order of
        // the text.
        co_await s->sendKey(true, keysym);
        co_await s->sendKey(false, keysym);
      }
    }(session, text));
  }

  // The pool and the loop come first and so are destroyed last, after the objects that hold their
  // executors. In the same way the X server outlives its clients.
  asio::thread_pool pool{4};
  zanvo::IoContextMainActor loop;
  std::unique_ptr<testing::XvfbServer> xvfb;
  std::unique_ptr<testing::TestXClient> x;
  // The monitors' name atoms, which also serve as the display IDs the viewer sees and selects.
  Atom leftMonitor = 0, rightMonitor = 0;
  std::unique_ptr<X11InputEmitter> emitter;
  std::shared_ptr<WithdrawableProbe> probe;
  std::shared_ptr<MacInputInjector> injector;
  std::shared_ptr<testing::MemoryPasteboard> pasteboard = std::make_shared<testing::MemoryPasteboard>();
  std::shared_ptr<const zanvo::DeviceIdentity> hostIdentity = zanvo::DeviceIdentityStore::createEphemeral("Xvfb Host");
  std::shared_ptr<zanvo::TrustStore> hostTrust = std::make_shared<zanvo::TrustStore>(loop.executor(), std::nullopt);
  std::shared_ptr<const zanvo::DeviceIdentity> viewerIdentity =
      zanvo::DeviceIdentityStore::createEphemeral("Test Viewer");
  std::shared_ptr<zanvo::TrustStore> viewerTrust = std::make_shared<zanvo::TrustStore>(loop.executor(), std::nullopt);
  std::unique_ptr<MacZanvoServerController> controller;
  std::shared_ptr<zanvo::ZanvoClientSession> session;
  // Holds the connection attempt that connectViewer() or the relay test starts and does not wait
  // for.
  zanvo::Task connecting;
  zanvo::testing::EventRecorder events{loop.executor()};
};

TEST_F(HostControllerEndToEnd, ShareConnectSeeTypePointAndStopWithAButtonHeld) {
  HostSettings settings;
  settings.enableVeNCryptInterop = true;
  makeController(settings);
  x->createWindow(40, 40, 200, 120, 0xC03020);
  loop.run(controller->startSharing(), 30s);
  ASSERT_EQ(controller->lifecycle(), MacHostLifecycleState::running(true)) << controller->lastError().value_or("");
  ASSERT_NE(controller->boundPort(), 0);
  ASSERT_TRUE(controller->boundVeNCryptPort());
  const auto lines = audit();
  // Exactly two sentences, newest first: the native listener was reported before the VeNCrypt one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Server listening on TLS 1.3 port " + std::to_string(controller->boundPort()));
  EXPECT_EQ(lines[0], "VeNCrypt X509None interop listening on port " + std::to_string(*controller->boundVeNCryptPort()));

  const auto connected = connectViewer();
  EXPECT_EQ(connected.hello.deviceName, "Xvfb Host");
  EXPECT_TRUE(connected.hello.capabilities.multiMonitor);
  EXPECT_EQ(connected.hello.capabilities.displays.size(), 2u);
  EXPECT_EQ(connected.hello.capabilities.activeDisplayID, static_cast<uint32_t>(leftMonitor));
  // The viewer gets the size of the monitor being shared, 640, not the 1280 of the whole screen.
  EXPECT_EQ(connected.serverInit.width, kMonitorWidth);
  // The viewer can hear that it is connected before the host has listed it, so this is waited for
  // and not checked at once.
  ASSERT_TRUE(waitUntil([&] { return controller->activeClients().size() == 1; }));
  EXPECT_EQ(audit().front(), "Connected [TLS 1.3]: Test Viewer (" + viewerIdentity->fingerprint().shortFingerprint() + ")");
  EXPECT_TRUE(viewerShows(0, kMonitorWidth));

  // Damage after the first picture arrives as updates.
  Window painted = x->createWindow(300, 200, 120, 80, 0x20A040);
  // The comparison below reads the screen anew, so it can succeed only once the new window and its
  // filled part have reached the viewer.
  x->fill(painted, 10, 10, 50, 30, 0x1020F0);
  EXPECT_TRUE(viewerShows(0, kMonitorWidth));

  // Input may already be on when the hello is sent or be turned on later. Waiting in the first
  // case would wait for a change that does not come.
  if (!connected.hello.capabilities.remoteInput) waitForRemoteInput(true);
  loop.run(session->sendPointer(0, 123, 234));
  EXPECT_TRUE(waitUntil([&] { return pointer().first == std::make_pair(123, 234); }));

  // Opened after the picture checks. It takes the focus itself, so the pointer need not be over
  // it.
  TypingWindow typing(xvfb->display(), 400, 300);
  ASSERT_TRUE(typing.hasInputContext());
  const std::u32string sentence = U"Hi, World! (a+b)=\"ok\"; é ß € ł";
  typeText(sentence);
  const std::string expected = "Hi, World! (a+b)=\"ok\"; é ß € ł";
  // Waits for the length in bytes rather than for equal text, so wrong text ends the wait early
  // and the next line shows the difference. The size counts UTF-8 bytes: é takes two and € three.
  EXPECT_TRUE(waitUntil([&] { return typing.text().size() >= expected.size(); }));
  EXPECT_EQ(typing.text(), expected);

  // A button held when the kill switch fires is up before the listener stops.
  loop.run(session->sendPointer(1, 200, 200));
  ASSERT_TRUE(waitUntil([&] { return pointer().second == Button1Mask; }));
  // Empty until the observer has run, so the comparison with 0 below also fails if the listener's
  // end was not announced.
  std::optional<unsigned> maskWhenListenerGoes;
  // Samples the buttons at the moment the listener disappears, while stopSharing() is still under
  // way. A look after it returned could not tell which of the two came first.
  auto subscription = controller->observers().subscribe([&](MacZanvoServerController::Field field) {
    if (field == MacZanvoServerController::Field::serverListener && !controller->serverListener()) {
      maskWhenListenerGoes = pointer().second;
    }
  });
  loop.run(controller->stopSharing(), 30s);
  EXPECT_EQ(maskWhenListenerGoes, 0u);
  EXPECT_EQ(pointer().second, 0u);
  EXPECT_EQ(audit().front(), MacZanvoServerController::killSwitchSentence);
  // Stopping a second time must not write another kill switch sentence.
  const auto count = controller->auditLog().size();
  loop.run(controller->stopSharing(), 30s);
  EXPECT_EQ(controller->auditLog().size(), count);
  auto ended = loop.run(events.nextSkipping<VE::Disconnected>(20s), 30s);
  (void)ended;
}

TEST_F(HostControllerEndToEnd, AViewerMovesCaptureToTheSecondMonitor) {
  makeController();
  // The window is at x = 700, 60 pixels into the right monitor, so that monitor's picture is not
  // blank.
  x->createWindow(700, 100, 300, 200, 0x3050D0);
  loop.run(controller->startSharing(), 30s);
  ASSERT_EQ(controller->lifecycle(), MacHostLifecycleState::running(true));
  const auto connected = connectViewer();
  EXPECT_TRUE(viewerShows(0, kMonitorWidth));
  loop.run(session->selectDisplay(static_cast<uint32_t>(rightMonitor)));
  auto displays = loop.run(events.nextSkipping<VE::DisplaysUpdated>(20s), 30s);
  EXPECT_EQ(displays.activeDisplayID, static_cast<uint32_t>(rightMonitor));
  EXPECT_EQ(displays.displays.size(), 2u);
  EXPECT_TRUE(viewerShows(kMonitorWidth, kWidth - kMonitorWidth));
  EXPECT_EQ(controller->activeDisplayID(), static_cast<uint32_t>(rightMonitor));
  EXPECT_EQ(audit().front(), "Switched capture monitor to Display 2 (640\u00D7480)");
  // Pointer positions are now on the second monitor (the viewer heard input
  // come back before the new pictures).
  ASSERT_TRUE(waitUntil([&] { return controller->isRemoteInputEffective(); }));
  // The position is relative to the shared monitor: (10, 20) on the right one is (650, 20) on the
  // whole screen.
  loop.run(session->sendPointer(0, 10, 20));
  EXPECT_TRUE(waitUntil([&] { return pointer().first == std::make_pair(kMonitorWidth + 10, 20); }));

  // Back to the first monitor; then the second one goes away while it is
  // still listed, and choosing it tells only the viewer that asked why.
  loop.run(session->selectDisplay(static_cast<uint32_t>(leftMonitor)));
  displays = loop.run(events.nextSkipping<VE::DisplaysUpdated>(20s), 30s);
  EXPECT_EQ(displays.activeDisplayID, static_cast<uint32_t>(leftMonitor));
  // Nothing tells the viewer about this, so it can still ask for the monitor by its old ID.
  x->deleteMonitor(rightMonitor);
  loop.run(session->selectDisplay(static_cast<uint32_t>(rightMonitor)));
  auto error = loop.run(events.nextSkipping<VE::ControlError>(20s), 30s);
  // The same sentence has to reach the viewer as an error, the audit log behind a prefix, and
  // lastError().
  const std::string gone = "Requested display " + std::to_string(rightMonitor) + " is no longer connected";
  EXPECT_EQ(error.command, "selectDisplay");
  EXPECT_EQ(error.message, gone);
  EXPECT_EQ(audit().front(), "Display switch failed: " + gone);
  EXPECT_EQ(controller->lastError(), gone);
  EXPECT_EQ(controller->lifecycle(), MacHostLifecycleState::running(false));
  (void)connected;
}

TEST_F(HostControllerEndToEnd, WithdrawnTrustTurnsInputOffAndReleasesWhatWasHeldWhenItReturns) {
  makeController();
  loop.run(controller->startSharing(), 30s);
  const auto connected = connectViewer();
  if (!connected.hello.capabilities.remoteInput) waitForRemoteInput(true);
  loop.run(session->sendPointer(1, 50, 50));
  ASSERT_TRUE(waitUntil([&] { return pointer().second == Button1Mask; }));
  // The test does no more than change the answer; the host has to notice it by asking the probe
  // again.
  probe->withdrawn = true;
  waitForRemoteInput(false);
  // Without trust the release is owed, not posted.
  EXPECT_EQ(pointer().second, Button1Mask);
  probe->withdrawn = false;
  waitForRemoteInput(true);
  // The viewer has sent no release, so the button comes up because the host pays what it owed once
  // trust is back.
  EXPECT_TRUE(waitUntil([&] { return pointer().second == 0u; }));
}

TEST_F(HostControllerEndToEnd, AOneTimeCodeBringsAViewerInThroughTheRelay) {
  zanvo::testing::RelayServiceDouble relay;
  // The double's CA has to be trusted before the controller first talks to the relay. Declared
  // after `relay`, this ends before the double does.
  TrustedRelay trusted(relay);
  makeController();
  controller->setRelayURLInput(std::string(relay.baseURL().buffer()));
  x->createWindow(60, 60, 100, 100, 0xE0E020);
  // Collecting starts before the code is made, so that the sentence announcing it is among the
  // lines checked below.
  testing::LogLines log;
  // There is no startSharing() here: asking for a code has to bring the host up by itself, as the
  // next line checks.
  loop.run(controller->createRelayCode(), 30s);
  ASSERT_EQ(controller->lifecycle(), MacHostLifecycleState::running(true)) << controller->lastError().value_or("");
  ASSERT_TRUE(waitUntil([&] { return controller->shareableRelayCode().has_value(); }));
  const std::string code = *controller->shareableRelayCode();
  EXPECT_EQ(audit().front(), "One-time E2EE Relay code ready: " + code);

  session = zanvo::ZanvoClientSession::create(loop.executor(), pool.get_executor(), viewerIdentity, viewerTrust,
                                              "Test Viewer", zanvo::ClipboardPolicy::bidirectional);
  zanvo::ApprovalHandler approve = [](zanvo::PairingChallenge) -> asio::awaitable<bool> { co_return true; };
  // Runs as a task for the same reason as in connectViewer(): the host's approval is given on this
  // loop.
  connecting = zanvo::Task::start(loop.executor(), session->connectRelay(relay.baseURL(), code, std::nullopt, approve,
                                                                         events.callback()));
  approveFirstContact();
  loop.run(events.nextSkipping<VE::Connected>(30s), 40s);
  EXPECT_TRUE(viewerShows(0, kMonitorWidth));
  EXPECT_TRUE(waitUntil([&] { return auditHas("Relay code " + code + " claimed by viewer"); }));
  // A code admits one viewer, so it is no longer offered once it has been claimed.
  EXPECT_FALSE(controller->shareableRelayCode());
  const auto logLines = log.lines();
  // The audit log shows the person at the host the code, but the system log must not contain it on
  // any line.
  for (const auto& line : logLines) EXPECT_EQ(line.find(code), std::string::npos) << line;
  // Without this the loop above would also pass on an empty log. It shows that the sentence was
  // logged, with the code replaced.
  EXPECT_NE(std::find(logLines.begin(), logLines.end(), "One-time E2EE Relay code ready: <private>"), logLines.end());
}

TEST_F(HostControllerEndToEnd, AViewerListsUploadsAndDownloadsInTheSharedFolder) {
  zanvo::testing::TemporaryDirectory dir;
  const auto shared = dir.path() / "Pellimor Shared";
  HostSettings settings;
  settings.fileTransferPolicy = zanvo::FileTransferPolicy::readWrite;
  settings.sharedFolderURL = shared;
  makeController(settings);
  loop.run(controller->startSharing(), 30s);
  // The test did not create the folder, so it exists because the host made it on starting.
  ASSERT_TRUE(std::filesystem::is_directory(shared));
  std::ofstream(shared / "hello.txt") << "from the host";
  connectViewer();
  // Keeps the parts of a download inside the test's own directory.
  session->setDownloadStagingParentForTesting(dir.path() / "staging");

  const auto listing = boost::uuids::random_generator()();
  loop.run(session->listDirectory(listing, ""));
  auto listed = loop.run(events.nextSkipping<VE::DirectoryListed>(20s), 30s);
  // The answer carries the ID of the request, which is how a viewer matches a listing to its
  // question.
  EXPECT_EQ(listed.requestID, listing);
  ASSERT_EQ(listed.entries.size(), 1u);
  EXPECT_EQ(listed.entries[0].name, "hello.txt");

  const auto local = dir.path() / "upload.bin";
  std::ofstream(local) << std::string(200000, 'u');
  // The upload is awaited to its end, so the size in the shared folder can be checked straight
  // away. The name is new there, so the conflict policy does not refuse it.
  loop.run(session->uploadFile(local, "upload.bin", boost::uuids::random_generator()(),
                               zanvo::UploadConflictPolicy::failIfExists),
           60s);
  EXPECT_EQ(std::filesystem::file_size(shared / "upload.bin"), 200000u);

  // This returns before the file is complete; the completion comes as an event that says where the
  // file was put.
  loop.run(session->downloadFile(boost::uuids::random_generator()(), "hello.txt"));
  auto downloaded = loop.run(events.nextSkipping<VE::FileDownloadCompleted>(30s), 40s);
  std::ifstream in(downloaded.download.fileURL);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "from the host");
  // The service's audit sentences reach the controller's log.
  EXPECT_TRUE(waitUntil([&] {
    for (const auto& line : audit())
      if (line.find("upload.bin") != std::string::npos) return true;
    return false;
  }));
}


TEST_F(HostControllerEndToEnd, AStandardViewerWaitsForTheQueueThenShowsTheMonitorAndTypes) {
  const auto viewerProgram = zanvo::testing::requireProgram("vncviewer", "tigervnc-viewer");
  const auto xdotool = zanvo::testing::requireProgram("xdotool", "xdotool");
  if (viewerProgram.empty() || xdotool.empty()) return;
  HostSettings settings;
  settings.enableVeNCryptInterop = true;
  makeController(settings);
  x->createWindow(30, 30, 250, 150, 0x8040C0);
  Window stripes = x->createWindow(320, 260, 200, 100, 0x10C0C0);
  // Fills the upper left quarter of the window in a second colour, so a picture that is mirrored
  // or shifted cannot match.
  x->fill(stripes, 0, 0, 100, 50, 0xF0F000);
  loop.run(controller->startSharing(), 30s);
  ASSERT_TRUE(controller->boundVeNCryptPort());
  // The viewer's own desktop, as large as the shared monitor.
  testing::XvfbServer viewerX(kMonitorWidth, kHeight);
  ASSERT_TRUE(viewerX.ok());
  // Give the viewer's keyboard the letters, so that xdotool types them with
  // the legacy keysyms a standard viewer sends rather than binding spare keys.
  const auto xmodmap = zanvo::testing::requireProgram("xmodmap", "x11-xserver-utils");
  ASSERT_FALSE(xmodmap.empty());
  const auto mapped = zanvo::testing::runProgram(
      {"/usr/bin/env", "DISPLAY=" + viewerX.display(), xmodmap, "-e", "keycode 200 = lstroke Lstroke", "-e",
       "keycode 203 = eacute Eacute", "-e", "keycode 204 = ssharp", "-e", "keycode 205 = EuroSign"},
      std::chrono::milliseconds(20000));
  ASSERT_TRUE(mapped && mapped->first == 0) << "xmodmap failed";
  zanvo::testing::TemporaryDirectory dir;
  const std::string caPath = (dir.path() / "host.pem").string();
  // The viewer gets the host's own certificate as its CA file, which lets it verify the connection
  // without a question to the user.
  FILE* pem = std::fopen(caPath.c_str(), "w");
  ASSERT_TRUE(pem);
  PEM_write_X509(pem, hostIdentity->certificate().get());
  std::fclose(pem);
  // A home of its own keeps the viewer from reading or changing the settings of whoever runs the
  // test.
  std::filesystem::create_directories(dir.path() / "home");
  const std::vector<std::string> environment{"DISPLAY=" + viewerX.display(), "HOME=" + (dir.path() / "home").string()};
  // The double colon gives a port number; a single one would be taken as a display number. Full
  // screen puts the picture at the viewer screen's origin, so its pixels can be compared with the
  // host's one to one.
  zanvo::testing::ChildProcess viewer(
      {viewerProgram, "-SecurityTypes", "X509None", "-X509CA", caPath, "-FullScreen", "-Log", "CConnection:stderr:100",
       "localhost::" + std::to_string(*controller->boundVeNCryptPort())},
      (dir.path() / "viewer.log").string(), false, environment);

  ASSERT_TRUE(waitUntil([&] { return controller->incomingApprovals().currentChallenge().has_value(); }));
  const auto request = *controller->incomingApprovals().currentChallenge();
  ASSERT_TRUE(request.vencryptRequest());
  EXPECT_TRUE(auditHas("VeNCrypt viewer request from " + request.vencryptRequest()->peerEndpoint));
  // While the request waits in the queue, the viewer must not count as a client.
  EXPECT_TRUE(controller->activeClients().empty());
  controller->incomingApprovals().resolveCurrent(true);
  ASSERT_TRUE(waitUntil([&] { return controller->activeClients().size() == 1; }));
  EXPECT_EQ(controller->activeClients()[0].transportLabel, "VeNCrypt X509");

  // The viewer's screen shows the host's monitor (polled: it paints when it
  // likes). The viewer moves the host's pointer where its own is, and the
  // capture draws the cursor there, which XGetImage leaves out: the cursor's
  // place is not compared.
  const auto expected = x->readRoot(0, 0, kMonitorWidth, kHeight);
  testing::TestXClient viewerScreen(viewerX.display());
  // Still -1 if no comparison was made, which fails the check below as well.
  int64_t differing = -1;
  // The result is not used: the count from the last round is checked afterwards and says more than
  // a plain false.
  waitUntil([&] {
    const auto shot = viewerScreen.readRoot(0, 0, kMonitorWidth, kHeight);
    const auto [cursorX, cursorY] = pointer().first;
    differing = 0;
    for (size_t i = 0; i < shot.size(); i += 4) {
      // Four bytes make a pixel and 640 pixels a row: byte 2564 belongs to pixel 641, which is (1,
      // 1).
      const int px = static_cast<int>((i / 4) % kMonitorWidth), py = static_cast<int>((i / 4) / kMonitorWidth);
      // Leaves out a square reaching 39 pixels from the pointer in each direction. The pointer is
      // read anew each round, since the viewer may have moved it.
      if (std::abs(px - cursorX) < 40 && std::abs(py - cursorY) < 40) continue;
      for (int c = 0; c < 3; ++c) {
        // A difference of up to 2 per colour is accepted, which leaves room for rounding on the
        // way to the viewer's screen.
        if (std::abs(int(shot[i + c]) - int(expected[i + c])) > 2) {
          // A pixel counts once, however many of its colours are off.
          ++differing;
          break;
        }
      }
    }
    return differing == 0;
  }, 20s);
  EXPECT_EQ(differing, 0) << "pixels of the viewer's screen that differ from the host's monitor";

  // Text typed into the viewer's window reaches the host's focused client.
  ASSERT_TRUE(waitUntil([&] { return controller->isRemoteInputEffective(); }));
  TypingWindow typing(xvfb->display(), 400, 300);
  // Runs a command on the viewer's display, not the host's, so what xdotool does there has to
  // travel through the viewer to reach the host.
  auto run = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/env", "DISPLAY=" + viewerX.display()});
    auto result = zanvo::testing::runProgram(argv, std::chrono::milliseconds(20000));
    return result && result->first == 0;
  };
  // The host may receive this click too. (5, 5) is outside the typing window at (400, 300), so it
  // does not land there, and without a window manager a click does not move the focus.
  ASSERT_TRUE(run({xdotool, "mousemove", "5", "5", "click", "1"}));
  // The letters beyond ASCII are those put on spare keycodes with xmodmap above.
  const std::string text = "Hello, World! (a+b)=ok; caf\u00e9 Stra\u00dfe 5 \u20ac \u0142";
  ASSERT_TRUE(run({xdotool, "type", "--delay", "30", text}));
  EXPECT_TRUE(waitUntil([&] { return typing.text().size() >= text.size(); }));
  EXPECT_EQ(typing.text(), text);
  // The viewer ends before the objects declared earlier, its X server among them, are destroyed.
  viewer.stop();
}

}  // namespace
}  // namespace pellimor
