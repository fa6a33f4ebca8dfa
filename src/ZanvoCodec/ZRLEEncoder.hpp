#pragma once

#include <memory>

#include "ZanvoCodec/FrameBuffer.hpp"
#include "ZanvoCodec/ZRLETileEncoder.hpp"
#include "ZanvoCodec/ZlibDeflator.hpp"
#include "ZanvoRFB/RFBPixelFormat.hpp"

namespace zanvo {

/// The host side of ZRLE for one viewer connection: cuts a rectangle into
/// 64 × 64 tiles, encodes each with its shortest subencoding and compresses
/// the tile stream with the connection's one deflate stream. Calls must
/// follow the order of the rectangles on the wire. Move-only.
class ZRLEEncoder {
 public:
  /// Throws `CodecError::zlibInitializationFailed(code)`.
  explicit ZRLEEncoder(int compressionLevel);

  /// The zlib data of one rectangle (to follow its 4-byte length on the
  /// wire). Empty for a zero-sized rectangle, which leaves the stream alone.
  /// Throws `invalidRectangle` for a rectangle outside the frame,
  /// `unsupportedPixelFormat("ZRLEEncoder requires canonical 32bpp
  /// little-endian BGRX")` for any other format, `zlibCompressionFailed`.
  Bytes encode(const FrameBuffer& frame, const FrameRect& rect, const RFBPixelFormat& pixelFormat);

  /// The uncompressed tile stream of a rectangle in the canonical format
  /// (what `encode` compresses), for tests and measurements.
  Bytes encodeTiles(const FrameBuffer& frame, const FrameRect& rect);

 private:
  size_t writeTiles(const FrameBuffer& frame, const FrameRect& rect);

  ZlibDeflator deflator_;
  std::unique_ptr<ZRLETileEncoder> tiles_;
  Bytes tileStream_;
};

}  // namespace zanvo
