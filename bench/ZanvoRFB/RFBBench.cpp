// Framebuffer-update throughput: parsing a 4096-rectangle raw update that
// arrives in 64 KiB chunks, and writing it, each beside a plain memcpy of the
// same bytes in the same chunks. The "vs_memcpy" counter is the ratio of the
// two times; near 1 (or a small constant for the copies parsing must make)
// means the parser is bound by memory bandwidth, not by its own work.
#include "ZanvoRFB/RFBIncrementalParser.hpp"
#include "ZanvoRFB/RFBServerStateMachine.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

using namespace zanvo;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr uint16_t kSide = 64;
constexpr int kRectangles = 4096;

const std::vector<RFBEncodedRectangle>& rectangles() {
  static const std::vector<RFBEncodedRectangle> rects = [] {
    std::vector<RFBEncodedRectangle> out;
    out.reserve(kRectangles);
    for (int i = 0; i < kRectangles; ++i) {
      Bytes pixels(std::size_t{kSide} * kSide * 4);
      for (std::size_t p = 0; p < pixels.size(); ++p) pixels[p] = static_cast<uint8_t>(p * 31 + i);
      const auto x = static_cast<uint16_t>((i % 64) * kSide);
      const auto y = static_cast<uint16_t>((i / 64) * kSide);
      out.push_back({{x, y, kSide, kSide, RFBEncoding::raw}, RFBRectanglePayload::Raw{std::move(pixels)}});
    }
    return out;
  }();
  return rects;
}

const Bytes& wire() {
  static const Bytes bytes = RFBWireCodec::encode(RFBServerMessage::FramebufferUpdate{rectangles()},
                                                  RFBCutTextEncoding::utf8);
  return bytes;
}

// The same bytes, the same chunks, only copied.
double memcpySeconds(int passes) {
  const Bytes& source = wire();
  static std::vector<uint8_t> target(source.size());  // touched once, like a warm heap
  const auto start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < passes; ++pass) {
    for (std::size_t offset = 0; offset < source.size(); offset += kChunk) {
      const std::size_t n = std::min(kChunk, source.size() - offset);
      std::memcpy(target.data() + offset, source.data() + offset, n);
    }
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / passes;
}

void reportAgainstMemcpy(benchmark::State& state, double seconds) {
  const double perIteration = seconds / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wire().size()));
  state.counters["vs_memcpy"] = perIteration / memcpySeconds(5);
}

void BM_ParseFramebufferUpdate(benchmark::State& state) {
  const Bytes& bytes = wire();
  const RFBLimits limits;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    RFBReceiveBuffer buffer(static_cast<std::size_t>(limits.maxBufferedStreamBytes));
    std::optional<RFBFramebufferUpdateProgress> pending;
    std::optional<RFBServerMessage> message;
    for (std::size_t offset = 0; offset < bytes.size() && !message; offset += kChunk) {
      buffer.append(ByteView(bytes).subspan(offset, std::min(kChunk, bytes.size() - offset)));
      message = RFBIncrementalParser::parseServerMessage(buffer, pending, RFBPixelFormat::bgrx32LittleEndian, limits,
                                                         RFBCutTextEncoding::utf8);
    }
    if (!message || message->as<RFBServerMessage::FramebufferUpdate>()->rectangles.size() != kRectangles) {
      state.SkipWithError("the update did not parse");
      break;
    }
    benchmark::DoNotOptimize(message);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  reportAgainstMemcpy(state, seconds);
}

void BM_WriteFramebufferUpdate(benchmark::State& state) {
  const auto& rects = rectangles();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<Bytes> messages = RFBWireCodec::encodeFramebufferUpdates(rects, 4096);
    benchmark::DoNotOptimize(messages.data());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  reportAgainstMemcpy(state, seconds);
}

void BM_MemcpyFramebufferUpdate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(memcpySeconds(1));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wire().size()));
}

// Input-heavy traffic: a 64 KiB chunk of pointer events through the host's
// state machine in one call.
void BM_ServerPointerEvents(benchmark::State& state) {
  Bytes chunk;
  for (uint16_t i = 0; chunk.size() + 6 <= kChunk; ++i) {
    const Bytes event = RFBWireCodec::encode(RFBClientMessage::PointerEvent{1, i, i}, RFBCutTextEncoding::utf8);
    chunk.insert(chunk.end(), event.begin(), event.end());
  }
  RFBServerStateMachine server({1920, 1080, RFBPixelFormat::bgrx32LittleEndian, "bench"}, true,
                               RFBHandshakeMode::postVeNCryptTLS);
  server.start();
  server.receive(Bytes{1});
  std::size_t events = 0;
  for (auto _ : state) {
    const RFBServerStep step = server.receive(chunk);
    events += step.events.size();
    benchmark::DoNotOptimize(step.events.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
  state.counters["events_per_second"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_ServerPointerEvents)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseFramebufferUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFramebufferUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyFramebufferUpdate)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Keep freed memory in the process, as a long-running viewer's heap does;
  // otherwise every iteration measures the kernel's page-fault path for the
  // 64 MiB of fresh rectangle buffers instead of the parser.
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
