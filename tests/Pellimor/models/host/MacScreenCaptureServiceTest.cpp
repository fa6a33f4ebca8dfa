// The capture service's decisions over a scripted platform: which display,
// what configuration, and which of several overlapping starts and stops wins.
// (The real X11 platform is tested against Xvfb in platform/x11.)
#include "Pellimor/models/host/MacScreenCaptureService.hpp"

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/Task.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace pellimor {
namespace {

namespace asio = boost::asio;

// A stream whose start can be held open and whose stops are counted. Tests call the stored
// `onStopped` themselves to play the platform's notice that capture has ended.
class ScriptedStream : public CaptureStream {
 public:
  ScriptedStream(asio::io_context& context, CaptureStreamConfiguration configuration, CaptureStopHandler onStopped)
      : configuration(configuration), onStopped(std::move(onStopped)), gate_(context) {}
  CaptureStreamConfiguration configuration;
  CaptureStopHandler onStopped;
  bool holdStart = false;
  bool started = false;
  int stops = 0;

  asio::awaitable<void> startCapture() override {
    if (holdStart) {
      // A timer that never expires serves as a gate: the wait ends when letStart() cancels it, and
      // the resulting error is dropped so that the start goes on as a success. Cancelling reaches
      // only a wait already in progress, so the loop has to bring the start this far before
      // letStart() is called.
      gate_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    started = true;
  }
  asio::awaitable<void> stopCapture() override {
    ++stops;
    co_return;
  }
  void letStart() { gate_.cancel(); }

 private:
  asio::steady_timer gate_;
};

class ScriptedBackend : public ScreenCaptureBackend {
 public:
  explicit ScriptedBackend(asio::io_context& context) : context_(context) {}
  bool permitted = true;
  std::vector<PlatformDisplay> displays;
  uint32_t main = 0;
  bool holdNextStart = false;
  // Keeps a share in each stream, so a test can still inspect or call one that the service has let
  // go of.
  std::vector<std::shared_ptr<ScriptedStream>> streams;

  bool preflightScreenCaptureAccess() override { return permitted; }
  asio::awaitable<std::vector<PlatformDisplay>> shareableDisplays() override { co_return displays; }
  uint32_t mainDisplayID() override { return main; }
  std::shared_ptr<CaptureStream> makeStream(const CaptureStreamConfiguration& configuration, CaptureFrameHandler,
                                            CaptureStopHandler onStopped) override {
    auto stream = std::make_shared<ScriptedStream>(context_, configuration, std::move(onStopped));
    stream->holdStart = holdNextStart;
    // The hold applies to one stream. A start made after it runs through without waiting, which is
    // how a newer start can overtake a held one.
    holdNextStart = false;
    streams.push_back(stream);
    return stream;
  }

 private:
  asio::io_context& context_;
};

PlatformDisplay display(uint32_t id, int64_t w, int64_t h) {
  return PlatformDisplay{id, w, h, w, h, {0, 0, double(w), double(h)}};
}

class CaptureServiceTest : public ::testing::Test {
 protected:
  asio::io_context main;
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>(main);
  MacScreenCaptureService service{main.get_executor(), backend};
  std::vector<CaptureTerminationReason> stopReports;

  // While the start is still under way, `info` and `error` are both empty. Once it ends, one of
  // the two is set.
  struct Outcome {
    std::optional<MacDisplayInfo> info;
    std::exception_ptr error;
    zanvo::Task task;
  };
  std::unique_ptr<Outcome> start(std::optional<uint32_t> id, int32_t fps = 30) {
    // The coroutine writes through a raw pointer to this object, so it lives on the heap at a
    // fixed address. The caller has to keep it for as long as the start may still finish.
    auto outcome = std::make_unique<Outcome>();
    // The lambda captures nothing and takes what it needs as parameters. Parameters are copied
    // into the coroutine's frame, while captures would be gone with the temporary lambda at the
    // first suspension.
    outcome->task = zanvo::Task::start(main.get_executor(), [](CaptureServiceTest* self, Outcome* out,
                                                               std::optional<uint32_t> id,
                                                               int32_t fps) -> asio::awaitable<void> {
      try {
        out->info = co_await self->service.start(id, fps, {}, [self](CaptureTerminationReason r) {
          self->stopReports.push_back(std::move(r));
        });
      } catch (...) {
        out->error = std::current_exception();
      }
    }(this, outcome.get(), id, fps));
    settle();
    return outcome;
  }
  void settle() {
    // poll() runs whatever is ready, including handlers that become ready on the way, and does not
    // wait for timers. A held start therefore stays held. restart() is needed because the context
    // stops when it runs out of work.
    main.restart();
    main.poll();
  }
  void stop() {
    auto t = zanvo::Task::start(main.get_executor(), service.stop());
    settle();
  }
  static bool isCancellation(const std::exception_ptr& e) { return zanvo::Task::isCancellation(e); }
  // Needs a start that has failed, since rethrowing an empty exception pointer is undefined.
  static std::string message(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return x.what();
    }
  }
};

TEST_F(CaptureServiceTest, PicksTheMainDisplayEvenWhenNotFirstAndElseTheFirst) {
  backend->displays = {display(1, 800, 600), display(2, 1024, 768)};
  backend->main = 2;
  auto a = start(std::nullopt, 0);
  ASSERT_TRUE(a->info) << message(a->error);
  EXPECT_EQ(a->info->displayID, 2u);
  EXPECT_EQ(a->info->title, "Main Display (1024\u00D7768)");
  EXPECT_EQ(backend->streams.back()->configuration.framesPerSecond, 1) << "a rate below 1 counts as 1";
  EXPECT_TRUE(service.isCapturing());
  EXPECT_EQ(service.capturedPixelSize(), (CaptureSize{1024, 768}));

  // No display in the list has the id 99, so the choice falls back to the first entry.
  backend->main = 99;  // the main display is not shareable
  auto b = start(std::nullopt, -4);
  ASSERT_TRUE(b->info);
  EXPECT_EQ(b->info->displayID, 1u);
  EXPECT_EQ(b->info->title, "Display 1 (800\u00D7600)");
  EXPECT_EQ(backend->streams[0]->stops, 1) << "a new start tears the old stream down";
}

TEST_F(CaptureServiceTest, RefusalsCarryTheirTexts) {
  backend->displays = {display(1, 800, 600)};
  auto gone = start(5u);
  EXPECT_EQ(message(gone->error), "Requested display 5 is no longer connected");
  backend->displays.clear();
  auto none = start(std::nullopt);
  EXPECT_EQ(message(none->error), "No active macOS display available for capture");
  backend->permitted = false;
  // The display list is still empty here, yet the answer is about permission, so permission is
  // checked before the displays are looked at.
  auto denied = start(std::nullopt);
  EXPECT_EQ(message(denied->error),
            "Grant Screen Recording access to this copy of Pellimor in System Settings, then reopen it.");
  EXPECT_TRUE(backend->streams.empty());
  EXPECT_FALSE(service.isCapturing());
}

TEST_F(CaptureServiceTest, AStartOvertakenByAnotherIsCancelledAndItsStreamStopped) {
  backend->displays = {display(1, 800, 600), display(2, 640, 480)};
  backend->holdNextStart = true;
  auto first = start(1u);
  auto second = start(2u);
  // The first start resumes after the second has taken over. It has to notice this itself, since
  // its own stream reports a successful start.
  backend->streams[0]->letStart();
  settle();
  EXPECT_TRUE(isCancellation(first->error));
  ASSERT_TRUE(second->info);
  EXPECT_GE(backend->streams[0]->stops, 1);  // by the newer start, and again by its own failure path
  EXPECT_EQ(backend->streams[1]->stops, 0);
  EXPECT_EQ(service.activeDisplayID(), 2u);
  EXPECT_TRUE(service.isCapturing());
}

TEST_F(CaptureServiceTest, StopDuringAStartCancelsItAndLeavesNoStream) {
  backend->displays = {display(1, 800, 600)};
  backend->holdNextStart = true;
  auto pending = start(1u);
  stop();
  // The stream now starts successfully although stop() has already run, so the pending start must
  // not install it as the current one.
  backend->streams[0]->letStart();
  settle();
  EXPECT_TRUE(isCancellation(pending->error));
  EXPECT_GE(backend->streams[0]->stops, 1);
  EXPECT_FALSE(service.isCapturing());
  EXPECT_FALSE(service.activeDisplayID());
  EXPECT_TRUE(stopReports.empty()) << "a stop through stop() is not reported";
}

TEST_F(CaptureServiceTest, AStopNoticeIsReportedOnceAndOnlyForTheCurrentStream) {
  backend->displays = {display(1, 800, 600)};
  auto a = start(1u);
  auto old = backend->streams[0];
  auto b = start(1u);  // replaces the first stream
  // Calls the handler that the replaced stream was given. The service has to tell it from the
  // current stream's handler, or a late notice would end a capture that is still running.
  old->onStopped(CaptureTerminationReason::failed("late notice of a stream that is gone"));
  settle();
  EXPECT_TRUE(stopReports.empty());
  backend->streams[1]->onStopped(CaptureTerminationReason::userStopped());
  settle();
  ASSERT_EQ(stopReports.size(), 1u);
  EXPECT_EQ(stopReports[0], CaptureTerminationReason::userStopped());
  EXPECT_FALSE(service.isCapturing());
  // The first notice already made this stream no longer current, so repeating it adds no second
  // report.
  backend->streams[1]->onStopped(CaptureTerminationReason::userStopped());
  settle();
  EXPECT_EQ(stopReports.size(), 1u);
}

TEST_F(CaptureServiceTest, ANoticeWhileStartingClearsTheStateAndCancelsTheStart) {
  backend->displays = {display(1, 800, 600)};
  backend->holdNextStart = true;
  auto pending = start(1u);
  // The notice arrives while the stream's start is still held. The stop handler gets the reason,
  // and the caller of start() gets a cancellation, so the failure is not told twice.
  backend->streams[0]->onStopped(CaptureTerminationReason::failed("gone"));
  settle();
  backend->streams[0]->letStart();
  settle();
  EXPECT_TRUE(isCancellation(pending->error));
  ASSERT_EQ(stopReports.size(), 1u);
  EXPECT_EQ(stopReports[0], CaptureTerminationReason::failed("gone"));
  EXPECT_FALSE(service.isCapturing());
}

}  // namespace
}  // namespace pellimor
