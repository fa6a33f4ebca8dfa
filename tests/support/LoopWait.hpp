/*
 * Lets ordinary test code block on a condition while the main loop keeps running the work that
 * should make it true.
 */
#pragma once

#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Task.hpp"

#include <chrono>
#include <functional>

namespace zanvo::testing {

/// Runs `loop` until `condition` holds, checking it every 10 ms; false when
/// `limit` passed first.
inline bool waitOnLoop(IoContextMainActor& loop, std::function<bool()> condition,
                       std::chrono::steady_clock::duration limit) {
  // The loop's own limit is 10 seconds longer, so the deadline inside normally ends the wait first
  // and yields false.
  return loop.run([](std::function<bool()> condition, std::chrono::steady_clock::duration limit)
                      -> boost::asio::awaitable<bool> {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      // Checked after the condition, so one that already holds succeeds even with a zero limit.
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      co_await sleepFor(std::chrono::milliseconds(10));
    }
    co_return true;
  }(std::move(condition), limit), limit + std::chrono::seconds(10));
}

}  // namespace zanvo::testing
