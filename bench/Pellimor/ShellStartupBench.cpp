// shell_startup_bench: pellimor started on a private Xvfb, beside a bare Qt
// window program started the same way, interleaved.
//   BM_StartToMainWindow   process start to the main window mapped, and the
//                          resident memory then (time ratio vs_bare_qt_window;
//                          rss_MiB and bare_rss_MiB)
//   BM_StartToListenerReady  process start to the host's listener accepting,
//                          sharing started as a person does it, from the
//                          Session menu (nothing starts sharing at launch);
//                          ratio vs_bare_qt_window against the bare window
//                          mapped
//   BM_SharedDesktopSoak   only with PELLIMOR_BENCH_SOAK_MINUTES=N: resident
//                          memory of a sharing pellimor with one native
//                          viewer (tools/rfb-probe) watching a changing
//                          1920 × 1080 screen for N minutes: rss_start_MiB,
//                          rss_1min_MiB, rss_end_MiB and growth_after_1min_MiB
//                          (the goal: none), with the load average beside.
// Each start gets a fresh home and no session bus (a temporary identity).
#include "PairedComparison.hpp"
#include "XvfbServer.hpp"
#include "support/TestEnvironment.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the first top-level window mapped on `display`'s root.
bool waitForMappedWindow(Display* display, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && !event.xmap.override_redirect) return true;
    }
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    ::poll(&fd, 1, 20);
  }
  return false;
}

double residentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Start {
  double seconds = 0;
  double rssMiB = 0;
};

// Drops what the watcher has queued: the unmapping and destruction of a
// program's windows are not the next start's.
void drainEvents(Display* watcher) {
  XSync(watcher, False);
  while (XPending(watcher) > 0) {
    XEvent event;
    XNextEvent(watcher, &event);
  }
}

// `program` started on `xvfb` with a fresh home.
struct Launch {
  zanvo::testing::TemporaryDirectory home;
  Clock::time_point begin = Clock::now();
  zanvo::testing::ChildProcess child;

  Launch(const std::string& program, const pellimor::testing::XvfbServer& xvfb)
      : child({"/usr/bin/env", "HOME=" + home.path().string(), "DISPLAY=" + xvfb.display(),
               "DBUS_SESSION_BUS_ADDRESS=disabled:", "QT_QPA_PLATFORM=xcb", program},
              (home.path() / "out.log").string()) {}
  double elapsed() const { return std::chrono::duration<double>(Clock::now() - begin).count(); }
};

// Starts `program` on `xvfb` and measures until its window is mapped.
std::optional<Start> measure(const std::string& program, pellimor::testing::XvfbServer& xvfb, Display* watcher) {
  Launch launch(program, xvfb);
  const bool mapped = waitForMappedWindow(watcher, std::chrono::seconds(30));
  const double seconds = launch.elapsed();
  if (!mapped) return std::nullopt;
  Start start{seconds, residentMiB(launch.child.pid())};
  launch.child.stop();
  drainEvents(watcher);
  return start;
}

constexpr uint16_t kNativePort = 5901;

// Whether something listens on TCP `port` (any address, IPv4 or IPv6).
bool listening(uint16_t port) {
  char hexPort[8];
  std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, hexPort) == 0) return true;
    }
  }
  return false;
}

void pressKey(Display* display, KeySym symbol) {
  const KeyCode code = XKeysymToKeycode(display, symbol);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XFlush(display);
}

// Session ▸ Share Nearby, the fourth entry while stopped, as a person picks
// it: a click on the menu's title, then the keyboard once the menu is
// mapped. A click that lands while the window is still settling opens
// nothing and is repeated.
bool shareFromSessionMenu(Display* watcher) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    XTestFakeMotionEvent(watcher, 0, 30, 8, CurrentTime);
    XTestFakeButtonEvent(watcher, 1, True, CurrentTime);
    XTestFakeButtonEvent(watcher, 1, False, CurrentTime);
    XFlush(watcher);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    bool menu = false;
    while (!menu && Clock::now() < deadline) {
      while (!menu && XPending(watcher) > 0) {
        XEvent event;
        XNextEvent(watcher, &event);
        menu = event.type == MapNotify && event.xmap.override_redirect;
      }
      pollfd fd{ConnectionNumber(watcher), POLLIN, 0};
      if (!menu) ::poll(&fd, 1, 10);
    }
    if (!menu) continue;
    for (int i = 0; i < 4; ++i) pressKey(watcher, XK_Down);
    pressKey(watcher, XK_Return);
    return true;
  }
  return false;
}

// pellimor started on `xvfb`, sharing from its Session menu once its window
// is mapped; the seconds from process start to its listener accepting, or
// nothing within the limits. `launch` keeps it running.
std::optional<double> startSharing(std::unique_ptr<Launch>& launch, pellimor::testing::XvfbServer& xvfb,
                                   Display* watcher) {
  launch = std::make_unique<Launch>(PELLIMOR_APP, xvfb);
  if (!waitForMappedWindow(watcher, std::chrono::seconds(30)) || !shareFromSessionMenu(watcher)) return std::nullopt;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!listening(kNativePort)) {
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return launch->elapsed();
}

// A private Xvfb with a watcher of its top-level windows, and the XTest
// connection that drives them.
struct WatchedDisplay {
  pellimor::testing::XvfbServer xvfb;
  Display* watcher = nullptr;

  WatchedDisplay(int width, int height) : xvfb(width, height) {
    if (!xvfb.ok()) return;
    watcher = XOpenDisplay(xvfb.display().c_str());
    XSelectInput(watcher, DefaultRootWindow(watcher), SubstructureNotifyMask);
    XSync(watcher, False);
  }
  ~WatchedDisplay() {
    if (watcher) XCloseDisplay(watcher);
  }
};

void BM_StartToMainWindow(benchmark::State& state) {
  WatchedDisplay screen(1280, 800);
  if (!screen.watcher) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  zanvo::bench::PairedComparison comparison("vs_bare_qt_window");
  double rss = 0, bareRss = 0;
  int pairs = 0;
  for (auto _ : state) {
    std::optional<Start> ours, bare;
    comparison.pair(
        state, [&] { ours = measure(PELLIMOR_APP, screen.xvfb, screen.watcher); },
        [&] { bare = measure(BARE_QT_WINDOW, screen.xvfb, screen.watcher); });
    if (!ours || !bare) {
      state.SkipWithError("a window was not mapped within 30 s");
      break;
    }
    rss += ours->rssMiB;
    bareRss += bare->rssMiB;
    ++pairs;
  }
  comparison.report(state);
  if (pairs > 0) {
    state.counters["rss_MiB"] = rss / pairs;
    state.counters["bare_rss_MiB"] = bareRss / pairs;
  }
}
BENCHMARK(BM_StartToMainWindow)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

// A display for a pellimor that will share, or nothing (the benchmark
// skipped) while the port is taken or Xvfb does not start.
std::unique_ptr<WatchedDisplay> sharingDisplay(benchmark::State& state, int width, int height) {
  if (listening(kNativePort)) {
    state.SkipWithError("port 5901 is in use on this machine; pellimor shares on it");
    return nullptr;
  }
  auto screen = std::make_unique<WatchedDisplay>(width, height);
  if (!screen->watcher) {
    state.SkipWithError("Xvfb did not start");
    return nullptr;
  }
  return screen;
}

void BM_StartToListenerReady(benchmark::State& state) {
  const auto display = sharingDisplay(state, 1280, 800);
  if (!display) return;
  WatchedDisplay& screen = *display;
  std::vector<double> ours, bare;
  for (auto _ : state) {
    // Alternating order, as the paired comparison does.
    const bool bareFirst = ours.size() % 2 == 1;
    std::optional<Start> reference;
    if (bareFirst) reference = measure(BARE_QT_WINDOW, screen.xvfb, screen.watcher);
    std::unique_ptr<Launch> launch;
    const auto seconds = startSharing(launch, screen.xvfb, screen.watcher);
    launch.reset();
    drainEvents(screen.watcher);
    if (!bareFirst) reference = measure(BARE_QT_WINDOW, screen.xvfb, screen.watcher);
    if (!seconds || !reference) {
      state.SkipWithError("the listener was not ready within the limits (or the bare window not mapped)");
      break;
    }
    state.SetIterationTime(*seconds);
    ours.push_back(*seconds);
    bare.push_back(reference->seconds);
    // The port is free again before the next start.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (listening(kNativePort) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  zanvo::bench::PairedComparison comparison("vs_bare_qt_window");
  for (size_t i = 0; i < ours.size(); ++i) comparison.record(ours[i], bare[i]);
  comparison.report(state);
}
BENCHMARK(BM_StartToListenerReady)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// Keeps the screen changing while it lives: a band moving across a
// full-screen window 30 times a second in a new colour each time, and the
// whole screen repainted once a second.
class ChangingScreen {
 public:
  ChangingScreen(const std::string& display, int width, int height)
      : client_(display), width_(width), height_(height) {
    window_ = client_.createWindow(0, 0, width, height, 0x203040);
    thread_ = std::thread([this] {
      for (uint32_t frame = 0; running_; ++frame) {
        const uint32_t colour = (frame * 0x010305u) & 0xffffff;
        if (frame % 30 == 0) {
          client_.fill(window_, 0, 0, width_, height_, colour ^ 0x808080);
        } else {
          const int x = static_cast<int>(frame * 37 % static_cast<uint32_t>(width_ - 640));
          const int y = static_cast<int>(frame * 23 % static_cast<uint32_t>(height_ - 360));
          client_.fill(window_, x, y, 640, 360, colour);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
    });
  }
  ~ChangingScreen() {
    running_ = false;
    thread_.join();
  }

 private:
  pellimor::testing::TestXClient client_;
  int width_, height_;
  Window window_ = 0;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void BM_SharedDesktopSoak(benchmark::State& state, int minutes) {
  const std::string xdotool = zanvo::testing::requireProgram("xdotool", "xdotool");
  if (xdotool.empty()) {
    state.SkipWithError("xdotool is missing (package xdotool)");
    return;
  }
  const auto display = sharingDisplay(state, 1920, 1080);
  if (!display) return;
  WatchedDisplay& screen = *display;
  for (auto _ : state) {
    const double loadBefore = loadAverage();
    std::unique_ptr<Launch> launch;
    if (!startSharing(launch, screen.xvfb, screen.watcher)) {
      state.SkipWithError("the listener was not ready");
      break;
    }
    const pid_t pid = launch->child.pid();
    const double rssStart = residentMiB(pid);
    const auto probeLog = launch->home.path() / "probe.log";
    zanvo::testing::ChildProcess probe(
        {PELLIMOR_RFB_PROBE, "127.0.0.1", std::to_string(kNativePort), "--native", "--seconds", std::to_string(minutes * 60)},
        probeLog.string());
    // The host asks whether to trust the new viewer: Return allows.
    std::optional<std::pair<int, std::string>> sheet;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      sheet = zanvo::testing::runProgram(
          {"/usr/bin/env", "DISPLAY=" + screen.xvfb.display(), xdotool, "search", "--onlyvisible", "--name", "^Verify Device$"},
          std::chrono::seconds(10));
      if (sheet && sheet->first == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!sheet || sheet->first != 0) {
      state.SkipWithError("no pairing sheet on the host");
      break;
    }
    const std::string window = sheet->second.substr(0, sheet->second.find('\n'));
    zanvo::testing::runProgram({"/usr/bin/env", "DISPLAY=" + screen.xvfb.display(), xdotool, "windowfocus", "--sync",
                                window, "key", "Return"},
                               std::chrono::seconds(10));
    ChangingScreen painter(screen.xvfb.display(), 1920, 1080);
    const auto watching = Clock::now();
    double rssOneMinute = 0;
    for (int second = 1; second <= minutes * 60; ++second) {
      std::this_thread::sleep_until(watching + std::chrono::seconds(second));
      if (second == 60) rssOneMinute = residentMiB(pid);
      if (second % 60 == 0) std::fprintf(stderr, "soak: %d min rss %.0f MiB\n", second / 60, residentMiB(pid));
    }
    const double rssEnd = residentMiB(pid);
    const auto probeExit = probe.waitExit(std::chrono::seconds(60));
    const std::string probeOutput = readAll(probeLog);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - watching).count());
    if (!probeExit || *probeExit != 0 || probeOutput.find("updates=") == std::string::npos) {
      state.SkipWithError(("the viewer did not watch to the end: " + probeOutput).c_str());
      break;
    }
    const auto fps = probeOutput.find("fps=");
    state.counters["viewer_fps"] = fps == std::string::npos ? 0 : std::stod(probeOutput.substr(fps + 4));
    state.counters["rss_start_MiB"] = rssStart;
    state.counters["rss_1min_MiB"] = rssOneMinute;
    state.counters["rss_end_MiB"] = rssEnd;
    state.counters["growth_after_1min_MiB"] = rssEnd - rssOneMinute;
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = loadAverage();
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Ten minutes and more: only when asked for, so that a bench run stays short.
  if (const char* soak = std::getenv("PELLIMOR_BENCH_SOAK_MINUTES"); soak != nullptr && std::atoi(soak) > 0) {
    const int minutes = std::atoi(soak);
    benchmark::RegisterBenchmark("BM_SharedDesktopSoak",
                                 [minutes](benchmark::State& state) { BM_SharedDesktopSoak(state, minutes); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
