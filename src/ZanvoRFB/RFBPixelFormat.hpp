#pragma once

#include <cstdint>

namespace zanvo {

class RFBReader;
class RFBWriter;

/// How a ZRLE compressed pixel (CPIXEL) is stored for a pixel format.
enum class RFBCPixelLayout {
  full,
  lower24,
  upper24,
};

/// The RFB PIXEL_FORMAT record (16 bytes on the wire, the last three padding).
struct RFBPixelFormat {
  uint8_t bitsPerPixel = 32;
  uint8_t depth = 24;
  bool bigEndian = false;
  bool trueColor = true;
  uint16_t redMax = 255;
  uint16_t greenMax = 255;
  uint16_t blueMax = 255;
  uint8_t redShift = 16;
  uint8_t greenShift = 8;
  uint8_t blueShift = 0;

  /// 32 bpp, depth 24, little-endian true colour with shifts 16/8/0: pixels
  /// are the bytes blue, green, red, ignored (BGRX) in memory.
  static const RFBPixelFormat bgrx32LittleEndian;

  /// Reads the 16 bytes and validates them. Throws `unexpectedEOF` when fewer
  /// than 16 bytes remain, `invalidPixelFormat` (see `validate`); on a throw
  /// the reader is left where it was.
  static RFBPixelFormat read(RFBReader& reader);
  /// Appends the 16 bytes (Bools as 0/1, three zero bytes at the end).
  void write(RFBWriter& writer) const;

  /// Throws `invalidPixelFormat` with "Unsupported bitsPerPixel N" unless
  /// bitsPerPixel is 8, 16 or 32; "Invalid depth D for N bpp" unless
  /// 1 <= depth <= bitsPerPixel; "Channel shift out of range" unless every
  /// shift is below bitsPerPixel.
  void validate() const;

  /// bitsPerPixel / 8, rounded down.
  constexpr int bytesPerPixel() const { return bitsPerPixel / 8; }
  RFBCPixelLayout cpixelLayout() const;
  /// 3 for the 24-bit layouts, `bytesPerPixel()` for `full`.
  int cpixelByteCount() const;

  bool operator==(const RFBPixelFormat&) const = default;
};

inline constexpr RFBPixelFormat RFBPixelFormat::bgrx32LittleEndian{32, 24, false, true, 255, 255, 255, 16, 8, 0};

}  // namespace zanvo
