/*
 * Lends out a fixed set of reusable buffers. A lease marks its slot as taken and shares ownership
 * of the buffer; passing the lease's slot index to release() frees the slot but keeps the buffer
 * for the next lease.
 */
#include "Pellimor/models/canvas/CanvasStagingPool.hpp"

#include <algorithm>

namespace pellimor {

CanvasStagingPool::CanvasStagingPool(size_t slotCount) : slots_(slotCount) {}

std::optional<CanvasStagingPool::Lease> CanvasStagingPool::lease(size_t length, const MakeBuffer& makeBuffer) {
  std::lock_guard lock(mutex_);
  auto free = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.leased; });
  if (free == slots_.end()) return std::nullopt;
  if (!free->buffer || free->buffer->length() < length) {
    // Runs with the mutex held, so makeBuffer must not call back into this pool: std::mutex is not
    // recursive.
    auto made = makeBuffer(std::max(length, minimumBufferLength));
    if (!made) return std::nullopt;
    free->buffer = std::move(made);
  }
  free->leased = true;
  return Lease{size_t(free - slots_.begin()), free->buffer};
}

bool CanvasStagingPool::hasLeasedSlot() const {
  std::lock_guard lock(mutex_);
  return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.leased; });
}

std::vector<CanvasStagingPool::Lease> CanvasStagingPool::leasedSlots() const {
  std::lock_guard lock(mutex_);
  std::vector<Lease> leased;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].leased) leased.push_back({i, slots_[i].buffer});
  }
  return leased;
}

void CanvasStagingPool::release(size_t slot) {
  std::lock_guard lock(mutex_);
  // An index out of range is ignored, and releasing a free slot changes nothing.
  if (slot < slots_.size()) slots_[slot].leased = false;
}

}  // namespace pellimor
