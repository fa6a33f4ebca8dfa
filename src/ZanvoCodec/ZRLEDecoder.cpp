#include "ZanvoCodec/ZRLEDecoder.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace zanvo {

namespace {

constexpr int64_t kTile = 64;

// Reads one tile stream; every read is checked against the end.
class TileReader {
 public:
  TileReader(const uint8_t* begin, const uint8_t* end) : p_(begin), end_(end) {}

  bool atEnd() const { return p_ == end_; }
  size_t left() const { return size_t(end_ - p_); }
  const uint8_t* position() const { return p_; }
  void skip(size_t n) { p_ += n; }

  uint8_t byte(const char* whenMissing) {
    if (p_ == end_) throw CodecError::malformedZRLEStream(whenMissing);
    return *p_++;
  }

  uint32_t cpixel() {
    if (left() < 3) throw CodecError::malformedZRLEStream("Truncated CPIXEL");
    const uint32_t v = uint32_t(p_[0]) | uint32_t(p_[1]) << 8 | uint32_t(p_[2]) << 16 | 0xFF000000u;
    p_ += 3;
    return v;
  }

  int64_t runLength(int64_t pixelsLeft) {
    int64_t value = 1;
    for (;;) {
      const uint8_t b = byte("Truncated RLE length");
      value += b;
      if (value > pixelsLeft) {
        throw CodecError::malformedZRLEStream("RLE run length " + std::to_string(value) +
                                              " exceeds remaining tile pixels " + std::to_string(pixelsLeft));
      }
      if (b != 255) return value;
    }
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// One tile of the frame being painted, addressed in row-major pixel order.
inline void fillPixels(uint8_t* out, int64_t count, uint32_t pixel) {
  if (count < 8) {
    // Short runs (text edges) are the common case in palette RLE; a plain
    // loop beats the set-up of the vector loop below.
    for (int64_t i = 0; i < count; ++i) std::memcpy(out + 4 * i, &pixel, 4);
    return;
  }
  for (int64_t i = 0; i < count; ++i) std::memcpy(out + 4 * i, &pixel, 4);
}

// One tile of the frame being painted.
struct TileTarget {
  uint8_t* origin;
  int64_t stride;
  int64_t width;
  int64_t height;

  uint8_t* at(int64_t row, int64_t column) const { return origin + row * stride + 4 * column; }

  void fill(uint32_t pixel) const {
    for (int64_t row = 0; row < height; ++row) fillPixels(at(row, 0), width, pixel);
  }
};

// Writes runs in row-major order, continuing over row ends, without
// dividing to find the position of each run.
class RunWriter {
 public:
  explicit RunWriter(const TileTarget& tile) : tile_(tile), out_(tile.origin) {}

  void put(int64_t count, uint32_t pixel) {
    while (count > 0) {
      const int64_t n = std::min(count, tile_.width - column_);
      fillPixels(out_, n, pixel);
      count -= n;
      column_ += n;
      out_ += 4 * n;
      if (column_ == tile_.width) {
        column_ = 0;
        out_ = tile_.at(++row_, 0);
      }
    }
  }

 private:
  const TileTarget& tile_;
  uint8_t* out_;
  int64_t row_ = 0;
  int64_t column_ = 0;
};

void paintRaw(TileReader& in, const TileTarget& tile) {
  const size_t needed = size_t(3 * tile.width * tile.height);
  if (in.left() < needed) throw CodecError::malformedZRLEStream("Truncated CPIXEL");
  const uint8_t* src = in.position();
  for (int64_t row = 0; row < tile.height; ++row) {
    uint8_t* out = tile.at(row, 0);
    for (int64_t x = 0; x < tile.width; ++x, src += 3) {
      out[4 * x] = src[0];
      out[4 * x + 1] = src[1];
      out[4 * x + 2] = src[2];
      out[4 * x + 3] = 255;
    }
  }
  in.skip(needed);
}

int readPalette(TileReader& in, int size, uint32_t* palette) {
  for (int i = 0; i < size; ++i) palette[i] = in.cpixel();
  return size;
}

[[noreturn]] void packedIndexOutOfRange(unsigned index, int paletteSize) {
  throw CodecError::malformedZRLEStream("Packed palette index " + std::to_string(index) + " out of range " +
                                        std::to_string(paletteSize));
}

// One packed row whose bytes are all present; with a palette of 2, 4 or 16
// entries every index is in range, so the check drops out.
template <int Bits, bool Check>
void unpackRow(const uint8_t* in, uint8_t* out, int64_t width, const uint32_t* palette, int paletteSize) {
  constexpr int perByte = 8 / Bits;
  constexpr unsigned mask = (1u << Bits) - 1;
  for (int64_t x = 0; x < width; ++x) {
    const unsigned index = (in[x / perByte] >> (8 - Bits * (1 + x % perByte))) & mask;
    if (Check && index >= unsigned(paletteSize)) packedIndexOutOfRange(index, paletteSize);
    std::memcpy(out + 4 * x, &palette[index], 4);
  }
}

void paintPacked(TileReader& in, const TileTarget& tile, int paletteSize) {
  uint32_t palette[16];
  readPalette(in, paletteSize, palette);
  const int bits = paletteSize == 2 ? 1 : paletteSize <= 4 ? 2 : 4;
  const bool exact = paletteSize == 2 || paletteSize == 4 || paletteSize == 16;
  const size_t rowBytes = size_t((tile.width * bits + 7) / 8);
  const unsigned mask = (1u << bits) - 1;
  for (int64_t row = 0; row < tile.height; ++row) {
    uint8_t* out = tile.at(row, 0);
    if (in.left() >= rowBytes) {
      const uint8_t* src = in.position();
      if (bits == 1) {
        unpackRow<1, false>(src, out, tile.width, palette, paletteSize);
      } else if (bits == 2) {
        exact ? unpackRow<2, false>(src, out, tile.width, palette, paletteSize)
              : unpackRow<2, true>(src, out, tile.width, palette, paletteSize);
      } else {
        exact ? unpackRow<4, false>(src, out, tile.width, palette, paletteSize)
              : unpackRow<4, true>(src, out, tile.width, palette, paletteSize);
      }
      in.skip(rowBytes);
      continue;
    }
    // The row runs past the end: pixel by pixel, so that an index fault
    // before the missing byte is reported first.
    unsigned byte = 0;
    int bitsLeft = 0;
    for (int64_t x = 0; x < tile.width; ++x) {
      if (bitsLeft == 0) {
        byte = in.byte("Truncated packed palette tile");
        bitsLeft = 8;
      }
      bitsLeft -= bits;
      const unsigned index = (byte >> bitsLeft) & mask;
      if (index >= unsigned(paletteSize)) packedIndexOutOfRange(index, paletteSize);
      std::memcpy(out + 4 * x, &palette[index], 4);
    }
  }
}

void paintPlainRLE(TileReader& in, const TileTarget& tile) {
  const int64_t total = tile.width * tile.height;
  RunWriter out(tile);
  for (int64_t index = 0; index < total;) {
    const uint32_t pixel = in.cpixel();
    const int64_t length = in.runLength(total - index);
    out.put(length, pixel);
    index += length;
  }
}

void paintPaletteRLE(TileReader& in, const TileTarget& tile, int paletteSize) {
  uint32_t palette[128];
  readPalette(in, paletteSize, palette);
  const int64_t total = tile.width * tile.height;
  RunWriter out(tile);
  for (int64_t index = 0; index < total;) {
    const uint8_t b = in.byte("Truncated palette RLE tile");
    const int entry = b & 0x7F;
    if (entry >= paletteSize) {
      throw CodecError::malformedZRLEStream("Palette RLE index " + std::to_string(entry) + " out of range " +
                                            std::to_string(paletteSize));
    }
    const int64_t length = (b & 0x80) ? in.runLength(total - index) : 1;
    out.put(length, palette[entry]);
    index += length;
  }
}

void paintTile(TileReader& in, const TileTarget& tile) {
  const uint8_t subencoding = in.byte("Unexpected end of stream before tile subencoding");
  if (subencoding == 0) {
    paintRaw(in, tile);
  } else if (subencoding == 1) {
    tile.fill(in.cpixel());
  } else if (subencoding <= 16) {
    paintPacked(in, tile, subencoding);
  } else if (subencoding == 128) {
    paintPlainRLE(in, tile);
  } else if (subencoding >= 130) {
    paintPaletteRLE(in, tile, subencoding - 128);
  } else {
    throw CodecError::unsupportedZRLEPaletteSubencoding(subencoding);
  }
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
  inflator_.decompress(payload, decompressionLimit(rect.width, rect.height), inflated_);
  paintTiles(inflated_, frame, rect);
}

void ZRLEDecoder::paintTiles(ByteView tileStream, FrameBuffer& frame, const FrameRect& rect) {
  if (rect.width < 1 || rect.height < 1) return;
  TileReader in(tileStream.data(), tileStream.data() + tileStream.size());
  const int64_t stride = frame.bytesPerRow();
  uint8_t* base = frame.mutablePixels() + rect.y * stride + 4 * rect.x;
  for (int64_t ty = 0; ty < rect.height; ty += kTile) {
    for (int64_t tx = 0; tx < rect.width; tx += kTile) {
      const TileTarget tile{base + ty * stride + 4 * tx, stride, std::min(kTile, rect.width - tx),
                            std::min(kTile, rect.height - ty)};
      paintTile(in, tile);
    }
  }
}

}  // namespace zanvo
