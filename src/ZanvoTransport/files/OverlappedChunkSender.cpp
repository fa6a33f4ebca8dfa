#include "ZanvoTransport/files/OverlappedChunkSender.hpp"

#include "ZanvoSupport/Task.hpp"

#include <boost/asio/this_coro.hpp>

#include <deque>
#include <exception>
#include <utility>

namespace asio = boost::asio;

namespace zanvo {

asio::awaitable<void> sendChunksOverlapped(uint32_t count, const ChunkSendSteps& steps) {
  if (count == 0) co_return;
  auto executor = co_await asio::this_coro::executor;
  // Started in chunk order from one strand, the writes reach the stream's
  // queue in that order: each hop on the way is a hand-over to one strand,
  // which keeps the order it was given.
  std::deque<std::pair<uint32_t, Task>> writing;
  std::exception_ptr failure;
  try {
    Bytes next = co_await steps.prepare(0);
    for (uint32_t index = 0; index < count && !failure; ++index) {
      co_await steps.admit(index);
      // Named, not built inside the call (g++ 12 may destroy such
      // temporaries of a coroutine twice).
      asio::awaitable<void> write = steps.send(std::move(next));
      next = {};
      writing.emplace_back(index, Task::start(executor, std::move(write)));
      if (index + 1 < count) next = co_await steps.prepare(index + 1);
      while (writing.size() >= maxChunkWritesInFlight) {
        co_await writing.front().second.wait();
        if (auto failed = writing.front().second.error()) {
          failure = failed;
          break;
        }
        const uint32_t written = writing.front().first;
        writing.pop_front();
        if (steps.sent) co_await steps.sent(written);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Every write started is awaited, also after a failure, and the ones that
  // went out before any write failed are still reported.
  bool writeFailed = failure && !writing.empty() && writing.front().second.error() == failure;
  while (!writing.empty()) {
    co_await writing.front().second.wait();
    const uint32_t written = writing.front().first;
    const std::exception_ptr writeFailure = writing.front().second.error();
    writing.pop_front();
    if (writeFailure) {
      writeFailed = true;
      if (!failure) failure = writeFailure;
    }
    if (writeFailed || !steps.sent) continue;
    try {
      co_await steps.sent(written);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zanvo
