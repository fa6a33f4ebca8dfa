/*
 * Lets a test drive code that sleeps without spending real time. The function from sleeper() parks
 * a continuation together with its absolute deadline, and advance() moves the time on and resumes
 * those that have come due. One mutex guards both the time and the list. The sleep function holds
 * a bare pointer to the clock, so the clock must outlive it.
 */
#pragma once

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/OneShotContinuation.hpp"
#include "ZanvoTransport/files/FileTransferCreditWindow.hpp"

#include <chrono>
#include <mutex>
#include <vector>

namespace zanvo::testing {

/// A monotonic clock that moves only when the test says so; sleepers wake
/// when it passes their deadline, and a cancelled sleeper throws
/// `CancellationError` as a real sleep does.
class ManualClock {
 public:
  using Duration = std::chrono::steady_clock::duration;

  FileTransferCreditWindow::Sleep sleeper() {
    return [this](Duration duration) { return sleepOn(this, duration); };
  }

  void advance(Duration by) {
    std::vector<OneShotContinuation<void>::Ptr> due;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      std::erase_if(sleepers_, [&](const Sleeper& s) {
        // A cancelled sleeper stays in the list until the next advance, which drops it here
        // without resuming it.
        if (!s.continuation->isPending()) return true;
        // Reaching the deadline exactly is enough: a 5 s sleep begun at 0 is due after advance(5
        // s).
        if (s.deadline > now_) return false;
        due.push_back(s.continuation);
        return true;
      });
    }
    // Resumed with the mutex released; a coroutine that ran inline here and slept again would
    // otherwise deadlock.
    for (auto& continuation : due) continuation->resumeReturning();
  }

  /// Sleepers still waiting.
  std::size_t sleeping() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(sleepers_.begin(), sleepers_.end(),
                                                  [](const Sleeper& s) { return s.continuation->isPending(); }));
  }

 private:
  struct Sleeper {
    Duration deadline;
    OneShotContinuation<void>::Ptr continuation;
  };

  static boost::asio::awaitable<void> sleepOn(ManualClock* clock, Duration duration) {
    // The slot is shared because both callbacks are built before the continuation exists: start
    // fills it, onCancel reads it.
    auto held = std::make_shared<OneShotContinuation<void>::Ptr>();
    std::function<void(const OneShotContinuation<void>::Ptr&)> start =
        [clock, duration, held](const OneShotContinuation<void>::Ptr& continuation) {
          *held = continuation;
          std::lock_guard lock(clock->mutex_);
          // Even a zero duration parks here until the next advance().
          clock->sleepers_.push_back({clock->now_ + duration, continuation});
        };
    std::function<void()> onCancel = [held] {
      if (*held) (*held)->resumeThrowing(CancellationError());
    };
    co_await OneShotContinuation<void>::suspend(start, onCancel);
  }

  std::mutex mutex_;
  Duration now_{};
  std::vector<Sleeper> sleepers_;
};

}  // namespace zanvo::testing
