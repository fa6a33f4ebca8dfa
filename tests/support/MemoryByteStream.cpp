/*
 * Connects two stream ends through a pair of shared byte queues, each end's outbound queue being
 * the other's inbound one. A reader with nothing to read sleeps on a timer that writes and closes
 * cancel to wake it. All state is unlocked and relies on both ends running on one executor.
 */
#include "support/MemoryByteStream.hpp"

#include "ZanvoSupport/CancellationError.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace asio = boost::asio;

namespace zanvo::testing {

MemoryByteStream::MemoryByteStream(const asio::any_io_executor& executor)
    : wake_(executor), inbound_(std::make_shared<Pipe>()), outbound_(std::make_shared<Pipe>()) {
  inbound_->reader = this;
}

MemoryByteStream::~MemoryByteStream() {
  // The peer may still hold this pipe, so the raw pointer must be cleared or a later write would
  // wake a destroyed object.
  if (inbound_->reader == this) inbound_->reader = nullptr;
}

std::pair<MemoryByteStream::Ptr, MemoryByteStream::Ptr> MemoryByteStream::makePair(
    const asio::any_io_executor& executor) {
  auto a = std::make_shared<MemoryByteStream>(executor);
  auto b = std::make_shared<MemoryByteStream>(executor);
  // a's outbound is b's inbound and the other way round.
  a->outbound_ = b->inbound_;
  b->outbound_ = a->inbound_;
  return {a, b};
}

void MemoryByteStream::wakeReader() {
  if (outbound_->reader != nullptr) outbound_->reader->wake_.cancel();
}

asio::awaitable<Bytes> MemoryByteStream::readSome(std::size_t maxBytes) {
  // The counter starts at 0, so failNthRead(2) fails the third call; the default -1 matches no
  // call. readExact() may use up several counts.
  if (failReadAt_ == reads_++) {
    close();
    throw MemoryStreamError(MemoryStreamError::Kind::injectedFault);
  }
  for (;;) {
    // Checked before the data, so closing this end drops unread bytes, while a peer's close,
    // tested below, lets them drain first.
    if (closed_) throw MemoryStreamError(MemoryStreamError::Kind::closed);
    if (!inbound_->data.empty()) {
      // A request for 0 bytes is treated as 1, so the result is never empty.
      const std::size_t n = std::min(std::max<std::size_t>(maxBytes, 1), inbound_->data.size());
      Bytes out(inbound_->data.begin(), inbound_->data.begin() + static_cast<std::ptrdiff_t>(n));
      inbound_->data.erase(inbound_->data.begin(), inbound_->data.begin() + static_cast<std::ptrdiff_t>(n));
      co_return out;
    }
    if (inbound_->writerClosed) throw MemoryStreamError(MemoryStreamError::Kind::closed);
    // The timer is not meant to expire; only a cancel ends the wait. Setting the expiry also
    // cancels a wait already pending, so run one read at a time per end.
    wake_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    // A wake-up and a cancelled read both end the timer wait, and the cancellation state tells
    // them apart.
    if (cs.cancelled() != asio::cancellation_type::none) throw CancellationError();
  }
}

asio::awaitable<Bytes> MemoryByteStream::readExact(std::size_t count) {
  Bytes out;
  out.reserve(count);
  while (out.size() < count) {
    Bytes piece = co_await readSome(count - out.size());
    out.insert(out.end(), piece.begin(), piece.end());
  }
  co_return out;
}

asio::awaitable<void> MemoryByteStream::write(ByteView data) {
  if (failWriteAt_ == writes_++) {
    close();
    throw MemoryStreamError(MemoryStreamError::Kind::injectedFault);
  }
  // The peer's close() also marks this pipe closed, so writing to a closed peer throws.
  if (closed_ || outbound_->writerClosed) throw MemoryStreamError(MemoryStreamError::Kind::closed);
  outbound_->data.insert(outbound_->data.end(), data.begin(), data.end());
  bytesWritten_ += data.size();
  wakeReader();
  co_return;
}

void MemoryByteStream::close() {
  if (closed_) return;
  closed_ = true;
  outbound_->writerClosed = true;
  inbound_->writerClosed = true;
  inbound_->reader = nullptr;
  wakeReader();
  wake_.cancel();
}

}  // namespace zanvo::testing
