/*
 * Encodes a tile in two stages. A single pass over the pixels fills the scratch copy, the run list
 * and the palette; the exact size of each candidate form is then computed from those, and only the
 * winner is written. The writers read the state that pass left behind, so they are valid only
 * within the same `encode` call.
 */
#include "ZanvoCodec/ZRLETileEncoder.hpp"

#include <cstring>

namespace zanvo {

namespace {

// Masking off the fourth byte makes pixels that differ only there count as the same colour.
inline uint32_t loadPixel(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v & 0x00FFFFFFu;  // little-endian: blue | green << 8 | red << 16
}

inline uint8_t* putCPixel(uint8_t* out, uint32_t v) {
  out[0] = uint8_t(v);
  out[1] = uint8_t(v >> 8);
  out[2] = uint8_t(v >> 16);
  return out + 3;
}

// A run of `length` pixels takes 1 + (length - 1) / 255 length bytes.
inline int64_t runLengthBytes(uint32_t length) { return 1 + int64_t(length - 1) / 255; }

// Writes length - 1 as a series of 255s and a final byte below 255, which ends the number. A run
// of 600 gives 255, 255, 89; a run of 256 gives 255, 0. The length must be at least 1, or the
// subtraction wraps.
inline uint8_t* putRunLength(uint8_t* out, uint32_t length) {
  uint32_t left = length - 1;
  while (left >= 255) {
    *out++ = 255;
    left -= 255;
  }
  *out++ = uint8_t(left);
  return out;
}

inline int bitsPerIndex(int paletteSize) { return paletteSize == 2 ? 1 : paletteSize <= 4 ? 2 : 4; }

// Shifting by 23 leaves 9 bits, so the slot is always within the 512 entries of the table.
inline uint32_t hashOf(uint32_t v) { return (v * 0x9E3779B1u) >> 23; }

}  // namespace

// The slots must start at zero because `resetPalette` clears only those recorded as used.
ZRLETileEncoder::ZRLETileEncoder() { std::memset(hashSlots_, 0, sizeof hashSlots_); }

// Old keys stay in `hashKeys_`, which does no harm: a key is compared only when its slot is
// non-zero.
void ZRLETileEncoder::resetPalette() {
  for (int i = 0; i < paletteSize_; ++i) hashSlots_[usedSlots_[i]] = 0;
  paletteSize_ = 0;
  tooManyColours_ = false;
}

// Returns the palette index of `value`, adding it if new. At most 127 of the 512 slots are ever
// taken, so probing always reaches a match or an empty slot. With a full palette a known colour
// still gets its index; a new one sets `tooManyColours_` and returns -1.
int ZRLETileEncoder::lookupOrInsert(uint32_t value) {
  uint32_t slot = hashOf(value);
  for (;;) {
    const uint8_t entry = hashSlots_[slot];
    if (entry == 0) break;
    if (hashKeys_[slot] == value) return entry - 1;
    slot = (slot + 1) & (kHashSize - 1);
  }
  if (paletteSize_ == kMaxPalette) {
    tooManyColours_ = true;
    return -1;
  }
  hashKeys_[slot] = value;
  hashSlots_[slot] = uint8_t(paletteSize_ + 1);
  usedSlots_[paletteSize_] = uint16_t(slot);
  palette_[paletteSize_] = value;
  return paletteSize_++;
}

int64_t ZRLETileEncoder::encode(const uint8_t* source, int64_t stride, int64_t width, int64_t height, uint8_t* out) {
  resetPalette();
  runCount_ = 0;
  // One pass: copy the tile, cut it into runs, and collect the palette at run
  // starts (a value's first occurrence always starts a run, so the palette
  // keeps first-occurrence order).
  uint32_t current = loadPixel(source);
  // Starts at 0, not 1, because the loop visits the first pixel again and counts it there.
  uint32_t length = 0;
  lookupOrInsert(current);
  uint32_t* tile = pixels_;
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* row = source + y * stride;
    for (int64_t x = 0; x < width; ++x) {
      const uint32_t v = loadPixel(row + 4 * x);
      *tile++ = v;
      if (v == current) {
        ++length;
        continue;
      }
      runs_[runCount_++] = Run{current, length};
      current = v;
      length = 1;
      if (!tooManyColours_) lookupOrInsert(v);
    }
  }
  // The loop stores a run only when the colour changes, so the last one is added here.
  runs_[runCount_++] = Run{current, length};

  if (!tooManyColours_ && paletteSize_ == 1) return writeSolid(out);

  const int64_t count = width * height;
  int64_t plainSize = 1;
  int64_t paletteRLESize = 1 + 3 * int64_t(paletteSize_);
  for (int64_t i = 0; i < runCount_; ++i) {
    const int64_t lengthBytes = runLengthBytes(runs_[i].length);
    plainSize += 3 + lengthBytes;
    // In palette RLE a single pixel is just its index byte, with no length.
    paletteRLESize += runs_[i].length == 1 ? 1 : 1 + lengthBytes;
  }
  enum class Choice { raw, packed, paletteRLE, plainRLE } choice = Choice::raw;
  // Only a strictly smaller size replaces the best so far, so raw keeps a tie with any other form.
  // For a 64 × 64 tile whose left and right halves differ in colour there are 128 runs of 32: raw
  // takes 12289 bytes, packed 519, palette RLE 263 and plain RLE 513, so palette RLE is chosen.
  int64_t best = 1 + 3 * count;
  if (!tooManyColours_) {
    if (paletteSize_ <= 16) {
      const int64_t packedSize =
          1 + 3 * int64_t(paletteSize_) + height * ((width * bitsPerIndex(paletteSize_) + 7) / 8);
      if (packedSize < best) {
        best = packedSize;
        choice = Choice::packed;
      }
    }
    if (paletteRLESize < best) {
      best = paletteRLESize;
      choice = Choice::paletteRLE;
    }
  }
  if (plainSize < best) choice = Choice::plainRLE;
  switch (choice) {
    case Choice::packed:
      return writePacked(out, width, height);
    case Choice::paletteRLE:
      return writePaletteRLE(out);
    case Choice::plainRLE:
      return writePlainRLE(out);
    case Choice::raw:
      break;
  }
  return writeRaw(out, count);
}

int64_t ZRLETileEncoder::writeSolid(uint8_t* out) const {
  out[0] = 1;
  putCPixel(out + 1, palette_[0]);
  return 4;
}

int64_t ZRLETileEncoder::writePacked(uint8_t* out, int64_t width, int64_t height) {
  uint8_t* p = out;
  *p++ = uint8_t(paletteSize_);
  for (int i = 0; i < paletteSize_; ++i) p = putCPixel(p, palette_[i]);
  // Indices per pixel, one palette look-up per run.
  uint8_t indices[kTileSize * kTileSize];
  uint8_t* index = indices;
  for (int64_t i = 0; i < runCount_; ++i) {
    // The palette is complete here, so the look-up only finds existing entries and never returns
    // -1.
    std::memset(index, lookupOrInsert(runs_[i].value), runs_[i].length);
    index += runs_[i].length;
  }
  const int bits = bitsPerIndex(paletteSize_);
  for (int64_t y = 0; y < height; ++y) {
    // Runs may continue from one row to the next but packed rows may not share a byte, hence the
    // detour through one index per pixel.
    const uint8_t* rowIndex = indices + y * width;
    unsigned accumulator = 0;
    int filled = 0;
    for (int64_t x = 0; x < width; ++x) {
      accumulator = (accumulator << bits) | rowIndex[x];
      filled += bits;
      if (filled == 8) {
        *p++ = uint8_t(accumulator);
        accumulator = 0;
        filled = 0;
      }
    }
    // The leftmost pixel sits in the highest bits, so a partial last byte is shifted up. Five
    // pixels of 2 bits fill one byte and leave 2 bits, which move up by 6.
    if (filled > 0) *p++ = uint8_t(accumulator << (8 - filled));
  }
  return p - out;
}

int64_t ZRLETileEncoder::writePaletteRLE(uint8_t* out) {
  uint8_t* p = out;
  *p++ = uint8_t(128 + paletteSize_);
  for (int i = 0; i < paletteSize_; ++i) p = putCPixel(p, palette_[i]);
  for (int64_t i = 0; i < runCount_; ++i) {
    // Indices stop at 126, which leaves the top bit free to say that a length follows.
    const uint8_t index = uint8_t(lookupOrInsert(runs_[i].value));
    if (runs_[i].length == 1) {
      *p++ = index;
    } else {
      *p++ = index | 0x80;
      p = putRunLength(p, runs_[i].length);
    }
  }
  return p - out;
}

int64_t ZRLETileEncoder::writePlainRLE(uint8_t* out) const {
  uint8_t* p = out;
  *p++ = 128;
  for (int64_t i = 0; i < runCount_; ++i) {
    p = putCPixel(p, runs_[i].value);
    p = putRunLength(p, runs_[i].length);
  }
  return p - out;
}

int64_t ZRLETileEncoder::writeRaw(uint8_t* out, int64_t count) const {
  uint8_t* p = out;
  *p++ = 0;
  for (int64_t i = 0; i < count; ++i) p = putCPixel(p, pixels_[i]);
  return p - out;
}

}  // namespace zanvo
