/*
 * Holds 4-byte pixels in reference-counted storage and copies them only when a buffer that may
 * share them is about to be written. Construction, copying and moving keep storage_, data_, size_
 * and the shared_ flag in step; mutablePixels is the gate that reads the flag and makes the
 * private copy. The drawing and copying methods check their rectangles first, then pass that gate,
 * then move whole rows by byte offset.
 */
#include "ZanvoCodec/FrameBuffer.hpp"

#include <algorithm>
#include <cstring>

namespace zanvo {

namespace {

// Empty storage of a buffer's own, shared by every 0 × 0 buffer: nothing is
// ever written through it.
std::shared_ptr<const void> emptyStorage() {
  // Built once, on first use, even when several threads arrive together. Default and moved-from
  // buffers then share it without an allocation of their own.
  static const auto empty = std::make_shared<Bytes>();
  return empty;
}

}  // namespace

FrameBuffer::FrameBuffer() : storage_(emptyStorage()) {}

// A 2 × 3 buffer gets rows of 8 bytes and 24 bytes in all.
FrameBuffer::FrameBuffer(int64_t width, int64_t height, uint8_t fillBlue, uint8_t fillGreen, uint8_t fillRed)
    : width_(width), height_(height), bytesPerRow_(4 * width) {
  auto bytes = std::make_shared<Bytes>(size_t(4 * width * height));
  const uint8_t pattern[4] = {fillBlue, fillGreen, fillRed, 255};
  uint8_t* out = bytes->data();
  const size_t pixels = size_t(width * height);
  // White is the one fill whose four bytes are equal, because the fourth is fixed at 255; any
  // other colour needs the pattern copied pixel by pixel.
  if (fillBlue == fillGreen && fillGreen == fillRed && fillRed == 255) {
    std::memset(out, 255, pixels * 4);
  } else {
    for (size_t i = 0; i < pixels; ++i) std::memcpy(out + 4 * i, pattern, 4);
  }
  // Pointer and size are read before the move, which leaves `bytes` null.
  data_ = bytes->data();
  size_ = bytes->size();
  storage_ = std::move(bytes);
}

FrameBuffer::FrameBuffer(int64_t width, int64_t height, Bytes pixels)
    : width_(width), height_(height), bytesPerRow_(4 * width) {
  auto bytes = std::make_shared<Bytes>(std::move(pixels));
  // The size is taken from the vector itself and is not compared with width and height.
  data_ = bytes->data();
  size_ = bytes->size();
  storage_ = std::move(bytes);
}

FrameBuffer::FrameBuffer(int64_t width, int64_t height, Bytes pixels, std::function<void(Bytes)> onRelease)
    : width_(width), height_(height), bytesPerRow_(4 * width) {
  // This deleter runs when the last reference goes. That can be in a destructor, in an assignment,
  // or inside mutablePixels when a buffer leaves the storage for its private copy.
  std::shared_ptr<Bytes> bytes(new Bytes(std::move(pixels)), [release = std::move(onRelease)](Bytes* released) {
    // Takes the vector object over at once, so it is deleted whether the callback takes the bytes,
    // is empty or throws. An exception leaving the deleter would end the program, since shared_ptr
    // releases in a noexcept destructor.
    std::unique_ptr<Bytes> owned(released);
    try {
      if (release) release(std::move(*owned));
    } catch (...) {
      // Not taken back: the bytes are freed.
    }
  });
  data_ = bytes->data();
  size_ = bytes->size();
  storage_ = std::move(bytes);
}

FrameBuffer FrameBuffer::wrapping(int64_t width, int64_t height, const uint8_t* pixels,
                                  std::shared_ptr<const void> owner) {
  FrameBuffer buffer;
  buffer.width_ = width;
  buffer.height_ = height;
  buffer.bytesPerRow_ = 4 * width;
  buffer.storage_ = std::move(owner);
  // Never written: the storage counts as shared from the start, so the
  // first write moves to a private copy.
  buffer.data_ = const_cast<uint8_t*>(pixels);
  buffer.size_ = size_t(4 * width * height);
  buffer.shared_.store(true, std::memory_order_relaxed);
  return buffer;
}

FrameBuffer::FrameBuffer(const FrameBuffer& other)
    : width_(other.width_),
      height_(other.height_),
      bytesPerRow_(other.bytesPerRow_),
      storage_(other.storage_),
      data_(other.data_),
      size_(other.size_) {
  // Both sides are marked, so whichever is written first moves away. The mark stays on the source
  // even after the copy is gone, so its next write still copies once.
  other.shared_.store(true, std::memory_order_relaxed);
  shared_.store(true, std::memory_order_relaxed);
}

FrameBuffer& FrameBuffer::operator=(const FrameBuffer& other) {
  // Without this, assigning a buffer to itself would mark private storage as shared and cost a
  // needless copy later.
  if (this == &other) return *this;
  other.shared_.store(true, std::memory_order_relaxed);
  width_ = other.width_;
  height_ = other.height_;
  bytesPerRow_ = other.bytesPerRow_;
  storage_ = other.storage_;
  data_ = other.data_;
  size_ = other.size_;
  shared_.store(true, std::memory_order_relaxed);
  return *this;
}

// A move adds no second holder, so the flag is carried over instead of set: private storage stays
// private, and wrapped memory stays protected from writes.
FrameBuffer::FrameBuffer(FrameBuffer&& other) noexcept
    : width_(other.width_),
      height_(other.height_),
      bytesPerRow_(other.bytesPerRow_),
      storage_(std::move(other.storage_)),
      data_(other.data_),
      size_(other.size_),
      shared_(other.shared_.load(std::memory_order_relaxed)) {
  // The old object no longer keeps the pixels alive, so its pointer and sizes must go too.
  other.width_ = other.height_ = other.bytesPerRow_ = 0;
  other.storage_ = emptyStorage();
  other.data_ = nullptr;
  other.size_ = 0;
  other.shared_.store(false, std::memory_order_relaxed);
}

FrameBuffer& FrameBuffer::operator=(FrameBuffer&& other) noexcept {
  // Without this, a self-move would run into the clearing below and lose the picture.
  if (this == &other) return *this;
  width_ = other.width_;
  height_ = other.height_;
  bytesPerRow_ = other.bytesPerRow_;
  storage_ = std::move(other.storage_);
  data_ = other.data_;
  size_ = other.size_;
  shared_.store(other.shared_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  other.width_ = other.height_ = other.bytesPerRow_ = 0;
  other.storage_ = emptyStorage();
  other.data_ = nullptr;
  other.size_ = 0;
  other.shared_.store(false, std::memory_order_relaxed);
  return *this;
}

// Ask for the pointer again after the buffer has been copied: an older one still leads into
// storage that is now shared.
uint8_t* FrameBuffer::mutablePixels() {
  // The flag, not use_count(): a count read as 1 while another thread has
  // just dropped its copy does not order that thread's reads before our
  // writes, and a count read at all says nothing about copies made later.
  if (shared_.load(std::memory_order_relaxed)) {
    // The pixels are copied before storage_ is replaced, because that assignment may release the
    // old memory.
    auto bytes = std::make_shared<Bytes>(data_, data_ + size_);
    data_ = bytes->data();
    storage_ = std::move(bytes);
    shared_.store(false, std::memory_order_relaxed);
  }
  return data_;
}

void FrameBuffer::copyRegionFrom(const FrameBuffer& source, const FrameRect& rect) {
  validate(rect);
  source.validate(rect);
  if (rect.width <= 0 || rect.height <= 0) return;
  // If both buffers share storage, this call moves the target to its own copy first, so the row
  // copies never write into the source's pixels.
  uint8_t* base = mutablePixels();
  const size_t rowBytes = size_t(4 * rect.width);
  for (int64_t row = rect.y; row < rect.maxY(); ++row) {
    std::memcpy(base + row * bytesPerRow_ + 4 * rect.x, source.data() + row * source.bytesPerRow_ + 4 * rect.x,
                rowBytes);
  }
}

// In a frame 100 wide, x 90 leaves 10, so width 10 passes and 11 throws. An x of 100 is accepted
// only with width 0.
void FrameBuffer::validate(const FrameRect& rect) const {
  // Written so that no sum can overflow: each bound is compared with what is
  // left of the frame after the origin.
  const bool inside = rect.x >= 0 && rect.y >= 0 && rect.width >= 0 && rect.height >= 0 && rect.x <= width_ &&
                      rect.y <= height_ && rect.width <= width_ - rect.x && rect.height <= height_ - rect.y;
  if (!inside) throw CodecError::invalidRectangle(rect.x, rect.y, rect.width, rect.height, width_, height_);
}

BGRXPixel FrameBuffer::pixel(int64_t x, int64_t y) const {
  // No bounds check. With rows of 40 bytes, pixel (3, 2) starts at byte 2 × 40 + 12 = 92.
  const uint8_t* p = data() + y * bytesPerRow_ + 4 * x;
  return BGRXPixel{p[0], p[1], p[2], p[3]};
}

void FrameBuffer::setPixel(int64_t x, int64_t y, uint8_t blue, uint8_t green, uint8_t red, uint8_t alpha) {
  uint8_t* p = mutablePixels() + y * bytesPerRow_ + 4 * x;
  p[0] = blue;
  p[1] = green;
  p[2] = red;
  p[3] = alpha;
}

FrameBuffer FrameBuffer::resizedPreservingOverlap(int64_t width, int64_t height) const {
  FrameBuffer resized(width, height, 0, 0, 0);
  const int64_t rows = std::min(height_, height);
  const size_t rowBytes = size_t(4 * std::min(width_, width));
  // Leaves early when either width is 0, as there is nothing to copy. Going from 4 × 3 to 2 × 5
  // copies three rows of 8 bytes and leaves rows 3 and 4 black.
  if (rowBytes == 0) return resized;
  uint8_t* out = resized.mutablePixels();
  for (int64_t row = 0; row < rows; ++row) {
    std::memcpy(out + row * resized.bytesPerRow_, data() + row * bytesPerRow_, rowBytes);
  }
  return resized;
}

void FrameBuffer::copyRect(int64_t srcX, int64_t srcY, const FrameRect& dstRect) {
  validate(dstRect);
  validate(FrameRect{srcX, srcY, dstRect.width, dstRect.height});
  if (dstRect.width <= 0 || dstRect.height <= 0) return;
  // Taken once, after both checks, so a rejected call changes nothing. Source and destination
  // addresses both start from this pointer.
  uint8_t* base = mutablePixels();
  const size_t rowBytes = size_t(4 * dstRect.width);
  // memmove, because source and destination overlap within a row when the block shifts sideways by
  // less than its width.
  auto moveRow = [&](int64_t row) {
    std::memmove(base + (dstRect.y + row) * bytesPerRow_ + 4 * dstRect.x,
                 base + (srcY + row) * bytesPerRow_ + 4 * srcX, rowBytes);
  };
  // Moving downwards in the buffer must start from the bottom row so that a
  // source row is read before the move overwrites it.
  if (srcY < dstRect.y) {
    // With srcY 0, a destination y of 1 and height 3, the moves run 2 to 3, 1 to 2, 0 to 1.
    for (int64_t row = dstRect.height - 1; row >= 0; --row) moveRow(row);
  } else {
    for (int64_t row = 0; row < dstRect.height; ++row) moveRow(row);
  }
}

bool FrameBuffer::operator==(const FrameBuffer& other) const {
  // Equal pointers let unmodified copies match without reading pixels. The size test keeps null
  // pointers out of memcmp, and the fourth byte of each pixel counts in the comparison.
  return width_ == other.width_ && height_ == other.height_ && bytesPerRow_ == other.bytesPerRow_ &&
         (data_ == other.data_ || (size_ == other.size_ && (size_ == 0 || std::memcmp(data_, other.data_, size_) == 0)));
}

}  // namespace zanvo
