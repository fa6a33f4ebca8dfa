#pragma once

#include "ZanvoSupport/CancellationError.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace zanvo {

/// The main actor of tests and tools: a plain io_context run on the calling
/// thread, standing where the application has its GUI-thread executor.
class IoContextMainActor {
 public:
  boost::asio::io_context& context() { return context_; }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }

  /// Runs the context on this thread until `body` has finished, and returns
  /// its result or rethrows its error. Throws std::runtime_error when `body`
  /// has not finished within `limit` (the context is then stopped).
  template <class T>
  T run(boost::asio::awaitable<T> body, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    std::optional<T> result;
    std::exception_ptr error;
    bool finished = false;
    boost::asio::co_spawn(context_, std::move(body), [&](std::exception_ptr e, T value) {
      finished = true;
      error = e;
      if (!e) result.emplace(std::move(value));
    });
    drive(finished, limit);
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }

  void run(boost::asio::awaitable<void> body, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    std::exception_ptr error;
    bool finished = false;
    boost::asio::co_spawn(context_, std::move(body), [&](std::exception_ptr e) {
      finished = true;
      error = e;
    });
    drive(finished, limit);
    if (error) std::rethrow_exception(error);
  }

 private:
  void drive(const bool& finished, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    context_.restart();
    // Work from other threads (a pool, a platform callback) may finish the body.
    auto work = boost::asio::make_work_guard(context_);
    while (!finished && std::chrono::steady_clock::now() < deadline) {
      context_.run_one_until(deadline);
    }
    work.reset();
    if (!finished) {
      context_.stop();
      throw std::runtime_error("main actor body did not finish in time");
    }
  }

  boost::asio::io_context context_;
};

}  // namespace zanvo
