#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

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
/// A value: copies share the pixel storage until one of them is modified, so a
/// copy is cheap and safe to hand to another thread. Shared storage is never
/// written: once a buffer has been copied, both the copy and the original
/// treat the storage as frozen, and the first mutating call on either one
/// moves it to a private copy first. Whether storage is private is a flag of
/// the buffer itself (set when it allocates or copies, cleared when a copy is
/// taken from it), never a reading of the reference count, which another
/// thread may be changing at that very moment.
class FrameBuffer {
 public:
  /// An empty 0 × 0 buffer.
  FrameBuffer();
  /// A width × height buffer filled with the colour and a fourth byte 255.
  /// Caller obligation: non-negative sizes whose byte size fits in memory.
  FrameBuffer(int64_t width, int64_t height, uint8_t fillBlue, uint8_t fillGreen, uint8_t fillRed);
  /// Wraps `pixels` (exactly 4 × width × height bytes; caller obligation).
  FrameBuffer(int64_t width, int64_t height, Bytes pixels);
  /// As above; when the last buffer sharing this storage goes, `onRelease`
  /// receives the bytes (on whichever thread that is) instead of their being
  /// freed, so that the owner of the pixels can paint into them again.
  FrameBuffer(int64_t width, int64_t height, Bytes pixels, std::function<void(Bytes)> onRelease);
  /// A buffer over memory it does not own: 4 × width × height bytes at
  /// `pixels`, readable and unchanged for as long as `owner` lives (caller
  /// obligation). Such storage is never written: the first mutating call
  /// moves to a private copy, as for shared storage.
  static FrameBuffer wrapping(int64_t width, int64_t height, const uint8_t* pixels, std::shared_ptr<const void> owner);

  /// The copy shares the storage; from then on neither writes into it.
  /// Copying one buffer from several threads at once is safe.
  FrameBuffer(const FrameBuffer& other);
  FrameBuffer& operator=(const FrameBuffer& other);
  /// The moved-from buffer is left empty (0 × 0).
  FrameBuffer(FrameBuffer&& other) noexcept;
  FrameBuffer& operator=(FrameBuffer&& other) noexcept;
  ~FrameBuffer() = default;

  int64_t width() const { return width_; }
  int64_t height() const { return height_; }
  int64_t bytesPerRow() const { return bytesPerRow_; }
  FrameRect bounds() const { return FrameRect{0, 0, width_, height_}; }

  std::span<const uint8_t> pixels() const { return {data_, size_}; }
  const uint8_t* data() const { return data_; }
  /// Writable bytes; moves to a private copy first when the storage was ever
  /// shared with another buffer.
  uint8_t* mutablePixels();
  /// True while no other buffer can see this storage (the next write needs
  /// no copy).
  bool ownsStorageExclusively() const { return !shared_.load(std::memory_order_relaxed); }
  /// Copies `rect` from `source`, a buffer of the same size, into this one.
  /// Throws `CodecError::invalidRectangle` for a rectangle outside either.
  void copyRegionFrom(const FrameBuffer& source, const FrameRect& rect);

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
  // Keeps `data_` alive: a `Bytes` of this buffer's own, or the owner of
  // wrapped memory (which is shared from the start, so never written).
  std::shared_ptr<const void> storage_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  // Set once the storage may be seen by another buffer; only this buffer's
  // own writer clears it (by copying). Atomic because copies may be taken
  // from a const buffer on several threads at once.
  mutable std::atomic<bool> shared_{false};
};

}  // namespace zanvo
