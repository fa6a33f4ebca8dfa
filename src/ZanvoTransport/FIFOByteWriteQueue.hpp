#pragma once

#include "ZanvoSupport/Bytes.hpp"
#include "ZanvoTransport/OneShotContinuation.hpp"

#include <cstddef>
#include <exception>
#include <optional>
#include <vector>

namespace zanvo {

/// One write waiting in a stream's queue: the bytes of one `send` (never
/// empty) and the writer, resumed exactly once with the write's outcome.
struct PendingStreamWrite {
  Bytes data;
  OneShotContinuation<void>::Ptr continuation;
};

/// The writes of one stream in the order `send` was called. Owned by the
/// stream and touched only on its executor. Handed-out entries are dropped
/// when the queue empties, or once 64 or more (and at least half) are out.
class FIFOByteWriteQueue {
 public:
  FIFOByteWriteQueue() = default;

  void enqueue(PendingStreamWrite write) { items_.push_back(std::move(write)); }

  /// The next write to hand out, or nothing when none is waiting.
  std::optional<PendingStreamWrite> popFirst();

  /// Resumes every writer not yet handed out, in order, with `error`, and
  /// empties the queue.
  void failAll(const std::exception_ptr& error);

  std::size_t count() const { return items_.size() - head_; }
  bool empty() const { return count() == 0; }
  std::size_t head() const { return head_; }
  std::size_t storedCount() const { return items_.size(); }

  static constexpr std::size_t compactionThreshold = 64;

 private:
  std::vector<PendingStreamWrite> items_;
  std::size_t head_ = 0;
};

}  // namespace zanvo
