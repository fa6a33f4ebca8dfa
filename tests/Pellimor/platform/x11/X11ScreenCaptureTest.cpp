// Screen capture against a real Xvfb: the display list from XRandR monitors,
// frames compared with an independent XGetImage, damage, the cursor, the
// mailbox under a slow consumer, and the ways a capture ends on its own.
// GoogleTest comes before Xlib, whose macros (None, Bool) it would trip over.
#include <gtest/gtest.h>

#include "Pellimor/models/host/CaptureFrameMailbox.hpp"
#include "Pellimor/models/host/MacScreenCaptureService.hpp"
#include "Pellimor/platform/x11/X11ScreenCaptureBackend.hpp"
#include "XvfbServer.hpp"

#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Task.hpp"

#include <X11/extensions/Xfixes.h>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>

namespace pellimor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zanvo::FrameDamageHints;
using zanvo::FrameRect;

/// Frames as the capture delivered them, copied at once so that no
/// shared-memory segment is held by the test.
class FrameSink {
 public:
  // One delivery: a copy of the pixels that owns its memory, and the damage hints that came with
  // it.
  struct Entry {
    zanvo::FrameBuffer pixels;
    FrameDamageHints hints;
  };

  // The returned handler keeps a pointer to this sink, so the sink has to outlive the capture. The
  // pixels are copied before the lock is taken, which keeps readers from waiting for the copy, and
  // the frame is let go on return so that its buffer can be reused.
  CaptureFrameHandler handler() {
    return [this](std::shared_ptr<const zanvo::CapturedFrame> frame, FrameDamageHints hints) {
      const auto shown = frame->materializeFrameBuffer();
      zanvo::FrameBuffer pixels(shown.width(), shown.height(), zanvo::Bytes(shown.pixels().begin(), shown.pixels().end()));
      std::lock_guard lock(mutex_);
      entries_.push_back({std::move(pixels), std::move(hints)});
    };
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  // Returns a copy, because a later delivery may move the vector's storage while the caller is
  // still comparing. An index past the end throws.
  Entry at(size_t i) {
    std::lock_guard lock(mutex_);
    return entries_.at(i);
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Polls the condition every 2 ms. Sleeping by co_await leaves the main loop free to run the
// capture's own work, which a blocking sleep would hold up. The condition is tested before the
// deadline, so one that comes true during the last sleep still counts.
asio::awaitable<bool> eventually(std::function<bool()> condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await zanvo::sleepFor(2ms);
  }
  co_return true;
}

bool covers(const FrameDamageHints& hints, int64_t x, int64_t y) {
  // Unknown damage means that anything may have changed, so it covers every point. Tests that want
  // exact damage must check the kind as well, or this would hide missing rectangles.
  if (hints.kind() == FrameDamageHints::Kind::unknown) return true;
  for (const auto& r : hints.rectangles())
    if (x >= r.x && x < r.maxX() && y >= r.y && y < r.maxY()) return true;
  return false;
}

// Adds up the rectangles without merging them, so overlapping parts count twice and the sum is an
// upper bound of the covered area.
int64_t hintArea(const FrameDamageHints& hints) {
  int64_t area = 0;
  for (const auto& r : hints.rectangles()) area += r.width * r.height;
  return area;
}

/// An Xvfb of odd size split into two monitors, and the capture service on it.
class X11CaptureTest : public ::testing::Test {
 protected:
  // The odd height of 721 is captured as 720. With the left monitor 601 wide, 1281 - 601 = 680
  // columns remain for the right one.
  static constexpr int kScreenWidth = 1281, kScreenHeight = 721;
  static constexpr int kLeftWidth = 601;  // captured 600 wide; the right monitor is 680 wide
  static constexpr int kLeftCapture = 600;

  // The monitors are added before the service exists, so its first listing already shows both. The
  // backend works on the pool, the service on the main loop.
  void SetUp() override {
    server = std::make_unique<testing::XvfbServer>(kScreenWidth, kScreenHeight);
    ASSERT_TRUE(server->ok()) << "Xvfb did not start";
    client = std::make_unique<testing::TestXClient>(server->display());
    left = client->addMonitor("PellimorLeft", 0, 0, kLeftWidth, kScreenHeight, false, true);
    right = client->addMonitor("PellimorRight", kLeftWidth, 0, kScreenWidth - kLeftWidth, kScreenHeight, true, false);
    backend = std::make_shared<X11ScreenCaptureBackend>(pool.get_executor(), server->display());
    service = std::make_unique<MacScreenCaptureService>(main.executor(), backend);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed early, and then there is no service. The capture is
    // stopped before the pool is joined, because join waits for the work still outstanding there.
    if (service) main.run(service->stop());
    service.reset();
    pool.join();
  }

  // Starts a capture that reports into the fixture: frames go to the sink, and a capture that ends
  // on its own adds its reason to stops.
  asio::awaitable<MacDisplayInfo> startCapture(uint32_t display) {
    co_return co_await service->start(display, 30, sink.handler(),
                                      [this](CaptureTerminationReason reason) { stops.push_back(std::move(reason)); });
  }

  asio::thread_pool pool{2};
  zanvo::IoContextMainActor main;
  // What the capture reports; outlives the service's stop in TearDown.
  FrameSink sink;
  std::vector<CaptureTerminationReason> stops;
  // Declared before its users, so that the client, the backend and the service are destroyed while
  // the server object still exists.
  std::unique_ptr<testing::XvfbServer> server;
  std::unique_ptr<testing::TestXClient> client;
  // The atoms naming the monitors, which also serve as the display IDs of the capture service.
  Atom left = 0, right = 0;
  std::shared_ptr<X11ScreenCaptureBackend> backend;
  std::unique_ptr<MacScreenCaptureService> service;
};

// Sizes are rounded down to even numbers: 680 x 721 is listed as 680 x 720, and the width of 601
// as 600.
TEST_F(X11CaptureTest, ListsTheMonitorsWithEvenSizesAndTheMainDisplayTitled) {
  const auto displays = main.run(service->availableDisplays());
  ASSERT_EQ(displays.size(), 2u);
  // The server lists the primary monitor first.
  EXPECT_EQ(displays[0].displayID, right);
  EXPECT_EQ(displays[0].title, "Main Display (680\u00D7720)");
  EXPECT_EQ(displays[0].pixelWidth, 680);
  EXPECT_EQ(displays[0].pixelHeight, 720);
  // The bounds keep the monitor's real place and size, with the odd height that the pixel size
  // above has lost.
  EXPECT_EQ(displays[0].pointBounds, (PointRect{601, 0, 680, 721}));
  EXPECT_EQ(displays[1].displayID, left);
  EXPECT_EQ(displays[1].title, "Display 2 (600\u00D7720)");
  // Captured width over monitor width, slightly below 1 because one column of the 601 is given up.
  EXPECT_DOUBLE_EQ(displays[1].backingScaleFactor, 600.0 / 601.0);
  EXPECT_TRUE(displays[0].descriptor(service->mainDisplayID()).isPrimary);
  EXPECT_FALSE(displays[1].descriptor(service->mainDisplayID()).isPrimary);
  EXPECT_EQ(displays[0].descriptor(service->mainDisplayID()).originX, 601);

  // Without a requested display the main one is captured.
  const auto info = main.run(service->start(std::nullopt, 30, sink.handler(), {}));
  EXPECT_EQ(info.displayID, right);
  EXPECT_TRUE(service->isCapturing());
  EXPECT_EQ(service->capturedPixelSize(), (CaptureSize{680, 720}));
}

TEST_F(X11CaptureTest, ARequestedDisplayThatIsGoneFailsInsteadOfFallingBack) {
  try {
    // Atoms up to 68 are predefined by X, so a monitor name interned by the test cannot have the
    // number 5.
    main.run(service->start(uint32_t{5}, 30, sink.handler(), {}));
    FAIL() << "the start should have failed";
  } catch (const ScreenCaptureServiceError& e) {
    EXPECT_STREQ(e.what(), "Requested display 5 is no longer connected");
  }
  EXPECT_FALSE(service->isCapturing());
}

TEST_F(X11CaptureTest, CapturedFramesEqualTheDrawnPixelsAndTheirDamageCoversEveryChange) {
  // The cursor is drawn into captured frames but is missing from readRoot, so over the left
  // monitor it would make the two pictures differ.
  client->movePointer(kLeftWidth + 600, 700);  // out of the way, on the other monitor
  main.run([&]() -> asio::awaitable<void> {
    co_await startCapture(left);
    // Checks inside these coroutines use EXPECT, because the ASSERT macros contain a plain return,
    // which a coroutine does not allow.
    EXPECT_TRUE(co_await eventually([&] { return sink.count() >= 1; })) << "no first frame";
    // The first frame has no predecessor to compare with, so its damage has to be unknown.
    EXPECT_EQ(sink.at(0).hints, FrameDamageHints::unknown());
    const auto firstCount = sink.count();

    const Window w = client->createWindow(40, 30, 300, 200, 0x203040);
    client->fill(w, 10, 10, 50, 40, 0xFF0000);
    client->fill(w, 100, 60, 80, 30, 0x00FF00);
    client->drawText(w, 20, 150, "Pellimor 0123 XYZ", 0xFFFFFF);
    // Read over the connection that did the drawing. The server handles a connection's requests in
    // order, so this picture includes all the draws above.
    const auto expected = client->readRoot(0, 0, kLeftCapture, 720);
    auto matches = [&] {
      // Asks for a frame newer than the drawing, and then compares just the newest one, since the
      // draws may be spread over several frames.
      if (sink.count() <= firstCount) return false;
      const auto& px = sink.at(sink.count() - 1).pixels.pixels();
      // Four bytes per pixel, of which blue, green and red are compared; the fourth holds no
      // colour.
      for (size_t i = 0; i < expected.size(); i += 4)
        if (px[i] != expected[i] || px[i + 1] != expected[i + 1] || px[i + 2] != expected[i + 2]) return false;
      return true;
    };
    EXPECT_TRUE(co_await eventually(matches)) << "the captured frame never matched the screen";

    // Every pixel that changed between consecutive frames lies in the hints,
    // and the hints are not much larger than what was drawn.
    int64_t hinted = 0;
    for (size_t i = firstCount; i < sink.count(); ++i) {
      const auto before = sink.at(i - 1), after = sink.at(i);
      // Needed for the loop below: with unknown damage, covers would accept every pixel.
      EXPECT_NE(after.hints.kind(), FrameDamageHints::Kind::unknown);
      int outside = 0;
      for (int64_t y = 0; y < 720; ++y)
        for (int64_t x = 0; x < kLeftCapture; ++x)
          if (!(before.pixels.pixel(x, y) == after.pixels.pixel(x, y)) && !covers(after.hints, x, y)) ++outside;
      EXPECT_EQ(outside, 0) << "changed pixels outside the hints of frame " << i;
      hinted += hintArea(after.hints);
    }
    // The sum over all these frames may reach twice the window's area, 120000 pixels, which allows
    // for repeated damage. One full-frame hint of 600 x 720 = 432000 would already fail.
    EXPECT_LE(hinted, 2 * 300 * 200) << "the hints cover far more than the window";
  }());
}

// A buffer back from the consumer is brought up to date by reading only the
// rows changed since it was last filled: with frames held so that the
// buffers rotate, every frame must still be the whole screen.
TEST_F(X11CaptureTest, BuffersReusedInTurnStillHoldTheWholeScreen) {
  // Keeps the cursor off the left monitor, since the comparison with readRoot below knows nothing
  // of it.
  client->movePointer(kLeftWidth + 600, 700);
  const Window w = client->createWindow(0, 0, kLeftCapture, 720, 0x000000);
  std::mutex mutex;
  std::deque<std::shared_ptr<const zanvo::CapturedFrame>> held;  // the newest three
  auto onFrame = [&](std::shared_ptr<const zanvo::CapturedFrame> frame, FrameDamageHints) {
    std::lock_guard lock(mutex);
    held.push_back(std::move(frame));
    // Dropping the oldest frame lets its buffer go back to the capture, while the three still held
    // force it to fill others in between.
    if (held.size() > 3) held.pop_front();
  };
  auto newestIsTheScreen = [&](const std::vector<uint8_t>& screen) {
    std::lock_guard lock(mutex);
    // No frame yet counts as not matching, so the caller goes on polling.
    if (held.empty()) return false;
    const auto shown = held.back()->materializeFrameBuffer().pixels();
    for (size_t i = 0; i < screen.size(); i += 4)
      if (shown[i] != screen[i] || shown[i + 1] != screen[i + 1] || shown[i + 2] != screen[i + 2]) return false;
    return true;
  };
  // A fixed seed, so that a failing build draws the same rectangles again.
  std::mt19937 random(5);
  main.run([&]() -> asio::awaitable<void> {
    co_await service->start(left, 60, onFrame, {});
    for (int i = 0; i < 16; ++i) {
      // The ranges keep the drawing inside the picture: the largest x is 560, and 560 + 40 = 600;
      // the largest y is 680, and 680 + 40 = 720.
      std::uniform_int_distribution<int> x(0, kLeftCapture - 40), y(0, 720 - 40), size(1, 40);
      // A different colour in each round makes leftovers of an earlier one visible. The product
      // leaves 24 bits in the last round, 16 * 0x102030 = 0x1020300, but its low part 0x020300 is
      // still a new colour.
      client->fill(w, x(random), y(random), size(random), size(random), 0x102030u * uint32_t(i + 1));
      const auto screen = client->readRoot(0, 0, kLeftCapture, 720);
      // Waits for this drawing before the next one, so each round needs at least one up-to-date
      // frame and the buffers do rotate.
      EXPECT_TRUE(co_await eventually([&] { return newestIsTheScreen(screen); }))
          << "after drawing " << i << " the newest frame is not the screen";
    }
    {
      // The lock ends with this block, before the wait for stop, so a frame delivered meanwhile
      // can still take the mutex.
      std::lock_guard lock(mutex);
      held.clear();
    }
    co_await service->stop();  // before the locals the frame handler uses go
  }());
}

TEST_F(X11CaptureTest, AnIdleScreenDeliversNothingAfterTheFirstFrame) {
  client->movePointer(kLeftWidth + 600, 700);
  main.run([&]() -> asio::awaitable<void> {
    co_await startCapture(left);
    EXPECT_TRUE(co_await eventually([&] { return sink.count() >= 1; }));
    // Drawing on the other monitor is not this capture's damage either.
    const Window other = client->createWindow(kLeftWidth + 10, 10, 100, 100, 0x00FF00);
    client->fill(other, 0, 0, 50, 50, 0xFF00FF);
    // That nothing arrives cannot be waited for, so the test gives a wrong frame 600 ms to show
    // up.
    co_await zanvo::sleepFor(600ms);
    EXPECT_EQ(sink.count(), 1u);
  }());
}

TEST_F(X11CaptureTest, TheCursorIsCompositedAndMovingItDamagesTheOldAndNewPlaces) {
  // Places the cursor well inside the left monitor, whose origin is 0,0, so that screen and frame
  // positions agree here.
  client->movePointer(100, 100);
  main.run([&]() -> asio::awaitable<void> {
    co_await startCapture(left);
    EXPECT_TRUE(co_await eventually([&] { return sink.count() >= 1; }));
    XFixesCursorImage* cursor = XFixesGetCursorImage(client->get());
    if (!cursor) {
      ADD_FAILURE() << "no cursor image";
      co_return;
    }
    // The pointer position is where the hotspot lies, not the image's corner. With a hotspot of
    // 7,7 the image would start at 93,93.
    const FrameRect oldRect{100 - cursor->xhot, 100 - cursor->yhot, cursor->width, cursor->height};
    // The screen itself holds no cursor; the frame does where it is opaque.
    const auto screen = client->readRoot(0, 0, kLeftCapture, 720);
    int opaque = 0, differing = 0;
    for (int y = 0; y < cursor->height; ++y)
      for (int x = 0; x < cursor->width; ++x) {
        // XFixes stores one pixel per unsigned long, which is 64 bits wide on many systems; the
        // ARGB value is in the low 32.
        const uint32_t argb = static_cast<uint32_t>(cursor->pixels[y * cursor->width + x]);
        // Opaque pixels replace the screen and can be compared exactly. Translucent ones are mixed
        // with what lies below, so they are left out.
        if ((argb >> 24) != 0xFF) continue;
        ++opaque;
        const int64_t fx = oldRect.x + x, fy = oldRect.y + y;
        const auto p = sink.at(0).pixels.pixel(fx, fy);
        EXPECT_EQ(p.red, (argb >> 16) & 0xFF);
        EXPECT_EQ(p.green, (argb >> 8) & 0xFF);
        EXPECT_EQ(p.blue, argb & 0xFF);
        // The row stride is the captured width of 600 pixels, as requested from readRoot above.
        const uint8_t* s = screen.data() + (fy * kLeftCapture + fx) * 4;
        // Counts the places where the cursor changed the picture. Without this, a cursor of the
        // background's colour would pass the colour checks even if it had not been drawn.
        if (s[0] != p.blue || s[1] != p.green || s[2] != p.red) ++differing;
      }
    EXPECT_GT(opaque, 0);
    EXPECT_GT(differing, 0) << "the cursor is not in the frame";

    client->movePointer(400, 300);
    // Computed before the image is freed, because it still needs the hotspot and the size. The
    // cursor is assumed to keep its shape between the two places.
    const FrameRect newRect{400 - cursor->xhot, 300 - cursor->yhot, cursor->width, cursor->height};
    XFree(cursor);
    EXPECT_TRUE(co_await eventually([&] { return sink.count() >= 2; })) << "moving the cursor gave no frame";
    const auto hints = sink.at(sink.count() - 1).hints;
    // Checked first because unknown damage would satisfy both corner checks below.
    EXPECT_EQ(hints.kind(), FrameDamageHints::Kind::rects);
    for (const auto& r : {oldRect, newRect}) {
      // Tests the first and the last pixel of each place; maxX and maxY lie one past the end.
      EXPECT_TRUE(covers(hints, r.x, r.y) && covers(hints, r.maxX() - 1, r.maxY() - 1))
          << "cursor place " << r.x << "," << r.y << " not damaged";
    }
  }());
}

// The capture has to end by itself here: the test never calls stop before it checks for the notice
// and for isCapturing.
TEST_F(X11CaptureTest, ARemovedMonitorEndsTheCaptureWithTheDisplayGoneText) {
  main.run([&]() -> asio::awaitable<void> {
    co_await startCapture(right);
    EXPECT_TRUE(co_await eventually([&] { return sink.count() >= 1; }));
    client->deleteMonitor(right);
    EXPECT_TRUE(co_await eventually([&] { return !stops.empty(); }, 5s)) << "no stop notice";
  }());
  // Exactly one notice, even though the capture may meet the missing monitor more than once.
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0], CaptureTerminationReason::failed("Requested display " + std::to_string(right) +
                                                       " is no longer connected"));
  EXPECT_FALSE(service->isCapturing());
}

TEST_F(X11CaptureTest, AnXServerThatDiesEndsTheCaptureWithoutEndingTheProcess) {
  main.run([&]() -> asio::awaitable<void> {
    co_await startCapture(left);
    EXPECT_TRUE(co_await eventually([&] { return sink.count() >= 1; }));
    // The test's own connection is closed before the server dies. Xlib's default handler for a
    // lost connection exits the process.
    client.reset();
    server->kill();
    EXPECT_TRUE(co_await eventually([&] { return !stops.empty(); }, 5s)) << "no stop notice";
  }());
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].kind, CaptureTerminationReason::Kind::failed);
  EXPECT_FALSE(service->isCapturing());
  // The backend reports the lost server as an error, not an exit.
  EXPECT_THROW(main.run(service->availableDisplays()), X11Error);
}

// Holds the first delivery while three changes are captured, then checks that the next delivery
// carries the damage of all three. A second part does the same across a change of frame size,
// where old damage no longer applies.
TEST_F(X11CaptureTest, FramesFasterThanTheConsumerCollapseInTheMailboxWithAllTheirDamage) {
  client->movePointer(kLeftWidth + 600, 700);
  const Window w = client->createWindow(0, 0, kLeftCapture, 720, 0x000000);
  // The consumer holds each delivery until the test lets it go.
  std::mutex mutex;
  std::vector<FrameDamageHints> delivered;
  std::vector<int64_t> widths;
  bool release = false;
  std::condition_variable released;
  auto mailbox = CaptureFrameMailbox::make(pool.get_executor(), [&](CaptureFrameMailbox::Frame frame,
                                                                    FrameDamageHints hints) -> asio::awaitable<void> {
    {
      std::unique_lock lock(mutex);
      // Recorded before the wait, so deliveredCount shows that a delivery has arrived while it is
      // still being held.
      delivered.push_back(hints);
      widths.push_back(frame->width());
      // This blocks a pool thread and not just the coroutine, which leaves one of the pool's two
      // threads for the capture. The mutex is free during the wait, and the predicate catches a
      // release given before the wait began.
      released.wait(lock, [&] { return release; });
      // Uses up the release, so one letGo passes one delivery.
      release = false;
    }
    co_return;
  });
  auto letGo = [&] {
    std::lock_guard lock(mutex);
    release = true;
    released.notify_all();
  };
  auto deliveredCount = [&] {
    std::lock_guard lock(mutex);
    return delivered.size();
  };
  // Atomic because the frame handler may run on another thread than the test that polls them. The
  // second counts frames 680 wide, which come from the right monitor.
  std::atomic<int> captured{0}, capturedRight{0};
  auto onFrame = [&](std::shared_ptr<const zanvo::CapturedFrame> frame, FrameDamageHints hints) {
    ++captured;
    if (frame->width() == 680) ++capturedRight;
    mailbox->submit(std::move(frame), hints);
  };
  main.run([&]() -> asio::awaitable<void> {
    co_await service->start(left, 60, onFrame, {});
    EXPECT_TRUE(co_await eventually([&] { return deliveredCount() == 1; }));  // held
    // Three changes, each captured as its own frame while the first is held.
    const std::vector<FrameRect> drawn{{10, 10, 20, 20}, {300, 200, 30, 10}, {500, 600, 12, 40}};
    for (const auto& r : drawn) {
      // Waiting for a new frame after each draw keeps the changes in separate frames, so that the
      // mailbox has something to collapse.
      const int before = captured;
      client->fill(w, int(r.x), int(r.y), int(r.width), int(r.height), 0xFFFFFF);
      EXPECT_TRUE(co_await eventually([&] { return captured > before; }));
    }
    letGo();
    EXPECT_TRUE(co_await eventually([&] { return deliveredCount() == 2; }));
    {
      std::lock_guard lock(mutex);
      for (const auto& r : drawn) {
        // Delivery 1 is the first one after the held frame, so the damage of all three draws has
        // to be in it.
        EXPECT_TRUE(covers(delivered[1], r.x, r.y) && covers(delivered[1], r.maxX() - 1, r.maxY() - 1))
            << "the change at " << r.x << "," << r.y << " was lost in the collapse";
      }
    }
    // A capture of another size replaces the waiting frame: full comparison.
    client->fill(w, 50, 50, 5, 5, 0x808080);
    co_await service->start(right, 60, onFrame, {});
    // The right monitor's frame must be in the mailbox before the consumer goes on; otherwise a
    // left frame could be the third delivery, with a width of 600.
    EXPECT_TRUE(co_await eventually([&] { return capturedRight > 0; }));
    letGo();
    EXPECT_TRUE(co_await eventually([&] { return deliveredCount() == 3; }));
    letGo();
    co_await service->stop();
  }());
  mailbox->stop();
  // More right frames may have come after the third. This lets go of a consumer that holds one,
  // which would otherwise keep its pool thread blocked and make the join in TearDown wait forever.
  letGo();
  std::lock_guard lock(mutex);
  // Stops the test before the indexing below. There may be more than three deliveries, but the
  // third is the one that follows the size change.
  ASSERT_GE(delivered.size(), 3u);
  EXPECT_EQ(widths[2], 680);
  // Rectangles collected for a 600 wide picture say nothing about one 680 wide, so the hints must
  // fall back to unknown.
  EXPECT_EQ(delivered[2], FrameDamageHints::unknown());
}

TEST_F(X11CaptureTest, AConsumerHoldingEveryBufferPausesCaptureWithoutLosingDamage) {
  client->movePointer(kLeftWidth + 600, 700);
  const Window w = client->createWindow(0, 0, kLeftCapture, 720, 0x000000);
  std::mutex mutex;
  std::vector<std::shared_ptr<const zanvo::CapturedFrame>> held;
  std::vector<FrameDamageHints> hints;
  // Keeps each frame, and with it the buffer, until the test clears the list. The hints are kept
  // separately and survive that.
  auto onFrame = [&](std::shared_ptr<const zanvo::CapturedFrame> frame, FrameDamageHints h) {
    std::lock_guard lock(mutex);
    held.push_back(std::move(frame));
    hints.push_back(std::move(h));
  };
  auto count = [&] {
    std::lock_guard lock(mutex);
    return held.size();
  };
  main.run([&]() -> asio::awaitable<void> {
    co_await service->start(left, 60, onFrame, {});
    EXPECT_TRUE(co_await eventually([&] { return count() >= 1; }));
    constexpr int kInFlight = 8;  // the capture's buffers
    // The first frame holds one buffer and these seven draws take the rest: after draw i there
    // must be i + 2 frames, so the last round waits for 8.
    for (int i = 0; i < kInFlight - 1; ++i) {
      client->fill(w, 10 * i, 10, 5, 5, 0xFFFFFF);
      EXPECT_TRUE(co_await eventually([&] { return count() >= size_t(i + 2); }));
    }
    // Three more draws, at x = 70, 80 and 90, for which no buffer is free.
    for (int i = kInFlight - 1; i < kInFlight + 2; ++i) client->fill(w, 10 * i, 10, 5, 5, 0xFFFFFF);
    co_await zanvo::sleepFor(300ms);
    // An exact count: fewer would mean that a buffer was not used, more that a held one was
    // replaced or the limit ignored.
    EXPECT_EQ(count(), size_t(kInFlight)) << "capture went past the buffers in flight";
    {
      std::lock_guard lock(mutex);
      held.clear();  // the consumer lets go
    }
    EXPECT_TRUE(co_await eventually([&] { return count() >= 1; })) << "capture did not resume";
    std::lock_guard lock(mutex);
    // Draws made while paused are in the first frame after the pause.
    EXPECT_TRUE(covers(hints.back(), 80, 10) && covers(hints.back(), 90, 10));
    // The buffer reused after the pause was brought up to date everywhere.
    const auto expected = client->readRoot(0, 0, kLeftCapture, 720);
    const auto shown = held.back()->materializeFrameBuffer().pixels();
    // Counts all differences instead of stopping at the first, so a failure shows how much of the
    // reused buffer was stale.
    size_t differing = 0;
    for (size_t i = 0; i < expected.size(); i += 4)
      if (shown[i] != expected[i] || shown[i + 1] != expected[i + 1] || shown[i + 2] != expected[i + 2]) ++differing;
    EXPECT_EQ(differing, 0u) << "the frame after the pause is not the screen";
    held.clear();
    co_await service->stop();  // before the locals the frame handler uses go
  }());
}

}  // namespace
}  // namespace pellimor

namespace pellimor {
namespace {

// The screen is 16 columns wider than the limit, so the width is scaled by 16384 / 16400 while the
// height of 32 stays as it is. The coloured strips at both ends show whether the picture is
// squeezed or merely cut off.
TEST(X11CaptureOfAWideMonitor, AMonitorWiderThan16384IsScaledDownToIt) {
  constexpr int kWidth = 16400, kHeight = 32;
  testing::XvfbServer server(kWidth, kHeight);
  ASSERT_TRUE(server.ok()) << "Xvfb did not start";
  testing::TestXClient client(server.display());
  client.movePointer(10, 10);
  const Window w = client.createWindow(0, 0, kWidth, kHeight, 0x000000);
  // Red fills columns 16300 to 16399, the far right end, part of which would be missing if the
  // frame were cut off at 16384.
  client.fill(w, 16300, 0, 100, kHeight, 0xFF0000);
  client.fill(w, 0, 0, 40, kHeight, 0x00FF00);
  asio::thread_pool pool(2);
  zanvo::IoContextMainActor main;
  FrameSink sink;
  auto backend = std::make_shared<X11ScreenCaptureBackend>(pool.get_executor(), server.display());
  MacScreenCaptureService service(main.executor(), backend);
  main.run([&]() -> asio::awaitable<void> {
    const auto info = co_await service.start(std::nullopt, 30, sink.handler(), {});
    EXPECT_EQ(info.pixelWidth, 16384);
    EXPECT_EQ(info.pixelHeight, 32);
    EXPECT_TRUE(co_await eventually([&] { return sink.count() >= 1; })) << "no frame";
    // Without a frame, the access below would throw and hide the message above.
    if (sink.count() == 0) co_return;
    const auto frame = sink.at(0).pixels;
    EXPECT_EQ(frame.width(), 16384);
    // Every frame column shows the screen column it stands for.
    const auto screen = client.readRoot(0, 0, kWidth, kHeight);
    int mismatched = 0;
    for (int64_t y = 0; y < 32; ++y)
      for (int64_t x = 0; x < 16384; ++x) {
        // Integer division picks the screen column to the left: frame column 16383 shows 16383 *
        // 16400 / 16384 = 16398, and 8000 shows 8007.
        const int64_t sx = x * kWidth / 16384;
        const uint8_t* s = screen.data() + (y * kWidth + sx) * 4;
        const auto p = frame.pixel(x, y);
        // The cursor sits near the left edge; leave its corner out.
        if (x < 64 && y < 32) continue;
        if (p.blue != s[0] || p.green != s[1] || p.red != s[2]) ++mismatched;
      }
    EXPECT_EQ(mismatched, 0);
    // Frame column 16383 shows screen column 16398, inside the red strip; column 8000 shows 8007,
    // which is still black.
    EXPECT_EQ(frame.pixel(16383, 5).red, 255);
    EXPECT_EQ(frame.pixel(8000, 5).red, 0);

    // Damage is scaled with the picture.
    client.fill(w, 8200, 4, 10, 10, 0xFFFFFF);
    EXPECT_TRUE(co_await eventually([&] { return sink.count() >= 2; }));
    const auto hints = sink.at(sink.count() - 1).hints;
    // The drawn columns 8200 to 8209 become 8192 to 8200 in the frame. The rows 4 to 13 are not
    // scaled.
    EXPECT_TRUE(covers(hints, 8200 * 16384 / kWidth, 4) && covers(hints, 8209 * 16384 / kWidth, 13));
    // The drawing covers 10 x 10 pixels; the bound of 400 leaves room for rounding outwards but
    // not for whole rows of the frame.
    EXPECT_LE(hintArea(hints), 20 * 20);
    // The capture ends before the pool is joined below and while the sink it writes to still
    // exists.
    co_await service.stop();
  }());
  pool.join();
}

}  // namespace
}  // namespace pellimor
