#include "ZanvoTransport/ByteStagingBuffer.hpp"

#include <cstdlib>

namespace zanvo {

Bytes ByteStagingBuffer::take(std::size_t count) {
  if (count > availableCount()) std::abort();  // a caller bug, never input-driven
  if (count == 0) return {};
  const auto first = storage_.begin() + static_cast<std::ptrdiff_t>(head_);
  Bytes result(first, first + static_cast<std::ptrdiff_t>(count));
  head_ += count;
  if (head_ == storage_.size()) {
    storage_.clear();
    head_ = 0;
  } else if (head_ >= compactionThreshold && 2 * head_ >= storage_.size()) {
    storage_.erase(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return result;
}

Bytes ByteStagingBuffer::takeAll() {
  if (head_ >= storage_.size()) return {};
  Bytes result;
  if (head_ == 0) {
    // Hand the whole array over and start a fresh one of the same capacity.
    const std::size_t capacity = storage_.capacity();
    result.swap(storage_);
    storage_.reserve(capacity);
  } else {
    result.assign(storage_.begin() + static_cast<std::ptrdiff_t>(head_), storage_.end());
    storage_.clear();
  }
  head_ = 0;
  return result;
}

}  // namespace zanvo
