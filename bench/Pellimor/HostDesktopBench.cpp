// Capture and input on a private Xvfb.
//
// BM_Capture/<size> runs the screen capture service while a painter client
// repaints the whole monitor as fast as the server lets it; BM_BareShmGetImage
// is the reference: nothing but XShmGetImage of the same rectangle into one
// segment, under the same painter, in the same process. They are interleaved
// (random interleaving and repetitions are on by default). Counters give the
// CPU per frame of this process (without the painter's thread) and of the X
// server (which includes the painter's drawing, the same for both).
// BM_IdleScreen watches an idle monitor for 10 s; BM_DrawToFrame measures
// how long a small drawing takes to arrive as a frame at 30 frames a second;
// BM_InputEvents injects pointer moves and counts what a client receives.
#include <gtest/gtest.h>  // the test helpers below report through it

#include "Pellimor/ProcessCpu.hpp"
#include "Pellimor/models/host/MacInputInjector.hpp"
#include "Pellimor/models/host/MacScreenCaptureService.hpp"
#include "Pellimor/platform/x11/X11InputEmitter.hpp"
#include "Pellimor/platform/x11/X11ScreenCaptureBackend.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/thread_pool.hpp>
#include <boost/uuid/random_generator.hpp>

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "XvfbServer.hpp"

namespace pellimor {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The Xvfb screen, the painter's window and the search for the large monitor in main all use this
// size, so they must change together.
constexpr int kScreenWidth = 3840, kScreenHeight = 2160;

// Filled by main before any benchmark runs. Members are destroyed in reverse order, so the monitor
// client disconnects before the server goes away.
struct Desktop {
  std::unique_ptr<testing::XvfbServer> server;
  std::unique_ptr<testing::TestXClient> monitors;  // holds the 1080p monitor
  uint32_t fullHD = 0;
  uint32_t ultraHD = 0;
};
// Points at a local of main. The benchmarks dereference it unchecked, so it must be set before
// they run.
Desktop* desktop = nullptr;

// This clock adds up all threads of the process, the painter's included, which is why the callers
// that run a Painter subtract its cpuSeconds().
double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double serverCpuSeconds() { return bench::processCpuSecondsOf(desktop->server->pid()); }

/// Repaints a window over the whole screen in alternating colours while it lives.
class Painter {
 public:
  Painter() : client_(desktop->server->display()) {
    // Created before the thread starts. From then until the join, the thread is the sole user of
    // this connection.
    window_ = client_.createWindow(0, 0, kScreenWidth, kScreenHeight, 0x000000);
    thread_ = std::thread([this] {
      Display* d = client_.get();
      GC gc = XCreateGC(d, window_, 0, nullptr);
      for (uint32_t i = 0; running_; ++i) {
        XSetForeground(d, gc, (i & 1) ? 0x3060C0 : 0xC06030);
        XFillRectangle(d, window_, gc, 0, 0, kScreenWidth, kScreenHeight);
        // The round trip makes each repaint wait for the server, so fills cannot pile up in the
        // connection and the server sets the pace.
        XSync(d, False);
        timespec t{};
        // This clock reads the calling thread only, so the painter has to sample itself and
        // publish the result. A reader sees the value as of the last finished repaint.
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        cpuSeconds_ = double(t.tv_sec) + double(t.tv_nsec) / 1e9;
      }
      XFreeGC(d, gc);
    });
  }
  /// The painter thread's own CPU time, left out of the figures per frame.
  double cpuSeconds() const { return cpuSeconds_; }
  ~Painter() {
    // The flag is seen after the current repaint. The join must come before the window is
    // destroyed, or two threads would use one Display at once.
    running_ = false;
    thread_.join();
    XDestroyWindow(client_.get(), window_);
    XSync(client_.get(), False);
  }

 private:
  testing::TestXClient client_;
  Window window_ = 0;
  std::atomic<bool> running_{true};
  std::atomic<double> cpuSeconds_{0};
  std::thread thread_;
};

/// The capture service on the desktop, counting the frames it delivers.
struct CaptureRun {
  asio::thread_pool pool{2};
  zanvo::IoContextMainActor main;
  std::unique_ptr<MacScreenCaptureService> service;
  std::mutex mutex;
  std::condition_variable arrived;
  uint64_t frames = 0;
  // Filled only with keepHints. It then grows together with frames, so its size is also the number
  // of frames delivered.
  std::vector<zanvo::FrameDamageHints> hints;

  CaptureRun(uint32_t display, int32_t fps, bool keepHints = false) {
    service = std::make_unique<MacScreenCaptureService>(
        main.executor(), std::make_shared<X11ScreenCaptureBackend>(pool.get_executor(), desktop->server->display()));
    // The callback runs outside the benchmark's own flow, so it changes the count and the hints
    // under the mutex that the waiters hold. The frame itself is dropped at once; only its arrival
    // and its hints matter here.
    main.run(service->start(display, fps,
                            [this, keepHints](std::shared_ptr<const zanvo::CapturedFrame>, zanvo::FrameDamageHints h) {
                              std::lock_guard lock(mutex);
                              ++frames;
                              if (keepHints) hints.push_back(std::move(h));
                              arrived.notify_all();
                            },
                            {}));
  }
  ~CaptureRun() {
    // Delivery has to end here, in the destructor body: the mutex, condition and hints that the
    // callback uses are declared after the service and so are destroyed before it. Stopping also
    // comes before the join, which blocks until the pool has no work left.
    main.run(service->stop());
    pool.join();
  }
  /// Waits for the frame after `seen`; returns the new count.
  uint64_t waitPast(uint64_t seen, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    // Returns at once if newer frames have already come: with seen at 10 and frames at 12 the
    // result is 12, so one call can pass several frames. On a timeout the result equals seen.
    arrived.wait_for(lock, limit, [&] { return frames > seen; });
    return frames;
  }
};

void BM_Capture(benchmark::State& state, uint32_t display, int width, int height) {
  Painter painter;
  // Declared after the painter, so capture stops before the painting does. The requested rate of
  // 1000 allows a frame every millisecond.
  CaptureRun run(display, 1000);
  // The first frame is awaited before the baselines are read, which keeps the service's start-up
  // cost out of the figures.
  uint64_t seen = run.waitPast(0);
  const double cpu0 = processCpuSeconds() - painter.cpuSeconds(), server0 = serverCpuSeconds();
  const auto start = Clock::now();
  const uint64_t first = seen;
  // An iteration ends with at least one new frame or after the 5 s limit, so iterations and frames
  // can differ. If first is 1 and three waits return 2, 4 and 5, that is 4 frames in 3 iterations;
  // the counters therefore divide by frames.
  for (auto _ : state) seen = run.waitPast(seen);
  const double frames = double(seen - first);
  state.counters["fps"] = frames / std::chrono::duration<double>(Clock::now() - start).count();
  // 0.5 s of CPU beyond the baseline over 100 frames gives 5 ms per frame. The lower bound of 1
  // avoids dividing by zero when no frame came.
  state.counters["cpu_ms_per_frame"] = (processCpuSeconds() - painter.cpuSeconds() - cpu0) * 1e3 / std::max(frames, 1.0);
  state.counters["server_cpu_ms_per_frame"] = (serverCpuSeconds() - server0) * 1e3 / std::max(frames, 1.0);
  state.SetLabel(std::to_string(width) + "x" + std::to_string(height));
}

// The reference: XShmGetImage of the rectangle into one segment. With
// `onDamage` it waits for a damage event before each image, as a capture that
// sends only changed frames must.
void BM_BareShmGetImage(benchmark::State& state, int width, int height, bool onDamage) {
  Painter painter;
  Display* d = XOpenDisplay(desktop->server->display().c_str());
  int damageEvent = 0, damageError = 0;
  XDamageQueryExtension(d, &damageEvent, &damageError);
  // Raw rectangles are reported as they occur, without the damage having to be subtracted before
  // the next event. The 0 used without onDamage also tells the cleanup that there is nothing to
  // destroy.
  const Damage damage = onDamage ? XDamageCreate(d, DefaultRootWindow(d), XDamageReportRawRectangles) : 0;
  const int screen = DefaultScreen(d);
  XShmSegmentInfo info{};
  XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &info,
                                  unsigned(width), unsigned(height));
  // Sized by the image's own row length, which includes padding. At 32 bits per pixel, 3840x2160
  // needs 15360 * 2160 = 33177600 bytes.
  info.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(height), IPC_CREAT | 0600);
  info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  // The server writes the pixels into the segment, so it must not attach it read-only.
  info.readOnly = False;
  XShmAttach(d, &info);
  // The server must have attached before the segment is marked for removal. After that mark, the
  // kernel frees the memory once both sides have detached, even if this process dies early.
  XSync(d, False);
  shmctl(info.shmid, IPC_RMID, nullptr);
  const double cpu0 = processCpuSeconds() - painter.cpuSeconds(), server0 = serverCpuSeconds();
  const auto start = Clock::now();
  for (auto _ : state) {
    if (onDamage) {
      XEvent e;
      // Blocks until damage arrives, then empties the queue so that a burst of rectangles costs
      // one image. Draining comes before the image is taken: a change made later raises a new
      // event and is not lost.
      do {
        XNextEvent(d, &e);
      } while (e.type != damageEvent + XDamageNotify);
      while (XPending(d) > 0) XNextEvent(d, &e);
    }
    // The image's size sets the rectangle, taken from the root's top-left corner. For 1920x1080
    // that is the area of the monitor added in main.
    XShmGetImage(d, DefaultRootWindow(d), image, 0, 0, AllPlanes);
    benchmark::DoNotOptimize(image->data[0]);
  }
  if (damage) XDamageDestroy(d, damage);
  // Each iteration takes exactly one image, so iterations count as frames here.
  const double frames = double(state.iterations());
  state.counters["fps"] = frames / std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["cpu_ms_per_frame"] = (processCpuSeconds() - painter.cpuSeconds() - cpu0) * 1e3 / frames;
  state.counters["server_cpu_ms_per_frame"] = (serverCpuSeconds() - server0) * 1e3 / frames;
  state.SetLabel(std::to_string(width) + "x" + std::to_string(height));
  XShmDetach(d, &info);
  // The pixels belong to the shared segment, so the image gives up its pointer before it is
  // destroyed. The address stays in info.shmaddr for shmdt.
  image->data = nullptr;
  XDestroyImage(image);
  shmdt(info.shmaddr);
  XCloseDisplay(d);
}

void BM_IdleScreen(benchmark::State& state) {
  for (auto _ : state) {
    CaptureRun run(desktop->ultraHD, 30);
    const uint64_t first = run.waitPast(0);
    const double cpu0 = processCpuSeconds(), server0 = serverCpuSeconds();
    std::this_thread::sleep_for(10s);
    // A limit of 0 ms turns the wait into a locked read of the current count.
    state.counters["frames_after_first"] = double(run.waitPast(first, 0ms) - first);
    state.counters["cpu_ms_in_10s"] = (processCpuSeconds() - cpu0) * 1e3;
    state.counters["server_cpu_ms_in_10s"] = (serverCpuSeconds() - server0) * 1e3;
  }
}

// Unknown damage counts as covering every point, since such a frame may contain the change.
// Rectangles are half-open: with x at 100 and maxX at 108, column 107 is inside and 108 is not.
bool covers(const zanvo::FrameDamageHints& hints, int x, int y) {
  if (hints.kind() == zanvo::FrameDamageHints::Kind::unknown) return true;
  for (const auto& r : hints.rectangles())
    if (x >= r.x && x < r.maxX() && y >= r.y && y < r.maxY()) return true;
  return false;
}

void BM_DrawToFrame(benchmark::State& state) {
  testing::TestXClient painter(desktop->server->display());
  const Window w = painter.createWindow(0, 0, 1920, 1080, 0x000000);
  CaptureRun run(desktop->fullHD, 30, true);
  run.waitPast(0);
  std::mt19937 rng(3);
  double worst = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 50));  // drawing at any moment of a frame interval
    // x is at most 1899 and y at most 1059, so the 8x8 square ends by 1907 and 1067, inside the
    // 1920x1080 window.
    const int x = int(rng() % 1900), y = int(rng() % 1060);
    size_t seen;
    {
      std::lock_guard lock(run.mutex);
      // Taken before drawing, so that older frames are ignored and a frame that arrives before the
      // wait begins is still found.
      seen = run.hints.size();
    }
    const auto start = Clock::now();
    // The OR sets the top bit of each colour channel, so the square is never the window's black.
    painter.fill(w, x, y, 8, 8, rng() | 0x808080);  // returns once the server has drawn it
    std::unique_lock lock(run.mutex);
    // Each wake-up scans all hints since the drawing, as several frames may have come in between.
    // Only the square's top-left pixel is looked up. After 2 s the wait ends and the elapsed time
    // is recorded.
    run.arrived.wait_for(lock, 2s, [&] {
      for (size_t i = seen; i < run.hints.size(); ++i)
        if (covers(run.hints[i], x, y)) return true;
      return false;
    });
    const double latency = std::chrono::duration<double>(Clock::now() - start).count();
    worst = std::max(worst, latency);
    // Only this latency is reported, not the random sleep; it takes effect through UseManualTime
    // in main.
    state.SetIterationTime(latency);
  }
  state.counters["worst_ms"] = worst * 1e3;
  // One frame interval plus 2 ms, about 35.3 ms, shown beside worst_ms for comparison; nothing
  // fails when it is exceeded.
  state.counters["goal_ms"] = 1000.0 / 30 + 2;
}

void BM_InputEvents(benchmark::State& state) {
  testing::TestXClient receiver(desktop->server->display());
  Display* r = receiver.get();
  XSelectInput(r, receiver.root(), PointerMotionMask);
  // The emitter has a connection of its own, so the server must have processed the event selection
  // before the first move, or early motions would go uncounted.
  XSync(r, False);
  X11InputEmitter emitter(desktop->server->display());
  // The callbacks hold the emitter by reference, so it has to be declared first and outlive the
  // injector.
  MacInputInjector injector({[&] { return emitter.permissionCheck(); },
                             [&](const SyntheticInputEvent& e) { emitter.emit(e); }, [] { return 0.0; },
                             [] { return 0.5; }});
  const auto viewer = boost::uuids::random_generator()();
  const MacInputInjector::CaptureGeometry geometry{3840, 2160, 0, 0, 3840, 2160};
  constexpr int kBatch = 500;
  uint16_t x = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      // Every move must change the position, because the server reports no motion for a pointer
      // that stays put. x carries on across batches and wraps below 3000: 2996 + 7 = 3003 becomes
      // 3.
      x = uint16_t((x + 7) % 3000);
      injector.handlePointerEvent(viewer, 0, x, uint16_t(100 + (i & 1)), geometry);
    }
    int received = 0;
    while (received < kBatch) {
      // Xlib may already have read events from the socket into its queue, where poll cannot see
      // them, so poll is used only when nothing is pending. Two seconds of silence end the batch.
      if (XPending(r) == 0) {
        pollfd p{ConnectionNumber(r), POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        continue;
      }
      XEvent e;
      XNextEvent(r, &e);
      if (e.type == MotionNotify) ++received;
    }
    if (received < kBatch) state.SkipWithError("motion events were lost");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}

}  // namespace
}  // namespace pellimor

int main(int argc, char** argv) {
  using namespace pellimor;
  Desktop d;
  d.server = std::make_unique<pellimor::testing::XvfbServer>(kScreenWidth, kScreenHeight);
  if (!d.server->ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  d.monitors = std::make_unique<pellimor::testing::TestXClient>(d.server->display());
  d.fullHD = uint32_t(d.monitors->addMonitor("Bench1080", 0, 0, 1920, 1080, false, false));
  {
    auto query = X11Display::open(d.server->display());
    // The added monitor is 1920 wide, so the full width identifies the one that spans the screen.
    for (const auto& m : listX11Monitors(*query).displays)
      if (m.width == kScreenWidth) d.ultraHD = m.displayID;
  }
  desktop = &d;

  // Real time decides the iteration count here, because the benchmark thread mostly waits while
  // others work and its own CPU time says little.
  benchmark::RegisterBenchmark("BM_Capture/1920x1080", BM_Capture, d.fullHD, 1920, 1080)
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_BareShmGetImage/1920x1080", BM_BareShmGetImage, 1920, 1080, false)
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_DamageGatedShmGetImage/1920x1080", BM_BareShmGetImage, 1920, 1080, true)
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_Capture/3840x2160", BM_Capture, d.ultraHD, 3840, 2160)
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_BareShmGetImage/3840x2160", BM_BareShmGetImage, 3840, 2160, false)
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_DamageGatedShmGetImage/3840x2160", BM_BareShmGetImage, 3840, 2160, true)
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_IdleScreen", BM_IdleScreen)->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("BM_DrawToFrame", BM_DrawToFrame)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_InputEvents", BM_InputEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

  // Product and reference alternate, several times, unless told otherwise.
  std::vector<char*> args(argv, argv + argc);
  // args keeps pointers into these strings, so they must live until Initialize has parsed them.
  std::string interleave = "--benchmark_enable_random_interleaving=true", repeat = "--benchmark_repetitions=3";
  bool hasRepetitions = false;
  for (int i = 1; i < argc; ++i) hasRepetitions |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  // Defaults go right after the program name, ahead of the caller's arguments, so a later flag
  // from the caller overrides them.
  args.insert(args.begin() + 1, interleave.data());
  if (!hasRepetitions) args.insert(args.begin() + 1, repeat.data());
  int count = int(args.size());
  benchmark::Initialize(&count, args.data());
  // Initialize has removed the flags it knows and lowered count, so whatever remains is unknown
  // and ends the run.
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
