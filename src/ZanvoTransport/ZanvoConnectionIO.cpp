#include "ZanvoTransport/ZanvoConnectionIO.hpp"

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/TransportError.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace asio = boost::asio;

namespace zanvo {

namespace {

using VoidContinuation = OneShotContinuation<void>;

bool isCancelledNow(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

void abortVerifications(const std::shared_ptr<TLSVerificationControl>& control, bool cancelOnAbort) {
  if (cancelOnAbort && control) control->cancelAll();
}

asio::awaitable<void> establishAndResume(std::shared_ptr<NetworkConnection> connection,
                                         VoidContinuation::Ptr continuation,
                                         std::shared_ptr<TLSVerificationControl> control, bool cancelOnAbort) {
  try {
    co_await connection->establish();
    continuation->resumeReturning();
  } catch (const TransportError& e) {
    abortVerifications(control, cancelOnAbort);
    continuation->resumeThrowing(e);
  } catch (...) {
    // Cancelled from outside: the wait has been resumed already, or ends as
    // a cancelled connection does.
    abortVerifications(control, cancelOnAbort);
    continuation->resumeThrowing(TransportError::connectionClosed());
  }
}

asio::awaitable<void> runDeadline(double timeoutSeconds, std::shared_ptr<NetworkConnection> connection,
                                  VoidContinuation::Ptr continuation,
                                  std::shared_ptr<TLSVerificationControl> control, bool cancelOnAbort) {
  constexpr double tick = 0.25;
  double elapsed = 0;
  while (elapsed < timeoutSeconds) {
    try {
      co_await sleepFor(std::chrono::milliseconds(250));
    } catch (const CancellationError&) {
      co_return;  // readiness or failure came first
    }
    // Time a person spends comparing this connection's verification code
    // does not count; other connections' prompts do not hold this one.
    if (connection->isAwaitingHumanApproval()) continue;
    elapsed += tick;
  }
  abortVerifications(control, cancelOnAbort);
  connection->cancel();
  continuation->resumeThrowing(TransportError::handshakeTimeout());
}

}  // namespace

std::shared_ptr<ZanvoConnectionIO> ZanvoConnectionIO::create(std::shared_ptr<NetworkConnection> connection,
                                                             std::string label) {
  return std::shared_ptr<ZanvoConnectionIO>(new ZanvoConnectionIO(std::move(connection), std::move(label)));
}

ZanvoConnectionIO::ZanvoConnectionIO(std::shared_ptr<NetworkConnection> connection, std::string label)
    : StrandActor(connection->executor()), connection_(std::move(connection)), label_(std::move(label)) {}

asio::awaitable<void> ZanvoConnectionIO::startAndWaitReady(double timeoutSeconds,
                                                           std::shared_ptr<TLSVerificationControl> control,
                                                           bool cancelVerificationOnAbort) {
  return onStrand(startBody(timeoutSeconds, std::move(control), cancelVerificationOnAbort));
}

asio::awaitable<void> ZanvoConnectionIO::startBody(double timeoutSeconds,
                                                   std::shared_ptr<TLSVerificationControl> control,
                                                   bool cancelOnAbort) {
  auto self = shared_from_this();
  if (isClosed_) throw TransportError::connectionClosed();
  if (timeoutSeconds <= 0) {
    abortVerifications(control, cancelOnAbort);
    connection_->cancel();
    throw TransportError::handshakeTimeout();
  }
  VoidContinuation::Ptr waiting;
  std::function<void(const VoidContinuation::Ptr&)> start = [&](const VoidContinuation::Ptr& continuation) {
    waiting = continuation;
    deadlineTask_ = Task::start(strand(), runDeadline(timeoutSeconds, connection_, continuation, control, cancelOnAbort));
    establishTask_ = Task::start(strand(), establishAndResume(connection_, continuation, control, cancelOnAbort));
  };
  std::function<void()> onCancel = [&] {
    abortVerifications(control, cancelOnAbort);
    connection_->cancel();
    if (waiting) waiting->resumeThrowing(CancellationError());
  };
  try {
    co_await VoidContinuation::suspend(start, onCancel);
  } catch (...) {
    deadlineTask_.cancel();
    throw;
  }
  deadlineTask_.cancel();
  isReady_ = true;
}

void ZanvoConnectionIO::requireReady() const {
  if (isClosed_) throw TransportError::connectionClosed();
  // Until the peer is verified (and, when new, approved) not one byte may
  // pass either way.
  if (!isReady_) throw TransportError::connectionFailed(std::string(notReadyMessage));
}

asio::awaitable<void> ZanvoConnectionIO::send(Bytes data) { return onStrand(sendBody(std::move(data))); }

asio::awaitable<void> ZanvoConnectionIO::sendBody(Bytes data) {
  auto self = shared_from_this();
  requireReady();
  if (data.empty()) co_return;
  if (!draining_ && writeQueue_.empty()) {
    // Nothing queued or in flight, and this body runs on the strand already:
    // it writes itself rather than handing the bytes to a drain task on the
    // same strand and being resumed from there, two hops per write. Writes
    // that arrive meanwhile queue behind it and fail with it, as behind the
    // drain. The caller's giving up must not cut a TLS record short, so the
    // write ignores cancellation, as a queued one does (the body is a
    // coroutine of its own on the strand: the caller's state is untouched).
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    draining_ = true;
    std::exception_ptr failure = co_await writeOne(std::move(data));
    draining_ = false;
    if (failure) {
      failQueuedAndClose(failure);
      std::rethrow_exception(failure);
    }
    startDrainIfNeeded();
    co_return;
  }
  std::function<void(const VoidContinuation::Ptr&)> start = [&](const VoidContinuation::Ptr& continuation) {
    if (isClosed_) {
      continuation->resumeThrowing(TransportError::connectionClosed());
      return;
    }
    writeQueue_.enqueue(PendingStreamWrite{std::move(data), continuation});
    startDrainIfNeeded();
  };
  co_await VoidContinuation::suspend(start);
}

void ZanvoConnectionIO::startDrainIfNeeded() {
  if (draining_ || writeQueue_.empty()) return;
  draining_ = true;
  drainTask_ = Task::start(strand(), drainWrites(weak_from_this()));
}

asio::awaitable<void> ZanvoConnectionIO::drainWrites(std::weak_ptr<ZanvoConnectionIO> weak) {
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    auto write = self->writeQueue_.popFirst();
    if (!write) {
      self->draining_ = false;
      co_return;
    }
    if (self->isClosed_) {
      const auto closed = std::make_exception_ptr(TransportError::connectionClosed());
      write->continuation->resumeThrowing(closed);
      self->writeQueue_.failAll(closed);
      self->draining_ = false;
      co_return;
    }
    const std::exception_ptr failure = co_await self->writeOne(std::move(write->data));
    if (!failure) {
      write->continuation->resumeReturning();
      continue;
    }
    write->continuation->resumeThrowing(failure);
    self->draining_ = false;
    self->failQueuedAndClose(failure);
    co_return;
  }
}

asio::awaitable<std::exception_ptr> ZanvoConnectionIO::writeOne(Bytes data) {
  std::exception_ptr failure;
  try {
    co_await sendSingle(std::move(data));
  } catch (const TransportError& e) {
    failure = std::make_exception_ptr(e);
  } catch (...) {
    // The drain task was cancelled by close(): the write did not complete.
    // (A write from the send body ignores cancellation; the connection
    // reports a write that close() ended as on a closed stream.)
    failure = std::make_exception_ptr(TransportError::connectionClosed());
  }
  co_return failure;
}

void ZanvoConnectionIO::failQueuedAndClose(const std::exception_ptr& failure) {
  writeQueue_.failAll(failure);
  closeNow();
}

asio::awaitable<void> ZanvoConnectionIO::sendSingle(Bytes data) {
  if (isClosed_) throw TransportError::connectionClosed();
  co_await connection_->send(std::move(data));
}

asio::awaitable<Bytes> ZanvoConnectionIO::receiveRawChunk(std::size_t maxBytes) {
  if (isClosed_) throw TransportError::connectionClosed();
  Bytes piece;
  std::exception_ptr failure;
  try {
    piece = co_await connection_->receive(std::max<std::size_t>(maxBytes, 1));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (isCancelledNow(state) || Task::isCancellation(failure)) {
      // A reader that gives up leaves the stream unusable: a half-read TLS
      // record cannot be resumed.
      closeNow();
      throw CancellationError();
    }
    if (isClosed_) throw TransportError::connectionClosed();
    std::rethrow_exception(failure);
  }
  if (piece.empty()) throw TransportError::connectionClosed();
  co_return piece;
}

asio::awaitable<Bytes> ZanvoConnectionIO::receiveChunk(std::size_t maxBytes) {
  return onStrand(receiveChunkBody(maxBytes));
}

asio::awaitable<Bytes> ZanvoConnectionIO::receiveChunkBody(std::size_t maxBytes) {
  auto self = shared_from_this();
  requireReady();
  if (staging_.availableCount() > 0) co_return staging_.takeAll();
  co_return co_await receiveRawChunk(maxBytes);
}

asio::awaitable<Bytes> ZanvoConnectionIO::receiveExact(std::size_t count) {
  return onStrand(receiveExactBody(count));
}

asio::awaitable<Bytes> ZanvoConnectionIO::receiveExactBody(std::size_t count) {
  auto self = shared_from_this();
  if (count == 0) co_return Bytes{};
  if (!isReady_) requireReady();
  for (;;) {
    const std::size_t staged = staging_.availableCount();
    if (staged >= count) co_return staging_.take(count);
    if (isClosed_) throw TransportError::connectionClosed();
    Bytes piece = co_await receiveRawChunk(std::max(count - staged, minimumExactReceive));
    staging_.append(piece);
  }
}

asio::awaitable<Bytes> ZanvoConnectionIO::drainStaging() { return onStrand(drainStagingBody()); }

asio::awaitable<Bytes> ZanvoConnectionIO::drainStagingBody() {
  auto self = shared_from_this();
  co_return staging_.takeAll();
}

asio::awaitable<void> ZanvoConnectionIO::close() { return onStrand(closeBody()); }

asio::awaitable<void> ZanvoConnectionIO::closeBody() {
  auto self = shared_from_this();
  closeNow();
  co_return;
}

void ZanvoConnectionIO::closeNow() {
  if (isClosed_) return;
  isClosed_ = true;
  drainTask_.cancel();
  writeQueue_.failAll(std::make_exception_ptr(TransportError::connectionClosed()));
  connection_->cancel();
}

}  // namespace zanvo
