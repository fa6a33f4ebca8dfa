#pragma once

#include "ZanvoSupport/StrandActor.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/OneShotContinuation.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace zanvo {

/// The sender's side of one transfer's credit flow control: one credit per
/// chunk before it is sent, given back by the receiver's cumulative
/// acknowledgements. A sender that finds no free credit waits; when no
/// acknowledgement frees one within the time-out, the window fails for good
/// with `FileTransferError::ioFailed("File receiver stopped acknowledging
/// data")`. The time-out runs only while the sender is blocked.
///
/// An actor; one sender per window (one task reserves). Made shared because
/// its timer and cancellation handling outlive a single call.
class FileTransferCreditWindow : public StrandActor, public std::enable_shared_from_this<FileTransferCreditWindow> {
 public:
  using Duration = std::chrono::steady_clock::duration;
  /// Waits the given time on the monotonic clock; a cancelled wait throws
  /// `CancellationError`. Tests pass a clock they drive.
  using Sleep = std::function<boost::asio::awaitable<void>(Duration)>;

  static constexpr uint32_t maxLimit = 8;
  static constexpr std::chrono::seconds defaultTimeout{30};

  /// A window of `limit` credits clamped to 1...8 and the given time-out.
  static std::shared_ptr<FileTransferCreditWindow> make(const boost::asio::any_io_executor& executor, int64_t limit,
                                                        Duration timeout = defaultTimeout, Sleep sleep = {});

  uint32_t limit() const { return limit_; }
  Duration timeout() const { return timeout_; }

  /// Takes one credit, waiting while none is free. Throws `CancellationError`
  /// when the calling task is cancelled (before waiting: nothing changes;
  /// while waiting: the whole window fails with it), the stored failure once
  /// the window has failed (also with free credits), or the time-out's
  /// `ioFailed`.
  boost::asio::awaitable<void> reserve();

  /// The receiver confirmed chunk `chunkIndex`: every credit up to and
  /// including it is free again. An index never granted is ignored; a lower
  /// or repeated one changes nothing. Wakes the blocked sender when a credit
  /// is free. Never throws.
  boost::asio::awaitable<void> acknowledge(uint32_t chunkIndex);

  /// Fails the window for good with `error` and wakes a blocked sender with it.
  boost::asio::awaitable<void> fail(std::exception_ptr error);

  /// Credits granted and chunks acknowledged so far (for tests and diagnostics).
  struct Counts {
    uint32_t sent = 0;
    uint32_t consumed = 0;
    bool failed = false;
    bool waiting = false;
  };
  boost::asio::awaitable<Counts> counts();

  /// Use `make`.
  FileTransferCreditWindow(const boost::asio::any_io_executor& executor, uint32_t limit, Duration timeout, Sleep sleep);

 private:
  boost::asio::awaitable<void> reserveBody();
  boost::asio::awaitable<void> acknowledgeBody(uint32_t chunkIndex);
  boost::asio::awaitable<void> failBody(std::exception_ptr error);
  boost::asio::awaitable<Counts> countsBody();
  static boost::asio::awaitable<void> expireAfterTimeout(std::shared_ptr<FileTransferCreditWindow> window,
                                                         uint64_t generation);

  void failNow(std::exception_ptr error);
  void disarmTimer();

  const uint32_t limit_;
  const Duration timeout_;
  const Sleep sleep_;
  uint32_t sent_ = 0;
  uint32_t consumed_ = 0;
  std::exception_ptr failure_;
  OneShotContinuation<void>::Ptr waiter_;
  Task timer_;
  /// Tells a timer that fired after it was disarmed from the current one.
  uint64_t timerGeneration_ = 0;
};

}  // namespace zanvo
