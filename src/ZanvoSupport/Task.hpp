#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>

namespace zanvo {

/// A handle on one long-running coroutine: start it, cancel it, await its end.
///
/// The object that starts a task holds the handle in a field and cancels it in
/// its stop or close. Destroying a handle cancels the task, so no work is left
/// running that nobody owns. Handles are move-only.
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  /// Spawns `body` on `executor` (a strand for an actor's task) with a
  /// cancellation slot that `cancel()` signals.
  static Task start(boost::asio::any_io_executor executor, boost::asio::awaitable<void> body);

  /// Asks the task to stop: its pending operation ends with operation_aborted,
  /// which the body turns into `CancellationError`. Safe from any thread; a
  /// task that has ended, or an empty handle, ignores it.
  void cancel() const;

  /// True from `start` until the body has returned or thrown.
  bool isRunning() const;

  /// Returns once the body has ended, however it ended (at once for an empty
  /// handle). Never throws the body's error; see `error()`.
  boost::asio::awaitable<void> wait() const;

  /// How the body ended: null while running or after a normal return.
  std::exception_ptr error() const;

  /// True when `e` is a `CancellationError` or an Asio operation_aborted.
  static bool isCancellation(const std::exception_ptr& e);

  struct State;

 private:
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

/// Throws `CancellationError` when the calling coroutine has been cancelled.
boost::asio::awaitable<void> throwIfCancelled();

/// Sleeps on the monotonic clock; a cancelled sleep throws `CancellationError`.
boost::asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration duration);

}  // namespace zanvo
