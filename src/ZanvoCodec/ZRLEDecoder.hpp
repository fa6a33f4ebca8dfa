#pragma once

#include <cstdint>

#include "ZanvoCodec/FrameBuffer.hpp"
#include "ZanvoCodec/IsalInflator.hpp"
#include "ZanvoRFB/RFBPixelFormat.hpp"

namespace zanvo {

/// The viewer side of ZRLE for one connection: inflates each rectangle's
/// zlib data with the connection's one inflate stream (ISA-L's, held to
/// zlib's outcomes: see `IsalInflator`), under a limit derived
/// from the rectangle, and paints the tiles into the frame buffer with strict
/// checks. Calls must follow the order of the rectangles on the wire.
/// Move-only.
class ZRLEDecoder {
 public:
  /// Sets up the inflate stream; ISA-L's set-up cannot fail, so
  /// `CodecError::zlibInitializationFailed` does not come from here.
  ZRLEDecoder();

  /// The most inflated bytes one rectangle may produce:
  /// 4 × width × height + 512 × tiles + 4096 (sizes below 0 count as 0).
  static int64_t decompressionLimit(int64_t width, int64_t height);

  /// Inflates `payload` and paints the rectangle into `frame`. Throws
  /// `invalidRectangle`, `unsupportedPixelFormat("ZRLEDecoder requires
  /// canonical 32bpp little-endian BGRX")`, `decompressionLimitExceeded`,
  /// `zlibDecompressionFailed`, `malformedZRLEStream(text)` or
  /// `unsupportedZRLEPaletteSubencoding`. A failed decode may already have
  /// painted some tiles, but never writes outside the rectangle.
  ///
  /// The stream is shared by the whole connection, so a payload that cannot
  /// be painted (a zero-sized rectangle, or one that fails its bounds or
  /// format check) is still inflated, within the limit, and discarded: later
  /// rectangles then decode in step with the peer.
  void decode(ByteView payload, FrameBuffer& frame, const FrameRect& rect, const RFBPixelFormat& pixelFormat);

  /// Paints an already inflated tile stream (the part of `decode` after
  /// inflating); the rectangle must lie inside the frame. Leftover bytes after
  /// the last tile are ignored.
  static void paintTiles(ByteView tileStream, FrameBuffer& frame, const FrameRect& rect);
  /// `paintTiles` with the painter built for the baseline instruction set,
  /// which processors without AVX2 run (elsewhere the AVX2 build is picked
  /// when the library loads), so that tests can hold the two to each other.
  static void paintTilesBaseline(ByteView tileStream, FrameBuffer& frame, const FrameRect& rect);

 private:
  void discardPayload(ByteView payload, const FrameRect& rect);

  IsalInflator inflator_;
  Bytes window_;  // the inflater's output window, painted from as it fills
};

}  // namespace zanvo
