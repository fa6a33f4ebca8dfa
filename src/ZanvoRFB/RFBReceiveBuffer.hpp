#pragma once

#include "ZanvoRFB/RFBReader.hpp"
#include "ZanvoSupport/Bytes.hpp"
#include "ZanvoSupport/SharedBytes.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace zanvo {

/// The bounded store of received, not yet consumed bytes that every RFB and
/// VeNCrypt state machine owns. Parsers read the unconsumed bytes in place
/// through `makeReader()`; consumed bytes are dropped lazily so that a stream
/// of small messages does not move the backlog for each one.
///
/// Received bytes are copied once, into a block of storage; `share` hands out
/// a slice of that block as `SharedBytes`, so a parsed payload (the pixels
/// of a raw rectangle, a ZRLE or video payload) needs no copy of its own.
/// Bytes that a slice covers are never written again: while a slice lives,
/// new bytes go after them or into another block. Blocks that nothing
/// shares any more are used again, so a long-lived connection writes into
/// memory it has already touched.
class RFBReceiveBuffer {
 public:
  /// Empty; at most `maxBytes` unconsumed bytes may be held.
  explicit RFBReceiveBuffer(std::size_t maxBytes) noexcept : maxBytes_(maxBytes) {}
  /// A copy holds the same unconsumed bytes in storage of its own.
  RFBReceiveBuffer(const RFBReceiveBuffer& other);
  RFBReceiveBuffer& operator=(const RFBReceiveBuffer& other);
  /// The moved-from buffer is left empty.
  RFBReceiveBuffer(RFBReceiveBuffer&& other) noexcept;
  RFBReceiveBuffer& operator=(RFBReceiveBuffer&& other) noexcept;
  ~RFBReceiveBuffer() = default;

  /// Appends `data`. Throws `payloadLimitExceeded("receiveBuffer", total,
  /// maxBytes)` and changes nothing when the unconsumed total would exceed
  /// `maxBytes`.
  void append(ByteView data);
  /// Marks `count` unconsumed bytes as consumed. 0 <= count <=
  /// `unconsumedCount()` is required; anything else aborts the program.
  void consume(std::size_t count);
  /// Drops everything.
  void clear() noexcept;

  /// A slice of the stored bytes, `count` bytes from `offset` (counted like
  /// `head()`, from the start of `storage()`), that stays valid after the
  /// bytes are consumed. The range must lie inside `storage()`. A slice keeps
  /// its whole block alive: what is kept for long should be copied.
  SharedBytes share(std::size_t offset, std::size_t count) const;
  /// Says that a message of `count` unconsumed bytes is arriving, so that
  /// storage for all of it is made at once when the buffer must grow (a
  /// large rectangle then moves at most once). Changes nothing observable.
  void expect(std::size_t count) noexcept { expected_ = std::min(count, maxBytes_); }

  /// A reader over the storage positioned at the first unconsumed byte; valid
  /// until the next append, consume or clear.
  RFBReader makeReader() const noexcept { return RFBReader(storage(), head()); }
  ByteView unconsumed() const noexcept { return storage().subspan(head()); }
  std::size_t unconsumedCount() const noexcept { return end_ - head_; }
  bool empty() const noexcept { return unconsumedCount() == 0; }

  /// The received bytes not yet dropped; those before `head()` are consumed.
  ByteView storage() const noexcept {
    return block_ ? ByteView(block_->bytes.get() + base_, end_ - base_) : ByteView();
  }
  std::size_t head() const noexcept { return head_ - base_; }
  std::size_t maxBytes() const noexcept { return maxBytes_; }

  bool operator==(const RFBReceiveBuffer& other) const noexcept {
    return maxBytes_ == other.maxBytes_ && std::ranges::equal(unconsumed(), other.unconsumed());
  }

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    std::size_t capacity = 0;
  };

  void dropConsumedPrefix() noexcept;
  void rewindIfUnshared() noexcept;
  void makeRoom(std::size_t count);
  std::shared_ptr<Block> spareBlock(std::size_t capacity);
  void retire(std::shared_ptr<Block> block);

  // `storage()` is block_[base_, end_); the first unconsumed byte is at
  // head_. All three are offsets into the block.
  std::shared_ptr<Block> block_;
  std::size_t base_ = 0;
  std::size_t head_ = 0;
  std::size_t end_ = 0;
  std::size_t maxBytes_;
  std::size_t expected_ = 0;
  // Blocks given up while slices still used them, kept for use again.
  std::vector<std::shared_ptr<Block>> spares_;
};

}  // namespace zanvo
