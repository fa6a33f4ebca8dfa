// Framebuffer-update throughput: parsing a 4096-rectangle raw update that
// arrives in 64 KiB chunks, and writing it, each paired with a plain memcpy
// of the same bytes in the same chunks (see PairedComparison.hpp). Everything
// runs under the process's default allocator, and each pair gives both sides
// the same destination: warm memory (the connection's long-lived receive
// buffer beside a reused memcpy target) or fresh memory (a new receive buffer
// and new rectangle storage beside a new memcpy target, each released after
// its pass). "vs_memcpy" near 1 means the code is bound by memory bandwidth,
// not by its own work.
#include "ZanvoRFB/RFBIncrementalParser.hpp"
#include "ZanvoRFB/RFBServerStateMachine.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"

#include <benchmark/benchmark.h>

#include "PairedComparison.hpp"

#include <memory>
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

void copyChunks(uint8_t* target) {
  const Bytes& source = wire();
  for (std::size_t offset = 0; offset < source.size(); offset += kChunk) {
    const std::size_t n = std::min(kChunk, source.size() - offset);
    std::memcpy(target + offset, source.data() + offset, n);
  }
  benchmark::DoNotOptimize(target);
  benchmark::ClobberMemory();
}

// The same bytes, the same chunks, only copied: into a target reused from
// pass to pass, or into a fresh allocation (not initialised, so its pages are
// new) released afterwards.
void warmMemcpyPass() {
  static std::vector<uint8_t> target(wire().size());
  copyChunks(target.data());
}
void freshMemcpyPass() {
  std::unique_ptr<uint8_t[]> target(new uint8_t[wire().size()]);
  copyChunks(target.get());
}

// Feeds the update chunk by chunk and drops the parsed update at the end of
// the pass, as a viewer does once it has painted it.
bool parsePass(RFBReceiveBuffer& buffer) {
  const Bytes& bytes = wire();
  const RFBLimits limits;
  std::optional<RFBFramebufferUpdateProgress> pending;
  std::optional<RFBServerMessage> message;
  for (std::size_t offset = 0; offset < bytes.size() && !message; offset += kChunk) {
    buffer.append(ByteView(bytes).subspan(offset, std::min(kChunk, bytes.size() - offset)));
    message = RFBIncrementalParser::parseServerMessage(buffer, pending, RFBPixelFormat::bgrx32LittleEndian, limits,
                                                       RFBCutTextEncoding::utf8);
  }
  benchmark::DoNotOptimize(message);
  return message && message->as<RFBServerMessage::FramebufferUpdate>()->rectangles.size() == kRectangles &&
         buffer.empty();
}

std::size_t bufferLimit() { return static_cast<std::size_t>(RFBLimits().maxBufferedStreamBytes); }

void BM_ParseFramebufferUpdate(benchmark::State& state) {
  bench::PairedComparison comparison("vs_memcpy");
  RFBReceiveBuffer connectionBuffer(bufferLimit());
  bool parsed = parsePass(connectionBuffer);  // the connection has received before
  for (auto _ : state) comparison.pair(state, [&] { parsed = parsePass(connectionBuffer) && parsed; }, warmMemcpyPass);
  if (!parsed) state.SkipWithError("the update did not parse");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wire().size()));
  comparison.report(state);
}

void BM_ParseFramebufferUpdateFreshBuffer(benchmark::State& state) {
  bench::PairedComparison comparison("vs_memcpy");
  bool parsed = true;
  const auto parseFresh = [&] {
    RFBReceiveBuffer buffer(bufferLimit());
    parsed = parsePass(buffer) && parsed;
  };
  for (auto _ : state) comparison.pair(state, parseFresh, freshMemcpyPass);
  if (!parsed) state.SkipWithError("the update did not parse");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wire().size()));
  comparison.report(state);
}

// The writer allocates its messages afresh, so its reference does too.
void BM_WriteFramebufferUpdate(benchmark::State& state) {
  const auto& rects = rectangles();
  bench::PairedComparison comparison("vs_memcpy");
  const auto write = [&] {
    const std::vector<Bytes> messages = RFBWireCodec::encodeFramebufferUpdates(rects, 4096);
    benchmark::DoNotOptimize(messages.data());
  };
  for (auto _ : state) comparison.pair(state, write, freshMemcpyPass);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wire().size()));
  comparison.report(state);
}

void BM_MemcpyFramebufferUpdate(benchmark::State& state) {
  for (auto _ : state) state.range(0) ? warmMemcpyPass() : freshMemcpyPass();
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
// 20 pairs each: enough for a stable median on a busy machine.
BENCHMARK(BM_ParseFramebufferUpdate)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_ParseFramebufferUpdateFreshBuffer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_WriteFramebufferUpdate)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_MemcpyFramebufferUpdate)->ArgName("warm")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
