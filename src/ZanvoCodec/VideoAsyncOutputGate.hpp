#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ZanvoCodec/CodecError.hpp"
#include "ZanvoCodec/VideoPacketWireCodec.hpp"

namespace zanvo {

/// Hands the one result of one submitted picture to the one task that waits
/// for it. Results may arrive from any thread (the encoder's output, a
/// time-out, a failed submission, the waiter's cancellation); the first one
/// delivered decides the outcome and every later one is dropped, whether it
/// arrives before the task starts to wait or after. Held by `shared_ptr`.
class VideoAsyncOutputGate : public std::enable_shared_from_this<VideoAsyncOutputGate> {
 public:
  using Result = std::variant<EncodedVideoFrame, CodecError>;

  /// Delivers a result; safe from any thread. The waiting task, if any, is
  /// resumed on its own executor, never inside this call.
  void finish(Result result);

  /// Starts a task that finishes the gate with `videoEncodeTimedOut` after
  /// `timeout`, installs a cancellation handler that finishes it with
  /// `videoEncodeFailed(-12915)`, and then runs `submitting` once; if the
  /// calling task is already cancelled it finishes the gate with
  /// `videoEncodeFailed(-12915)` instead and does not run `submitting`.
  /// Returns the frame once the gate has a result, or throws the result's
  /// `CodecError`. The time-out task and the cancellation handler are gone
  /// when it returns. Call once per gate.
  boost::asio::awaitable<EncodedVideoFrame> wait(std::chrono::steady_clock::duration timeout,
                                                 std::function<void()> submitting);

 private:
  using Continuation = std::function<void(Result)>;
  boost::asio::awaitable<Result> waitForResult(std::function<void()> submitting);
  void startWaiting(Continuation continuation);

  std::mutex mutex_;
  Continuation continuation_;
  std::optional<Result> pendingResult_;
  bool completed_ = false;
};

}  // namespace zanvo
