/*
 * Builds synthetic frames and reference zlib streams for codec tests. A frame is cut into 64-pixel
 * squares, each painted with the next tile kind, and one seeded generator runs through the whole
 * frame, so equal sizes and seeds give equal pixels. The deflater keeps a single zlib stream
 * across its calls, so later output may refer back to earlier input and the pieces must be joined
 * in call order.
 */
#pragma once

#include <zlib.h>

#include <random>

#include "ZanvoCodec/FrameBuffer.hpp"
#include "ZanvoSupport/Bytes.hpp"

namespace zanvo::testing {

/// Pixel content of one 64 × 64 tile kind, written into a frame.
enum class TileKind { solid, twoColours, fourColours, sixteenColours, paletteRuns, manyColourRuns, noise };

// The multiplier is odd, so different small indexes stay different even when only the low 24 bits
// are kept; index 1 gives 0x213345.
inline uint32_t colourOf(int i) { return uint32_t(i) * 0x010305u + 0x203040u; }

inline void paintKind(FrameBuffer& frame, int64_t x0, int64_t y0, int64_t w, int64_t h, TileKind kind,
                      std::mt19937& rng) {
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      uint32_t v = 0;
      switch (kind) {
        case TileKind::solid: v = 0x112233; break;
        case TileKind::twoColours: v = colourOf(int((x ^ y) & 1)); break;
        case TileKind::fourColours: v = colourOf(int((x + 3 * y) % 4)); break;
        case TileKind::sixteenColours: v = colourOf(int(rng() % 16)); break;
        // Runs are nine pixels wide and shift by one colour per row, with at most 40 colours.
        case TileKind::paletteRuns: v = colourOf(int((x / 9 + y) % 40)); break;
        case TileKind::manyColourRuns: v = colourOf(int((y * 64 + x) / 13)); break;  // > 127 colours, long runs
        case TileKind::noise: v = rng() & 0xFFFFFF; break;
      }
      // Bytes go in from the lowest up, so 0x112233 is passed as 0x33, 0x22, 0x11.
      frame.setPixel(x0 + x, y0 + y, uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), 255);
    }
}

/// A frame whose tiles cycle through every kind.
inline FrameBuffer mixedFrame(int64_t width, int64_t height, uint32_t seed) {
  FrameBuffer frame(width, height, 0, 0, 0);
  std::mt19937 rng(seed);
  int k = int(seed % 7);
  // Tiles at the right and bottom edges are cut to what remains: a width of 100 gives tiles of 64
  // and 36.
  for (int64_t y = 0; y < height; y += 64)
    for (int64_t x = 0; x < width; x += 64)
      paintKind(frame, x, y, std::min<int64_t>(64, width - x), std::min<int64_t>(64, height - y), TileKind(k++ % 7),
                rng);
  return frame;
}

/// Compresses with the standard zlib, flushing with `flush` at the end of
/// every piece (for tests that check flush boundaries other than ours).
class StandardDeflater {
 public:
  explicit StandardDeflater(int level = 6) { deflateInit(&stream_, level); }
  ~StandardDeflater() { deflateEnd(&stream_); }
  StandardDeflater(const StandardDeflater&) = delete;
  StandardDeflater& operator=(const StandardDeflater&) = delete;

  Bytes piece(ByteView input, int flush, size_t inputSlice = SIZE_MAX) {
    Bytes out;
    size_t offset = 0;
    // The body runs once even for empty input, so the flush still happens. A given inputSlice must
    // be above zero, or offset would not advance.
    do {
      const size_t n = std::min(inputSlice, input.size() - offset);
      const bool last = offset + n == input.size();
      stream_.next_in = const_cast<Bytef*>(input.data() + offset);
      stream_.avail_in = uInt(n);
      offset += n;
      // A completely filled chunk may mean more output is pending, so deflate is called again
      // until it leaves room.
      do {
        uint8_t chunk[997];
        stream_.next_out = chunk;
        stream_.avail_out = sizeof chunk;
        deflate(&stream_, last ? flush : Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - stream_.avail_out));
      } while (stream_.avail_out == 0);
    } while (offset < input.size());
    return out;
  }

 private:
  z_stream stream_{};
};

}  // namespace zanvo::testing
