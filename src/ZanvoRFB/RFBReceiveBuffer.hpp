#pragma once

#include "ZanvoRFB/RFBReader.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <algorithm>
#include <cstddef>

namespace zanvo {

/// The bounded store of received, not yet consumed bytes that every RFB and
/// VeNCrypt state machine owns. Parsers read the unconsumed bytes in place
/// through `makeReader()`; consumed bytes are dropped lazily so that a stream
/// of small messages does not move the backlog for each one.
class RFBReceiveBuffer {
 public:
  /// Empty; at most `maxBytes` unconsumed bytes may be held.
  explicit RFBReceiveBuffer(std::size_t maxBytes) noexcept : maxBytes_(maxBytes) {}

  /// Appends `data`. Throws `payloadLimitExceeded("receiveBuffer", total,
  /// maxBytes)` and changes nothing when the unconsumed total would exceed
  /// `maxBytes`.
  void append(ByteView data);
  /// Marks `count` unconsumed bytes as consumed. 0 <= count <=
  /// `unconsumedCount()` is required; anything else aborts the program.
  void consume(std::size_t count);
  /// Drops everything.
  void clear() noexcept;

  /// A reader over the storage positioned at the first unconsumed byte; valid
  /// until the next append, consume or clear.
  RFBReader makeReader() const noexcept { return RFBReader(ByteView(storage_), head_); }
  ByteView unconsumed() const noexcept { return ByteView(storage_).subspan(head_); }
  std::size_t unconsumedCount() const noexcept { return storage_.size() - head_; }
  bool empty() const noexcept { return unconsumedCount() == 0; }

  const Bytes& storage() const noexcept { return storage_; }
  std::size_t head() const noexcept { return head_; }
  std::size_t maxBytes() const noexcept { return maxBytes_; }

  bool operator==(const RFBReceiveBuffer& other) const noexcept {
    return maxBytes_ == other.maxBytes_ && std::ranges::equal(unconsumed(), other.unconsumed());
  }

 private:
  void dropConsumedPrefix();

  Bytes storage_;
  std::size_t head_ = 0;
  std::size_t maxBytes_;
};

}  // namespace zanvo
