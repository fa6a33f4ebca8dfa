// The tile painter of ZRLEDecoder.cpp. It is compiled twice there: once for
// the baseline instruction set and once, with ZANVO_ZRLE_AVX2 set to 1, for
// AVX2 (picked at load time on processors that have it). Every helper lives
// in the namespace that includes this file, so each build inlines its own.
//
// Painting is bound by stores to the frame buffer: fills and palette lookups
// write eight pixels (32 bytes) per step where they can.

constexpr int64_t kTile = zrle::kTile;

// Reads one tile stream; every read is checked against the end.
class TileReader {
 public:
  TileReader(const uint8_t* begin, const uint8_t* end) : p_(begin), end_(end) {}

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
    // One byte below 255 is by far the most common form.
    if (p_ != end_ && *p_ != 255) {
      const int64_t value = 1 + *p_;
      if (value <= pixelsLeft) {
        ++p_;
        return value;
      }
    }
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

inline void store1(uint8_t* out, uint32_t pixel) { std::memcpy(out, &pixel, 4); }

// `count` copies of `pixel` from `out` on, all inside one row of the tile.
inline void fillPixels(uint8_t* out, int64_t count, uint32_t pixel) {
#if ZANVO_ZRLE_AVX2
  if (count >= 8) {
    const __m256i v = _mm256_set1_epi32(int(pixel));
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), v);
    // The last eight pixels once more, overlapping the ones just written.
    if (i < count) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * (count - 8)), v);
    return;
  }
  if (count >= 4) {
    const __m128i v = _mm_set1_epi32(int(pixel));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * (count - 4)), v);
    return;
  }
  for (int64_t i = 0; i < count; ++i) store1(out + 4 * i, pixel);
#else
  // Two pixels per 8-byte store; the vectoriser widens the loop further.
  const uint64_t pair = uint64_t(pixel) | uint64_t(pixel) << 32;
  int64_t i = 0;
  for (; i + 2 <= count; i += 2) std::memcpy(out + 4 * i, &pair, 8);
  if (i < count) store1(out + 4 * i, pixel);
#endif
}

// Runs of at most this many pixels take one store (see TileScratch::put).
constexpr int64_t kShortRun = 8;

// kShortRun copies of `pixel` from `out` on.
inline void storeShort(uint8_t* out, uint32_t pixel) {
#if ZANVO_ZRLE_AVX2
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_set1_epi32(int(pixel)));
#else
  const uint64_t pair = uint64_t(pixel) | uint64_t(pixel) << 32;
  for (int i = 0; i < 4; ++i) std::memcpy(out + 8 * i, &pair, 8);
#endif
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

// The runs of an RLE tile are painted into its pixels held here, rows one
// after the other with no gap, so that a run over a row end is one stretch
// and every store lands in cache; the tile then goes to the frame row by row.
// kShortRun pixels of slack take the stores past the last run.
class TileScratch {
 public:
  explicit TileScratch(const TileTarget& tile) : tile_(tile), end_(pixels_ + tile.width * tile.height) {}

  uint32_t* begin() { return pixels_; }
  uint32_t* end() const { return end_; }

  // `count` copies of `pixel` from `out` on, where out + count <= end().
  static void put(uint32_t* out, int64_t count, uint32_t pixel) {
    // Short runs (text edges) are most runs: one store of kShortRun pixels,
    // whatever the length, keeps them free of branches on it. Pixels past
    // the run belong to the runs that follow, which overwrite them, or to
    // the slack.
    storeShort(reinterpret_cast<uint8_t*>(out), pixel);
    for (int64_t i = kShortRun; i < count; i += kShortRun) storeShort(reinterpret_cast<uint8_t*>(out + i), pixel);
  }

  // The whole tile, once every pixel of it has been painted.
  void copyOut() const {
    const uint8_t* from = reinterpret_cast<const uint8_t*>(pixels_);
    const size_t rowBytes = size_t(4 * tile_.width);
    for (int64_t row = 0; row < tile_.height; ++row, from += rowBytes) {
      uint8_t* to = tile_.at(row, 0);
      if (tile_.width == kTile) {
        copyFullRow(to, from);
      } else {
        std::memcpy(to, from, rowBytes);
      }
    }
  }

 private:
  static void copyFullRow(uint8_t* to, const uint8_t* from) {
#if ZANVO_ZRLE_AVX2
    for (int i = 0; i < 4 * kTile; i += 32) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i)));
    }
#else
    std::memcpy(to, from, 4 * kTile);
#endif
  }

  const TileTarget& tile_;
  uint32_t* const end_;
  alignas(32) uint32_t pixels_[kTile * kTile + kShortRun];
};

// Three bytes B, G, R per pixel in, four bytes B, G, R, 255 out; `in` may be
// read up to `readable` bytes.
inline void expandRow(const uint8_t* in, size_t readable, uint8_t* out, int64_t width) {
  int64_t x = 0;
#if ZANVO_ZRLE_AVX2
  // Eight pixels from two 16-byte loads 12 bytes apart, so 28 bytes must be
  // readable for 24 used.
  const __m256i shuffle = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4, 5,
                                           -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i alpha = _mm256_set1_epi32(int(0xFF000000u));
  for (; x + 8 <= width && size_t(3 * x + 28) <= readable; x += 8) {
    const uint8_t* p = in + 3 * x;
    const __m256i packed = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 12),
                                               reinterpret_cast<const __m128i*>(p));
    const __m256i pixels = _mm256_or_si256(_mm256_shuffle_epi8(packed, shuffle), alpha);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), pixels);
  }
#else
  (void)readable;
#endif
  for (; x < width; ++x) {
    const uint8_t* p = in + 3 * x;
    store1(out + 4 * x, uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | 0xFF000000u);
  }
}

void paintRaw(TileReader& in, const TileTarget& tile) {
  const size_t rowBytes = size_t(3 * tile.width);
  const size_t needed = rowBytes * size_t(tile.height);
  if (in.left() < needed) throw CodecError::malformedZRLEStream("Truncated CPIXEL");
  const uint8_t* src = in.position();
  size_t readable = in.left();
  for (int64_t row = 0; row < tile.height; ++row, src += rowBytes, readable -= rowBytes) {
    expandRow(src, readable, tile.at(row, 0), tile.width);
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

// Pixels [from, width) of one packed row whose bytes are all present.
template <int Bits, bool Check>
void unpackRowScalar(const uint8_t* in, uint8_t* out, int64_t from, int64_t width, const uint32_t* palette,
                     int paletteSize) {
  constexpr int perByte = 8 / Bits;
  constexpr unsigned mask = (1u << Bits) - 1;
  for (int64_t x = from; x < width; ++x) {
    const unsigned index = (in[x / perByte] >> (8 - Bits * (1 + x % perByte))) & mask;
    if (Check && index >= unsigned(paletteSize)) packedIndexOutOfRange(index, paletteSize);
    store1(out + 4 * x, palette[index]);
  }
}

// One packed row whose bytes are all present; with a palette of 2, 4 or 16
// entries every index is in range, so the check drops out. `palette` holds
// 16 entries (those past the palette's size are never chosen).
template <int Bits, bool Check>
void unpackRow(const uint8_t* in, uint8_t* out, int64_t width, const uint32_t* palette, int paletteSize) {
  int64_t x = 0;
#if ZANVO_ZRLE_AVX2
  // Eight indices at a time: the bits of eight pixels, shifted into eight
  // lanes, select their colours from the palette held in registers.
  const __m256i shifts = Bits == 4   ? _mm256_setr_epi32(28, 24, 20, 16, 12, 8, 4, 0)
                         : Bits == 2 ? _mm256_setr_epi32(14, 12, 10, 8, 6, 4, 2, 0)
                                     : _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  const __m256i mask = _mm256_set1_epi32((1 << Bits) - 1);
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(palette));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(palette + 8));
  const __m256i seven = _mm256_set1_epi32(7);
  const __m256i largest = _mm256_set1_epi32(paletteSize - 1);
  for (; x + 8 <= width; x += 8) {
    uint32_t bits;
    if constexpr (Bits == 4) {
      uint32_t word;
      std::memcpy(&word, in + x / 2, 4);
      bits = __builtin_bswap32(word);
    } else if constexpr (Bits == 2) {
      bits = uint32_t(in[x / 4]) << 8 | in[x / 4 + 1];
    } else {
      bits = in[x / 8];
    }
    const __m256i index = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int(bits)), shifts), mask);
    if (Check && _mm256_movemask_epi8(_mm256_cmpgt_epi32(index, largest)) != 0) break;  // reported below
    __m256i pixels = _mm256_permutevar8x32_epi32(low, index);
    if constexpr (Bits == 4) {
      pixels = _mm256_blendv_epi8(pixels, _mm256_permutevar8x32_epi32(high, index), _mm256_cmpgt_epi32(index, seven));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), pixels);
  }
#endif
  unpackRowScalar<Bits, Check>(in, out, x, width, palette, paletteSize);
}

void paintPacked(TileReader& in, const TileTarget& tile, int paletteSize) {
  uint32_t palette[16] = {};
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
      store1(out + 4 * x, palette[index]);
    }
  }
}

void paintPlainRLE(TileReader& in, const TileTarget& tile) {
  TileScratch scratch(tile);
  uint32_t* out = scratch.begin();
  uint32_t* const end = scratch.end();
  while (out < end) {
    // Most runs are a CPIXEL and one length byte below 255: read the four
    // bytes at once. Anything else, errors included, takes the checked path.
    const uint8_t* p = in.position();
    uint32_t pixel;
    int64_t length;
    if (in.left() >= 4 && p[3] != 255 && 1 + int64_t(p[3]) <= end - out) {
      std::memcpy(&pixel, p, 4);
      pixel |= 0xFF000000u;
      length = 1 + int64_t(p[3]);
      in.skip(4);
    } else {
      pixel = in.cpixel();
      length = in.runLength(end - out);
    }
    TileScratch::put(out, length, pixel);
    out += length;
  }
  scratch.copyOut();
}

[[noreturn]] void paletteRLEIndexOutOfRange(int entry, int paletteSize) {
  throw CodecError::malformedZRLEStream("Palette RLE index " + std::to_string(entry) + " out of range " +
                                        std::to_string(paletteSize));
}

void paintPaletteRLE(TileReader& in, const TileTarget& tile, int paletteSize) {
  uint32_t palette[128];
  readPalette(in, paletteSize, palette);
  TileScratch scratch(tile);
  uint32_t* out = scratch.begin();
  uint32_t* const end = scratch.end();
  while (out < end) {
    const uint8_t* p = in.position();
    int entry;
    int64_t length;
    // With two bytes at hand, a single pixel or a run whose length takes one
    // byte below 255 is read without a branch on which of the two it is.
    // Anything else, errors included, takes the checked path.
    if (in.left() >= 2) {
      entry = p[0] & 0x7F;
      if (entry >= paletteSize) paletteRLEIndexOutOfRange(entry, paletteSize);
      const int64_t isRun = p[0] >> 7;
      const int64_t runLength = 1 + int64_t(p[1]);
      if (isRun && (p[1] == 255 || runLength > end - out)) {
        in.skip(1);
        length = in.runLength(end - out);
      } else {
        length = isRun ? runLength : 1;
        in.skip(size_t(1 + isRun));
      }
    } else {
      const uint8_t b = in.byte("Truncated palette RLE tile");
      entry = b & 0x7F;
      if (entry >= paletteSize) paletteRLEIndexOutOfRange(entry, paletteSize);
      length = (b & 0x80) ? in.runLength(end - out) : 1;
    }
    TileScratch::put(out, length, palette[entry]);
    out += length;
  }
  scratch.copyOut();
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

// The tile at the cursor, or `ahead` places after it in the rectangle (rows
// of tiles from left to right, top to bottom); empty past the last one.
TileTarget tileAt(const zrle::TileCursor& cursor, int ahead = 0) {
  int64_t tx = cursor.tx, ty = cursor.ty;
  for (int i = 0; i < ahead; ++i) {
    tx += kTile;
    if (tx >= cursor.width) {
      tx = 0;
      ty += kTile;
    }
  }
  if (ty >= cursor.height) return {cursor.base, cursor.stride, 0, 0};
  return {cursor.base + ty * cursor.stride + 4 * tx, cursor.stride, std::min(kTile, cursor.width - tx),
          std::min(kTile, cursor.height - ty)};
}

// Painting waits mostly on the frame's cache lines: asking for those of a
// tile a little ahead lets them arrive while the tiles before it are painted.
constexpr int kPrefetchDistance = 2;

// Paints tiles from `cursor` on out of [begin, end) and returns the bytes
// used. Unless `atEnd`, a tile is started only while at least
// zrle::kTileMargin bytes are there, more than any tile can take, so that a
// tile never meets the end of bytes that are still arriving.
size_t paintAvailable(const uint8_t* begin, const uint8_t* end, bool atEnd, zrle::TileCursor& cursor) {
  TileReader in(begin, end);
  while (!cursor.done() && (atEnd || in.left() >= zrle::kTileMargin)) {
    // Written out here: in a function of its own, which then has no effect
    // the compiler can see, the call is dropped.
    const TileTarget ahead = tileAt(cursor, kPrefetchDistance);
    for (int64_t row = 0; row < ahead.height; ++row)
      for (int64_t x = 0; x < 4 * ahead.width; x += 64) __builtin_prefetch(ahead.at(row, 0) + x, 1, 3);
    paintTile(in, tileAt(cursor));
    cursor.tx += kTile;
    if (cursor.tx >= cursor.width) {
      cursor.tx = 0;
      cursor.ty += kTile;
    }
  }
  return size_t(in.position() - begin);
}
