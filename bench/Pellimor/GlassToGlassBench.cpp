// Glass to glass on one machine at 1920 × 1080: an X client on the host's
// display turns a marker square from one colour to the other, and the clock
// runs until the viewer shows it. Ours: tools/desktop-host shares a private
// Xvfb, and the viewer's model with the session view (its canvas on Mesa's
// llvmpipe) runs in this process on a second Xvfb. The reference: TigerVNC's
// Xvnc with the same painter, and its vncviewer on the viewer's Xvfb beside
// our window. Both windows are read back from that X server with XGetImage,
// by a thread of the benchmark's own that does nothing else: what the screen
// shows, not what was drawn. One change on each side per
// iteration, the order alternating (PairedComparison); the clock starts
// before the painter's request, so the X round trip is in both.
//
// Counters, per codec of ours (the reference keeps vncviewer's own choice):
//   p50_ms, p99_ms                    ours
//   frames_drawn_per_change           canvas redraws per marker change
//   model_p50_ms, model_p99_ms        ours until the viewer's model holds the
//                                     picture (the rest is drawing it)
//   tigervnc_p50_ms, tigervnc_p99_ms  the reference
//   p50_vs_tigervnc                   our p50 / its p50 (goal at most 0.5)
//   vs_tigervnc(_q1,_q3)              the per-pair ratio's median and quartiles
// Goal on an idle machine: p99 below 50 ms.
#include <gtest/gtest.h>  // the test helpers below report through it

#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

#include "PairedComparison.hpp"
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"
#include "Pellimor/models/viewer/ZanvoViewerClientSession.hpp"
#include "Pellimor/platform/QtPasteboard.hpp"
#include "Pellimor/ui/viewer/MacSessionView.hpp"
#include "Pellimor/ui/viewer/RemoteCanvasWidget.hpp"
#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoQtExecutor/QtMainExecutor.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

// Last: Xlib's macros (Status, None) clash with Qt's headers.
#include <X11/Xutil.h>

#include "ChildProcess.hpp"
#include "TestIdentities.hpp"
#include "XvfbServer.hpp"

namespace pellimor {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080;
// The marker: a square on a grey desktop, red or blue, away from the
// screen's centre, where the X server's pointer starts (and is drawn in).
constexpr int kMarkerX = 1400, kMarkerY = 200, kMarkerSize = 200;
constexpr uint32_t kDesktop = 0x505860, kColours[2] = {0xE02020, 0x2020E0};
// A change counts as shown once the pixel is within this of the new colour
// in every channel (video pictures are not exact).
constexpr int kTolerance = 48;
constexpr auto kShowLimit = 5s;

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool near(uint32_t rgb, int r, int g, int b) {
  return std::abs(int((rgb >> 16) & 0xFF) - r) <= kTolerance && std::abs(int((rgb >> 8) & 0xFF) - g) <= kTolerance &&
         std::abs(int(rgb & 0xFF) - b) <= kTolerance;
}

/// The desktop and the marker on one X display.
class Painter {
 public:
  explicit Painter(const std::string& display) : client_(display) {
    window_ = client_.createWindow(0, 0, kWidth, kHeight, kDesktop);
    paint(0);
  }
  void paint(int colour) { client_.fill(window_, kMarkerX, kMarkerY, kMarkerSize, kMarkerSize, kColours[colour]); }

 private:
  testing::TestXClient client_;
  Window window_ = 0;
};

/// Where a viewer's window shows the marker's centre.
struct MarkerSpot {
  Window window = 0;
  int x = 0;
  int y = 0;
};

/// Reads one pixel of a window over and over, on a thread and an X
/// connection of its own, so that reading the screen never holds up the
/// viewer being measured (ours runs its events on the thread that waits, as
/// vncviewer runs its own in its process).
class PixelWatch {
 public:
  explicit PixelWatch(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_) thread_ = std::thread([this] { run(); });
  }
  ~PixelWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  /// Starts looking for `rgb` at `spot`; forgets what was seen before.
  void arm(MarkerSpot spot, uint32_t rgb) {
    std::lock_guard lock(mutex_);
    spot_ = spot;
    want_ = rgb;
    seen_.reset();
  }
  /// When the pixel first showed the colour since `arm`.
  std::optional<Clock::time_point> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void run() {
    while (!stop_) {
      std::optional<uint32_t> want;
      MarkerSpot spot;
      {
        std::lock_guard lock(mutex_);
        if (!seen_) want = want_;
        spot = spot_;
      }
      if (!want || spot.window == 0) {
        std::this_thread::sleep_for(100us);
        continue;
      }
      XImage* image = XGetImage(display_, spot.window, spot.x, spot.y, 1, 1, AllPlanes, ZPixmap);
      if (!image) continue;
      const uint32_t pixel = uint32_t(XGetPixel(image, 0, 0)) & 0xFFFFFF;
      XDestroyImage(image);
      const auto now = Clock::now();
      const int r = int(*want >> 16) & 0xFF, g = int(*want >> 8) & 0xFF, b = int(*want) & 0xFF;
      if (near(pixel, r, g, b)) {
        std::lock_guard lock(mutex_);
        if (want_ == want && !seen_) seen_ = now;
      }
    }
  }

  Display* display_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  MarkerSpot spot_;
  std::optional<uint32_t> want_;
  std::optional<Clock::time_point> seen_;
};

/// Paints `colour` and waits until `watch` sees it at `spot`; the seconds
/// it took, or nothing when it never showed. `turn` runs while waiting
/// (Qt's events).
std::optional<double> changeAndWait(Painter& painter, int colour, PixelWatch& watch, MarkerSpot spot,
                                    const std::function<void()>& turn, Clock::time_point* started = nullptr) {
  watch.arm(spot, kColours[colour]);
  const auto start = Clock::now();
  if (started) *started = start;
  painter.paint(colour);
  while (Clock::now() - start < kShowLimit) {
    turn();
    if (const auto seen = watch.seen()) return std::chrono::duration<double>(*seen - start).count();
  }
  return std::nullopt;
}

/// Runs Qt's events (the model's main actor is the GUI thread) until `done`.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

/// The viewer's X server and the Qt application on it, for the program's life.
struct ViewerDisplay {
  std::unique_ptr<testing::XvfbServer> xvfb;
  QApplication* app = nullptr;

  ViewerDisplay() {
    // Our window on the left, vncviewer's on the right.
    xvfb = std::make_unique<testing::XvfbServer>(2 * kWidth, kHeight + 40);
    if (!xvfb->ok()) return;
    qputenv("DISPLAY", QByteArray::fromStdString(xvfb->display()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("LIBGL_ALWAYS_SOFTWARE", "1");
    qputenv("GALLIUM_DRIVER", "llvmpipe");
    static int argc = 1;
    static char name[] = "glass_to_glass_bench";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
  }
};

ViewerDisplay* theViewerDisplay = nullptr;

ViewerDisplay& viewerDisplay() {
  if (!theViewerDisplay) theViewerDisplay = new ViewerDisplay;
  return *theViewerDisplay;
}



/// desktop-host on its Xvfb, connected to the viewer's model and shown in
/// the session view, with the codec asked for.
struct OurSide {
  zanvo::testing::TemporaryDirectory scratch;
  std::filesystem::path hostLog = scratch.path() / "host.log";
  testing::XvfbServer hostX{kWidth, kHeight};
  std::unique_ptr<Painter> painter;
  std::unique_ptr<zanvo::testing::ChildProcess> host;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> ioThreads;
  asio::thread_pool cpu{2};
  std::shared_ptr<const zanvo::DeviceIdentity> identity = zanvo::DeviceIdentityStore::createEphemeral("Glass Viewer");
  std::shared_ptr<zanvo::TrustStore> trust = std::make_shared<zanvo::TrustStore>(io.get_executor(), std::nullopt);
  std::unique_ptr<ViewerSessionModel> model;
  std::unique_ptr<QWidget> window;
  MacSessionView* view = nullptr;
  std::string error;
  /// When the model last received a picture: the road up to the viewer's
  /// model, apart from drawing it.
  Clock::time_point pictureArrived;
  ObserverHook<ViewerSessionModel::Field>::Subscription arrivals;
  std::string viewerDisplayName;
  Display* screen = nullptr;  // our own connection to the viewer's display, to read the window

  OurSide(QApplication* app, zanvo::VideoCodecPreference codec, std::string viewerDisplay)
      : viewerDisplayName(std::move(viewerDisplay)) {
    if (!hostX.ok()) {
      error = "the host's Xvfb did not start";
      return;
    }
    painter = std::make_unique<Painter>(hostX.display());
    host = std::make_unique<zanvo::testing::ChildProcess>(
        std::vector<std::string>{PELLIMOR_DESKTOP_HOST, "--display", hostX.display(), "--native", "0", "--bind",
                                 "127.0.0.1"},
        hostLog.string(), false, std::vector<std::string>{"HOME=" + scratch.path().string()});
    uint16_t port = 0;
    const std::regex listening("native port=([0-9]+)");
    for (int i = 0; i < 800 && port == 0; ++i) {
      std::smatch match;
      const std::string output = readAll(hostLog);
      if (std::regex_search(output, match, listening)) port = uint16_t(std::stoi(match[1]));
      if (port == 0) std::this_thread::sleep_for(25ms);
    }
    if (port == 0) {
      error = "desktop-host did not listen: " + readAll(hostLog);
      return;
    }
    ioThreads.emplace_back([this] { io.run(); });
    ioThreads.emplace_back([this] { io.run(); });
    ViewerSessionModel::Services services;
    services.mainActor = QtMainExecutor(app, io);
    services.sessionFactory = ZanvoViewerClientSession::factory(services.mainActor, cpu.get_executor());
    services.discoveryFactory = BonjourViewerDiscovery::factory(services.mainActor);
    services.downloadStagingParent = scratch.path() / "cache";
    model = std::make_unique<ViewerSessionModel>(std::move(services), identity, trust, "Glass Viewer", std::nullopt);
    model->setVideoPreference(codec);
    model->connectToHost(ValidatedDirectTarget{DirectTransportMode::zanvoTLS, "127.0.0.1", port});
    spinUntil(
        [&] {
          if (const auto& challenge = model->pairingQueue().currentChallenge()) model->approvePairing(challenge->id);
          return model->state().is<ViewerConnectionState::Connected>() ||
                 model->state().is<ViewerConnectionState::Failed>();
        },
        30s);
    if (!model->state().is<ViewerConnectionState::Connected>()) {
      error = "the viewer did not connect: " + readAll(hostLog);
      return;
    }
    arrivals = model->observers().subscribe([this](ViewerSessionModel::Field field) {
      if (field == ViewerSessionModel::Field::frameRevision) pictureArrived = Clock::now();
    });
    window = std::make_unique<QWidget>();
    window->setWindowFlag(Qt::X11BypassWindowManagerHint);
    window->setGeometry(0, 0, kWidth, kHeight);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    view = new MacSessionView(
        *model, [] {},
        SessionViewEnvironment{DesktopAccessibility{}, std::make_shared<QtPasteboard>(QGuiApplication::clipboard()),
                               cpu.get_executor()},
        window.get());
    layout->addWidget(view);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) {
      error = "the session window was not shown";
      return;
    }
    const std::string wanted = codec == zanvo::VideoCodecPreference::h264 ? "H.264" : "ZRLE";
    if (!spinUntil([&] { return read() == kColours[0]; }, 30s)) {
      char seen[32];
      std::snprintf(seen, sizeof seen, "%06x", unsigned(read().value_or(0)));
      error = std::string("the canvas does not show the marker (it shows ") + seen + ")";
      return;
    }
    // The codec is what the host reports, once its first picture is drawn.
    if (!spinUntil([&] { return model->metrics().activeCodec == wanted; }, 10s)) {
      error = "the host runs " + model->metrics().activeCodec + ", not " + wanted;
    }
  }

  ~OurSide() {
    if (screen) XCloseDisplay(screen);
    window.reset();
    if (model) {
      bool done = false;
      asio::co_spawn(model->mainActor(), model->prepareForQuit(), [&](std::exception_ptr) { done = true; });
      spinUntil([&] { return done; }, 20s);
      spinUntil([] { return false; }, 300ms);  // the model's short tasks end
      model.reset();
      // Cancellations of the model's tasks are delivered on the Qt loop.
      spinUntil([] { return false; }, 300ms);
    }
    if (host) host->stop();
    work.reset();
    io.stop();
    for (auto& t : ioThreads) t.join();
    cpu.join();
  }

  /// Where our window shows the marker's centre (the picture is fitted into
  /// the canvas, centred); none before the canvas has a size.
  std::optional<MarkerSpot> spot() {
    RemoteCanvasWidget& canvas = view->canvas();
    const int w = canvas.width(), h = canvas.height();
    if (w <= 0 || h <= 0) return std::nullopt;
    const double scale = std::min(w / double(kWidth), h / double(kHeight));
    const QPoint at = canvas.mapTo(window.get(), QPoint(int((w - kWidth * scale) / 2 + (kMarkerX + kMarkerSize / 2) * scale),
                                                        int((h - kHeight * scale) / 2 + (kMarkerY + kMarkerSize / 2) * scale)));
    return MarkerSpot{Window(window->winId()), at.x(), at.y()};
  }

  /// The marker's centre as the viewer's X server shows it in our window
  /// (the picture is fitted into the canvas, centred), read the way
  /// vncviewer's window is: what is on the screen, not what was drawn.
  std::optional<uint32_t> read() {
    if (!screen) screen = XOpenDisplay(viewerDisplayName.c_str());
    if (!screen) return std::nullopt;
    const auto at = spot();
    if (!at) return std::nullopt;
    XImage* image = XGetImage(screen, at->window, at->x, at->y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    const uint32_t pixel = uint32_t(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
  }
};

/// Xvnc with the same painter, and vncviewer on the viewer's display at the
/// right of our window, unscaled.
struct TigerSide {
  zanvo::testing::TemporaryDirectory scratch;
  std::unique_ptr<zanvo::testing::ChildProcess> xvnc, viewer;
  std::unique_ptr<Painter> painter;
  Display* display = nullptr;  // the viewer's display, to read vncviewer's window
  Window window = 0;
  std::string error;

  explicit TigerSide(const std::string& viewerDisplayName) {
    const auto xvncProgram = zanvo::testing::requireProgram("Xvnc", "tigervnc-standalone-server");
    const auto viewerProgram = zanvo::testing::requireProgram("vncviewer", "tigervnc-viewer");
    if (xvncProgram.empty() || viewerProgram.empty()) {
      error = "needs Xvnc and vncviewer";
      return;
    }
    const uint16_t port = zanvo::testing::unusedLoopbackPort();
    xvnc = std::make_unique<zanvo::testing::ChildProcess>(
        std::vector<std::string>{xvncProgram, "-displayfd", "3", "-geometry", "1920x1080", "-depth", "24", "-rfbport",
                                 std::to_string(port), "-localhost", "-nolisten", "tcp", "-SecurityTypes", "None",
                                 "-AlwaysShared"},
        (scratch.path() / "xvnc.log").string(), true);
    auto line = xvnc->readDisplayLine(10s);
    if (!line) {
      error = "Xvnc did not start";
      return;
    }
    std::string name = ":" + *line;
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    painter = std::make_unique<Painter>(name);
    viewer = std::make_unique<zanvo::testing::ChildProcess>(
        std::vector<std::string>{viewerProgram, "-display", viewerDisplayName, "-geometry",
                                 "1920x1080+" + std::to_string(kWidth) + "+0", "-RemoteResize=0", "-SecurityTypes",
                                 "None", "127.0.0.1::" + std::to_string(port)},
        (scratch.path() / "vncviewer.log").string(), false,
        std::vector<std::string>{"HOME=" + scratch.path().string()});
    // Reading a window that is not mapped yet fails with BadMatch, which
    // Xlib's default handler would make fatal.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display = XOpenDisplay(viewerDisplayName.c_str());
    if (!display) {
      error = "cannot open the viewer's display";
      return;
    }
    // Without a window manager, vncviewer's window is a child of the root
    // whose name ends in "TigerVNC"; its desktop is drawn 1:1 from its corner.
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && (window == 0 || read() != kColours[0])) {
      if (window == 0) window = findViewerWindow();
      std::this_thread::sleep_for(10ms);
    }
    if (window == 0) {
      error = "vncviewer has no window: " + readAll(scratch.path() / "vncviewer.log");
      return;
    }
    if (read() != kColours[0]) error = "vncviewer does not show the marker: " + readAll(scratch.path() / "vncviewer.log");
  }
  ~TigerSide() {
    if (display) XCloseDisplay(display);
    if (viewer) viewer->stop();
    if (xvnc) xvnc->stop();
  }

  Window findViewerWindow() {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
      char* title = nullptr;
      if (XFetchName(display, children[i], &title) && title) {
        const std::string text = title;
        if (text.size() >= 8 && text.compare(text.size() - 8, 8, "TigerVNC") == 0) found = children[i];
        XFree(title);
      }
    }
    if (children) XFree(children);
    return found;
  }

  MarkerSpot spot() const { return {window, kMarkerX + kMarkerSize / 2, kMarkerY + kMarkerSize / 2}; }

  /// vncviewer's window at the marker's centre.
  std::optional<uint32_t> read() {
    XImage* image =
        XGetImage(display, window, kMarkerX + kMarkerSize / 2, kMarkerY + kMarkerSize / 2, 1, 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    const uint32_t pixel = uint32_t(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
  }
};

// Both sides of every case live until the program's end: taking the viewer's
// session down in process can end in an uncaught cancellation on the model's
// background pool, which would lose the figures (see `stopEverything`).
std::vector<std::unique_ptr<OurSide>> ourSides;
std::vector<std::unique_ptr<TigerSide>> tigerSides;

/// Stops every program started here, by its PID, for an exit that skips the
/// in-process teardown.
void stopEverything() {
  for (auto& side : tigerSides) {
    if (side->viewer) side->viewer->stop();
    if (side->xvnc) side->xvnc->stop();
  }
  for (auto& side : ourSides) {
    if (side->host) side->host->stop();
    side->hostX.kill();
  }
  if (theViewerDisplay && theViewerDisplay->xvfb) theViewerDisplay->xvfb->kill();
}

void BM_GlassToGlass(benchmark::State& state, zanvo::VideoCodecPreference codec) {
  ViewerDisplay& viewer = viewerDisplay();
  if (!viewer.app) {
    state.SkipWithError("the viewer's Xvfb did not start");
    return;
  }
  // One reference for every case: a second vncviewer would land on the first.
  if (tigerSides.empty()) tigerSides.push_back(std::make_unique<TigerSide>(viewer.xvfb->display()));
  TigerSide& tiger = *tigerSides.front();
  if (!tiger.error.empty()) {
    std::fprintf(stderr, "%s\n", tiger.error.c_str());
    state.SkipWithError(tiger.error.c_str());
    return;
  }
  OurSide& ours = *ourSides.emplace_back(std::make_unique<OurSide>(viewer.app, codec, viewer.xvfb->display()));
  if (!ours.error.empty()) {
    std::fprintf(stderr, "%s\n", ours.error.c_str());
    state.SkipWithError(ours.error.c_str());
    return;
  }
  PixelWatch watch(viewer.xvfb->display());
  if (!watch.ok()) {
    state.SkipWithError("cannot open the viewer's display");
    return;
  }
  auto turn = [] { QCoreApplication::processEvents(QEventLoop::AllEvents); };
  auto idle = [] { std::this_thread::sleep_for(50us); };
  // Changes land at random phases of both sides' update cycles.
  std::mt19937 random(27);
  std::uniform_int_distribution<int> pause(20, 45);
  zanvo::bench::PairedComparison pairs("vs_tigervnc");
  std::vector<double> oursSeconds, theirsSeconds, arrivalSeconds;
  const uint64_t framesBefore = ours.view->canvas().view().framesDrawn();
  int colour = 0;
  bool flip = false;
  for (auto _ : state) {
    colour = 1 - colour;
    std::optional<double> a, b;
    auto runOurs = [&] {
      spinUntil([] { return false; }, std::chrono::milliseconds(pause(random)));
      Clock::time_point start;
      a = changeAndWait(*ours.painter, colour, watch, *ours.spot(), turn, &start);
      if (a) arrivalSeconds.push_back(std::chrono::duration<double>(ours.pictureArrived - start).count());
    };
    auto runTiger = [&] {
      spinUntil([] { return false; }, std::chrono::milliseconds(pause(random)));
      b = changeAndWait(*tiger.painter, colour, watch, tiger.spot(), idle);
    };
    if (flip) runTiger(), runOurs(); else runOurs(), runTiger();
    flip = !flip;
    if (!a || !b) {
      state.SkipWithError(!a ? "the canvas did not show a change" : "vncviewer did not show a change");
      return;
    }
    pairs.record(*a, *b);
    oursSeconds.push_back(*a);
    theirsSeconds.push_back(*b);
    state.SetIterationTime(*a);
  }
  using zanvo::bench::PairedComparison;
  const double p50 = PairedComparison::quantile(oursSeconds, 0.5), p99 = PairedComparison::quantile(oursSeconds, 0.99);
  const double tp50 = PairedComparison::quantile(theirsSeconds, 0.5);
  state.counters["p50_ms"] = p50 * 1e3;
  state.counters["p99_ms"] = p99 * 1e3;
  state.counters["tigervnc_p50_ms"] = tp50 * 1e3;
  state.counters["tigervnc_p99_ms"] = PairedComparison::quantile(theirsSeconds, 0.99) * 1e3;
  state.counters["p50_vs_tigervnc"] = tp50 > 0 ? p50 / tp50 : 0;
  state.counters["frames_drawn_per_change"] =
      double(ours.view->canvas().view().framesDrawn() - framesBefore) / double(std::max<size_t>(oursSeconds.size(), 1));
  state.counters["model_p50_ms"] = PairedComparison::quantile(arrivalSeconds, 0.5) * 1e3;
  state.counters["model_p99_ms"] = PairedComparison::quantile(arrivalSeconds, 0.99) * 1e3;
  pairs.report(state);
  std::fprintf(stderr,
               "%s: %zu pairs, p50 %.1f ms, p99 %.1f ms (in the model: p50 %.1f ms, p99 %.1f ms; %.2f redraws a change); "
               "TigerVNC p50 %.1f ms, p99 %.1f ms\n",
               codec == zanvo::VideoCodecPreference::h264 ? "H.264" : "ZRLE", oursSeconds.size(),
               state.counters["p50_ms"].value, state.counters["p99_ms"].value,
               state.counters["model_p50_ms"].value, state.counters["model_p99_ms"].value,
               state.counters["frames_drawn_per_change"].value, state.counters["tigervnc_p50_ms"].value, state.counters["tigervnc_p99_ms"].value);
}

}  // namespace
}  // namespace pellimor

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each result as soon as it is known
  using zanvo::VideoCodecPreference;
  for (auto [name, codec] : {std::pair{"BM_GlassToGlass/ZRLE", VideoCodecPreference::losslessZRLE},
                             std::pair{"BM_GlassToGlass/H264", VideoCodecPreference::h264}}) {
    benchmark::RegisterBenchmark(name, pellimor::BM_GlassToGlass, codec)
        ->Iterations(300)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  pellimor::stopEverything();
  std::_Exit(0);
}
