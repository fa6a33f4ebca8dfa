// The viewer's side of a session at 1920x1080 and 3840x2160 (the 1080p
// corpus frames tiled 2 x 2), over the corpus's scroll and typing frames as a
// sequence.
//
// BM_ViewerDecodeVsHostEncode: the viewer's decode worker on the updates the
// host's lossless path makes (tile damage detection, ZRLE level 4), paired in
// alternating order with that host encode itself. "decode_vs_encode" is the
// median ratio of the viewer's decode rate to the host's encode rate (goal:
// at least 2). Counters: decode_fps, encode_fps.
//
// BM_ViewerHandOff: handing the whole desktop to the event handler (the
// picture in a framebufferUpdated event, delivered and dropped), paired with
// the naive hand-off that copies the pixels. Its time must not grow with the
// desktop size; "vs_copy" is the median time ratio to the copy.
//
// BM_ViewerEndToEnd: the host listener and a viewer session over loopback
// TLS, ZRLE (losslessZRLE) or H.264; each frame is published once the viewer
// has shown the previous one. Counters: fps, latency_p50_ms, latency_p99_ms
// (publish to the viewer's frame event), and in the same run the same
// frames' host encode alone and viewer decode alone (encode_p50_ms,
// decode_p50_ms); "latency_vs_sum" is latency_p50 / (encode_p50 +
// decode_p50) (goal: at most 1.2).
#include "FrameLoader.hpp"
#include "PairedComparison.hpp"

#include "ZanvoCodec/FrameDamageHints.hpp"
#include "ZanvoCodec/TileDamageDetector.hpp"
#include "ZanvoCodec/VideoPacketWireCodec.hpp"
#include "ZanvoCodec/VideoToolboxDecoder.hpp"
#include "ZanvoCodec/VideoToolboxEncoder.hpp"
#include "ZanvoCodec/ZRLEEncoder.hpp"
#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoIdentity/TrustedPeer.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"
#include "ZanvoTransport/host/ZanvoServerListener.hpp"
#include "ZanvoTransport/viewer/ClientFrameDecodeWorker.hpp"
#include "ZanvoTransport/viewer/ZanvoClientSession.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace zanvo {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double quantile(std::vector<double> values, double q) { return bench::PairedComparison::quantile(std::move(values), q); }

FrameBuffer tiled(const FrameBuffer& frame, int64_t factor) {
  if (factor == 1) return frame;
  FrameBuffer out(frame.width() * factor, frame.height() * factor, 0, 0, 0);
  uint8_t* dst = out.mutablePixels();
  for (int64_t y = 0; y < out.height(); ++y) {
    const uint8_t* row = frame.data() + (y % frame.height()) * frame.bytesPerRow();
    for (int64_t tx = 0; tx < factor; ++tx) {
      std::memcpy(dst + y * out.bytesPerRow() + tx * frame.bytesPerRow(), row, size_t(frame.bytesPerRow()));
    }
  }
  return out;
}

// The scroll and typing frames, at 1x or tiled 2x2.
const std::vector<FrameBuffer>& sequence(int64_t factor) {
  static std::vector<FrameBuffer> base;
  static std::vector<FrameBuffer> big;
  if (base.empty()) {
    for (auto& f : tools::loadFrames(tools::framesFolder())) {
      if (f.stem.rfind("scroll-", 0) == 0 || f.stem.rfind("typing-", 0) == 0) {
        base.emplace_back(f.width, f.height, std::move(f.bgrx));
      }
    }
  }
  if (factor == 1) return base;
  if (big.empty()) {
    for (const auto& f : base) big.push_back(tiled(f, 2));
  }
  return big;
}

// The host's lossless path for a sequence: damage, then ZRLE per rectangle.
std::vector<std::vector<RFBEncodedRectangle>> encodeLossless(const std::vector<FrameBuffer>& frames,
                                                             std::vector<double>* perFrame = nullptr) {
  TileDamageDetector damage(64);
  ZRLEEncoder encoder(4);
  std::vector<std::vector<RFBEncodedRectangle>> updates;
  for (const auto& frame : frames) {
    const auto start = Clock::now();
    std::vector<RFBEncodedRectangle> rectangles;
    for (const auto& rect : damage.detectDirtyRects(frame, FrameDamageHints::unknown())) {
      rectangles.push_back(RFBEncodedRectangle{
          RFBRectangleHeader(uint16_t(rect.x), uint16_t(rect.y), uint16_t(rect.width), uint16_t(rect.height),
                             RFBEncoding::zrle),
          RFBRectanglePayload::ZRLE{encoder.encode(frame, rect, RFBPixelFormat::bgrx32LittleEndian)}});
    }
    if (perFrame) perFrame->push_back(seconds(Clock::now() - start));
    updates.push_back(std::move(rectangles));
  }
  return updates;
}

// The viewer's decode of those updates, as the session hands them on.
void decodeLossless(ClientFrameDecodeWorker& worker, const std::vector<std::vector<RFBEncodedRectangle>>& updates,
                    int64_t width, int64_t height, std::vector<double>* perFrame = nullptr) {
  worker.resetForServerInitNow(width, height);
  for (const auto& rectangles : updates) {
    const auto start = Clock::now();
    DecodedRectangleBatch batch = worker.decodeNow(rectangles, RFBPixelFormat::bgrx32LittleEndian);
    benchmark::DoNotOptimize(batch);
    if (perFrame) perFrame->push_back(seconds(Clock::now() - start));
  }
}

void BM_ViewerDecodeVsHostEncode(benchmark::State& state) {
  const auto& frames = sequence(state.range(0));
  if (frames.empty()) {
    state.SkipWithError("no corpus frames");
    return;
  }
  asio::io_context context;
  bench::PairedComparison pairs("decode_vs_encode");
  // Both sides see the same updates: the decode of each pair takes the
  // encode of the one before (the same frames, the same bytes).
  std::vector<std::vector<RFBEncodedRectangle>> updates = encodeLossless(frames);
  for (auto _ : state) {
    auto worker = ClientFrameDecodeWorker::create(context.get_executor());
    pairs.pair(
        state, [&] { decodeLossless(*worker, updates, frames[0].width(), frames[0].height()); },
        [&] { updates = encodeLossless(frames); });
  }
  pairs.reportRate(state);
  const double n = double(frames.size()) * double(state.iterations());
  state.counters["decode_fps"] = n / pairs.oursSeconds();
  state.counters["encode_fps"] = n / pairs.referenceSeconds();
}

void BM_ViewerHandOff(benchmark::State& state) {
  const auto& frames = sequence(state.range(0));
  if (frames.empty()) {
    state.SkipWithError("no corpus frames");
    return;
  }
  const FrameBuffer& picture = frames[0];
  bench::PairedComparison pairs("vs_copy");
  std::vector<ZanvoClientSessionEvent> delivered;
  delivered.reserve(2);
  for (auto _ : state) {
    pairs.pair(
        state,
        [&] {
          ZanvoClientSessionEvent event{ZanvoClientSessionEvent::FramebufferUpdated{picture, {picture.bounds()}}};
          delivered.push_back(std::move(event));
          delivered.clear();
        },
        [&] {
          FrameBuffer copy(picture.width(), picture.height(), Bytes(picture.pixels().begin(), picture.pixels().end()));
          ZanvoClientSessionEvent event{ZanvoClientSessionEvent::FramebufferUpdated{std::move(copy), {picture.bounds()}}};
          delivered.push_back(std::move(event));
          delivered.clear();
        });
  }
  pairs.report(state);
}

// A host and a viewer on their own threads, as in the application.
struct Link {
  asio::io_context hostIO, viewerIO;
  asio::executor_work_guard<asio::io_context::executor_type> hostWork{hostIO.get_executor()},
      viewerWork{viewerIO.get_executor()};
  asio::thread_pool encoders{2}, decoders{2};
  std::thread hostThread{[this] { hostIO.run(); }}, viewerThread{[this] { viewerIO.run(); }};
  std::shared_ptr<ZanvoServerListener> listener;
  std::shared_ptr<ZanvoClientSession> session;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Clock::time_point> shown;
  bool connected = false;

  explicit Link(VideoCodecPreference mode) {
    auto hostIdentity = DeviceIdentityStore::createEphemeral("Bench Host");
    auto viewerIdentity = DeviceIdentityStore::createEphemeral("Bench Viewer");
    auto hostStore = std::make_shared<TrustStore>(hostIO.get_executor(), std::nullopt);
    auto viewerStore = std::make_shared<TrustStore>(viewerIO.get_executor(), std::nullopt);
    const auto now = TrustedPeer::now();
    asio::co_spawn(hostIO, hostStore->trust(TrustedPeer{viewerIdentity->fingerprint(), "V", now, now, true}),
                   asio::use_future)
        .get();
    asio::co_spawn(viewerIO, viewerStore->trust(TrustedPeer{hostIdentity->fingerprint(), "H", now, now, true}),
                   asio::use_future)
        .get();
    listener = ZanvoServerListener::create(hostIO.get_executor(), encoders.get_executor(), hostIdentity, hostStore,
                                           "Bench Host",
                                           ServerCapabilities::currentHost(false, ClipboardPolicy::off, false,
                                                                           FileTransferPolicy::disabled, {},
                                                                           std::nullopt),
                                           ClipboardPolicy::off);
    ServerEventHandler ignore = [](ZanvoServerEvent) -> asio::awaitable<void> { co_return; };
    const uint16_t port = asio::co_spawn(hostIO,
                                         listener->start(0, false, "_pellimor._tcp",
                                                         std::string(ZanvoTLSParameters::defaultALPN), nullptr, ignore),
                                         asio::use_future)
                              .get();
    session = ZanvoClientSession::create(viewerIO.get_executor(), decoders.get_executor(), viewerIdentity,
                                         viewerStore, "Bench Viewer", ClipboardPolicy::off);
    ZanvoClientEventCallback onEvent = [this](ZanvoClientSessionEvent event) -> asio::awaitable<void> {
      if (event.is<ZanvoClientSessionEvent::FramebufferUpdated>() ||
          event.is<ZanvoClientSessionEvent::VideoFrameUpdated>()) {
        std::lock_guard lock(mutex);
        shown.push_back(Clock::now());
        wake.notify_all();
      } else if (event.is<ZanvoClientSessionEvent::Connected>()) {
        std::lock_guard lock(mutex);
        connected = true;
        wake.notify_all();
      }
      co_return;
    };
    asio::co_spawn(viewerIO,
                   session->connectDirect(NetworkEndpoint{NetworkEndpoint::HostPort{"127.0.0.1", port}},
                                          std::string(ZanvoTLSParameters::defaultALPN), nullptr, onEvent),
                   asio::use_future)
        .get();
    {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, 10s, [this] { return connected; });
    }
    asio::co_spawn(viewerIO, session->setVideoMode(mode), asio::use_future).get();
  }

  ~Link() {
    asio::co_spawn(viewerIO, session->stop(), asio::use_future).get();
    asio::co_spawn(hostIO, listener->stop(), asio::use_future).get();
    hostWork.reset();
    viewerWork.reset();
    hostIO.stop();
    viewerIO.stop();
    hostThread.join();
    viewerThread.join();
    encoders.join();
    decoders.join();
  }

  // Publishes and returns the time until the viewer's next frame event.
  std::optional<double> publishAndWait(const FrameBuffer& frame) {
    {
      std::lock_guard lock(mutex);
      shown.clear();
    }
    const auto start = Clock::now();
    asio::co_spawn(hostIO, listener->publishFrame(frame, std::vector<FrameRect>{}), asio::use_future).get();
    std::unique_lock lock(mutex);
    if (!wake.wait_for(lock, 5s, [this] { return !shown.empty(); })) return std::nullopt;
    return seconds(shown.front() - start);
  }
};

// Encode and decode of the same frames alone, on this thread.
std::pair<std::vector<double>, std::vector<double>> aloneTimes(const std::vector<FrameBuffer>& frames, bool video) {
  std::vector<double> encode, decode;
  if (!video) {
    auto updates = encodeLossless(frames, &encode);
    asio::io_context context;
    auto worker = ClientFrameDecodeWorker::create(context.get_executor());
    decodeLossless(*worker, updates, frames[0].width(), frames[0].height(), &decode);
  } else {
    VideoToolboxEncoder encoder(RFBVideoCodec::h264, 12'000'000);
    VideoToolboxDecoder decoder;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto start = Clock::now();
      EncodedVideoFrame packet = encoder.encode(frames[i], i == 0);
      encode.push_back(seconds(Clock::now() - start));
      start = Clock::now();
      DecodedVideoFrame picture =
          decoder.decodePixelBuffer(packet, frames[i].width(), frames[i].height(), RFBLimits{});
      benchmark::DoNotOptimize(picture);
      decode.push_back(seconds(Clock::now() - start));
    }
  }
  return {encode, decode};
}

void BM_ViewerEndToEnd(benchmark::State& state) {
  const auto& frames = sequence(state.range(0));
  const bool video = state.range(1) != 0;
  if (frames.empty()) {
    state.SkipWithError("no corpus frames");
    return;
  }
  Link link(video ? VideoCodecPreference::h264 : VideoCodecPreference::losslessZRLE);
  // The first publish sends the whole desktop; it is not part of the sequence.
  link.publishAndWait(frames.back());
  std::vector<double> latencies, encode, decode;
  double total = 0;
  for (auto _ : state) {
    double pass = 0;
    for (const auto& frame : frames) {
      auto latency = link.publishAndWait(frame);
      if (!latency) {
        state.SkipWithError("the viewer did not show a published frame");
        return;
      }
      latencies.push_back(*latency);
      pass += *latency;
    }
    state.SetIterationTime(pass);
    total += pass;
    // The reference, interleaved with every pass under the same load.
    auto [e, d] = aloneTimes(frames, video);
    encode.insert(encode.end(), e.begin(), e.end());
    decode.insert(decode.end(), d.begin(), d.end());
  }
  const double p50 = quantile(latencies, 0.5);
  state.counters["fps"] = double(latencies.size()) / total;
  state.counters["latency_p50_ms"] = p50 * 1e3;
  state.counters["latency_p99_ms"] = quantile(latencies, 0.99) * 1e3;
  const double encodeP50 = quantile(encode, 0.5), decodeP50 = quantile(decode, 0.5);
  state.counters["encode_p50_ms"] = encodeP50 * 1e3;
  state.counters["decode_p50_ms"] = decodeP50 * 1e3;
  state.counters["latency_vs_sum"] = p50 / (encodeP50 + decodeP50);
}

BENCHMARK(BM_ViewerDecodeVsHostEncode)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ViewerHandOff)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_ViewerEndToEnd)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
}  // namespace zanvo

BENCHMARK_MAIN();
