/*
 * Hands out queued writes by advancing an index over a vector, so a pop moves one entry out and
 * shifts the rest only when compaction is due.
 */
#include "ZanvoTransport/FIFOByteWriteQueue.hpp"

namespace zanvo {

std::optional<PendingStreamWrite> FIFOByteWriteQueue::popFirst() {
  if (head_ == items_.size()) return std::nullopt;
  std::optional<PendingStreamWrite> write(std::move(items_[head_]));
  ++head_;
  if (head_ == items_.size()) {
    items_.clear();
    head_ = 0;
  } else if (head_ >= compactionThreshold && 2 * head_ >= items_.size()) {
    // With 100 stored and 64 handed out, 2 * 64 >= 100 holds, so the 36 waiting entries move to
    // the front.
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return write;
}

void FIFOByteWriteQueue::failAll(const std::exception_ptr& error) {
  // Take the waiting writes out first: a resumed writer may enqueue again.
  std::vector<PendingStreamWrite> waiting(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(head_)),
                                          std::make_move_iterator(items_.end()));
  items_.clear();
  head_ = 0;
  for (auto& write : waiting) {
    if (write.continuation) write.continuation->resumeThrowing(error);
  }
}

}  // namespace zanvo
