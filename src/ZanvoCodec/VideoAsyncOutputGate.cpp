/*
 * Lets one coroutine await a single encode result that several threads may race to deliver. `wait`
 * starts the time-out task, and `waitForResult` then connects cancellation, registers a
 * continuation through `startWaiting` and only afterwards runs the submission, so a result
 * produced during submission can find its waiter. `finish` and `startWaiting` meet under the
 * mutex: whichever comes second completes the gate and invokes the continuation after releasing
 * the lock.
 */
#include "ZanvoCodec/VideoAsyncOutputGate.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ZanvoCodec/FFmpegVideoStatus.hpp"
#include "ZanvoSupport/Task.hpp"

namespace asio = boost::asio;

namespace zanvo {

namespace {

// The by-value `gate` keeps the object alive while the timer runs. A timer that expires after the
// gate has completed changes nothing, because `finish` drops its result.
asio::awaitable<void> finishAfter(std::shared_ptr<VideoAsyncOutputGate> gate,
                                  std::chrono::steady_clock::duration timeout) {
  co_await sleepFor(timeout);
  gate->finish(CodecError::videoEncodeTimedOut());
}

}  // namespace

void VideoAsyncOutputGate::finish(Result result) {
  Continuation resume;
  {
    std::lock_guard lock(mutex_);
    if (completed_) return;
    if (!continuation_) {
      // Nobody waits yet: keep the first result; a later one loses.
      if (!pendingResult_) pendingResult_ = std::move(result);
      return;
    }
    resume = std::move(continuation_);
    // A moved-from `std::function` has an unspecified value, so it is cleared explicitly.
    continuation_ = nullptr;
    completed_ = true;
  }
  // Runs outside the lock, so the continuation may call back into the gate without deadlocking on
  // the non-recursive mutex.
  resume(std::move(result));
}

void VideoAsyncOutputGate::startWaiting(Continuation continuation) {
  std::optional<Result> ready;
  {
    std::lock_guard lock(mutex_);
    if (pendingResult_) {
      ready = std::move(pendingResult_);
      // Moving out of an optional leaves it engaged, so it needs an explicit reset.
      pendingResult_.reset();
      completed_ = true;
    } else {
      continuation_ = std::move(continuation);
      return;
    }
  }
  continuation(std::move(*ready));
}

asio::awaitable<VideoAsyncOutputGate::Result> VideoAsyncOutputGate::waitForResult(std::function<void()> submitting) {
  auto cancellation = co_await asio::this_coro::cancellation_state;
  const bool alreadyCancelled = cancellation.cancelled() != asio::cancellation_type::none;
  auto self = shared_from_this();
  // Named, not a temporary of the co_await expression (g++ 12).
  auto initiation = [self, alreadyCancelled, submitting = std::move(submitting)](auto handler) {
    using Handler = decltype(handler);
    // `std::function` requires a copyable target, while the completion handler may be move-only;
    // sharing it lets the continuation be copied.
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(*shared);
    if (slot.is_connected()) {
      // A weak pointer keeps the cancellation slot from extending the gate's lifetime.
      std::weak_ptr<VideoAsyncOutputGate> weak = self;
      slot.assign([weak](asio::cancellation_type) {
        if (auto gate = weak.lock()) gate->finish(CodecError::videoEncodeFailed(VideoStatus::cancelled));
      });
    }
    auto ex = asio::get_associated_executor(*shared);
    // The work guard keeps the executor's context from running out of work while the result is
    // still pending on another thread.
    auto work = std::make_shared<asio::executor_work_guard<decltype(ex)>>(ex);
    self->startWaiting([shared, ex, work](Result result) {
      // Posting brings the resumption back to the waiter's executor, even when `finish` is called
      // from inside `submitting`. The slot is cleared before the handler runs, so this gate's
      // cancellation handler is gone once the coroutine continues.
      asio::post(ex, [shared, work, result = std::move(result)]() mutable {
        auto slot = asio::get_associated_cancellation_slot(*shared);
        if (slot.is_connected()) slot.clear();
        std::move (*shared)(std::move(result));
      });
    });
    // A cancellation that happened before the slot was assigned will not trigger the handler
    // above, so it is delivered by hand. The continuation is already registered by then, so the
    // waiter still resumes.
    if (alreadyCancelled) {
      self->finish(CodecError::videoEncodeFailed(VideoStatus::cancelled));
    } else {
      submitting();
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(initiation,
                                                                                       asio::use_awaitable);
}

asio::awaitable<EncodedVideoFrame> VideoAsyncOutputGate::wait(std::chrono::steady_clock::duration timeout,
                                                              std::function<void()> submitting) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = finishAfter(shared_from_this(), timeout);
  Task timeoutTask = Task::start(executor, std::move(timer));
  // A cancelled caller gets the encoder's own failure, not the executor's
  // operation_aborted, so the wait itself must not throw for it.
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  Result result = co_await waitForResult(std::move(submitting));
  // The setting belongs to the whole coroutine chain, so it is put back before the result is
  // returned or thrown to the caller.
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  // Cancelling ahead of the throw stops the timer for a failed result as well as for a frame.
  timeoutTask.cancel();
  if (auto* error = std::get_if<CodecError>(&result)) throw *error;
  co_return std::get<EncodedVideoFrame>(std::move(result));
}

}  // namespace zanvo
