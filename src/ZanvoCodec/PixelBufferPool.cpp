/*
 * Recycles the memory blocks of equally sized BGRA pictures through a mutex-guarded free list.
 * `createPixelBuffer` takes an idle block or allocates one, and wraps it with a callback that
 * passes the block to `giveBack` on release. That keeps the block while the pool is open and below
 * its idle limit, and frees it otherwise.
 */
#include "ZanvoCodec/PixelBufferPool.hpp"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace zanvo {

namespace {
constexpr int64_t kPoolMaxDimension = 16384;
constexpr size_t kAlignment = 64;
}  // namespace

// The free list outlives the pool object while buffers are out, so a buffer
// released after the pool went away still has somewhere to go.
struct PixelBufferPool::Shared {
  std::mutex mutex;
  std::vector<uint8_t*> idle;
  size_t maxIdle = 0;
  bool open = true;

  ~Shared() {
    for (auto* memory : idle) std::free(memory);
  }

  void giveBack(uint8_t* memory) {
    {
      std::lock_guard lock(mutex);
      if (open && idle.size() < maxIdle) {
        idle.push_back(memory);
        return;
      }
    }
    std::free(memory);
  }
};

PixelBufferPool::PixelBufferPool(int64_t width, int64_t height, size_t maxIdleBuffers)
    : width_(width),
      height_(height),
      bytesPerRow_((width * 4 + int64_t(kAlignment) - 1) / int64_t(kAlignment) * int64_t(kAlignment)),
      shared_(std::make_shared<Shared>()) {
  shared_->maxIdle = maxIdleBuffers;
}

PixelBufferPool::~PixelBufferPool() {
  // The guard unlocks at the end of this body, before `shared_` is destroyed and the mutex
  // possibly with it. Idle blocks are freed by `~Shared`, once no buffer refers to it.
  std::lock_guard lock(shared_->mutex);
  shared_->open = false;
}

PixelBufferPool::Result PixelBufferPool::createPixelBuffer() {
  if (width_ < 1 || height_ < 1 || width_ > kPoolMaxDimension || height_ > kPoolMaxDimension) {
    return {kPixelBufferInvalidArgument, nullptr};
  }
  uint8_t* memory = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->idle.empty()) {
      memory = shared_->idle.back();
      shared_->idle.pop_back();
    }
  }
  if (memory == nullptr) {
    memory = static_cast<uint8_t*>(std::aligned_alloc(kAlignment, size_t(bytesPerRow_ * height_)));
    if (memory == nullptr) return {kPixelBufferAllocationFailed, nullptr};
  }
  std::vector<PixelBuffer::Plane> planes{PixelBuffer::Plane{memory, bytesPerRow_, width_, height_}};
  // The callback captures this copy rather than `this`, which may be gone when the buffer is
  // released.
  auto shared = shared_;
  auto buffer = PixelBuffer::wrap(width_, height_, kPixelFormatBGRA, std::move(planes),
                                  [shared, memory] { shared->giveBack(memory); });
  return {kPixelBufferSuccess, std::move(buffer)};
}

size_t PixelBufferPool::idleCount() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle.size();
}

}  // namespace zanvo
