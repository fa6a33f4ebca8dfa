// Host to viewer over loopback TLS at 1920x1080: the corpus's scroll and
// typing frames, then the photo, published as a sequence to 1, 2 and 4
// viewers, each frame as soon as every viewer has received the previous one
// (its fence). Paired, in alternating order, with the same frames through the
// bare encoder path (tile damage detection and ZRLEEncoder on this thread):
// "vs_bare_zrle" is the median ratio of delivered frame rate to the bare
// encoder's frame rate (above 1 is faster; see PairedComparison.hpp).
// Counters: fps (frames delivered to every viewer per second), latency_p50_ms
// and latency_p99_ms (publish to the fence reaching the last viewer),
// encode_p50_ms and encode_p99_ms (the bare encode of one frame), host_cpu_ms_per_frame (process
// CPU minus the viewers' threads and this thread), bare_fps.
#include "FrameLoader.hpp"
#include "PairedComparison.hpp"

#include "ZanvoCodec/CapturedFrame.hpp"
#include "ZanvoCodec/TileDamageDetector.hpp"
#include "ZanvoCodec/ZRLEEncoder.hpp"
#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoRFB/RFBClientStateMachine.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"
#include "ZanvoRelayProtocol/ControlEnvelopeCodec.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/SocketConnection.hpp"
#include "ZanvoTransport/ZanvoConnectionIO.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"
#include "ZanvoTransport/host/ZanvoServerListener.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <pthread.h>
#include <time.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace zanvo {
namespace {

double threadCPUSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::vector<FrameBuffer> sequenceFrames() {
  std::vector<FrameBuffer> frames;
  for (auto& f : tools::loadFrames(tools::framesFolder())) {
    if (f.stem.rfind("scroll-", 0) == 0 || f.stem.rfind("typing-", 0) == 0) {
      frames.emplace_back(f.width, f.height, std::move(f.bgrx));
    }
  }
  if (auto photo = tools::loadPNG(tools::framesFolder() / "photo.png")) {
    frames.emplace_back(photo->width, photo->height, std::move(photo->bgrx));
  }
  return frames;
}

/// Counts fences as the viewers receive them.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t fences = 0;
  void add() {
    {
      std::lock_guard lock(mutex);
      ++fences;
    }
    changed.notify_all();
  }
  bool waitFor(uint64_t count, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return fences >= count; });
  }
};

/// A lean viewer: parses the stream with the RFB client machine, asks for the
/// next update after each one and answers every fence.
asio::awaitable<void> runViewer(std::shared_ptr<const DeviceIdentity> identity, std::shared_ptr<TrustStore> store,
                                uint16_t port, Arrivals* arrivals, std::shared_ptr<ZanvoConnectionIO>* keep) {
  auto executor = co_await asio::this_coro::executor;
  auto parameters = ZanvoTLSParameters::makeParameters(identity, store, false, std::make_shared<PeerCertificateCapture>(),
                                                       nullptr, std::string(ZanvoTLSParameters::defaultALPN), nullptr);
  auto stream = ZanvoConnectionIO::create(SocketConnection::makeClient(executor, "127.0.0.1", port, parameters),
                                          "bench.viewer");
  *keep = stream;
  co_await stream->startAndWaitReady(10, nullptr, false);
  Bytes header = co_await stream->receiveExact(4);
  Bytes body = co_await stream->receiveExact(ControlEnvelopeCodec::decodeLength(header));
  (void)body;
  ZanvoClientAck ack{zanvoProtocolVersion, "Bench Viewer", identity->fingerprint(), ClipboardPolicy::off, true};
  Bytes envelope = ControlEnvelopeCodec::encode(ack);
  co_await stream->send(std::move(envelope));
  RFBClientStateMachine machine(RFBPixelFormat::bgrx32LittleEndian,
                                {RFBEncoding::zrle, RFBEncoding::raw, RFBEncoding::extendedDesktopSize,
                                 RFBEncoding::desktopSize, RFBEncoding::fence},
                                true, RFBHandshakeMode::standardRFB38);
  const RFBClientMessage request = RFBClientMessage::FramebufferUpdateRequest{true, 0, 0, 1920, 1080};
  const Bytes requestBytes = RFBWireCodec::encode(request, RFBCutTextEncoding::utf8);
  for (;;) {
    Bytes chunk = co_await stream->receiveChunk(1 << 20);
    RFBClientStep step = machine.receive(chunk);
    std::vector<Bytes> out = std::move(step.outgoing);
    bool fence = false;
    for (const auto& event : step.events) {
      const auto* m = std::get_if<RFBClientEvent::ServerMessage>(&event.value);
      if (!m) continue;
      if (m->message.is<RFBServerMessage::FramebufferUpdate>()) out.push_back(requestBytes);
      if (const auto* f = m->message.as<RFBServerMessage::ServerFence>()) {
        if (auto reply = RFBClientStateMachine::makeFenceReply(f->flags, f->payload)) out.push_back(std::move(*reply));
        fence = true;
      }
    }
    if (!out.empty()) co_await stream->sendBatch(std::move(out));
    if (fence) arrivals->add();
  }
}

struct Stage {
  explicit Stage(int viewers) {
    hostIdentity = DeviceIdentityStore::createEphemeral("Bench Host");
    hostStore = std::make_shared<TrustStore>(hostIO.get_executor(), std::nullopt);
    auto caps = ServerCapabilities::currentHost(false, std::nullopt, false, FileTransferPolicy::disabled, {},
                                                std::nullopt);
    listener = ZanvoServerListener::create(hostIO.get_executor(), encoders.get_executor(), hostIdentity, hostStore,
                                           "Bench Host", caps, ClipboardPolicy::off);
    for (int i = 0; i < 2; ++i) hostThreads.emplace_back([this] { hostIO.run(); });
    // One thread per viewer, so that the viewers' own decryption and parsing
    // do not queue behind each other.
    for (int i = 0; i < viewers; ++i) viewerThreads.emplace_back([this] { viewerIO.run(); });
    port = asio::co_spawn(hostIO,
                          listener->start(0, false, "_pellimor._tcp", std::string(ZanvoTLSParameters::defaultALPN),
                                          nullptr, nullptr),
                          asio::use_future)
               .get();
    const auto now = TrustedPeer::now();
    for (int i = 0; i < viewers; ++i) {
      auto identity = DeviceIdentityStore::createEphemeral("Bench Viewer");
      auto store = std::make_shared<TrustStore>(viewerIO.get_executor(), std::nullopt);
      asio::co_spawn(hostIO, hostStore->trust(TrustedPeer{identity->fingerprint(), "V", now, now, true}),
                     asio::use_future)
          .get();
      asio::co_spawn(viewerIO, store->trust(TrustedPeer{hostIdentity->fingerprint(), "H", now, now, true}),
                     asio::use_future)
          .get();
      viewerStores.push_back(store);
      streams.emplace_back();
      viewerTasks.push_back(Task::start(viewerIO.get_executor(),
                                        runViewer(identity, store, port, &arrivals, &streams.back())));
    }
    this->viewers = viewers;
  }
  ~Stage() {
    asio::co_spawn(hostIO, listener->stop(), asio::use_future).get();
    for (auto& t : viewerTasks) t.cancel();
    std::this_thread::sleep_for(100ms);
    hostIO.stop();
    viewerIO.stop();
    for (auto& t : hostThreads) t.join();
    for (auto& t : viewerThreads) t.join();
    encoders.join();
  }
  /// Publishes and waits until every viewer has the frame; returns the seconds.
  double deliver(const std::shared_ptr<const CapturedFrame>& frame) {
    const uint64_t target = delivered + uint64_t(viewers);
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(hostIO, listener->publishFrame(frame, std::vector<FrameRect>{}), asio::use_future).get();
    if (!arrivals.waitFor(target)) throw std::runtime_error("a viewer stopped receiving");
    delivered = target;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // Members in destruction order: the pool outlives both contexts' work.
  asio::thread_pool encoders{4};
  asio::io_context hostIO;
  asio::io_context viewerIO;
  asio::executor_work_guard<asio::io_context::executor_type> hostWork{hostIO.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> viewerWork{viewerIO.get_executor()};
  std::vector<std::thread> hostThreads;
  std::vector<std::thread> viewerThreads;
  std::shared_ptr<const DeviceIdentity> hostIdentity;
  std::shared_ptr<TrustStore> hostStore;
  std::shared_ptr<ZanvoServerListener> listener;
  std::vector<std::shared_ptr<TrustStore>> viewerStores;
  std::deque<std::shared_ptr<ZanvoConnectionIO>> streams;
  std::vector<Task> viewerTasks;
  Arrivals arrivals;
  uint16_t port = 0;
  int viewers = 0;
  uint64_t delivered = 0;
};

void BM_HostSession(benchmark::State& state) {
  const auto frames = sequenceFrames();
  if (frames.size() < 2) {
    state.SkipWithError("frame corpus missing");
    return;
  }
  std::vector<std::shared_ptr<const CapturedFrame>> captured;
  for (const auto& f : frames) captured.push_back(std::make_shared<const CapturedFrame>(f));
  Stage stage(int(state.range(0)));
  // A first round so that every viewer has a picture and the streams are warm.
  for (const auto& f : captured) stage.deliver(f);

  bench::PairedComparison comparison("vs_bare_zrle");
  std::vector<double> latencies, encodes;
  double hostCPU = 0, sessionSeconds = 0, bareSeconds = 0;
  std::size_t sessionFrames = 0;
  std::vector<clockid_t> viewerClocks;
  for (auto& t : stage.viewerThreads) {
    clockid_t clock{};
    pthread_getcpuclockid(t.native_handle(), &clock);
    viewerClocks.push_back(clock);
  }
  auto viewerCPU = [&] {
    double sum = 0;
    for (clockid_t clock : viewerClocks) sum += threadCPUSeconds(clock);
    return sum;
  };
  TileDamageDetector detector(64, 512);
  ZRLEEncoder encoder(4);
  for (auto _ : state) {
    auto session = [&] {
      const double process0 = threadCPUSeconds(CLOCK_PROCESS_CPUTIME_ID);
      const double viewer0 = viewerCPU();
      const double self0 = threadCPUSeconds(CLOCK_THREAD_CPUTIME_ID);
      for (const auto& f : captured) {
        const double seconds = stage.deliver(f);
        latencies.push_back(seconds * 1000);
        sessionSeconds += seconds;
      }
      hostCPU += (threadCPUSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0) - (viewerCPU() - viewer0) -
                 (threadCPUSeconds(CLOCK_THREAD_CPUTIME_ID) - self0);
      sessionFrames += captured.size();
    };
    auto bare = [&] {
      for (const auto& f : frames) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t bytes = 0;
        for (const auto& rect : detector.detectDirtyRects(f, FrameDamageHints::unknown())) {
          bytes += encoder.encode(f, rect, RFBPixelFormat::bgrx32LittleEndian).size();
        }
        benchmark::DoNotOptimize(bytes);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        encodes.push_back(seconds * 1000);
        bareSeconds += seconds;
      }
    };
    comparison.pair(state, session, bare);
  }
  comparison.reportRate(state);
  state.counters["fps"] = double(sessionFrames) / sessionSeconds;
  state.counters["bare_fps"] = double(sessionFrames) / bareSeconds;
  state.counters["latency_p50_ms"] = bench::PairedComparison::quantile(latencies, 0.5);
  state.counters["latency_p99_ms"] = bench::PairedComparison::quantile(latencies, 0.99);
  state.counters["encode_p50_ms"] = bench::PairedComparison::quantile(encodes, 0.5);
  state.counters["encode_p99_ms"] = bench::PairedComparison::quantile(encodes, 0.99);
  state.counters["host_cpu_ms_per_frame"] = hostCPU * 1000 / double(sessionFrames);
}
BENCHMARK(BM_HostSession)->Arg(1)->Arg(2)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace zanvo

BENCHMARK_MAIN();
