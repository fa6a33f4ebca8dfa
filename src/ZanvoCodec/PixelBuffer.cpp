/*
 * Creates or wraps picture memory and answers questions about its planes. `create` derives the
 * planes from the format, lays them end to end in one zeroed block and hands it to `wrap` with a
 * callback that frees it, so owned and borrowed memory end in the same destructor. Locking is a
 * counter behind an optional hook; the address getters do not look at it.
 */
#include "ZanvoCodec/PixelBuffer.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace zanvo {

namespace {

constexpr int64_t kMaxDimension = 16384;
constexpr int64_t kRowAlignment = 64;

// Rounds up to a multiple of 64: 100 gives 163 / 64 * 64 = 128, while 64 stays 64.
int64_t alignedRow(int64_t bytes) { return (bytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment; }

}  // namespace

std::vector<PixelBuffer::Plane> pixelBufferPlaneLayout(int64_t width, int64_t height,
                                                       uint32_t pixelFormat) {
  if (pixelFormat == kPixelFormatBGRA) return {PixelBuffer::Plane{nullptr, 0, width, height}};
  if (pixelFormat == kPixelFormat420VideoRange || pixelFormat == kPixelFormat420FullRange) {
    // Chroma sizes round up so that an odd last column or row still has colour: 5 × 3 luma gives 3
    // × 2 pairs.
    return {PixelBuffer::Plane{nullptr, 0, width, height},
            PixelBuffer::Plane{nullptr, 0, (width + 1) / 2, (height + 1) / 2}};
  }
  return {};
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(int64_t width, int64_t height, uint32_t pixelFormat) {
  // These bounds also keep the arithmetic below small: the largest BGRA picture takes 16384 ×
  // 16384 × 4 = 2^30 bytes.
  if (width < 1 || height < 1 || width > kMaxDimension || height > kMaxDimension) return nullptr;
  auto planes = pixelBufferPlaneLayout(width, height, pixelFormat);
  if (planes.empty()) return nullptr;
  // Luma is 1 byte a sample, packed pixels and CbCr pairs share one formula:
  // plane 0 of BGRA has 4 bytes a pixel, plane 1 of 4:2:0 has 2 bytes a pair.
  const bool packed = planes.size() == 1;
  int64_t total = 0;
  for (size_t i = 0; i < planes.size(); ++i) {
    const int64_t bytesPerSample = packed ? 4 : (i == 0 ? 1 : 2);
    planes[i].bytesPerRow = alignedRow(planes[i].width * bytesPerSample);
    total += planes[i].bytesPerRow * planes[i].height;
  }
  // `aligned_alloc` needs a size that is a multiple of the alignment, which holds because each row
  // is. For the same reason plane 1 starts aligned right after plane 0.
  auto* memory = static_cast<uint8_t*>(std::aligned_alloc(kRowAlignment, size_t(total)));
  if (memory == nullptr) return nullptr;
  std::memset(memory, 0, size_t(total));
  uint8_t* cursor = memory;
  for (auto& plane : planes) {
    plane.baseAddress = cursor;
    cursor += plane.bytesPerRow * plane.height;
  }
  // From here the callback owns `memory`; the planes only point into it.
  return wrap(width, height, pixelFormat, std::move(planes), [memory] { std::free(memory); });
}

std::shared_ptr<PixelBuffer> PixelBuffer::wrap(int64_t width, int64_t height, uint32_t pixelFormat,
                                               std::vector<Plane> planes, std::function<void()> release,
                                               LockHook lockHook) {
  // `std::make_shared` could not reach the private constructor.
  return std::shared_ptr<PixelBuffer>(new PixelBuffer(width, height, pixelFormat, std::move(planes),
                                                      std::move(release), std::move(lockHook)));
}

PixelBuffer::PixelBuffer(int64_t width, int64_t height, uint32_t pixelFormat, std::vector<Plane> planes,
                         std::function<void()> release, LockHook lockHook)
    : width_(width),
      height_(height),
      pixelFormat_(pixelFormat),
      planes_(std::move(planes)),
      release_(std::move(release)),
      lockHook_(std::move(lockHook)) {}

PixelBuffer::~PixelBuffer() {
  if (release_) release_();
}

int32_t PixelBuffer::lockBaseAddress(PixelBufferLockFlags flags) {
  if (lockHook_) {
    const int32_t status = lockHook_(flags);
    // A refusal leaves the count alone, so the caller must not unlock.
    if (status != kPixelBufferSuccess) return status;
  }
  locks_.fetch_add(1);
  return kPixelBufferSuccess;
}

int32_t PixelBuffer::unlockBaseAddress(PixelBufferLockFlags) {
  int current = locks_.load();
  while (current > 0) {
    // A failed exchange reloads `current`, so racing unlocks retry with the fresh count and cannot
    // take it below 0, as a plain decrement could.
    if (locks_.compare_exchange_weak(current, current - 1)) return kPixelBufferSuccess;
  }
  return kPixelBufferInvalidArgument;
}

uint8_t* PixelBuffer::baseAddress() const { return planes_.size() == 1 ? planes_[0].baseAddress : nullptr; }

int64_t PixelBuffer::bytesPerRow() const { return planes_.size() == 1 ? planes_[0].bytesPerRow : 0; }

uint8_t* PixelBuffer::baseAddressOfPlane(size_t plane) const {
  return plane < planes_.size() ? planes_[plane].baseAddress : nullptr;
}

int64_t PixelBuffer::bytesPerRowOfPlane(size_t plane) const {
  return plane < planes_.size() ? planes_[plane].bytesPerRow : 0;
}

int64_t PixelBuffer::widthOfPlane(size_t plane) const {
  return plane < planes_.size() ? planes_[plane].width : 0;
}

int64_t PixelBuffer::heightOfPlane(size_t plane) const {
  return plane < planes_.size() ? planes_[plane].height : 0;
}

}  // namespace zanvo
