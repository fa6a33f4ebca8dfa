#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace pellimor {

/// One staging buffer through which an upload's rows reach the GPU (a
/// pixel-buffer object in the OpenGL canvas).
class CanvasStagingBuffer {
 public:
  virtual ~CanvasStagingBuffer() = default;
  virtual size_t length() const = 0;
};

/// The reusable staging buffers of the canvas renderer: a fixed number of
/// slots, each with a buffer made on first use and replaced only by a larger
/// one, never shrunk or freed while the pool lives. When every slot is in
/// flight the renderer parks the frame instead of allocating more.
///
/// Every operation takes the pool's mutex (buffers are made under it), so the
/// pool may be used from any thread.
class CanvasStagingPool {
 public:
  /// Makes a buffer of exactly `length` bytes; null when it cannot.
  using MakeBuffer = std::function<std::shared_ptr<CanvasStagingBuffer>(size_t length)>;

  struct Lease {
    size_t slot = 0;
    std::shared_ptr<CanvasStagingBuffer> buffer;
  };

  /// Small updates never reallocate: no buffer is smaller than this.
  static constexpr size_t minimumBufferLength = 262144;

  explicit CanvasStagingPool(size_t slotCount = 3);

  /// The first free slot, in index order, with a buffer of at least `length`
  /// bytes (a slot without one, or with a shorter one, gets a new buffer of
  /// max(length, 256 KiB)). None when every slot is leased, or when that
  /// slot's buffer cannot be made (the slot stays free; no other is tried).
  std::optional<Lease> lease(size_t length, const MakeBuffer& makeBuffer);

  bool hasLeasedSlot() const;
  /// The leased slots with their buffers, in index order.
  std::vector<Lease> leasedSlots() const;
  void release(size_t slot);

 private:
  struct Slot {
    std::shared_ptr<CanvasStagingBuffer> buffer;
    bool leased = false;
  };
  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
};

}  // namespace pellimor
