#include "ZanvoTransport/files/BoundedFileInbox.hpp"

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/files/CancellationShield.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace asio = boost::asio;
using boost::asio::awaitable;
using boost::uuids::uuid;

namespace zanvo {

std::shared_ptr<BoundedFileInbox> BoundedFileInbox::make(const asio::any_io_executor& executor, std::size_t capacity) {
  return std::make_shared<BoundedFileInbox>(executor, capacity);
}

BoundedFileInbox::BoundedFileInbox(const asio::any_io_executor& executor, std::size_t capacity)
    : StrandActor(executor), capacity_(capacity) {}

awaitable<bool> BoundedFileInbox::enqueue(std::optional<uuid> transferID, Work work) {
  return onStrand(shielded(enqueueBody(transferID, std::move(work))));
}
awaitable<void> BoundedFileInbox::removeQueued(uuid transferID) {
  return onStrand(shielded(removeQueuedBody(transferID)));
}
awaitable<void> BoundedFileInbox::drainBarrier() {
  // A cancelled caller gets CancellationError, not Asio's operation_aborted.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw CancellationError();
  co_await onStrand(shielded(drainBarrierBody()));
}
awaitable<void> BoundedFileInbox::cancelBarrier(uuid barrierID) {
  return onStrand(shielded(cancelBarrierBody(barrierID)));
}
awaitable<void> BoundedFileInbox::close() { return onStrand(shielded(closeBody())); }
awaitable<std::size_t> BoundedFileInbox::queuedCount() { return onStrand(shielded(queuedCountBody())); }

awaitable<bool> BoundedFileInbox::enqueueBody(std::optional<uuid> transferID, Work work) {
  auto operations = std::count_if(jobs_.begin(), jobs_.end(), [](const Job& job) { return !job.isBarrier; });
  if (closed_ || static_cast<std::size_t>(operations) >= capacity_) co_return false;
  jobs_.push_back(Job{false, transferID, std::move(work), {}, nullptr});
  startRunnerIfIdle();
  co_return true;
}

awaitable<void> BoundedFileInbox::removeQueuedBody(uuid transferID) {
  std::erase_if(jobs_, [&](const Job& job) { return !job.isBarrier && job.transferID == transferID; });
  co_return;
}

awaitable<void> BoundedFileInbox::drainBarrierBody() {
  if (closed_) throw CancellationError();
  auto self = shared_from_this();
  const uuid id = randomUUID_();
  // Named, not temporaries of the co_await: g++ 12 may destroy those twice.
  std::function<void(const OneShotContinuation<void>::Ptr&)> start =
      [self, id](const OneShotContinuation<void>::Ptr& continuation) {
        self->jobs_.push_back(Job{true, std::nullopt, {}, id, continuation});
        self->startRunnerIfIdle();
      };
  std::function<void()> onCancel = [self, id] {
    // Runs wherever the cancellation is emitted; the queue is touched only on
    // the strand.
    asio::post(self->strand(), [self, id] {
      auto it = std::find_if(self->jobs_.begin(), self->jobs_.end(),
                             [&](const Job& job) { return job.isBarrier && job.barrierID == id; });
      if (it == self->jobs_.end()) return;
      auto continuation = it->continuation;
      self->jobs_.erase(it);
      continuation->resumeThrowing(CancellationError());
    });
  };
  co_await OneShotContinuation<void>::suspend(start, onCancel);
}

awaitable<void> BoundedFileInbox::cancelBarrierBody(uuid barrierID) {
  auto it = std::find_if(jobs_.begin(), jobs_.end(),
                         [&](const Job& job) { return job.isBarrier && job.barrierID == barrierID; });
  if (it == jobs_.end()) co_return;
  auto continuation = it->continuation;
  jobs_.erase(it);
  continuation->resumeThrowing(CancellationError());
}

awaitable<void> BoundedFileInbox::closeBody() {
  closed_ = true;
  std::deque<Job> dropped;
  dropped.swap(jobs_);
  for (auto& job : dropped) {
    if (job.isBarrier) job.continuation->resumeThrowing(CancellationError());
  }
  runner_.cancel();
  co_return;
}

awaitable<std::size_t> BoundedFileInbox::queuedCountBody() { co_return jobs_.size(); }

void BoundedFileInbox::startRunnerIfIdle() {
  if (running_ || closed_) return;
  running_ = true;
  runner_ = Task::start(strand(), runQueuedJobs(shared_from_this()));
}

awaitable<void> BoundedFileInbox::runQueuedJobs(std::shared_ptr<BoundedFileInbox> inbox) {
  // Cancellation (from close) reaches the running job through what it awaits;
  // the loop checks for it itself between jobs.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = co_await asio::this_coro::cancellation_state;
  while (!inbox->closed_ && state.cancelled() == asio::cancellation_type::none && !inbox->jobs_.empty()) {
    Job job = std::move(inbox->jobs_.front());
    inbox->jobs_.pop_front();
    if (job.isBarrier) {
      job.continuation->resumeReturning();
      continue;
    }
    try {
      co_await job.work();
    } catch (...) {
      // A job reports its own failures; one that escapes must not stop the
      // jobs behind it.
    }
  }
  // The empty test above and this happen without a suspension in between, so
  // a job queued later finds either this runner or none.
  inbox->running_ = false;
}

}  // namespace zanvo
