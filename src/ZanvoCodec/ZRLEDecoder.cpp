#include "ZanvoCodec/ZRLEDecoder.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZANVO_ZRLE_HAVE_AVX2 1
#else
#define ZANVO_ZRLE_HAVE_AVX2 0
#endif

namespace zanvo {

namespace zrle {

constexpr int64_t kTile = 64;
// The most tile data one tile can take is 16385 bytes (plain RLE of 4096
// one-pixel runs); with this many bytes at hand a tile is never cut short.
constexpr size_t kTileMargin = 32 * 1024;

// Where painting has got to in a rectangle: the next tile's column and row
// offsets inside it.
struct TileCursor {
  uint8_t* base;  // the rectangle's top-left pixel in the frame
  int64_t stride;
  int64_t width;
  int64_t height;
  int64_t tx = 0;
  int64_t ty = 0;

  bool done() const { return ty >= height; }
};

}  // namespace zrle

// The tile painter, built for the baseline instruction set and for AVX2.
namespace zrle_baseline {
#define ZANVO_ZRLE_AVX2 0
#include "ZRLETilePainter.ipp"
#undef ZANVO_ZRLE_AVX2
}  // namespace zrle_baseline

#if ZANVO_ZRLE_HAVE_AVX2
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace zrle_avx2 {
#define ZANVO_ZRLE_AVX2 1
#include "ZRLETilePainter.ipp"
#undef ZANVO_ZRLE_AVX2
}  // namespace zrle_avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

namespace {

using zrle::kTile;
using PaintAvailable = size_t (*)(const uint8_t*, const uint8_t*, bool, zrle::TileCursor&);

// Chosen once, when the library is loaded.
const PaintAvailable paintAvailable = [] {
#if ZANVO_ZRLE_HAVE_AVX2
  if (__builtin_cpu_supports("avx2")) return PaintAvailable(&zrle_avx2::paintAvailable);
#endif
  return PaintAvailable(&zrle_baseline::paintAvailable);
}();

// Output window of the inflater: tiles are painted from it while the payload
// is still being inflated, so the tile stream of a large rectangle is never
// held whole and is read while it is still in cache.
constexpr size_t kWindowBytes = 256 * 1024;
// Compaction keeps at least this much room for each inflate step.
constexpr size_t kMinStepBytes = 64 * 1024;

class TilePainterSink final : public InflateSink {
 public:
  TilePainterSink(Bytes& window, const zrle::TileCursor& cursor) : window_(window), cursor_(cursor) {
    if (window_.size() < kWindowBytes) window_.resize(kWindowBytes);
  }

  uint8_t* next(size_t& room) override {
    if (failure_ || cursor_.done()) {
      // Nothing more is painted; the rest only keeps the stream in step.
      room = std::min(room, window_.size());
      return window_.data();
    }
    if (window_.size() - filled_ < kMinStepBytes) {
      std::memmove(window_.data(), window_.data() + used_, filled_ - used_);
      filled_ -= used_;
      used_ = 0;
    }
    room = std::min(room, window_.size() - filled_);
    return window_.data() + filled_;
  }

  void produced(size_t count) override {
    if (failure_ || cursor_.done()) return;
    filled_ += count;
    try {
      used_ += paintAvailable(window_.data() + used_, window_.data() + filled_, false, cursor_);
    } catch (const CodecError&) {
      // The rest of the payload is still inflated, so that the stream stays
      // in step and a zlib fault further on is the one reported.
      failure_ = std::current_exception();
    }
  }

  // After the whole payload: the tiles still waiting, on what is left.
  void finish() {
    if (failure_) std::rethrow_exception(failure_);
    if (!cursor_.done()) paintAvailable(window_.data() + used_, window_.data() + filled_, true, cursor_);
  }

 private:
  Bytes& window_;
  zrle::TileCursor cursor_;
  size_t filled_ = 0;
  size_t used_ = 0;
  std::exception_ptr failure_;
};

zrle::TileCursor cursorFor(FrameBuffer& frame, const FrameRect& rect) {
  const int64_t stride = frame.bytesPerRow();
  return {frame.mutablePixels() + rect.y * stride + 4 * rect.x, stride, rect.width, rect.height};
}

}  // namespace

ZRLEDecoder::ZRLEDecoder() = default;

int64_t ZRLEDecoder::decompressionLimit(int64_t width, int64_t height) {
  // Sizes come from 16-bit wire fields; the clamp only keeps arithmetic on
  // nonsense values from overflowing.
  const int64_t w = std::clamp<int64_t>(width, 0, 1 << 20);
  const int64_t h = std::clamp<int64_t>(height, 0, 1 << 20);
  const int64_t tiles = ((w + kTile - 1) / kTile) * ((h + kTile - 1) / kTile);
  return 4 * w * h + 512 * tiles + 4096;
}

void ZRLEDecoder::discardPayload(ByteView payload, const FrameRect& rect) {
  inflator_.discard(payload, decompressionLimit(rect.width, rect.height));
}

void ZRLEDecoder::decode(ByteView payload, FrameBuffer& frame, const FrameRect& rect,
                         const RFBPixelFormat& pixelFormat) {
  try {
    frame.validate(rect);
    if (!(pixelFormat == RFBPixelFormat::bgrx32LittleEndian)) {
      throw CodecError::unsupportedPixelFormat("ZRLEDecoder requires canonical 32bpp little-endian BGRX");
    }
  } catch (const CodecError&) {
    // Keep the stream in step; the rectangle's own fault is what we report.
    try {
      discardPayload(payload, rect);
    } catch (const CodecError&) {
    }
    throw;
  }
  if (rect.width < 1 || rect.height < 1) {
    discardPayload(payload, rect);
    return;
  }
  TilePainterSink painter(window_, cursorFor(frame, rect));
  inflator_.inflateInto(payload, decompressionLimit(rect.width, rect.height), painter, kWindowBytes);
  painter.finish();
}

void ZRLEDecoder::paintTiles(ByteView tileStream, FrameBuffer& frame, const FrameRect& rect) {
  if (rect.width < 1 || rect.height < 1) return;
  zrle::TileCursor cursor = cursorFor(frame, rect);
  paintAvailable(tileStream.data(), tileStream.data() + tileStream.size(), true, cursor);
}

void ZRLEDecoder::paintTilesBaseline(ByteView tileStream, FrameBuffer& frame, const FrameRect& rect) {
  if (rect.width < 1 || rect.height < 1) return;
  zrle::TileCursor cursor = cursorFor(frame, rect);
  zrle_baseline::paintAvailable(tileStream.data(), tileStream.data() + tileStream.size(), true, cursor);
}

}  // namespace zanvo
