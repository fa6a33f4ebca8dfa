#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zanvo {

/// The asynchronous byte stream every session reads and writes its peer
/// through, whatever carries the bytes (TCP/TLS, the relay WebSocket, memory).
/// Operations run on the stream's own executor; implementations are held in a
/// `std::shared_ptr`.
///
/// Contract kept by every implementation:
/// - `send`: on a closed stream throws (also for empty data); empty data on
///   an open stream returns at once; otherwise the bytes leave as one whole
///   write, in the order the calls reached the stream, and the caller resumes
///   when the transport has taken them or the write failed. Cancelling the
///   writer does not cut its wait short.
/// - `receiveChunk`: at least one byte or an error; a closed stream throws
///   first. When bytes are staged all of them are returned (even more than
///   `maxBytes`); otherwise the next piece the transport delivers. The end of
///   the peer's stream throws `TransportError::connectionClosed()`.
/// - `receiveExact`: exactly `count` bytes (none for `count` 0, also when
///   closed); staged bytes first, surplus stays staged.
/// - `drainStaging`: removes and returns the staged bytes without waiting,
///   also on a closed stream.
/// - A cancelled reader throws `CancellationError` and leaves the stream
///   unusable.
/// - `close`: idempotent; fails queued writes with `connectionClosed`, ends
///   reads and writes in progress; later reads and writes throw.
class ZanvoStreamIO {
 public:
  virtual ~ZanvoStreamIO() = default;

  virtual boost::asio::awaitable<void> send(Bytes data) = 0;
  virtual boost::asio::awaitable<Bytes> receiveChunk(std::size_t maxBytes) = 0;
  virtual boost::asio::awaitable<Bytes> receiveExact(std::size_t count) = 0;
  virtual boost::asio::awaitable<Bytes> drainStaging() = 0;
  /// Suspends or resumes the stream's liveness probe; the default does nothing.
  virtual boost::asio::awaitable<void> setHeartbeatSuspended(bool suspended);
  virtual boost::asio::awaitable<void> close() = 0;

  /// The executor the stream's operations run on (for background work
  /// started on its behalf).
  virtual boost::asio::any_io_executor executor() const = 0;

  /// Sends several pieces as one write: nothing at all when they hold no
  /// byte (also on a closed stream), a single piece as it is, otherwise one
  /// buffer of exactly their total size. Errors of `send` pass through.
  boost::asio::awaitable<void> sendBatch(std::vector<Bytes> pieces);
};

/// A flag behind a mutex, shared by a phase's caller and its watchdog.
class SharedTimeoutFlag {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    value_ = true;
  }
  bool isSet() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  bool value_ = false;
};

/// The body of a phase watchdog: sleeps `seconds` on the monotonic clock;
/// unless cancelled meanwhile, sets `timedOut` and closes `stream`. Never
/// throws: a cancelled sleep just ends the watchdog.
boost::asio::awaitable<void> closeStreamAfterTimeout(std::shared_ptr<ZanvoStreamIO> stream, double seconds,
                                                     std::shared_ptr<SharedTimeoutFlag> timedOut);

/// Starts closing `stream` on its executor and returns at once; the
/// background work keeps the stream alive until `close` has finished. For
/// cancellation handlers, which cannot wait.
void closeInBackground(std::shared_ptr<ZanvoStreamIO> stream);

/// Runs one read or write of a handshake phase with a deadline: a watchdog
/// closes `stream` when `deadline` passes, and cancelling the caller closes
/// it as well. Throws `TransportError::phaseTimeout(phase)` when the deadline
/// passed (also before starting), `CancellationError` when the caller was
/// cancelled, and otherwise whatever `step` throws.
template <class T>
boost::asio::awaitable<T> runPhaseStep(std::shared_ptr<ZanvoStreamIO> stream, std::string phase,
                                       std::chrono::steady_clock::time_point deadline,
                                       std::function<boost::asio::awaitable<T>()> step);

}  // namespace zanvo

#include "ZanvoTransport/ZanvoStreamIOPhase.ipp"
