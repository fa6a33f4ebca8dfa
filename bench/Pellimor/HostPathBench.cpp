// The whole host path at 1920 × 1080: desktop-host shares a private Xvfb
// while an X client paints a cycle of the corpus frames at 60 frames a
// second, and one viewer (the VeNCrypt probe: X509None, ZRLE, one update
// request in flight) counts the updates and bytes it receives. TigerVNC's
// Xvnc serves the same painter to the same viewer in the same run; the two
// alternate, one pass each per iteration.
//
// Counters, per case:
//   updates_per_s, xvnc_updates_per_s     updates the viewer received
//   MB_per_s, xvnc_MB_per_s               bytes it received
//   host_cpu_ms_per_update                desktop-host's CPU time / updates
//   host_and_xvfb_cpu_ms_per_update       the same with Xvfb's CPU added:
//                                         Xvnc is X server and VNC server in
//                                         one process, so this is the like
//                                         for like figure
//   xvnc_cpu_ms_per_update                Xvnc's CPU time / updates
//   painter_fps, xvnc_painter_fps         frames the painter put on screen
//                                         (an X server busy encoding slows
//                                         its clients)
//   updates_per_painted_frame (and xvnc_) updates_per_s / painter_fps
//   rate_vs_xvnc(_q1,_q3)                 our update rate / Xvnc's, per pair
//   cpu_per_update_vs_xvnc(_q1,_q3)       host_and_xvfb over Xvnc, per pair
// CPU is read from /proc/<pid>/stat of the child processes, so the viewer's
// and the painter's own work (in this process) stay out of it. It covers the
// viewer's whole connection, handshake and first full picture included.
#include <gtest/gtest.h>  // the test helpers below report through it

#include "FrameLoader.hpp"
#include "PairedComparison.hpp"
#include "Pellimor/ProcessCpu.hpp"
#include "RFBProbe.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"

#include <benchmark/benchmark.h>

#include <X11/Xutil.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "TestIdentities.hpp"
#include "XvfbServer.hpp"
#include "support/TestEnvironment.hpp"

namespace pellimor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr double kPaintFps = 60;
constexpr double kPhaseSeconds = 4;

using bench::processCpuSecondsOf;

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// One step of the painter's cycle: the rectangle that differs from the
/// frame before, as the application would redraw it.
struct Step {
  const zanvo::tools::LoadedFrame* frame = nullptr;
  int x = 0, y = 0, width = kWidth, height = kHeight;
};

/// The cycle of frames whose names start with `prefix`, each with the
/// bounding box of what changed since the one before it (the first after
/// the last).
std::vector<Step> cycleOf(const std::vector<zanvo::tools::LoadedFrame>& all, const std::string& prefix) {
  std::vector<const zanvo::tools::LoadedFrame*> frames;
  for (const auto& f : all)
    if (f.stem.rfind(prefix, 0) == 0 && f.width == kWidth && f.height == kHeight) frames.push_back(&f);
  std::vector<Step> steps;
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& now = frames[i]->bgrx;
    const auto& before = frames[(i + frames.size() - 1) % frames.size()]->bgrx;
    int minX = kWidth, minY = kHeight, maxX = -1, maxY = -1;
    const auto* a = reinterpret_cast<const uint32_t*>(now.data());
    const auto* b = reinterpret_cast<const uint32_t*>(before.data());
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        if (a[y * kWidth + x] != b[y * kWidth + x]) {
          minX = std::min(minX, x), maxX = std::max(maxX, x);
          minY = std::min(minY, y), maxY = std::max(maxY, y);
        }
    Step step{frames[i]};
    if (maxX >= 0) step = {frames[i], minX, minY, maxX - minX + 1, maxY - minY + 1};
    steps.push_back(step);
  }
  return steps;
}

/// Puts the cycle on a display's screen at 60 frames a second while it lives.
class Painter {
 public:
  Painter(const std::string& display, const std::vector<Step>& steps) : client_(display), steps_(steps) {
    window_ = client_.createWindow(0, 0, kWidth, kHeight, 0x000000);
    Display* d = client_.get();
    gc_ = XCreateGC(d, window_, 0, nullptr);
    // The whole first frame, so that every step changes only its rectangle.
    put(*steps_.back().frame, 0, 0, kWidth, kHeight);
    XSync(d, False);
    thread_ = std::thread([this] {
      auto next = Clock::now();
      for (size_t i = 0; running_; i = (i + 1) % steps_.size()) {
        const Step& s = steps_[i];
        put(*s.frame, s.x, s.y, s.width, s.height);
        XSync(client_.get(), False);
        ++painted_;
        next += std::chrono::microseconds(int64_t(1e6 / kPaintFps));
        const auto now = Clock::now();
        if (next > now) std::this_thread::sleep_for(next - now); else next = now;  // late: no catching up
      }
    });
  }
  ~Painter() {
    running_ = false;
    thread_.join();
    XFreeGC(client_.get(), gc_);
    XDestroyWindow(client_.get(), window_);
    XSync(client_.get(), False);
  }
  uint64_t painted() const { return painted_; }

 private:
  void put(const zanvo::tools::LoadedFrame& frame, int x, int y, int width, int height) {
    Display* d = client_.get();
    const int screen = DefaultScreen(d);
    // BGRX bytes are the little-endian 24-bit depth ZPixmap layout.
    XImage* image = XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0,
                                 reinterpret_cast<char*>(const_cast<uint8_t*>(frame.bgrx.data())), kWidth, kHeight,
                                 32, kWidth * 4);
    XPutImage(d, window_, gc_, image, x, y, x, y, unsigned(width), unsigned(height));
    image->data = nullptr;
    XDestroyImage(image);
  }

  testing::TestXClient client_;
  const std::vector<Step>& steps_;
  Window window_ = 0;
  GC gc_{};
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> painted_{0};
  std::thread thread_;
};

/// What one pass measured.
struct Pass {
  double fps = 0;
  double megabytesPerSecond = 0;
  double cpuSeconds = 0;        // the VNC server's process
  double xserverCpuSeconds = 0; // a separate X server's, when there is one
  int64_t updates = 0;
  double painterFps = 0;
};

/// Paints on `display` and measures one viewer connection to `port`.
Pass measure(const std::string& display, const std::vector<Step>& steps, uint16_t port, pid_t server, pid_t xserver) {
  Painter painter(display, steps);
  std::this_thread::sleep_for(200ms);  // the painter is in its stride
  const double cpu0 = processCpuSecondsOf(server), x0 = xserver > 0 ? processCpuSecondsOf(xserver) : 0;
  const uint64_t painted0 = painter.painted();
  const auto start = Clock::now();
  zanvo::IoContextMainActor loop;
  const auto result = loop.run(zanvo::tools::probeVeNCrypt("127.0.0.1", port, [](const zanvo::PairingChallenge&) {},
                                                           kPhaseSeconds),
                               60s);
  Pass pass;
  pass.painterFps = double(painter.painted() - painted0) / std::chrono::duration<double>(Clock::now() - start).count();
  pass.cpuSeconds = processCpuSecondsOf(server) - cpu0;
  pass.xserverCpuSeconds = xserver > 0 ? processCpuSecondsOf(xserver) - x0 : 0;
  if (result.throughput) {
    pass.updates = result.throughput->updates;
    pass.fps = result.throughput->fps;
    pass.megabytesPerSecond = double(result.throughput->bytes) / 1e6 / kPhaseSeconds;
  }
  return pass;
}

/// Xvnc at 1920 × 1080 with a certificate made here, and desktop-host on a
/// private Xvfb of the same size, both on loopback ports.
struct Servers {
  zanvo::testing::TemporaryDirectory dir;
  std::unique_ptr<testing::XvfbServer> xvfb;
  std::unique_ptr<zanvo::testing::ChildProcess> host, xvnc;
  uint16_t hostPort = 0, xvncPort = 0;
  std::string xvncDisplay;
  std::string error;

  Servers() {
    const auto xvncProgram = zanvo::testing::requireProgram("Xvnc", "tigervnc-standalone-server");
    const auto openssl = zanvo::testing::requireProgram("openssl", "openssl");
    if (xvncProgram.empty() || openssl.empty()) {
      error = "needs Xvnc and openssl";
      return;
    }
    xvfb = std::make_unique<testing::XvfbServer>(kWidth, kHeight);
    if (!xvfb->ok()) {
      error = "Xvfb did not start";
      return;
    }
    const auto log = dir.path() / "desktop-host.log";
    host = std::make_unique<zanvo::testing::ChildProcess>(
        std::vector<std::string>{PELLIMOR_DESKTOP_HOST, "--display", xvfb->display(), "--native", "0", "--vencrypt",
                                 "0", "--bind", "127.0.0.1"},
        log.string(), false, std::vector<std::string>{"HOME=" + dir.path().string()});
    const std::regex listening("vencrypt port=([0-9]+)");
    for (int i = 0; i < 800 && hostPort == 0; ++i) {
      const std::string content = readAll(log);
      std::smatch match;
      if (std::regex_search(content, match, listening)) hostPort = uint16_t(std::stoi(match[1]));
      if (hostPort == 0) std::this_thread::sleep_for(25ms);
    }
    if (hostPort == 0) {
      error = "desktop-host did not listen: " + readAll(log);
      return;
    }

    const std::string key = (dir.path() / "key.pem").string(), cert = (dir.path() / "cert.pem").string();
    auto made = zanvo::testing::runProgram({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "30", "-subj",
                                            "/CN=localhost", "-keyout", key, "-out", cert},
                                           20s);
    if (!made || made->first != 0) {
      error = "openssl could not make a certificate";
      return;
    }
    xvncPort = zanvo::testing::unusedLoopbackPort();
    xvnc = std::make_unique<zanvo::testing::ChildProcess>(
        std::vector<std::string>{xvncProgram, "-displayfd", "3", "-geometry", "1920x1080", "-depth", "24",
                                 "-rfbport", std::to_string(xvncPort), "-localhost", "-nolisten", "tcp",
                                 "-SecurityTypes", "X509None", "-X509Cert", cert, "-X509Key", key},
        (dir.path() / "xvnc.log").string(), true);
    auto line = xvnc->readDisplayLine(10s);
    if (!line) {
      error = "Xvnc did not start";
      return;
    }
    xvncDisplay = ":" + *line;
    while (!xvncDisplay.empty() && (xvncDisplay.back() == '\n' || xvncDisplay.back() == ' ')) xvncDisplay.pop_back();
  }
  ~Servers() {
    if (host) host->stop();
    if (xvnc) xvnc->stop();
  }
};

std::vector<zanvo::tools::LoadedFrame>* corpus = nullptr;

void BM_HostPath(benchmark::State& state, std::string prefix) {
  const std::vector<Step> steps = cycleOf(*corpus, prefix);
  if (steps.size() < 2) {
    state.SkipWithError(("no " + prefix + " frames in " + zanvo::tools::framesFolder().string()).c_str());
    return;
  }
  Servers servers;
  if (!servers.error.empty()) {
    state.SkipWithError(servers.error.c_str());
    return;
  }
  zanvo::bench::PairedComparison rate("rate_vs_xvnc"), cpu("cpu_per_update_vs_xvnc");
  std::vector<Pass> ours, theirs;
  bool flip = false;
  for (auto _ : state) {
    Pass a, b;
    auto runOurs = [&] { a = measure(servers.xvfb->display(), steps, servers.hostPort, servers.host->pid(),
                                     servers.xvfb->pid()); };
    auto runXvnc = [&] { b = measure(servers.xvncDisplay, steps, servers.xvncPort, servers.xvnc->pid(), -1); };
    if (flip) runXvnc(), runOurs(); else runOurs(), runXvnc();
    flip = !flip;
    if (a.updates == 0 || b.updates == 0) {
      state.SkipWithError("a viewer received no updates");
      return;
    }
    rate.record(1 / a.fps, 1 / b.fps);
    cpu.record((a.cpuSeconds + a.xserverCpuSeconds) / double(a.updates), b.cpuSeconds / double(b.updates));
    state.SetIterationTime(kPhaseSeconds);
    ours.push_back(a);
    theirs.push_back(b);
  }
  auto mean = [](const std::vector<Pass>& passes, auto field) {
    double sum = 0;
    for (const auto& p : passes) sum += field(p);
    return sum / double(std::max<size_t>(passes.size(), 1));
  };
  auto total = [](const std::vector<Pass>& passes, auto field) {
    double sum = 0;
    for (const auto& p : passes) sum += field(p);
    return sum;
  };
  const double ourUpdates = std::max(total(ours, [](const Pass& p) { return double(p.updates); }), 1.0);
  const double theirUpdates = std::max(total(theirs, [](const Pass& p) { return double(p.updates); }), 1.0);
  state.counters["updates_per_s"] = mean(ours, [](const Pass& p) { return p.fps; });
  state.counters["xvnc_updates_per_s"] = mean(theirs, [](const Pass& p) { return p.fps; });
  state.counters["MB_per_s"] = mean(ours, [](const Pass& p) { return p.megabytesPerSecond; });
  state.counters["xvnc_MB_per_s"] = mean(theirs, [](const Pass& p) { return p.megabytesPerSecond; });
  state.counters["host_cpu_ms_per_update"] = total(ours, [](const Pass& p) { return p.cpuSeconds; }) * 1e3 / ourUpdates;
  state.counters["host_and_xvfb_cpu_ms_per_update"] =
      total(ours, [](const Pass& p) { return p.cpuSeconds + p.xserverCpuSeconds; }) * 1e3 / ourUpdates;
  state.counters["xvnc_cpu_ms_per_update"] = total(theirs, [](const Pass& p) { return p.cpuSeconds; }) * 1e3 / theirUpdates;
  state.counters["painter_fps"] = mean(ours, [](const Pass& p) { return p.painterFps; });
  state.counters["xvnc_painter_fps"] = mean(theirs, [](const Pass& p) { return p.painterFps; });
  // Whether the viewer keeps up with what is painted (1.0: every frame).
  state.counters["updates_per_painted_frame"] = mean(ours, [](const Pass& p) { return p.fps / p.painterFps; });
  state.counters["xvnc_updates_per_painted_frame"] = mean(theirs, [](const Pass& p) { return p.fps / p.painterFps; });
  rate.reportRate(state);
  cpu.report(state);
}

}  // namespace
}  // namespace pellimor

int main(int argc, char** argv) {
  auto frames = zanvo::tools::loadFrames(zanvo::tools::framesFolder());
  pellimor::corpus = &frames;
  for (const char* prefix : {"scroll-", "typing-"}) {
    benchmark::RegisterBenchmark((std::string("BM_HostPath/") + prefix + "frames").c_str(), pellimor::BM_HostPath,
                                 std::string(prefix))
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
