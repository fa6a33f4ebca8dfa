#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <memory>
#include <utility>

namespace pellimor {

/// The main actor's executor in the application: every function it is given
/// runs on the thread of `target` (the GUI thread), queued on Qt's event loop.
///
/// Its execution context is the application's io_context, so timers and
/// sockets that a main-actor coroutine creates from `this_coro::executor` are
/// served by the I/O thread pool while the coroutine resumes on the GUI thread.
class QtMainExecutor {
 public:
  QtMainExecutor(QObject* target, boost::asio::io_context& io) noexcept : target_(target), io_(&io) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *io_; }

  static constexpr boost::asio::execution::blocking_t::never_t query(boost::asio::execution::blocking_t) noexcept {
    return {};
  }

  QtMainExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class Function>
  void execute(Function&& f) const {
    // Qt copies the functor it queues; Asio's handlers are move-only.
    auto shared = std::make_shared<std::decay_t<Function>>(std::forward<Function>(f));
    QMetaObject::invokeMethod(target_, [shared] { std::move (*shared)(); }, Qt::QueuedConnection);
  }

  friend bool operator==(const QtMainExecutor& a, const QtMainExecutor& b) noexcept {
    return a.target_ == b.target_ && a.io_ == b.io_;
  }
  friend bool operator!=(const QtMainExecutor& a, const QtMainExecutor& b) noexcept { return !(a == b); }

 private:
  QObject* target_;
  boost::asio::io_context* io_;
};

}  // namespace pellimor
