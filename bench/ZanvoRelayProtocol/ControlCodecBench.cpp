// Control-message throughput for file transfer: one 64 KiB chunk as an
// uploadChunk message, Base64 included, encoded and decoded per iteration.
#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoRelayProtocol/ZanvoControlClientMessage.hpp"
#include "ZanvoRelayProtocol/ZanvoControlCodec.hpp"

#include <benchmark/benchmark.h>

#include <random>

using namespace zanvo;

namespace {

constexpr std::size_t chunkBytes = 64 * 1024;

Bytes chunk() {
  Bytes bytes(chunkBytes);
  // The fixed seed yields the same bytes on every run, so results compare across runs.
  std::mt19937 random(3);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

const boost::uuids::uuid transferID = *parseUUIDText("0E4A6F1C-3B2D-4C5E-8F90-A1B2C3D4E5F6");

void BM_EncodeChunkMessage(benchmark::State& state) {
  const Bytes data = chunk();
  uint32_t index = 0;
  for (auto _ : state) {
    // Base64 encoding happens inside the loop and is therefore part of the measured time.
    const ZanvoControlClientMessage message =
        ZanvoControlClientMessage::UploadChunk{transferID, index++, StrictBase64::encode(data)};
    Bytes payload = ZanvoControlCodec::encode(message);
    benchmark::DoNotOptimize(payload.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // Counts the 65,536 raw bytes, not the 87,384 characters that padded Base64 makes of them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunkBytes));
}
BENCHMARK(BM_EncodeChunkMessage);

void BM_DecodeChunkMessage(benchmark::State& state) {
  const Bytes data = chunk();
  const ZanvoControlClientMessage message = ZanvoControlClientMessage::UploadChunk{transferID, 7, StrictBase64::encode(data)};
  // Prepared once, so the loop times only JSON-independent setup-free decoding of the message and
  // its Base64 text.
  const Bytes payload = ZanvoControlCodec::encode(message);
  for (auto _ : state) {
    const auto decoded = ZanvoControlCodec::decode<ZanvoControlClientMessage>(payload);
    // A reference into `decoded`, which must outlive it; std::get throws if another message type
    // came back.
    const auto& upload = std::get<ZanvoControlClientMessage::UploadChunk>(decoded.value);
    auto bytes = StrictBase64::decode(upload.dataBase64);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunkBytes));
}
BENCHMARK(BM_DecodeChunkMessage);

}  // namespace

BENCHMARK_MAIN();
