#include "ZanvoRFB/RFBReceiveBuffer.hpp"

#include "ZanvoRFB/RFBError.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace zanvo {

namespace {

constexpr std::size_t kFirstBlockBytes = 64 * 1024;
// Blocks double while bulk data streams in, up to this size (a larger
// message gets a block of its own size).
constexpr std::size_t kLargestGrowthBytes = 4 * 1024 * 1024;
// Spare blocks kept for use again, at most this much in all and at most one
// and a half times the buffer's own limit: enough to hold once more the
// blocks of the largest update the buffer may take, so that it does not
// land in fresh memory each time.
constexpr std::size_t kSpareBytes = 96 * 1024 * 1024;

// True when this buffer holds the only reference. Slices may be dropped on
// other threads; the fence orders their last reads before our next writes.
template <class T>
bool unshared(const std::shared_ptr<T>& block) noexcept {
  if (block.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

}  // namespace

RFBReceiveBuffer::RFBReceiveBuffer(const RFBReceiveBuffer& other) : maxBytes_(other.maxBytes_) {
  const ByteView bytes = other.storage();
  if (bytes.empty()) return;
  makeRoom(bytes.size());
  std::memcpy(block_->bytes.get(), bytes.data(), bytes.size());
  head_ = other.head();
  end_ = bytes.size();
}

RFBReceiveBuffer& RFBReceiveBuffer::operator=(const RFBReceiveBuffer& other) {
  if (this != &other) *this = RFBReceiveBuffer(other);
  return *this;
}

RFBReceiveBuffer::RFBReceiveBuffer(RFBReceiveBuffer&& other) noexcept
    : block_(std::move(other.block_)),
      base_(std::exchange(other.base_, 0)),
      head_(std::exchange(other.head_, 0)),
      end_(std::exchange(other.end_, 0)),
      maxBytes_(other.maxBytes_),
      expected_(std::exchange(other.expected_, 0)),
      spares_(std::move(other.spares_)) {}

RFBReceiveBuffer& RFBReceiveBuffer::operator=(RFBReceiveBuffer&& other) noexcept {
  if (this != &other) {
    block_ = std::move(other.block_);
    base_ = std::exchange(other.base_, 0);
    head_ = std::exchange(other.head_, 0);
    end_ = std::exchange(other.end_, 0);
    maxBytes_ = other.maxBytes_;
    expected_ = std::exchange(other.expected_, 0);
    spares_ = std::move(other.spares_);
  }
  return *this;
}

void RFBReceiveBuffer::append(ByteView data) {
  const std::size_t held = unconsumedCount();
  const bool overflows = data.size() > std::numeric_limits<std::size_t>::max() - held;
  const std::size_t total = overflows ? std::numeric_limits<std::size_t>::max() : held + data.size();
  if (overflows || total > maxBytes_) {
    const auto clamp = [](std::size_t v) {
      return static_cast<int64_t>(std::min<std::size_t>(v, std::numeric_limits<int64_t>::max()));
    };
    throw RFBError::payloadLimitExceeded("receiveBuffer", clamp(total), clamp(maxBytes_));
  }
  if (head() >= 1 && 2 * head() >= storage().size()) dropConsumedPrefix();
  if (data.empty()) return;
  rewindIfUnshared();  // slices that held the block back may have gone since
  makeRoom(data.size());
  std::memcpy(block_->bytes.get() + end_, data.data(), data.size());
  end_ += data.size();
}

void RFBReceiveBuffer::consume(std::size_t count) {
  if (count > unconsumedCount()) std::abort();  // a parser reported more than it read
  head_ += count;
  if (count > 0) expected_ = 0;
  if (head_ == end_) {
    base_ = head_;
    rewindIfUnshared();
  } else if (head() >= 65536 && 2 * head() >= storage().size()) {
    dropConsumedPrefix();
  }
}

void RFBReceiveBuffer::clear() noexcept {
  base_ = head_ = end_;
  expected_ = 0;
  rewindIfUnshared();
}

SharedBytes RFBReceiveBuffer::share(std::size_t offset, std::size_t count) const {
  if (count == 0) return SharedBytes();
  const uint8_t* first = block_->bytes.get() + base_ + offset;
  return SharedBytes(std::shared_ptr<const void>(block_, first), ByteView(first, count));
}

// The consumed bytes leave `storage()`; they stay where they are in the
// block, since slices may still read them.
void RFBReceiveBuffer::dropConsumedPrefix() noexcept {
  base_ = head_;
  rewindIfUnshared();
}

// With nothing stored and no slice of the block alive, new bytes may start at
// the block's beginning again (memory that is already warm).
void RFBReceiveBuffer::rewindIfUnshared() noexcept {
  if (block_ && base_ == end_ && unshared(block_)) base_ = head_ = end_ = 0;
}

// Room for `count` more bytes after `end_`. The bytes of `storage()` move
// only when the block is full: within it when nothing else reads it, else to
// another block.
void RFBReceiveBuffer::makeRoom(std::size_t count) {
  if (block_ && block_->capacity - end_ >= count) return;
  const std::size_t keep = end_ - base_;
  const std::size_t needed = keep + count;
  if (block_ && needed <= block_->capacity && unshared(block_)) {
    std::memmove(block_->bytes.get(), block_->bytes.get() + base_, keep);
  } else {
    // A small buffer (a handshake's) gets a block of its own limit's size.
    const std::size_t grown =
        block_ ? std::min(2 * block_->capacity, kLargestGrowthBytes) : std::min(kFirstBlockBytes, maxBytes_);
    const std::size_t announced = (head_ - base_) + expected_;
    std::shared_ptr<Block> fresh = spareBlock(std::max({needed, announced, grown}));
    if (keep > 0) std::memcpy(fresh->bytes.get(), block_->bytes.get() + base_, keep);
    if (block_) retire(std::move(block_));
    block_ = std::move(fresh);
  }
  head_ -= base_;
  end_ = keep;
  base_ = 0;
}

std::shared_ptr<RFBReceiveBuffer::Block> RFBReceiveBuffer::spareBlock(std::size_t capacity) {
  for (auto it = spares_.begin(); it != spares_.end(); ++it) {
    if ((*it)->capacity >= capacity && unshared(*it)) {
      std::shared_ptr<Block> block = std::move(*it);
      spares_.erase(it);
      return block;
    }
  }
  auto block = std::make_shared<Block>();
  block->bytes.reset(new uint8_t[capacity]);  // not initialised: every byte is written before it is read
  block->capacity = capacity;
  return block;
}

void RFBReceiveBuffer::retire(std::shared_ptr<Block> block) {
  spares_.push_back(std::move(block));
  const std::size_t limit = std::min(maxBytes_ + maxBytes_ / 2, kSpareBytes);
  std::size_t total = 0;
  for (const auto& b : spares_) total += b->capacity;
  while (!spares_.empty() && total > limit) {
    total -= spares_.front()->capacity;
    spares_.erase(spares_.begin());
  }
}

}  // namespace zanvo
