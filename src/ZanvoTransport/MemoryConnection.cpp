/*
 * Joins two ends through shared byte pipes, each end's outbound pipe being the other's inbound
 * one. A send appends to the pipe and cancels the reader's timer, which serves purely as a wake-up
 * signal; the reader then looks at the pipe again. Finishing a direction only sets a flag on its
 * pipe, so bytes already sent are still read before the end shows.
 */
#include "ZanvoTransport/MemoryConnection.hpp"

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/TransportError.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace asio = boost::asio;

namespace zanvo {

std::pair<std::shared_ptr<MemoryConnection>, std::shared_ptr<MemoryConnection>> MemoryConnection::makePair(
    const asio::any_io_executor& executor) {
  auto a = std::make_shared<MemoryConnection>(executor);
  auto b = std::make_shared<MemoryConnection>(executor);
  // Replaces the outbound pipes the constructor made; a pipe then lives as long as either end
  // holds it.
  a->outbound_ = b->inbound_;
  b->outbound_ = a->inbound_;
  return {a, b};
}

MemoryConnection::MemoryConnection(const asio::any_io_executor& executor)
    : executor_(executor), wake_(executor), sendWake_(executor), inbound_(std::make_shared<Pipe>()), outbound_(std::make_shared<Pipe>()) {
  inbound_->readerWake = &wake_;
}

MemoryConnection::~MemoryConnection() {
  // The peer may keep the pipe longer than this end lives, so the pointer to this end's timer must
  // be cleared before the timer is destroyed.
  if (inbound_->readerWake == &wake_) inbound_->readerWake = nullptr;
  outbound_->writerDone = true;
  if (outbound_->readerWake != nullptr) outbound_->readerWake->cancel();
}

asio::awaitable<void> MemoryConnection::waitForWake() {
  // This timer ends only by being cancelled, and the resulting error is an ordinary wake-up.
  // Callers must therefore check their condition again in a loop.
  wake_.expires_at(asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw CancellationError();
}

asio::awaitable<void> MemoryConnection::establish() {
  started_ = true;
  if (cancelled_) throw TransportError::connectionClosed();
  if (establish_ == Establish::fail) throw TransportError::connectionFailed("injected fault");
  while (establish_ == Establish::hang) {
    co_await waitForWake();
    if (cancelled_) throw TransportError::connectionClosed();
  }
}

asio::awaitable<Bytes> MemoryConnection::receive(std::size_t maxBytes) {
  // The counter advances on every call, failed ones included; the default of -1 matches none.
  if (failReceiveAt_ == receives_++) {
    cancel();
    throw TransportError::connectionFailed("injected fault");
  }
  for (;;) {
    if (cancelled_) throw TransportError::connectionClosed();
    if (!inbound_->data.empty()) {
      // A request for 0 bytes still takes one, because an empty result would mean the end of the
      // stream.
      const std::size_t n = std::min(std::max<std::size_t>(maxBytes, 1), inbound_->data.size());
      const auto end = inbound_->data.begin() + static_cast<std::ptrdiff_t>(n);
      Bytes piece(inbound_->data.begin(), end);
      inbound_->data.erase(inbound_->data.begin(), end);
      co_return piece;
    }
    if (inbound_->writerDone) co_return Bytes{};
    co_await waitForWake();
  }
}

void MemoryConnection::holdSends(bool held) {
  sendsHeld_ = held;
  if (!held) sendWake_.cancel();
}

asio::awaitable<void> MemoryConnection::send(Bytes data) {
  while (sendsHeld_ && !cancelled_) {
    sendWake_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await sendWake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw CancellationError();
  }
  if (failSendAt_ == sends_++) {
    cancel();
    throw TransportError::connectionFailed("injected fault");
  }
  if (cancelled_ || outbound_->writerDone) throw TransportError::connectionClosed();
  outbound_->data.insert(outbound_->data.end(), data.begin(), data.end());
  bytesSent_ += data.size();
  if (outbound_->readerWake != nullptr) outbound_->readerWake->cancel();
  co_return;
}

void MemoryConnection::finishSending() {
  outbound_->writerDone = true;
  if (outbound_->readerWake != nullptr) outbound_->readerWake->cancel();
}

void MemoryConnection::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  finishSending();
  // Marks the peer's outgoing direction as done too, so its later sends fail.
  inbound_->writerDone = true;
  wake_.cancel();
  sendWake_.cancel();
}

}  // namespace zanvo
