#pragma once

#include <cstdint>
#include <memory>

#include "ZanvoCodec/PixelBuffer.hpp"

namespace zanvo {

/// A pool of 'BGRA' buffers of one size. Buffers handed out return their
/// memory to the pool when their last holder drops them, and the next
/// `createPixelBuffer` reuses it, so steady frame traffic allocates nothing.
/// The pool may be dropped while buffers are still out; they stay valid.
/// Thread-safe.
class PixelBufferPool {
 public:
  struct Result {
    int32_t status = kPixelBufferSuccess;  // 0 on success
    std::shared_ptr<PixelBuffer> buffer;   // set when status is 0
  };

  /// `maxIdleBuffers`: how many returned buffers are kept for reuse.
  PixelBufferPool(int64_t width, int64_t height, size_t maxIdleBuffers = 4);
  ~PixelBufferPool();
  PixelBufferPool(const PixelBufferPool&) = delete;
  PixelBufferPool& operator=(const PixelBufferPool&) = delete;

  int64_t width() const { return width_; }
  int64_t height() const { return height_; }
  int64_t bytesPerRow() const { return bytesPerRow_; }

  /// Takes a buffer of the pool's size (contents are whatever the previous
  /// user left). Status `kPixelBufferInvalidArgument` when the pool's size is
  /// below 1 or above 16384 on either side, `kPixelBufferAllocationFailed`
  /// when memory runs out.
  Result createPixelBuffer();

  /// Buffers currently idle in the pool (for tests and metrics).
  size_t idleCount() const;

 private:
  struct Shared;
  int64_t width_;
  int64_t height_;
  int64_t bytesPerRow_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zanvo
