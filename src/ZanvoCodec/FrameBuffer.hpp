#pragma once

#include <cstdint>
#include <memory>

#include "ZanvoCodec/CodecError.hpp"
#include "ZanvoCodec/FrameRect.hpp"
#include "ZanvoSupport/Bytes.hpp"

namespace zanvo {

/// One pixel as its four bytes in memory order.
struct BGRXPixel {
  uint8_t blue = 0;
  uint8_t green = 0;
  uint8_t red = 0;
  uint8_t alpha = 0;
  bool operator==(const BGRXPixel&) const = default;
};

/// One picture in the canonical layout: 32 bits a pixel, bytes B, G, R, X,
/// rows of `bytesPerRow` bytes (4 × width for every buffer made here).
///
/// A value: copies share the pixel storage until one of them is modified
/// (`mutablePixels()` and every mutating member copy first when shared), so a
/// copy is cheap and safe to hand to another thread.
class FrameBuffer {
 public:
  /// An empty 0 × 0 buffer.
  FrameBuffer();
  /// A width × height buffer filled with the colour and a fourth byte 255.
  /// Caller obligation: non-negative sizes whose byte size fits in memory.
  FrameBuffer(int64_t width, int64_t height, uint8_t fillBlue, uint8_t fillGreen, uint8_t fillRed);
  /// Wraps `pixels` (exactly 4 × width × height bytes; caller obligation).
  FrameBuffer(int64_t width, int64_t height, Bytes pixels);

  int64_t width() const { return width_; }
  int64_t height() const { return height_; }
  int64_t bytesPerRow() const { return bytesPerRow_; }
  FrameRect bounds() const { return FrameRect{0, 0, width_, height_}; }

  const Bytes& pixels() const { return *pixels_; }
  const uint8_t* data() const { return pixels_->data(); }
  /// Writable bytes; copies the storage first when another copy shares it.
  uint8_t* mutablePixels();

  /// Throws `CodecError::invalidRectangle` unless x, y, width, height ≥ 0 and
  /// the rectangle lies inside the buffer (zero sizes inside are accepted).
  void validate(const FrameRect& rect) const;

  /// Caller obligation: the position lies inside the buffer.
  BGRXPixel pixel(int64_t x, int64_t y) const;
  void setPixel(int64_t x, int64_t y, uint8_t blue, uint8_t green, uint8_t red, uint8_t alpha);

  /// A new buffer of the new size holding the overlapping top-left region;
  /// the rest black with fourth byte 255. This buffer is unchanged.
  FrameBuffer resizedPreservingOverlap(int64_t width, int64_t height) const;

  /// Moves the block of `dstRect`'s size from (srcX, srcY) to `dstRect`,
  /// overlap-safe. Throws `invalidRectangle` for the destination, then the
  /// source, before anything moves.
  void copyRect(int64_t srcX, int64_t srcY, const FrameRect& dstRect);

  bool operator==(const FrameBuffer& other) const;

 private:
  int64_t width_ = 0;
  int64_t height_ = 0;
  int64_t bytesPerRow_ = 0;
  std::shared_ptr<Bytes> pixels_;
};

}  // namespace zanvo
