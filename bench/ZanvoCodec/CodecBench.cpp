// Speed of the lossless pipeline on real desktop frames, beside references
// measured in the same run: zlib level 4 on the raw frame for ZRLE encoding,
// zlib's inflate of the same payload for ZRLE decoding, memcmp for damage
// detection, libswscale for YCbCr conversion. Our side is paired with its
// reference pass by pass (see PairedComparison.hpp): the counters vs_zlib4,
// vs_zlib_inflate, vs_memcmp and vs_swscale are the median time ratios ours
// / reference with their quartiles. The references also run on their own.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "FrameLoader.hpp"
#include "PairedComparison.hpp"
#include "SwscaleReference.hpp"
#include "ZanvoCodec/PixelConverter.hpp"
#include "ZanvoCodec/TileDamageDetector.hpp"
#include "ZanvoCodec/ZRLEDecoder.hpp"
#include "ZanvoCodec/ZRLEEncoder.hpp"
#include "ZanvoCodec/ZlibInflator.hpp"

namespace zanvo {
namespace {

const RFBPixelFormat& canonical() { return RFBPixelFormat::bgrx32LittleEndian; }

// One pass of zlib level 4 over the raw frame into `out`; returns the size.
uLongf zlib4Pass(const FrameBuffer& frame, Bytes& out) {
  // compress2 takes size as the room in out and overwrites it with the compressed length, so it
  // must start from out.size() on each call. Callers size out with compressBound, the longest
  // result zlib can give for that input.
  uLongf size = uLongf(out.size());
  compress2(out.data(), &size, frame.data(), uLong(frame.pixels().size()), 4);
  benchmark::DoNotOptimize(out.data());
  return size;
}

// Times our encoder against zlib4Pass on the same frame. The encoder and zlibOut are made before
// the loop, so their set-up stays out of the passes, but the payload is allocated and freed inside
// our side of the pair.
void encodeZRLE(benchmark::State& state, const FrameBuffer& frame) {
  ZRLEEncoder encoder(4);
  Bytes zlibOut(compressBound(uLong(frame.pixels().size())));
  bench::PairedComparison comparison("vs_zlib4");
  size_t compressed = 0;
  for (auto _ : state) {
    comparison.pair(
        state,
        [&] {
          Bytes payload = encoder.encode(frame, frame.bounds(), canonical());
          compressed = payload.size();
          benchmark::DoNotOptimize(payload.data());
        },
        [&] { zlib4Pass(frame, zlibOut); });
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.pixels().size()));
  // compressed holds the size from the last pass. Raw pixels take 4 bytes each, so a 1920 × 1080
  // payload of 1,036,800 bytes gives 0.5, an eighth of the raw size.
  state.counters["bytes_per_pixel"] = double(compressed) / double(frame.width() * frame.height());
  comparison.report(state);
}

// The reference is zlib inflating the same payload and keeping nothing:
// "vs_zlib_inflate" below 1 means the whole decode, painting included, takes
// less time than zlib's inflate alone did.
void decodeZRLE(benchmark::State& state, const FrameBuffer& frame) {
  ZRLEEncoder encoder(4);
  // This must be the encoder's first output: later output of the same encoder could refer back to
  // data that a new decoder has not seen.
  const Bytes payload = encoder.encode(frame, frame.bounds(), canonical());
  const int64_t limit = ZRLEDecoder::decompressionLimit(frame.width(), frame.height());
  FrameBuffer target(frame.width(), frame.height(), 0, 0, 0);
  bench::PairedComparison comparison("vs_zlib_inflate");
  for (auto _ : state) {
    comparison.pair(
        state,
        [&] {
          // The payload opens a stream, so each pass needs a decoder of its own.
          ZRLEDecoder decoder;
          decoder.decode(payload, target, frame.bounds(), canonical());
          benchmark::DoNotOptimize(target.data());
        },
        [&] {
          ZlibInflator inflator;
          inflator.discard(payload, limit);
        });
  }
  // Each pass overwrites target, so this comparison checks the last decode, and it stays out of
  // the timing. On a mismatch the run is reported as an error.
  if (!(target == frame)) state.SkipWithError("decoded frame differs");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.pixels().size()));
  comparison.report(state);
}

void zlibRaw(benchmark::State& state, const FrameBuffer& frame) {
  Bytes out(compressBound(uLong(frame.pixels().size())));
  uLongf size = 0;
  for (auto _ : state) size = zlib4Pass(frame, out);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.pixels().size()));
  state.counters["bytes_per_pixel"] = double(size) / double(frame.width() * frame.height());
}

// `percent` of the 64 × 64 tiles differ in their last pixel, the most
// expensive place for a change to be found.
FrameBuffer withChangedTiles(const FrameBuffer& frame, int percent) {
  FrameBuffer changed = frame;
  // Rounds up, so partial tiles at the right and bottom edges count: 1920 × 1080 gives 30 columns
  // and 17 rows, 510 tiles.
  const int64_t columns = (frame.width() + 63) / 64, rows = (frame.height() + 63) / 64;
  const int64_t total = columns * rows;
  std::mt19937 rng(static_cast<uint32_t>(percent));
  std::vector<int64_t> order(static_cast<size_t>(total));
  for (int64_t i = 0; i < total; ++i) order[size_t(i)] = i;
  std::shuffle(order.begin(), order.end(), rng);
  // Of 510 tiles, 1 percent gives 5 and 10 percent gives 51. The floor of 1 keeps a frame of under
  // 100 tiles from ending up with no change at all. The shuffled order holds each tile once, so
  // count different tiles are altered.
  const int64_t count = std::max<int64_t>(1, total * percent / 100);
  for (int64_t k = 0; k < count; ++k) {
    // The indices run row by row: with 30 columns, 65 is row 2, column 5. The min below clips a
    // partial tile to the frame, so at height 1080 the last row of tiles uses y = 1079, not 1087.
    const int64_t i = order[size_t(k)] / columns, j = order[size_t(k)] % columns;
    const int64_t x = std::min(frame.width(), (j + 1) * 64) - 1, y = std::min(frame.height(), (i + 1) * 64) - 1;
    const auto p = frame.pixel(x, y);
    changed.setPixel(x, y, uint8_t(p.blue ^ 0x5A), p.green, p.red, p.alpha);
  }
  return changed;
}

// Shows the detector two pictures in turn, so that every pass has the chosen share of tiles to
// find. The same picture twice running would leave it no change to report. The memcmp side
// compares equal buffers, so its work does not depend on percent.
void tileDamage(benchmark::State& state, const FrameBuffer& frame, int percent) {
  const FrameBuffer changed = withChangedTiles(frame, percent);
  TileDamageDetector detector(64);
  // Gives the detector its starting picture outside the timing. flip is inverted before use, so
  // the first timed pass shows changed, which differs from this one.
  detector.detectDirtyRects(frame, FrameDamageHints::unknown());
  const Bytes copy(frame.pixels().begin(), frame.pixels().end());
  bench::PairedComparison comparison("vs_memcmp");
  bool flip = false;
  size_t rects = 0;
  for (auto _ : state) {
    comparison.pair(
        state,
        [&] {
          flip = !flip;
          auto dirty = detector.detectDirtyRects(flip ? changed : frame, FrameDamageHints::unknown());
          rects = dirty.size();
          benchmark::DoNotOptimize(dirty.data());
        },
        [&] {
          int result = std::memcmp(frame.data(), copy.data(), copy.size());
          benchmark::DoNotOptimize(result);
        });
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.pixels().size()));
  state.counters["rects"] = double(rects);
  comparison.report(state);
}

void memcmpReference(benchmark::State& state, const FrameBuffer& frame) {
  const Bytes copy(frame.pixels().begin(), frame.pixels().end());  // equal, so memcmp reads every byte
  for (auto _ : state) {
    int result = std::memcmp(frame.data(), copy.data(), copy.size());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.pixels().size()));
}

YCbCrBiPlanarBuffer gradientPicture(bool fullRange) {
  const int64_t w = 1920, h = 1080;
  // Chroma has half the rows and half the columns, but two bytes per sample pair: 960 pairs make a
  // row of 1920 bytes, so its stride equals w and the plane takes w * h / 2.
  YCbCrBiPlanarBuffer b{Bytes(size_t(w * h)), w, Bytes(size_t(w * h / 2)), w, w, h, fullRange};
  // The sum wraps at 256, so luma takes every byte value, those outside video range included.
  // fullRange sets the flag and leaves the bytes the same.
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) b.yPlane[size_t(y * w + x)] = uint8_t((x + y) & 255);
  for (size_t i = 0; i < b.cbCrPlane.size(); ++i) b.cbCrPlane[i] = uint8_t((i * 7) & 255);
  return b;
}

// Both converters read the same planes and write to buffers of their own. The swscale context is
// built before the loop, so its set-up does not enter the ratio.
void ycbcrToBGRX(benchmark::State& state, bool fullRange) {
  const YCbCrBiPlanarBuffer picture = gradientPicture(fullRange);
  Bytes out(size_t(4 * picture.width * picture.height));
  Bytes referenceOut(out.size());
  SwscaleReference reference(int(picture.width), int(picture.height), fullRange);
  bench::PairedComparison comparison("vs_swscale");
  for (auto _ : state) {
    comparison.pair(
        state,
        [&] {
          PixelConverter::convertYCbCrPlanes(picture.yPlane.data(), picture.yBytesPerRow, picture.cbCrPlane.data(),
                                             picture.cbCrBytesPerRow, picture.width, picture.height, fullRange,
                                             out.data(), 4 * picture.width);
          benchmark::DoNotOptimize(out.data());
        },
        [&] {
          reference.convert(picture.yPlane.data(), int(picture.yBytesPerRow), picture.cbCrPlane.data(),
                            int(picture.cbCrBytesPerRow), referenceOut.data(), int(4 * picture.width));
          benchmark::DoNotOptimize(referenceOut.data());
        });
  }
  comparison.report(state);
  // One iteration is 2.0736 million pixels, and kIsRate divides the total by the measured time:
  // 1,000 iterations in 2 seconds give 1036.8.
  state.counters["Mpixel/s"] = benchmark::Counter(double(state.iterations()) * double(picture.width * picture.height) / 1e6,
                                                  benchmark::Counter::kIsRate);
}

// The same conversion through libswscale, the alternative we measured against.
void swscaleToBGRX(benchmark::State& state, bool fullRange) {
  const YCbCrBiPlanarBuffer picture = gradientPicture(fullRange);
  Bytes out(size_t(4 * picture.width * picture.height));
  SwscaleReference reference(int(picture.width), int(picture.height), fullRange);
  for (auto _ : state) {
    reference.convert(picture.yPlane.data(), int(picture.yBytesPerRow), picture.cbCrPlane.data(),
                      int(picture.cbCrBytesPerRow), out.data(), int(4 * picture.width));
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["Mpixel/s"] = benchmark::Counter(double(state.iterations()) * double(picture.width * picture.height) / 1e6,
                                                  benchmark::Counter::kIsRate);
}

// Random colour bytes hardly compress, which makes this the hard case for zlib. The fixed seed
// repeats the picture in every run, and alpha stays 255 without drawing from rng.
FrameBuffer noiseFrame() {
  std::mt19937 rng(7);
  Bytes pixels(1920 * 1080 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (i % 4 == 3) ? 255 : uint8_t(rng());
  return FrameBuffer(1920, 1080, std::move(pixels));
}

}  // namespace
}  // namespace zanvo

int main(int argc, char** argv) {
  using namespace zanvo;
  // The benchmark lambdas keep pointers to these elements, so the vector must be complete before
  // the first one is registered: a later emplace_back could move the frames and leave the pointers
  // dangling.
  static std::vector<std::pair<std::string, FrameBuffer>> frames;
  for (auto& loaded : tools::loadFrames(tools::framesFolder())) {
    frames.emplace_back(loaded.stem, FrameBuffer(loaded.width, loaded.height, std::move(loaded.bgrx)));
  }
  frames.emplace_back("noise", noiseFrame());
  for (const auto& [stem, frame] : frames) {
    const FrameBuffer* f = &frame;
    // Each iteration of a paired benchmark runs both sides, so the library's own clock would count
    // the reference too. UseManualTime makes it take the time reported through the state instead.
    benchmark::RegisterBenchmark(("BM_ZRLEEncode/" + stem).c_str(), [f](benchmark::State& s) { encodeZRLE(s, *f); })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark(("BM_ZRLEDecode/" + stem).c_str(), [f](benchmark::State& s) { decodeZRLE(s, *f); })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark(("BM_Zlib4Raw/" + stem).c_str(), [f](benchmark::State& s) { zlibRaw(s, *f); })
        ->Unit(benchmark::kMillisecond);
    for (int percent : {1, 10, 100}) {
      benchmark::RegisterBenchmark(("BM_TileDamage/" + stem + "/" + std::to_string(percent)).c_str(),
                                   [f, percent](benchmark::State& s) { tileDamage(s, *f, percent); })
          ->Unit(benchmark::kMicrosecond)
          ->UseManualTime();
    }
    benchmark::RegisterBenchmark(("BM_Memcmp/" + stem).c_str(), [f](benchmark::State& s) { memcmpReference(s, *f); })
        ->Unit(benchmark::kMicrosecond);
  }
  for (auto [name, full] : {std::pair{"video", false}, std::pair{"full", true}}) {
    benchmark::RegisterBenchmark((std::string("BM_YCbCrToBGRX/") + name).c_str(),
                                 [full = full](benchmark::State& s) { ycbcrToBGRX(s, full); })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark((std::string("BM_SwscaleYCbCrToBGRX/") + name).c_str(),
                                 [full = full](benchmark::State& s) { swscaleToBGRX(s, full); })
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so anything left after the program name is
  // unknown, and the program ends with 1 before a benchmark starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
