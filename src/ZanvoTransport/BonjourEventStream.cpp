/*
 * A queue under a mutex joins producers on other threads to one reading coroutine. Yield stores an
 * event and wakes the reader, finish marks the end and runs the termination handler, and next
 * drains the queue before it reports the end. Whoever takes the waiter out under the lock resumes
 * it, so yield, finish and cancellation cannot resume it twice.
 */
#include "ZanvoTransport/BonjourEventStream.hpp"

#include "ZanvoSupport/CancellationError.hpp"

namespace zanvo {

void BonjourEventStream::Channel::yield(BonjourDiscoveryEvent event) {
  OneShotContinuation<void>::Ptr waiter;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    events_.push_back(std::move(event));
    waiter = std::exchange(waiter_, nullptr);
  }
  // Resumed after unlocking, since the reader takes the same mutex when it continues.
  if (waiter) waiter->resumeReturning();
}

void BonjourEventStream::Channel::finish() {
  OneShotContinuation<void>::Ptr waiter;
  std::function<void()> terminate;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    waiter = std::exchange(waiter_, nullptr);
    // Taking the handler out also releases what it captured, which may be an object that holds
    // this channel.
    terminate = std::exchange(onTermination_, nullptr);
  }
  if (waiter) waiter->resumeReturning();
  if (terminate) terminate();
}

bool BonjourEventStream::Channel::isFinished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

BonjourEventStream::BonjourEventStream(std::shared_ptr<Channel> channel, std::function<void()> onTermination)
    : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex_);
  channel_->onTermination_ = std::move(onTermination);
}

BonjourEventStream& BonjourEventStream::operator=(BonjourEventStream&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->finish();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

BonjourEventStream::~BonjourEventStream() {
  // A moved-from stream has no channel left to end.
  if (channel_) channel_->finish();
}

boost::asio::awaitable<std::optional<BonjourDiscoveryEvent>> BonjourEventStream::next() {
  auto channel = channel_;
  for (;;) {
    {
      std::lock_guard lock(channel->mutex_);
      if (!channel->events_.empty()) {
        auto event = std::move(channel->events_.front());
        channel->events_.pop_front();
        co_return event;
      }
      if (channel->finished_) co_return std::nullopt;
    }
    std::function<void(const OneShotContinuation<void>::Ptr&)> start = [channel](const auto& waiter) {
      bool ready;
      {
        std::lock_guard lock(channel->mutex_);
        // An event or the end may have arrived since the check above; without this second look the
        // reader could wait with nothing left to wake it.
        ready = !channel->events_.empty() || channel->finished_;
        if (!ready) channel->waiter_ = waiter;
      }
      if (ready) waiter->resumeReturning();
    };
    std::function<void()> onCancel = [channel] {
      OneShotContinuation<void>::Ptr waiter;
      {
        std::lock_guard lock(channel->mutex_);
        waiter = std::exchange(channel->waiter_, nullptr);
      }
      if (waiter) waiter->resumeThrowing(std::make_exception_ptr(CancellationError()));
    };
    co_await OneShotContinuation<void>::suspend(start, onCancel);
  }
}

}  // namespace zanvo
