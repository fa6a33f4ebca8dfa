#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zanvo {

/// Four-character pixel format codes, read as big-endian 32-bit numbers.
constexpr uint32_t fourCharCode(char a, char b, char c, char d) {
  return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) |
         (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d));
}
/// Packed 32-bit, bytes B, G, R, A.
inline constexpr uint32_t kPixelFormatBGRA = fourCharCode('B', 'G', 'R', 'A');
/// Two planes, 4:2:0, 8-bit samples, video range (luma; interleaved Cb, Cr).
inline constexpr uint32_t kPixelFormat420VideoRange = fourCharCode('4', '2', '0', 'v');
/// Two planes, 4:2:0, 8-bit samples, full range.
inline constexpr uint32_t kPixelFormat420FullRange = fourCharCode('4', '2', '0', 'f');

/// Status numbers of pixel-buffer operations (0 is success).
inline constexpr int32_t kPixelBufferSuccess = 0;
inline constexpr int32_t kPixelBufferInvalidArgument = -6661;
inline constexpr int32_t kPixelBufferAllocationFailed = -6662;
inline constexpr int32_t kPixelBufferInvalidPixelFormat = -6680;
inline constexpr int32_t kPixelBufferInvalidAttributes = -6682;

/// How a base address is locked.
enum class PixelBufferLockFlags : uint32_t { readWrite = 0, readOnly = 1 };

/// A picture in memory: one packed plane ('BGRA') or two planes ('420v',
/// '420f': plane 0 luma, plane 1 interleaved Cb and Cr).
///
/// Shared across threads through `std::shared_ptr<PixelBuffer>` (retain and
/// release). The memory is either owned by the buffer (`create`) or borrowed
/// from someone else (`wrap`: an X11 shared-memory segment, a decoder frame),
/// in which case the release callback runs when the last holder lets go.
/// Pixels must be read or written only between a successful lock and its
/// unlock; several read-only locks may be held at once.
class PixelBuffer {
 public:
  /// One plane of a wrapped picture. `baseAddress` may be null: the caller of
  /// `baseAddress()` then reports a missing address.
  struct Plane {
    uint8_t* baseAddress = nullptr;
    int64_t bytesPerRow = 0;
    int64_t width = 0;   // samples (packed: pixels; chroma: Cb/Cr pairs)
    int64_t height = 0;  // rows
  };

  /// Called by `lockBaseAddress` before the lock takes effect; a non-zero
  /// answer is returned as the lock's status and nothing is locked.
  using LockHook = std::function<int32_t(PixelBufferLockFlags)>;

  /// A new buffer that owns its memory, rows aligned to 64 bytes, zero-filled.
  /// Returns null for a format other than the three codes above, or for a
  /// width or height below 1 or above 16384.
  static std::shared_ptr<PixelBuffer> create(int64_t width, int64_t height, uint32_t pixelFormat);

  /// Wraps memory owned by someone else, without a copy. `release` (may be
  /// empty) runs once, when the last holder drops the buffer. The planes must
  /// stay valid until then. Plane count must match the format (1 for 'BGRA',
  /// 2 for the 4:2:0 codes; other codes are accepted with any count, so that a
  /// converter can refuse them).
  static std::shared_ptr<PixelBuffer> wrap(int64_t width, int64_t height, uint32_t pixelFormat,
                                           std::vector<Plane> planes, std::function<void()> release,
                                           LockHook lockHook = {});

  ~PixelBuffer();
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  int64_t width() const { return width_; }
  int64_t height() const { return height_; }
  uint32_t pixelFormat() const { return pixelFormat_; }
  bool isPlanar() const { return planes_.size() > 1; }
  size_t planeCount() const { return planes_.size(); }

  /// Locks the base address; 0 on success, else the status and no lock.
  /// Every successful lock must be followed by one `unlockBaseAddress`.
  int32_t lockBaseAddress(PixelBufferLockFlags flags);
  /// Undoes one lock; `kPixelBufferInvalidArgument` when nothing is locked.
  int32_t unlockBaseAddress(PixelBufferLockFlags flags);
  bool isLocked() const { return locks_.load() > 0; }

  /// Packed buffers: plane 0. Null for a planar buffer or when the plane has
  /// no address.
  uint8_t* baseAddress() const;
  int64_t bytesPerRow() const;
  /// Planes by index; null / 0 for an index that does not exist.
  uint8_t* baseAddressOfPlane(size_t plane) const;
  int64_t bytesPerRowOfPlane(size_t plane) const;
  int64_t widthOfPlane(size_t plane) const;
  int64_t heightOfPlane(size_t plane) const;

 private:
  PixelBuffer(int64_t width, int64_t height, uint32_t pixelFormat, std::vector<Plane> planes,
              std::function<void()> release, LockHook lockHook);

  int64_t width_;
  int64_t height_;
  uint32_t pixelFormat_;
  std::vector<Plane> planes_;
  std::function<void()> release_;
  LockHook lockHook_;
  std::atomic<int> locks_{0};
};

/// The planes that a picture of `pixelFormat` and this size has, with their
/// widths (samples) and heights; strides left 0. Empty for an unknown format.
std::vector<PixelBuffer::Plane> pixelBufferPlaneLayout(int64_t width, int64_t height,
                                                       uint32_t pixelFormat);

}  // namespace zanvo
