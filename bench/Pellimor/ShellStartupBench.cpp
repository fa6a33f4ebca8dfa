// shell_startup_bench: the time from starting pellimor to its main window
// being mapped on a private Xvfb, and its resident memory then, beside a bare
// Qt window program started the same way, interleaved (time ratio
// vs_bare_qt_window; rss_MiB and bare_rss_MiB).
// Each start gets a fresh home and no session bus (a temporary identity).
#include "PairedComparison.hpp"
#include "XvfbServer.hpp"
#include "support/TestEnvironment.hpp"

#include <X11/Xlib.h>
#include <poll.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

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

// Starts `program` on `xvfb` and measures until its window is mapped.
std::optional<Start> measure(const std::string& program, pellimor::testing::XvfbServer& xvfb, Display* watcher) {
  zanvo::testing::TemporaryDirectory home;
  const std::string log = (home.path() / "out.log").string();
  const auto begin = Clock::now();
  zanvo::testing::ChildProcess child(
      {"/usr/bin/env", "HOME=" + home.path().string(), "DISPLAY=" + xvfb.display(), "DBUS_SESSION_BUS_ADDRESS=disabled:",
       "QT_QPA_PLATFORM=xcb", program},
      log);
  const bool mapped = waitForMappedWindow(watcher, std::chrono::seconds(30));
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (!mapped) return std::nullopt;
  Start start{seconds, residentMiB(child.pid())};
  child.stop();
  // The unmapping and destruction of the window are not the next start's.
  XSync(watcher, False);
  while (XPending(watcher) > 0) {
    XEvent event;
    XNextEvent(watcher, &event);
  }
  return start;
}

void BM_StartToMainWindow(benchmark::State& state) {
  pellimor::testing::XvfbServer xvfb(1280, 800);
  if (!xvfb.ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  Display* watcher = XOpenDisplay(xvfb.display().c_str());
  XSelectInput(watcher, DefaultRootWindow(watcher), SubstructureNotifyMask);
  XSync(watcher, False);
  zanvo::bench::PairedComparison comparison("vs_bare_qt_window");
  double rss = 0, bareRss = 0;
  int pairs = 0;
  for (auto _ : state) {
    std::optional<Start> ours, bare;
    comparison.pair(
        state, [&] { ours = measure(PELLIMOR_APP, xvfb, watcher); }, [&] { bare = measure(BARE_QT_WINDOW, xvfb, watcher); });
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
  XCloseDisplay(watcher);
}
BENCHMARK(BM_StartToMainWindow)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
