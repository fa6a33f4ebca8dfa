// What a noisy host costs the host pane: 100 audit entries a second reach
// the controller while the pane shows its activity log, on a private Xvfb
// (Qt draws through xcb, so the X server's share of the drawing is counted
// too). The reference, interleaved under the same load, is the bare cost of
// the same pictures: fifteen plain labels refilled and redrawn per entry.
#include "ControllerFakes.hpp"
#include "Pellimor/ui/host/MacHostServerPane.hpp"
#include "ProcessCpu.hpp"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <thread>

// Last: Xlib's macros clash with Qt's headers.
#include "XvfbServer.hpp"

namespace pellimor {
namespace {

using namespace std::chrono_literals;

double ownCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Stage {
  std::unique_ptr<testing::XvfbServer> xvfb;
  QApplication* app = nullptr;
  std::unique_ptr<testing::ControllerRig> rig;
  std::unique_ptr<MacHostServerPane> pane;
  std::unique_ptr<QWidget> bare;
  std::vector<QLabel*> bareRows;

  Stage() {
    xvfb = std::make_unique<testing::XvfbServer>(1024, 1400);
    if (!xvfb->ok()) return;
    qputenv("DISPLAY", QByteArray::fromStdString(xvfb->display()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Without a session bus Qt would start one for this display, which
    // outlives the program.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    static int argc = 1;
    static char name[] = "host_pane_bench";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
    rig = std::make_unique<testing::ControllerRig>();
    MacHostServerPaneServices services;
    services.mainActor = rig->loop.executor();
    pane = std::make_unique<MacHostServerPane>(*rig->controller, std::move(services));
    pane->resize(820, 1300);
    pane->show();
    pane->findChild<QToolButton*>(QStringLiteral("activityLogDisclosure"))->click();
    bare = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(bare.get());
    for (int i = 0; i < 15; ++i) {
      bareRows.push_back(new QLabel(bare.get()));
      layout->addWidget(bareRows.back());
    }
    bare->resize(820, 400);
    bare->move(0, 1000);
    bare->show();
    QCoreApplication::processEvents();
  }
};

Stage& stage() {
  // Never destroyed (Qt must not outlive its display in a static
  // destructor), but its X server is stopped when the program ends.
  static Stage* shared = [] {
    auto* made = new Stage;
    std::atexit([] {
      if (stage().xvfb) stage().xvfb->kill();
    });
    return made;
  }();
  return *shared;
}

/// One second at 100 entries a second, each followed by what the event loop
/// does for it (layout, paint); returns the CPU seconds of this process and
/// of the X server.
template <class Append>
std::pair<double, double> oneSecond(Append append) {
  const double ownBefore = ownCpuSeconds();
  const double xBefore = bench::processCpuSecondsOf(stage().xvfb->pid());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    append(i);
    QCoreApplication::processEvents();
    std::this_thread::sleep_until(start + i * 10ms + 10ms);
  }
  QCoreApplication::processEvents();
  return {ownCpuSeconds() - ownBefore, bench::processCpuSecondsOf(stage().xvfb->pid()) - xBefore};
}

void BM_ActivityLogAt100EntriesPerSecond(benchmark::State& state) {
  auto& s = stage();
  if (!s.app) return state.SkipWithError("Xvfb did not start");
  std::vector<double> pane, paneX, bare, bareX;
  int serial = 0;
  for (auto _ : state) {
    // Alternate which side goes first, so that load falls on both alike.
    const bool paneFirst = (serial % 2) == 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == paneFirst) {
        const auto [own, x] = oneSecond([&](int) { s.rig->controller->appendAudit("Entry " + std::to_string(serial++)); });
        pane.push_back(own);
        paneX.push_back(x);
      } else {
        const auto [own, x] = oneSecond([&](int i) {
          // The log's shift by one line: every row takes its neighbour's text.
          const std::string text = "Entry " + std::to_string(serial++);
          for (int row = 14; row > 0; --row) s.bareRows[row]->setText(s.bareRows[row - 1]->text());
          s.bareRows[0]->setText(QString::fromStdString(text) + QString::number(i));
        });
        bare.push_back(own);
        bareX.push_back(x);
      }
    }
    state.SetIterationTime(pane.back());
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
  };
  state.counters["pane_cpu_ms_per_s"] = median(pane) * 1000;
  state.counters["pane_xvfb_cpu_ms_per_s"] = median(paneX) * 1000;
  state.counters["bare_cpu_ms_per_s"] = median(bare) * 1000;
  state.counters["bare_xvfb_cpu_ms_per_s"] = median(bareX) * 1000;
  std::vector<double> ratios;
  for (size_t i = 0; i < pane.size() && i < bare.size(); ++i) {
    if (bare[i] > 0) ratios.push_back(pane[i] / bare[i]);
  }
  state.counters["vs_bare"] = median(ratios);
}

BENCHMARK(BM_ActivityLogAt100EntriesPerSecond)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pellimor

BENCHMARK_MAIN();
