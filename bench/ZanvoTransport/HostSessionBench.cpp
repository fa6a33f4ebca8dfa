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
//
// BM_HostSessionScroll: the 1080p scroll sequence published on a clock of 60
// frames a second as the X11 capture hands frames over (pixel buffers, each
// with the box of what changed), for two seconds a pass, to one and to four
// viewers that take continuous updates. One stage's viewers announce HEVC
// and H.264 beside ZRLE, so the host's automatic mode picks its native road
// (video, repaired losslessly); the other's announce only ZRLE, the
// reference. The two stages run their passes in alternating
// order. Counters: updates_per_s (per viewer, the mean; _min the slowest
// viewer), zrle_updates_per_s, host_cpu_ms_per_update and
// zrle_host_cpu_ms_per_update (process CPU minus the viewers' threads and
// this thread, over the updates of all viewers), load_average (the
// machine's, over the run), and "vs_zrle", the median per-pair ratio of the
// native road's update rate to ZRLE's (above 1 is faster). A third stage,
// interleaved with the two, is the encoder alone: the same frames, in the
// 4:2:0 form the host hands its encoder, straight through one session of the
// native road's codec (HEVC) at its starting bitrate, back to back, with no
// session or network around it: encoder_updates_per_s,
// encoder_cpu_ms_per_update (process CPU minus this thread) and
// encoder_psnr_db (every picture decoded and compared with its source, the
// mean), which say what bounds the native road's rate and at what quality;
// encoder_h264_* the same for H.264, the road's second codec.
#include "FrameLoader.hpp"
#include "PairedComparison.hpp"
#include "PictureQuality.hpp"

#include "ZanvoCodec/AdaptiveQualityController.hpp"
#include "ZanvoCodec/CapturedFrame.hpp"
#include "ZanvoCodec/TileDamageDetector.hpp"
#include "ZanvoCodec/VideoToolboxDecoder.hpp"
#include "ZanvoCodec/VideoToolboxEncoder.hpp"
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
#include <stdlib.h>
#include <time.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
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

/// Counts fences as the viewers receive them, and each viewer's updates.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t fences = 0;
  std::array<std::atomic<uint64_t>, 8> updates{};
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

/// A lean viewer that drives the stream as the application's viewer does: it
/// parses with the RFB client machine, turns continuous updates on once the
/// host says it has them (asking for the next update after each one until
/// then) and answers every fence.
asio::awaitable<void> runViewer(std::shared_ptr<const DeviceIdentity> identity, std::shared_ptr<TrustStore> store,
                                uint16_t port, Arrivals* arrivals, std::size_t index, std::vector<RFBEncoding> encodings,
                                std::shared_ptr<ZanvoConnectionIO>* keep) {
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
  RFBClientStateMachine machine(RFBPixelFormat::bgrx32LittleEndian, std::move(encodings), true,
                                RFBHandshakeMode::standardRFB38);
  const RFBClientMessage request = RFBClientMessage::FramebufferUpdateRequest{true, 0, 0, 1920, 1080};
  const Bytes requestBytes = RFBWireCodec::encode(request, RFBCutTextEncoding::utf8);
  const RFBClientMessage enable = RFBClientMessage::EnableContinuousUpdates{true, 0, 0, 1920, 1080};
  bool continuous = false;
  for (;;) {
    Bytes chunk = co_await stream->receiveChunk(1 << 20);
    RFBClientStep step = machine.receive(chunk);
    std::vector<Bytes> out = std::move(step.outgoing);
    bool fence = false;
    for (const auto& event : step.events) {
      const auto* m = std::get_if<RFBClientEvent::ServerMessage>(&event.value);
      if (!m) continue;
      if (m->message.is<RFBServerMessage::FramebufferUpdate>()) {
        if (!continuous) out.push_back(requestBytes);
        arrivals->updates[index].fetch_add(1, std::memory_order_relaxed);
      }
      if (m->message.is<RFBServerMessage::EndOfContinuousUpdates>() && !continuous) {
        continuous = true;
        out.push_back(RFBWireCodec::encode(enable, RFBCutTextEncoding::utf8));
      }
      if (const auto* f = m->message.as<RFBServerMessage::ServerFence>()) {
        if (auto reply = RFBClientStateMachine::makeFenceReply(f->flags, f->payload)) out.push_back(std::move(*reply));
        fence = true;
      }
    }
    if (!out.empty()) co_await stream->sendBatch(std::move(out));
    if (fence) arrivals->add();
  }
}

const std::vector<RFBEncoding> losslessEncodings{RFBEncoding::zrle, RFBEncoding::raw,
                                                  RFBEncoding::extendedDesktopSize, RFBEncoding::desktopSize,
                                                  RFBEncoding::continuousUpdates, RFBEncoding::fence};

struct Stage {
  explicit Stage(int viewers, std::vector<RFBEncoding> encodings = losslessEncodings) {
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
                                        runViewer(identity, store, port, &arrivals, std::size_t(i), encodings,
                                                  &streams.back())));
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
  /// The CPU seconds of the viewers' threads so far.
  double viewerCPU() const {
    double sum = 0;
    for (const auto& t : viewerThreads) {
      clockid_t clock{};
      pthread_getcpuclockid(const_cast<std::thread&>(t).native_handle(), &clock);
      sum += threadCPUSeconds(clock);
    }
    return sum;
  }
  uint64_t updatesOf(int viewer) const { return arrivals.updates[std::size_t(viewer)].load(); }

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

/// The scroll frames as the X11 capture hands them over: in pixel buffers.
std::vector<std::shared_ptr<const CapturedFrame>> scrollFrames() {
  std::vector<std::shared_ptr<const CapturedFrame>> frames;
  for (auto& f : tools::loadFrames(tools::framesFolder())) {
    if (f.stem.rfind("scroll-", 0) != 0) continue;
    auto buffer = PixelBuffer::create(f.width, f.height, kPixelFormatBGRA);
    buffer->lockBaseAddress(PixelBufferLockFlags::readWrite);
    for (int64_t y = 0; y < f.height; ++y) {
      std::memcpy(buffer->baseAddress() + y * buffer->bytesPerRow(), f.bgrx.data() + y * f.width * 4,
                  std::size_t(f.width * 4));
    }
    buffer->unlockBaseAddress(PixelBufferLockFlags::readWrite);
    frames.push_back(std::make_shared<const CapturedFrame>(SendablePixelBuffer(std::move(buffer))));
  }
  return frames;
}

/// For each frame, the box around what differs from the frame before it in
/// the loop: the damage the capture reports when an application redraws
/// what it scrolled.
std::vector<std::vector<FrameRect>> scrollDamage(const std::vector<std::shared_ptr<const CapturedFrame>>& frames) {
  std::vector<std::vector<FrameRect>> damage;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const FrameBuffer now = frames[i]->materializeFrameBuffer();
    const FrameBuffer before = frames[(i + frames.size() - 1) % frames.size()]->materializeFrameBuffer();
    int64_t x0 = now.width(), x1 = 0, y0 = now.height(), y1 = 0;
    for (int64_t y = 0; y < now.height(); ++y) {
      const auto* a = reinterpret_cast<const uint32_t*>(now.data() + y * now.bytesPerRow());
      const auto* b = reinterpret_cast<const uint32_t*>(before.data() + y * before.bytesPerRow());
      if (std::memcmp(a, b, std::size_t(now.width() * 4)) == 0) continue;
      int64_t first = 0, last = now.width() - 1;
      while (a[first] == b[first]) ++first;
      while (a[last] == b[last]) --last;
      x0 = std::min(x0, first), x1 = std::max(x1, last + 1), y0 = std::min(y0, y), y1 = y + 1;
    }
    damage.push_back(x1 > x0 ? std::vector<FrameRect>{FrameRect{x0, y0, x1 - x0, y1 - y0}}
                             : std::vector<FrameRect>{});
  }
  return damage;
}

/// What one pass of a stage delivered.
struct ScrollPass {
  double seconds = 0;
  double hostCPU = 0;
  std::vector<uint64_t> updates;  // per viewer
  uint64_t total() const {
    uint64_t sum = 0;
    for (uint64_t u : updates) sum += u;
    return sum;
  }
};

/// Publishes the frames in a loop on a clock of `fps` for `seconds`, each
/// frame at its own deadline with its damage; the first without (the pass
/// before may have ended anywhere in the loop).
ScrollPass runScrollPass(Stage& stage, const std::vector<std::shared_ptr<const CapturedFrame>>& frames,
                         const std::vector<std::vector<FrameRect>>& damage, double fps, double seconds) {
  ScrollPass pass;
  std::vector<uint64_t> before;
  for (int v = 0; v < stage.viewers; ++v) before.push_back(stage.updatesOf(v));
  const double process0 = threadCPUSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double viewer0 = stage.viewerCPU();
  const double self0 = threadCPUSeconds(CLOCK_THREAD_CPUTIME_ID);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
  for (uint64_t tick = 0;; ++tick) {
    const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(double(tick) / fps));
    if (deadline >= end) break;
    std::this_thread::sleep_until(deadline);
    const std::size_t index = std::size_t(tick % frames.size());
    std::optional<std::vector<FrameRect>> rects;
    if (tick > 0) rects = damage[index];
    asio::co_spawn(stage.hostIO, stage.listener->publishFrame(frames[index], std::move(rects)), asio::use_future)
        .get();
  }
  std::this_thread::sleep_until(end);
  pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int v = 0; v < stage.viewers; ++v) pass.updates.push_back(stage.updatesOf(v) - before[std::size_t(v)]);
  pass.hostCPU = (threadCPUSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0) - (stage.viewerCPU() - viewer0) -
                 (threadCPUSeconds(CLOCK_THREAD_CPUTIME_ID) - self0);
  return pass;
}

/// What one pass of the encoder alone did.
struct EncoderPass {
  double seconds = 0;
  double cpu = 0;
  uint64_t frames = 0;
  double psnrSum = 0;
};

/// The encoder alone, for `seconds`: frame after frame, each as soon as the
/// one before has come out. Then, outside the timing, every picture of the
/// pass is decoded (in order, on one decoder that follows the session) and
/// compared with its source.
EncoderPass runEncoderPass(VideoToolboxEncoder& encoder, VideoToolboxDecoder& decoder,
                           const std::vector<std::shared_ptr<const CapturedFrame>>& frames, double seconds,
                           uint64_t& next) {
  std::vector<SendablePixelBuffer> pictures;
  for (const auto& f : frames) pictures.push_back(*f->videoPicture());
  EncoderPass pass;
  std::vector<std::pair<EncodedVideoFrame, std::size_t>> stream;
  const double process0 = threadCPUSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double self0 = threadCPUSeconds(CLOCK_THREAD_CPUTIME_ID);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
  while (std::chrono::steady_clock::now() < end) {
    const std::size_t index = std::size_t(next++ % frames.size());
    stream.emplace_back(encoder.encode(pictures[index], false), index);
  }
  pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pass.cpu = (threadCPUSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0) - (threadCPUSeconds(CLOCK_THREAD_CPUTIME_ID) - self0);
  pass.frames = stream.size();
  for (const auto& [packet, index] : stream) {
    const FrameBuffer shown = decoder.decode(packet, 1920, 1080, RFBLimits{});
    const FrameBuffer source = frames[index]->materializeFrameBuffer();
    pass.psnrSum += bench::psnrBGRX(shown.data(), std::size_t(shown.bytesPerRow()), source.data(),
                                    std::size_t(source.bytesPerRow()), 1920, 1080);
  }
  return pass;
}

void BM_HostSessionScroll(benchmark::State& state) {
  const auto frames = scrollFrames();
  if (frames.size() < 2) {
    state.SkipWithError("scroll frames missing from the corpus");
    return;
  }
  const auto damage = scrollDamage(frames);
  constexpr double fps = 60, passSeconds = 2;
  const int viewers = int(state.range(0));
  std::vector<RFBEncoding> nativeEncodings{RFBEncoding::zanvoHEVC, RFBEncoding::zanvoH264};
  nativeEncodings.insert(nativeEncodings.end(), losslessEncodings.begin(), losslessEncodings.end());
  Stage native(viewers, nativeEncodings);
  Stage zrle(viewers);
  // The encoder alone, for each codec of the road, HEVC (automatic mode's
  // first) first.
  struct EncoderStage {
    explicit EncoderStage(RFBVideoCodec codec, std::string prefix)
        : encoder(codec, int(AdaptiveQualityController::defaultBitrateBps)), prefix(std::move(prefix)) {}
    VideoToolboxEncoder encoder;
    VideoToolboxDecoder decoder;
    std::string prefix;
    uint64_t next = 0;
    std::vector<EncoderPass> passes;
  };
  std::deque<EncoderStage> encoders;
  encoders.emplace_back(RFBVideoCodec::hevc, "encoder_");
  encoders.emplace_back(RFBVideoCodec::h264, "encoder_h264_");
  // Warm both roads: the first full pictures, and automatic mode turned to
  // video by the motion; and the encoder's session.
  runScrollPass(native, frames, damage, fps, 1);
  runScrollPass(zrle, frames, damage, fps, 1);
  for (auto& e : encoders) runEncoderPass(e.encoder, e.decoder, frames, 0.5, e.next);

  double load0 = 0;
  getloadavg(&load0, 1);
  bench::PairedComparison comparison("vs_zrle");
  std::vector<ScrollPass> nativePasses, zrlePasses;
  bool referenceFirst = false;
  for (auto _ : state) {
    ScrollPass ours, reference;
    if (referenceFirst) reference = runScrollPass(zrle, frames, damage, fps, passSeconds);
    ours = runScrollPass(native, frames, damage, fps, passSeconds);
    if (!referenceFirst) reference = runScrollPass(zrle, frames, damage, fps, passSeconds);
    for (auto& e : encoders) e.passes.push_back(runEncoderPass(e.encoder, e.decoder, frames, passSeconds, e.next));
    referenceFirst = !referenceFirst;
    state.SetIterationTime(ours.seconds);
    // Seconds per update on each side, so that the rate ratio is per pair.
    comparison.record(ours.seconds / double(std::max<uint64_t>(ours.total(), 1)),
                      reference.seconds / double(std::max<uint64_t>(reference.total(), 1)));
    nativePasses.push_back(ours);
    zrlePasses.push_back(reference);
  }
  double load1 = 0;
  getloadavg(&load1, 1);

  auto summarise = [&](const std::vector<ScrollPass>& passes, const std::string& prefix) {
    double seconds = 0, cpu = 0;
    uint64_t total = 0;
    std::vector<uint64_t> perViewer(std::size_t(viewers), 0);
    for (const auto& p : passes) {
      seconds += p.seconds;
      cpu += p.hostCPU;
      total += p.total();
      for (int v = 0; v < viewers; ++v) perViewer[std::size_t(v)] += p.updates[std::size_t(v)];
    }
    const uint64_t slowest = *std::min_element(perViewer.begin(), perViewer.end());
    state.counters[prefix + "updates_per_s"] = double(total) / double(viewers) / seconds;
    state.counters[prefix + "updates_per_s_min"] = double(slowest) / seconds;
    state.counters[prefix + "host_cpu_ms_per_update"] = cpu * 1000 / double(std::max<uint64_t>(total, 1));
    state.counters[prefix + "host_cores"] = cpu / seconds;
  };
  summarise(nativePasses, "");
  summarise(zrlePasses, "zrle_");
  for (const auto& e : encoders) {
    EncoderPass alone;
    for (const auto& p : e.passes) {
      alone.seconds += p.seconds;
      alone.cpu += p.cpu;
      alone.frames += p.frames;
      alone.psnrSum += p.psnrSum;
    }
    const double encoded = double(std::max<uint64_t>(alone.frames, 1));
    state.counters[e.prefix + "updates_per_s"] = double(alone.frames) / alone.seconds;
    state.counters[e.prefix + "cpu_ms_per_update"] = alone.cpu * 1000 / encoded;
    state.counters[e.prefix + "psnr_db"] = alone.psnrSum / encoded;
  }
  comparison.reportRate(state);
  state.counters["load_average"] = (load0 + load1) / 2;
}
BENCHMARK(BM_HostSessionScroll)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace zanvo

BENCHMARK_MAIN();
