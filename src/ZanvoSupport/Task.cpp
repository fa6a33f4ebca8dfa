#include "ZanvoSupport/Task.hpp"

#include "ZanvoSupport/CancellationError.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <mutex>
#include <vector>

namespace asio = boost::asio;

namespace zanvo {

struct Task::State {
  explicit State(asio::any_io_executor ex) : executor(std::move(ex)) {}

  asio::any_io_executor executor;
  asio::cancellation_signal signal;  // touched only on `executor`

  std::mutex mutex;
  bool done = false;
  bool cancelEmitted = false;  // touched only on `executor`
  std::exception_ptr error;
  std::vector<std::function<void()>> waiters;

  void finish(std::exception_ptr e) {
    std::vector<std::function<void()>> toWake;
    {
      std::lock_guard lock(mutex);
      done = true;
      error = std::move(e);
      toWake.swap(waiters);
    }
    for (auto& wake : toWake) wake();
  }
};

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

Task::~Task() { cancel(); }

namespace {

/// The body as spawned. When the body ends without having suspended since a
/// cancellation reached it (a cancel that ran on another thread of an
/// executor without a strand, while the body was busy), co_spawn's own last
/// hop after it would see the cancelled state and throw operation_aborted
/// outside any handler, ending the thread that runs it. Once the body has
/// ended, returned or thrown, cancellation has nothing left to stop, so that
/// hop is told not to throw; how the body ended is passed on unchanged.
asio::awaitable<void> spawnedBody(asio::awaitable<void> body) {
  std::exception_ptr failure;
  try {
    co_await std::move(body);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(false);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

Task Task::start(asio::any_io_executor executor, asio::awaitable<void> body) {
  auto state = std::make_shared<State>(executor);
  asio::co_spawn(executor, spawnedBody(std::move(body)),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [state](std::exception_ptr e) { state->finish(std::move(e)); }));
  return Task(std::move(state));
}

void Task::cancel() const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->done) return;
  }
  // A cancellation signal must be emitted on the executor the body runs on.
  asio::post(state_->executor, [state = state_] {
    bool done;
    {
      std::lock_guard lock(state->mutex);
      done = state->done;
    }
    // Once only: co_spawn passes an emit on by queueing a call into its own
    // state on executors that always queue (the Qt main actor), and the
    // body, ending on the first cancellation, frees that state before a
    // second one's queued call would run.
    if (!done && !state->cancelEmitted) {
      state->cancelEmitted = true;
      state->signal.emit(asio::cancellation_type::terminal);
    }
  });
}

bool Task::isRunning() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->done;
}

std::exception_ptr Task::error() const {
  if (!state_) return nullptr;
  std::lock_guard lock(state_->mutex);
  return state_->error;
}

asio::awaitable<void> Task::wait() const {
  auto state = state_;
  if (!state) co_return;
  // g++ 12 may destroy a temporary of a co_await expression twice; keeping
  // the initiation in a named local sidesteps it.
  auto initiation = [state](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto ex = asio::get_associated_executor(*shared);
    auto work = std::make_shared<asio::executor_work_guard<decltype(ex)>>(ex);
    std::function<void()> wake = [shared, ex, work] {
      asio::post(ex, [shared, work] { std::move(*shared)(); });
    };
    {
      std::lock_guard lock(state->mutex);
      if (!state->done) {
        state->waiters.push_back(std::move(wake));
        return;
      }
    }
    wake();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
}

bool Task::isCancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const CancellationError&) {
    return true;
  } catch (const boost::system::system_error& s) {
    return s.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

asio::awaitable<void> throwIfCancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw CancellationError();
}

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ec;
  try {
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  } catch (const boost::system::system_error& e) {
    // A coroutine that was already cancelled throws here instead of resuming.
    if (e.code() == asio::error::operation_aborted) throw CancellationError();
    throw;
  }
  if (ec) throw CancellationError();
}

}  // namespace zanvo
