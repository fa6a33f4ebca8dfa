#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <type_traits>

namespace zanvo {

/// Wraps an actor's body before it is spawned on the actor's strand.
///
/// A body spawned with co_spawn runs as its own coroutine thread. When such a
/// body finishes without ever suspending and its caller was cancelled
/// meanwhile, Asio's co_spawn frame throws operation_aborted from its final
/// hop, outside any handler, and the pool thread dies. Turning off the
/// throw-on-cancelled check for the body's thread avoids that: the caller's
/// cancellation still reaches every operation the body awaits through its
/// cancellation slot, and the body's own result or error comes back as usual.
template <class T>
boost::asio::awaitable<T> shielded(boost::asio::awaitable<T> body) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
  } else {
    co_return co_await std::move(body);
  }
}

}  // namespace zanvo
