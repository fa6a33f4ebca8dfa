// Input latency from the viewer model's queue to the host: a burst of 1,000
// pointer moves a second, each from `enqueuePointer` on the model to the
// host listener's event callback, over a real client session on loopback
// TLS. Beside it, in the same run on the same loop and loopback, half a
// bare TLS round trip of a message of the same size, measured between the
// moves: the least a move could take. Counters, in microseconds: p50_us and
// p99_us of the moves, bare_half_rtt_p50_us, and p50_vs_half_rtt (goal: at
// most 1.5); arrived is the share of moves that reached the host (a move
// still queued behind a send in flight is merged into the next one).
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"
#include "Pellimor/models/viewer/ZanvoViewerClientSession.hpp"

#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"
#include "ZanvoTransport/host/ZanvoServerListener.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "BareTLSPair.hpp"
#include "PoolDrain.hpp"

namespace pellimor {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int moves = 1000;
/// An RFB PointerEvent's size on the wire.
constexpr std::size_t pointerEventBytes = 6;

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
  return values[index];
}

asio::awaitable<void> sleepUntil(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs the loop in steps until `done` holds or `limit` has passed.
bool runUntil(zanvo::IoContextMainActor& loop, const std::function<bool()>& done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!done() && Clock::now() < deadline) {
    loop.context().restart();
    loop.context().run_for(1ms);
  }
  return done();
}

void ViewerInputLatency(benchmark::State& state) {
  asio::thread_pool cpu{3};
  zanvo::IoContextMainActor loop;
  char folderTemplate[] = "/tmp/pellimor-input-bench-XXXXXX";
  const std::filesystem::path scratch = ::mkdtemp(folderTemplate);

  auto hostIdentity = zanvo::DeviceIdentityStore::createEphemeral("Bench Host");
  auto viewerIdentity = zanvo::DeviceIdentityStore::createEphemeral("Bench Viewer");
  auto hostTrust = std::make_shared<zanvo::TrustStore>(loop.executor(), std::nullopt);
  auto viewerTrust = std::make_shared<zanvo::TrustStore>(loop.executor(), std::nullopt);
  auto listener = zanvo::ZanvoServerListener::create(
      loop.executor(), cpu.get_executor(), hostIdentity, hostTrust, "Bench Host",
      zanvo::ServerCapabilities::currentHost(false, std::nullopt, false, zanvo::FileTransferPolicy::disabled, {}, {}),
      zanvo::ClipboardPolicy::off);

  // Arrival at the host, by position.
  std::map<std::pair<uint16_t, uint16_t>, Clock::time_point> sentAt;
  std::vector<double> latencies;
  zanvo::ApprovalHandler approveAll = [](zanvo::PairingChallenge) -> asio::awaitable<bool> { co_return true; };
  zanvo::ServerEventHandler onEvent = [&](zanvo::ZanvoServerEvent event) -> asio::awaitable<void> {
    if (const auto* pointer = event.as<zanvo::ZanvoServerEvent::PointerEvent>()) {
      const auto it = sentAt.find({pointer->x, pointer->y});
      if (it != sentAt.end()) {
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - it->second).count());
      }
    }
    co_return;
  };
  std::string serviceType = ViewerSessionModel::serviceType;
  std::string alpn(zanvo::ZanvoTLSParameters::defaultALPN);
  const uint16_t port = loop.run(listener->start(0, false, serviceType, alpn, approveAll, onEvent));

  ViewerSessionModel::Services services;
  services.mainActor = loop.executor();
  services.sessionFactory = ZanvoViewerClientSession::factory(loop.executor(), cpu.get_executor());
  services.discoveryFactory = BonjourViewerDiscovery::factory(loop.executor());
  services.downloadStagingParent = scratch / "cache";
  auto model = std::make_unique<ViewerSessionModel>(std::move(services), viewerIdentity, viewerTrust, "Bench Viewer",
                                                    std::nullopt);
  model->connectToHost(ValidatedDirectTarget{DirectTransportMode::zanvoTLS, "127.0.0.1", port});
  const bool connected = runUntil(
      loop,
      [&] {
        if (model->pairingQueue().currentChallenge()) model->approvePairing(std::nullopt);
        return model->state().is<ViewerConnectionState::Connected>();
      },
      20s);

  const auto host = zanvo::bench::makeIdentity("Bare Host");
  const auto viewer = zanvo::bench::makeIdentity("Bare Viewer");
  zanvo::bench::BareTLSPair bare(loop, host, viewer);
  const zanvo::Bytes ping(pointerEventBytes, 0x05);
  std::vector<double> roundTrips;

  for (auto _ : state) {
    if (!connected) {
      state.SkipWithError("the viewer did not connect");
      break;
    }
    loop.run([&]() -> asio::awaitable<void> {
      co_await bare.roundTrip(ping);  // warm
      auto tick = Clock::now();
      for (int i = 0; i < moves; ++i) {
        const auto position = std::pair<uint16_t, uint16_t>(static_cast<uint16_t>(1 + i % 1000),
                                                            static_cast<uint16_t>(1 + i / 1000));
        sentAt[position] = Clock::now();
        model->enqueuePointer(0, position.first, position.second);
        // The reference half a tick later, so that the two do not overlap.
        co_await sleepUntil(tick + 500us);
        const auto started = Clock::now();
        co_await bare.roundTrip(ping);
        roundTrips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        tick += 1ms;
        co_await sleepUntil(tick);
      }
    }(),
             60s);
    // The last moves on their way.
    runUntil(loop, [&] { return latencies.size() >= static_cast<std::size_t>(moves); }, 200ms);
  }

  const double p50 = percentile(latencies, 0.5);
  const double halfRoundTrip = percentile(roundTrips, 0.5) / 2;
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = percentile(latencies, 0.99);
  state.counters["bare_half_rtt_p50_us"] = halfRoundTrip;
  state.counters["p50_vs_half_rtt"] = halfRoundTrip > 0 ? p50 / halfRoundTrip : 0;
  state.counters["arrived"] = static_cast<double>(latencies.size()) / moves;

  loop.run(model->disconnect(), 10s);
  loop.run(listener->stop(), 10s);
  model.reset();
  listener.reset();
  zanvo::tools::joinPoolWhileRunning(cpu, loop.context());
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
}
BENCHMARK(ViewerInputLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pellimor

BENCHMARK_MAIN();
