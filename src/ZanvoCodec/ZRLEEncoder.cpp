/*
 * Turns one rectangle of a frame into compressed ZRLE data: the tiles are written back to back
 * into a reused buffer, left to right and then top to bottom, and the filled part goes through the
 * deflator as one piece. The deflate stream carries its state from call to call, while the tile
 * pass keeps nothing that affects later output.
 */
#include "ZanvoCodec/ZRLEEncoder.hpp"

#include <algorithm>

namespace zanvo {

ZRLEEncoder::ZRLEEncoder(int compressionLevel)
    : deflator_(compressionLevel), tiles_(std::make_unique<ZRLETileEncoder>()) {}

Bytes ZRLEEncoder::encode(const FrameBuffer& frame, const FrameRect& rect, const RFBPixelFormat& pixelFormat) {
  frame.validate(rect);
  if (!(pixelFormat == RFBPixelFormat::bgrx32LittleEndian)) {
    throw CodecError::unsupportedPixelFormat("ZRLEEncoder requires canonical 32bpp little-endian BGRX");
  }
  if (rect.width < 1 || rect.height < 1) return {};
  const size_t used = writeTiles(frame, rect);
  Bytes compressed;
  deflator_.compress(ByteView(tileStream_.data(), used), compressed);
  return compressed;
}

Bytes ZRLEEncoder::encodeTiles(const FrameBuffer& frame, const FrameRect& rect) {
  frame.validate(rect);
  if (rect.width < 1 || rect.height < 1) return {};
  const size_t used = writeTiles(frame, rect);
  // The buffer may be longer than this rectangle needed, so only the first `used` bytes are
  // copied.
  return Bytes(tileStream_.begin(), tileStream_.begin() + ptrdiff_t(used));
}

size_t ZRLEEncoder::writeTiles(const FrameBuffer& frame, const FrameRect& rect) {
  constexpr int64_t t = ZRLETileEncoder::kTileSize;
  // The buffer only grows, to the worst case of the largest rectangle seen,
  // so tiles are written through a pointer with no per-tile checks and
  // steady traffic never touches the allocator.
  const int64_t tileCount = ((rect.width + t - 1) / t) * ((rect.height + t - 1) / t);
  // No tile comes out longer than its raw form, one byte plus three per pixel, so this bounds the
  // whole stream. A 100 × 70 rectangle has 2 × 2 tiles and needs at most 21000 + 4 bytes.
  const size_t worst = size_t(3 * rect.width * rect.height + tileCount);
  if (tileStream_.size() < worst) tileStream_.resize(worst);
  uint8_t* cursor = tileStream_.data();
  const int64_t stride = frame.bytesPerRow();
  const uint8_t* base = frame.data() + rect.y * stride + 4 * rect.x;
  for (int64_t ty = 0; ty < rect.height; ty += t) {
    const int64_t th = std::min(t, rect.height - ty);
    for (int64_t tx = 0; tx < rect.width; tx += t) {
      const int64_t tw = std::min(t, rect.width - tx);
      cursor += tiles_->encode(base + ty * stride + 4 * tx, stride, tw, th, cursor);
    }
  }
  return size_t(cursor - tileStream_.data());
}

}  // namespace zanvo
