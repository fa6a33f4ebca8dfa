/*
 * Limits how many chunks a sender may have unacknowledged. Public calls hop onto the strand, where
 * the bodies compare two running counts, sent and consumed; their difference is the credit in use.
 * A sender without credit parks a continuation and starts a timer, and then an acknowledgement, a
 * failure, the timer or a cancellation wakes it. The failure is kept, so later reservations throw
 * it too.
 */
#include "ZanvoTransport/files/FileTransferCreditWindow.hpp"

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/files/CancellationShield.hpp"
#include "ZanvoTransport/files/FileTransferError.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace asio = boost::asio;
using boost::asio::awaitable;

namespace zanvo {

std::shared_ptr<FileTransferCreditWindow> FileTransferCreditWindow::make(const asio::any_io_executor& executor,
                                                                         int64_t limit, Duration timeout, Sleep sleep) {
  // Clamped as 64-bit before narrowing: -5 or 0 gives 1, and 20 gives 8.
  auto clamped = static_cast<uint32_t>(std::clamp<int64_t>(limit, 1, maxLimit));
  if (!sleep) sleep = [](Duration duration) { return sleepFor(duration); };
  return std::make_shared<FileTransferCreditWindow>(executor, clamped, timeout, std::move(sleep));
}

FileTransferCreditWindow::FileTransferCreditWindow(const asio::any_io_executor& executor, uint32_t limit,
                                                   Duration timeout, Sleep sleep)
    : StrandActor(executor), limit_(limit), timeout_(timeout), sleep_(std::move(sleep)) {}

awaitable<void> FileTransferCreditWindow::reserve() {
  // Checked here rather than by Asio so that a cancelled caller sees
  // CancellationError, not operation_aborted, and the window stays as it was.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw CancellationError();
  co_await onStrand(shielded(reserveBody()));
}

awaitable<void> FileTransferCreditWindow::acknowledge(uint32_t chunkIndex) {
  return onStrand(shielded(acknowledgeBody(chunkIndex)));
}

awaitable<void> FileTransferCreditWindow::fail(std::exception_ptr error) {
  return onStrand(shielded(failBody(std::move(error))));
}

awaitable<FileTransferCreditWindow::Counts> FileTransferCreditWindow::counts() {
  return onStrand(shielded(countsBody()));
}

awaitable<void> FileTransferCreditWindow::reserveBody() {
  if (failure_) std::rethrow_exception(failure_);
  // With a limit of 2, sent 5 and consumed 4 leave one credit; sent 6 and consumed 4 make the
  // caller wait.
  if (sent_ - consumed_ < limit_) {
    ++sent_;
    co_return;
  }
  auto self = shared_from_this();
  // Named, not temporaries of the co_await: g++ 12 may destroy those twice.
  std::function<void(const OneShotContinuation<void>::Ptr&)> start =
      [self](const OneShotContinuation<void>::Ptr& continuation) {
        self->waiter_ = continuation;
        // The new generation number is handed to the timer, so any later disarming makes the two
        // differ.
        self->timer_ = Task::start(self->strand(), expireAfterTimeout(self, ++self->timerGeneration_));
      };
  std::function<void()> onCancel = [self] {
    // Cancellation handlers run wherever the signal is emitted; the window's
    // state is touched only on its strand.
    asio::post(self->strand(), [self] { self->failNow(std::make_exception_ptr(CancellationError())); });
  };
  co_await OneShotContinuation<void>::suspend(start, onCancel);
  // Woken by an acknowledgement: the free credit is not tested again.
  if (failure_) std::rethrow_exception(failure_);
  ++sent_;
}

awaitable<void> FileTransferCreditWindow::expireAfterTimeout(std::shared_ptr<FileTransferCreditWindow> window,
                                                             uint64_t generation) {
  // Cancellation of this coroutine should show up as an exception from the sleep, inside the try
  // block, not from some other await.
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    co_await window->sleep_(window->timeout_);
  } catch (...) {
    co_return;  // disarmed
  }
  // The sleep may have ended just before an acknowledgement disarmed the timer; without this test
  // that stale timer would fail a working window.
  if (generation != window->timerGeneration_) co_return;
  window->failNow(std::make_exception_ptr(FileTransferError::ioFailed("File receiver stopped acknowledging data")));
}

awaitable<void> FileTransferCreditWindow::acknowledgeBody(uint32_t chunkIndex) {
  if (chunkIndex >= sent_) co_return;
  // Indexes start at zero, counts at one: acknowledging chunk 4 sets consumed to 5, and a late
  // acknowledgement of chunk 2 leaves it there.
  consumed_ = std::max(consumed_, chunkIndex + 1);
  if (sent_ - consumed_ >= limit_) co_return;
  if (waiter_) {
    // The member is emptied before resuming, so the same continuation is not resumed a second time
    // by a later acknowledgement or failure.
    auto waiter = std::move(waiter_);
    waiter_.reset();
    disarmTimer();
    waiter->resumeReturning();
  }
}

awaitable<void> FileTransferCreditWindow::failBody(std::exception_ptr error) {
  failNow(std::move(error));
  co_return;
}

awaitable<FileTransferCreditWindow::Counts> FileTransferCreditWindow::countsBody() {
  co_return Counts{sent_, consumed_, static_cast<bool>(failure_), static_cast<bool>(waiter_)};
}

void FileTransferCreditWindow::failNow(std::exception_ptr error) {
  // Stored even when nobody waits, so the next reservation meets it. A later failure replaces an
  // earlier one.
  failure_ = error;
  disarmTimer();
  if (waiter_) {
    auto waiter = std::move(waiter_);
    waiter_.reset();
    waiter->resumeThrowing(std::move(error));
  }
}

void FileTransferCreditWindow::disarmTimer() {
  // Cancelling alone would not stop a timer whose sleep is already over; the changed generation
  // does.
  ++timerGeneration_;
  timer_.cancel();
}

}  // namespace zanvo
