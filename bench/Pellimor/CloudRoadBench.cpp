// The cloud road's connect time: from the viewer model's connect to a listed
// cloud device (what a click on an online row of the device list calls) to
// the first framebuffer showing the host's picture. Beside it, in the same
// run, the one-time code road: from the viewer model's connect with a relay
// code to the same first framebuffer, same host, same relay double. The host
// is the real controller with Remote Access on (real listener, a synthetic
// 320 × 200 capture), the viewer the real model and client session, both
// signed in to one account of the local account and relay service double
// on loopback (the rig of the cloud road's end-to-end test).
//
// Outside the clock: the device list is read once before the run; the relay
// code is created by the host controller before each reference connect; the
// two identities trust each other beforehand (as after an earlier pairing),
// so no first-contact prompt is shown and the figure is the road's own time
// (a prompt that shows up all the same fails the run). Between connects the
// viewer disconnects and the run waits until the host has no client left and
// the account service holds no connect request.
//
// Both roads wait on polls. On both, the host asks the relay every 350 ms
// whether a viewer has joined its invitation; the cloud road before that
// waits for the host's presence pass (every 2 s) to pick up the connect
// request and for the viewer to read the code back (every 800 ms). A person
// clicks, or types a code, at a random phase of these, so each connect
// starts after a random pause outside the clock: 0 to 2 s for the cloud
// road, 0 to 350 ms after the code was made for the code road (without it,
// the viewer would join a few milliseconds after the host's first poll every
// time, and the code road would always wait out a whole poll interval).
//
// Pairs alternate which road goes first. Counters, in milliseconds:
//   cloud_p50_ms, cloud_p99_ms    the cloud road
//   code_p50_ms, code_p99_ms      the one-time code road
//   p50_vs_code                   cloud p50 / code p50
//   vs_code, vs_code_q1, _q3      median and quartiles of the per-pair ratios
// With 30 pairs a repetition's p99 is close to its slowest connect.
#include "CloudRoadRig.hpp"
#include "PairedComparison.hpp"

#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/host/ZanvoServerListener.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace pellimor {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zanvo::bench::PairedComparison;

constexpr int pairsPerRun = 30;

// One timed connect: `connect` starts it, the clock stops at the first
// framebuffer update that shows the host's picture.
struct Connect {
  std::optional<double> seconds;
  std::string failure;
};

Connect timeConnect(testing::CloudRoadRig& rig, const std::function<void()>& connect) {
  std::optional<Clock::time_point> shown;
  auto subscription = rig.viewer->observers().subscribe([&](ViewerSessionModel::Field field) {
    if (field != ViewerSessionModel::Field::framebuffer || shown) return;
    if (const auto& frame = rig.viewer->framebuffer(); frame && testing::showsCloudRoadPattern(*frame)) {
      shown = Clock::now();
    }
  });
  const auto start = Clock::now();
  connect();
  Connect result;
  const bool ended = rig.waitUntil(
      [&] { return shown || rig.promptShown() || rig.viewer->state().is<ViewerConnectionState::Failed>(); }, 60s);
  if (shown) {
    result.seconds = std::chrono::duration<double>(*shown - start).count();
  } else if (const auto* failed = rig.viewer->state().as<ViewerConnectionState::Failed>()) {
    result.failure = "the connect failed: " + failed->message;
  } else if (ended) {
    result.failure = "a first-contact prompt was shown to identities that trust each other";
  } else {
    result.failure = "no picture within 60 s";
  }
  return result;
}

// Back to an idle host and an empty request list, outside the clock.
std::optional<std::string> settle(testing::CloudRoadRig& rig) {
  rig.loop.run(rig.viewer->disconnect(), 20s);
  if (!rig.waitUntil([&] { return rig.controller->activeClients().empty() && rig.service().connectRequests().empty(); },
                     30s)) {
    return "the host kept a client or the service a connect request after the viewer disconnected";
  }
  return std::nullopt;
}

void BM_CloudRoad(benchmark::State& state) {
  testing::CloudRoadRig rig;
  try {
    rig.start();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  rig.pretrustEachOther();
  rig.controller->enableRemoteAccess(*rig.hostAccount);
  rig.controller->setRelayURLInput(std::string(rig.relay.baseURL().buffer()));
  std::optional<CloudDevice> host;
  if (rig.waitUntil([&] { return rig.controller->isCloudOnline(); })) host = rig.listedHost();
  if (!host || !host->online) {
    state.SkipWithError("the host did not come online in the device list");
    rig.stop();
    return;
  }

  std::mt19937 random(24);
  auto randomPhaseOf = [&](Clock::duration period) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(period).count();
    std::uniform_int_distribution<int64_t> phase(0, milliseconds - 1);
    rig.loop.run(zanvo::sleepFor(std::chrono::milliseconds(phase(random))));
  };
  auto cloudRoad = [&]() -> Connect {
    randomPhaseOf(MacZanvoServerController::cloudPresencePeriod);
    return timeConnect(rig, [&] { rig.viewer->connectToCloudDevice(*host); });
  };
  auto codeRoad = [&]() -> Connect {
    rig.loop.run(rig.controller->createRelayCode(), 30s);
    if (!rig.waitUntil([&] { return rig.controller->shareableRelayCode().has_value(); })) {
      return {std::nullopt, "the host made no relay code: " + rig.controller->lastError().value_or("")};
    }
    const ValidatedRelayTarget target{rig.relay.baseURL(), *rig.controller->shareableRelayCode()};
    randomPhaseOf(zanvo::ServerListenerTimings{}.relayPollInterval);
    return timeConnect(rig, [&] { rig.viewer->connectToRelayTarget(target); });
  };

  PairedComparison pairs("vs_code");
  std::vector<double> cloudSeconds, codeSeconds;
  bool flip = false;
  std::optional<std::string> failure;
  for (auto _ : state) {
    Connect cloud, code;
    auto run = [&](Connect& into, auto& road) {
      if (failure) return;
      into = road();
      if (!into.seconds) failure = into.failure;
      if (!failure) failure = settle(rig);
    };
    if (flip) {
      run(code, codeRoad);
      run(cloud, cloudRoad);
    } else {
      run(cloud, cloudRoad);
      run(code, codeRoad);
    }
    flip = !flip;
    if (failure) break;
    pairs.record(*cloud.seconds, *code.seconds);
    cloudSeconds.push_back(*cloud.seconds);
    codeSeconds.push_back(*code.seconds);
    state.SetIterationTime(*cloud.seconds);
  }
  rig.stop();
  if (failure) {
    std::fprintf(stderr, "%s\n", failure->c_str());
    state.SkipWithError(failure->c_str());
    return;
  }
  const double cloudP50 = PairedComparison::quantile(cloudSeconds, 0.5) * 1e3;
  const double codeP50 = PairedComparison::quantile(codeSeconds, 0.5) * 1e3;
  state.counters["cloud_p50_ms"] = cloudP50;
  state.counters["cloud_p99_ms"] = PairedComparison::quantile(cloudSeconds, 0.99) * 1e3;
  state.counters["code_p50_ms"] = codeP50;
  state.counters["code_p99_ms"] = PairedComparison::quantile(codeSeconds, 0.99) * 1e3;
  state.counters["p50_vs_code"] = codeP50 > 0 ? cloudP50 / codeP50 : 0;
  pairs.report(state);
  std::fprintf(stderr, "%zu pairs: cloud road p50 %.1f ms, p99 %.1f ms; one-time code road p50 %.1f ms, p99 %.1f ms\n",
               cloudSeconds.size(), cloudP50, state.counters["cloud_p99_ms"].value, codeP50,
               state.counters["code_p99_ms"].value);
}

BENCHMARK(BM_CloudRoad)->Iterations(pairsPerRun)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pellimor

BENCHMARK_MAIN();
