// Template part of ZanvoStreamIO.hpp: the phase-deadline combination.
#pragma once

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/OneShotContinuation.hpp"
#include "ZanvoTransport/TransportError.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>

namespace zanvo {

namespace detail {
template <class T>
boost::asio::awaitable<void> runStepAndResume(std::function<boost::asio::awaitable<T>()> step,
                                              typename OneShotContinuation<T>::Ptr continuation) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await step();
      continuation->resumeReturning();
    } else {
      T value = co_await step();
      continuation->resumeReturning(std::move(value));
    }
  } catch (...) {
    continuation->resumeThrowing(std::current_exception());
  }
}
}  // namespace detail

template <class T>
boost::asio::awaitable<T> runPhaseStep(std::shared_ptr<ZanvoStreamIO> stream, std::string phase,
                                       std::chrono::steady_clock::time_point deadline,
                                       std::function<boost::asio::awaitable<T>()> step) {
  const auto remaining = deadline - std::chrono::steady_clock::now();
  if (remaining <= std::chrono::steady_clock::duration::zero()) throw TransportError::phaseTimeout(phase);
  auto timedOut = std::make_shared<SharedTimeoutFlag>();
  const double seconds = std::chrono::duration<double>(remaining).count();
  const auto executor = co_await boost::asio::this_coro::executor;
  Task watchdog = Task::start(stream->executor(), closeStreamAfterTimeout(stream, seconds, timedOut));
  // The step runs as a task of its own so that cancelling this caller can
  // unblock it by closing the stream, writes included.
  Task stepTask;
  std::function<void(const typename OneShotContinuation<T>::Ptr&)> start =
      [&stepTask, executor, step](const typename OneShotContinuation<T>::Ptr& continuation) {
        stepTask = Task::start(executor, detail::runStepAndResume<T>(step, continuation));
      };
  std::function<void()> onCancel = [stream] { closeInBackground(stream); };
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await OneShotContinuation<T>::suspend(start, onCancel);
      watchdog.cancel();
      co_return;
    } else {
      T value = co_await OneShotContinuation<T>::suspend(start, onCancel);
      watchdog.cancel();
      co_return value;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  watchdog.cancel();
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (timedOut->isSet()) throw TransportError::phaseTimeout(phase);
  if (state.cancelled() != boost::asio::cancellation_type::none || Task::isCancellation(failure)) {
    throw CancellationError();
  }
  std::rethrow_exception(failure);
}

}  // namespace zanvo
