#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <variant>

namespace zanvo {

/// A wait that several racing parties (callbacks from other threads, a
/// deadline, a cancellation) may try to end: the first resume decides the
/// outcome and every later one is ignored. The waiter is resumed on its own
/// executor, never inside the resumer's call, and no lock is held meanwhile.
///
/// `T` may be void.
template <class T>
class OneShotContinuation : public std::enable_shared_from_this<OneShotContinuation<T>> {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Ptr = std::shared_ptr<OneShotContinuation>;

  /// Suspends the calling coroutine and calls `start` with the continuation,
  /// which `start` (or anyone it hands it to) resumes later, from any thread.
  /// When the waiting coroutine is cancelled, `onCancel` (if given) runs on
  /// the waiter's executor; it must lead to a resume (typically by ending the
  /// operation that would resume). Returns the value, or throws the error,
  /// of the first resume.
  static boost::asio::awaitable<T> suspend(std::function<void(const Ptr&)> start,
                                           std::function<void()> onCancel = {}) {
    auto self = std::make_shared<OneShotContinuation>();
    auto initiation = [self, start = std::move(start), onCancel = std::move(onCancel)](auto handler) mutable {
      self->arm(std::move(handler), std::move(onCancel));
      start(self);
    };
    if constexpr (std::is_void_v<T>) {
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, Value)>(
          initiation, boost::asio::use_awaitable);
    } else {
      co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                     void(std::exception_ptr, Value)>(initiation,
                                                                                      boost::asio::use_awaitable);
    }
  }

  void resumeReturning(Value value = Value{}) { finish(nullptr, std::move(value)); }
  void resumeThrowing(std::exception_ptr error) { finish(std::move(error), Value{}); }
  template <class E>
  void resumeThrowing(const E& error) {
    finish(std::make_exception_ptr(error), Value{});
  }

  /// True until the first resume.
  bool isPending() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(state_);
  }

 private:
  using Resume = std::function<void(std::exception_ptr, Value)>;

  template <class Handler>
  void arm(Handler handler, std::function<void()> onCancel) {
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto ex = boost::asio::get_associated_executor(*shared);
    auto work = std::make_shared<boost::asio::executor_work_guard<decltype(ex)>>(ex);
    auto slot = boost::asio::get_associated_cancellation_slot(*shared);
    if (onCancel && slot.is_connected()) {
      slot.assign([onCancel](boost::asio::cancellation_type) { onCancel(); });
    }
    {
      std::lock_guard lock(mutex_);
      state_ = [shared, ex, work, slot](std::exception_ptr e, Value v) mutable {
        boost::asio::post(ex, [shared, work, slot, e = std::move(e), v = std::move(v)]() mutable {
          // The slot belongs to the waiter; clear it on its executor so a later
          // cancellation cannot reach an operation that has finished.
          if (slot.is_connected()) slot.clear();
          std::move (*shared)(e, std::move(v));
        });
      };
    }
  }

  void finish(std::exception_ptr error, Value value) {
    Resume taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(state_);
    }
    if (taken) taken(std::move(error), std::move(value));
  }

  mutable std::mutex mutex_;
  Resume state_;
};

}  // namespace zanvo
