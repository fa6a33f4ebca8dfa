#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <cstddef>

namespace zanvo {

/// Received bytes not yet handed to a reader, in arrival order. Owned by one
/// stream and touched only on its executor. The consumed prefix is dropped
/// when everything is consumed, or once it reaches 64 KiB and at least half
/// of the storage, so reads never copy bytes twice.
class ByteStagingBuffer {
 public:
  ByteStagingBuffer() = default;

  std::size_t availableCount() const { return storage_.size() - head_; }

  /// Appends every byte of `data`.
  void append(ByteView data) { storage_.insert(storage_.end(), data.begin(), data.end()); }

  /// Removes and returns the next `count` staged bytes. `count` must not
  /// exceed `availableCount()`: a larger count aborts the program.
  Bytes take(std::size_t count);

  /// Removes and returns every staged byte (empty when none are staged).
  Bytes takeAll();

  const Bytes& storage() const { return storage_; }
  std::size_t head() const { return head_; }

  static constexpr std::size_t compactionThreshold = 65536;

 private:
  Bytes storage_;
  std::size_t head_ = 0;
};

}  // namespace zanvo
