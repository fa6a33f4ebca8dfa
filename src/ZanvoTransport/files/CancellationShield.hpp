#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <type_traits>

namespace zanvo {

/// Wraps an actor's body before it is spawned on the actor's strand.
///
/// A body spawned with co_spawn runs as its own coroutine thread. When such a
/// body ends without ever suspending after its caller's cancellation reached
/// it, Asio's co_spawn frame throws operation_aborted from its final hop,
/// outside any handler, and the pool thread dies (seen with the download
/// digest on the blocking pool). With the throw-on-cancelled check off for the
/// body's thread that cannot happen: the caller's cancellation still reaches
/// every operation the body awaits through its cancellation slot, a body that
/// starts more work checks for it first, and the body's own result or error
/// comes back as usual.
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
