#pragma once

#include <cstdint>

namespace zanvo {

/// Encodes one ZRLE tile (at most 64 × 64 pixels) of canonical BGRX pixels
/// with the shortest of the subencodings tried (solid; packed palette for 2
/// to 16 colours; palette RLE for up to 127; plain RLE; raw otherwise, and on
/// ties the earlier of packed palette, palette RLE, plain RLE, raw). CPIXELs
/// are the three bytes B, G, R. The encoder's scratch state is reused from
/// tile to tile, so no call allocates.
class ZRLETileEncoder {
 public:
  static constexpr int64_t kTileSize = 64;
  /// Bytes one tile can take at most: a subencoding byte and raw CPIXELs.
  static constexpr int64_t kMaxTileBytes = 1 + 3 * kTileSize * kTileSize;

  ZRLETileEncoder();

  /// Encodes the tile whose top-left pixel is at `pixels` (rows `stride`
  /// bytes apart) into `out`, which must have room for `kMaxTileBytes`.
  /// Returns the number of bytes written.
  int64_t encode(const uint8_t* pixels, int64_t stride, int64_t width, int64_t height, uint8_t* out);

 private:
  static constexpr int kMaxPalette = 127;
  static constexpr int kHashSize = 512;

  struct Run {
    uint32_t value;
    uint32_t length;
  };

  int lookupOrInsert(uint32_t value);
  void resetPalette();
  int64_t writeSolid(uint8_t* out) const;
  int64_t writePacked(uint8_t* out, int64_t width, int64_t height);
  int64_t writePaletteRLE(uint8_t* out);
  int64_t writePlainRLE(uint8_t* out) const;
  int64_t writeRaw(uint8_t* out, int64_t count) const;

  uint32_t pixels_[kTileSize * kTileSize];
  Run runs_[kTileSize * kTileSize];
  int64_t runCount_ = 0;
  uint32_t palette_[kMaxPalette];
  int paletteSize_ = 0;
  bool tooManyColours_ = false;
  // Open-addressing table from pixel value to palette index + 1 (0: empty).
  uint32_t hashKeys_[kHashSize];
  uint8_t hashSlots_[kHashSize];
  uint16_t usedSlots_[kMaxPalette];
};

}  // namespace zanvo
