// Publish-to-picture at 1080p over the relay road through the local relay
// double, beside the native TLS road, in one process: two hosts (listeners
// with the same settings, lossless ZRLE, no video), each with one of our
// viewer sessions, the relay one joined by a one-time code. Each iteration
// publishes the next frame (two desktop pictures in turn, damage unknown) to
// one host and waits until its viewer's decoded picture shows it, then does
// the same on the other road, in alternating order; the host encoders, the
// viewer decoders, the I/O thread and the relay double's thread are the same
// for both. The iteration time is the relay road's publish-to-picture
// latency; "relay_vs_native" is the median over the pairs of the relay road's
// frame rate / the native road's (closed loop: one frame in flight), with its
// quartiles (see PairedComparison.hpp). Goal: at least 0.6.
#include "FrameLoader.hpp"
#include "PairedComparison.hpp"

#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/RelayServiceTLS.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"
#include "ZanvoTransport/host/ZanvoServerListener.hpp"
#include "ZanvoTransport/viewer/ZanvoClientSession.hpp"
#include "support/relay/RelayServiceDouble.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace zanvo {
namespace {

FrameBuffer corpus(const std::string& stem) {
  auto loaded = tools::loadPNG(tools::framesFolder() / (stem + ".png"));
  if (!loaded) throw std::runtime_error("missing corpus frame " + stem);
  return FrameBuffer(loaded->width, loaded->height, std::move(loaded->bgrx));
}

/// One road: a host with one viewer whose latest picture is watched.
struct Road {
  Road(IoContextMainActor& loop, asio::any_io_executor encoders, asio::any_io_executor decoders)
      : loop(loop),
        hostIdentity(DeviceIdentityStore::createEphemeral("Bench Host")),
        viewerIdentity(DeviceIdentityStore::createEphemeral("Bench Viewer")),
        hostTrust(std::make_shared<TrustStore>(loop.executor(), std::nullopt)),
        viewerTrust(std::make_shared<TrustStore>(loop.executor(), std::nullopt)) {
    auto capabilities = ServerCapabilities::currentHost(false, ClipboardPolicy::off, false,
                                                        FileTransferPolicy::disabled, {}, std::nullopt);
    capabilities.supportedVideoCodecs.clear();
    ServerListenerTimings timings;
    timings.relayPollInterval = 10ms;
    listener = ZanvoServerListener::create(loop.executor(), encoders, hostIdentity, hostTrust, "Bench Host",
                                           capabilities, ClipboardPolicy::off, timings);
    viewer = ZanvoClientSession::create(loop.executor(), decoders, viewerIdentity, viewerTrust, "Bench Viewer",
                                        ClipboardPolicy::off);
  }
  ~Road() {
    loop.run(viewer->stop());
    loop.run(listener->stop());
    // Their last steps, queued on the loop, still use the pools.
    loop.run(sleepFor(50ms));
  }

  static ApprovalHandler yes() {
    return [](PairingChallenge) -> asio::awaitable<bool> { co_return true; };
  }
  ZanvoClientEventCallback watch() {
    return [this](ZanvoClientSessionEvent event) -> asio::awaitable<void> {
      if (auto* update = event.as<ZanvoClientSessionEvent::FramebufferUpdated>()) latest = update->frame;
      co_return;
    };
  }

  void connectNative() {
    const uint16_t port = loop.run(listener->start(0, false, "_pellimor._tcp",
                                                   std::string(ZanvoTLSParameters::defaultALPN), yes(), {}));
    loop.run(viewer->connectDirect(NetworkEndpoint{NetworkEndpoint::HostPort{"127.0.0.1", port}},
                                   std::string(ZanvoTLSParameters::defaultALPN), yes(), watch()),
             20s);
  }
  void connectRelay(const testing::RelayServiceDouble& relay) {
    loop.run(listener->start(0, false, "_pellimor._tcp", std::string(ZanvoTLSParameters::defaultALPN), yes(), {}));
    const auto registered = loop.run(listener->registerRelayInvitation(relay.baseURL(), std::nullopt));
    loop.run(viewer->connectRelay(relay.baseURL(), registered.sessionCode, std::nullopt, yes(), watch()), 20s);
  }

  /// True once the viewer's picture has `frame`'s pixel at the probe points.
  bool shows(const FrameBuffer& frame, const std::vector<std::pair<int64_t, int64_t>>& probes) const {
    if (latest.width() != frame.width() || latest.height() != frame.height()) return false;
    for (const auto& [x, y] : probes) {
      const uint8_t* a = latest.data() + y * latest.bytesPerRow() + x * 4;
      const uint8_t* b = frame.data() + y * frame.bytesPerRow() + x * 4;
      if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) return false;
    }
    return true;
  }

  /// Publishes `frame` and returns the seconds until the viewer shows it.
  double publishAndWait(const FrameBuffer& frame, const std::vector<std::pair<int64_t, int64_t>>& probes) {
    const auto started = std::chrono::steady_clock::now();
    loop.run([](Road& road, FrameBuffer frame, std::vector<std::pair<int64_t, int64_t>> probes)
                 -> asio::awaitable<void> {
      co_await road.listener->publishFrame(frame, {});
      while (!road.shows(frame, probes)) co_await sleepFor(200us);
    }(*this, frame, probes), 30s);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }

  IoContextMainActor& loop;
  std::shared_ptr<const DeviceIdentity> hostIdentity, viewerIdentity;
  std::shared_ptr<TrustStore> hostTrust, viewerTrust;
  std::shared_ptr<ZanvoServerListener> listener;
  std::shared_ptr<ZanvoClientSession> viewer;
  FrameBuffer latest;
};

/// Points spread over the frame where the two pictures differ, the last
/// rows included, so that "shows" means the whole update has arrived.
std::vector<std::pair<int64_t, int64_t>> probePoints(const FrameBuffer& a, const FrameBuffer& b) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int64_t y = a.height() - 1; y >= 0 && out.size() < 64; y -= 17) {
    for (int64_t x = 0; x < a.width(); x += 97) {
      if (std::memcmp(a.data() + y * a.bytesPerRow() + x * 4, b.data() + y * b.bytesPerRow() + x * 4, 3) != 0) {
        out.emplace_back(x, y);
        break;
      }
    }
  }
  return out;
}

void BM_PublishToPicture1080p(benchmark::State& state) {
  testing::RelayServiceDouble relay(testing::RelayServiceDouble::Options{true, "", std::chrono::minutes(10), false});
  RelayServiceTLS::useTrustAnchors(relay.caCertificatePEM());
  {
    IoContextMainActor loop;
    asio::thread_pool encoders(4), decoders(2);
    const FrameBuffer frames[2] = {corpus("desktop"), corpus("code-docs")};
    const auto probes = probePoints(frames[0], frames[1]);
    Road native(loop, encoders.get_executor(), decoders.get_executor());
    Road relayed(loop, encoders.get_executor(), decoders.get_executor());
    native.connectNative();
    relayed.connectRelay(relay);
    // Both viewers start from the same picture.
    native.publishAndWait(frames[1], probes);
    relayed.publishAndWait(frames[1], probes);

    bench::PairedComparison comparison("relay_vs_native");
    double nativeSeconds = 0, relaySeconds = 0;
    int64_t pairs = 0;
    std::size_t next = 0;
    for (auto _ : state) {
      const FrameBuffer& frame = frames[next];
      next ^= 1;
      comparison.pair(
          state, [&] { relaySeconds += relayed.publishAndWait(frame, probes); },
          [&] { nativeSeconds += native.publishAndWait(frame, probes); });
      ++pairs;
    }
    comparison.reportRate(state);
    // What one update weighs on the wire (the relay adds 16 bytes a frame).
    const auto bytes = loop.run([](std::shared_ptr<ZanvoClientSession> v) -> asio::awaitable<int64_t> {
      co_return static_cast<int64_t>(v->metrics().bytesReceived);
    }(native.viewer));
    state.counters["update_bytes"] = double(bytes) / double(pairs + 1);
    state.counters["relay_fps"] = pairs / relaySeconds;
    state.counters["native_fps"] = pairs / nativeSeconds;
    state.counters["relay_latency_ms"] = 1000 * relaySeconds / pairs;
    state.counters["native_latency_ms"] = 1000 * nativeSeconds / pairs;
  }
  RelayServiceTLS::useSystemTrust();
}
BENCHMARK(BM_PublishToPicture1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace
}  // namespace zanvo

BENCHMARK_MAIN();
