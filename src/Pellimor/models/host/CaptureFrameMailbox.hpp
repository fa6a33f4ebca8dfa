#pragma once

#include "ZanvoCodec/CapturedFrame.hpp"
#include "ZanvoCodec/FrameDamageHints.hpp"
#include "ZanvoCodec/FrameRect.hpp"
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace pellimor {

/// The hand-off of captured frames from capture to the server listener.
///
/// At most one frame waits: a newer one replaces it (latest frame wins) and
/// the damage of every replaced frame is merged into the damage of the frame
/// finally delivered, so the encoder never misses a changed area. One drain
/// task at a time awaits the delivery callback for one frame before it takes
/// the next, so a slow consumer sees fewer frames, never a queue.
///
/// Shared by reference between threads (always held in a `std::shared_ptr`);
/// `submit` and `stop` may be called from any thread. A stopped mailbox is
/// never reused.
class CaptureFrameMailbox : public std::enable_shared_from_this<CaptureFrameMailbox> {
 public:
  using Frame = std::shared_ptr<const zanvo::CapturedFrame>;
  /// Delivers one frame with its merged hints; must not throw (an exception
  /// is swallowed and the drain goes on).
  using Deliver = std::function<boost::asio::awaitable<void>(Frame, zanvo::FrameDamageHints)>;

  /// The drain tasks run on `executor` (not a strand: delivery does its own
  /// hopping). Nothing starts before the first submit.
  static std::shared_ptr<CaptureFrameMailbox> make(boost::asio::any_io_executor executor, Deliver onDeliver);

  CaptureFrameMailbox(const CaptureFrameMailbox&) = delete;
  CaptureFrameMailbox& operator=(const CaptureFrameMailbox&) = delete;

  /// Puts `frame` in the slot (dropping a frame still waiting there) and
  /// merges `damage`; a waiting frame of another size forces a full
  /// comparison. Starts a drain task unless one is running. Never calls the
  /// callback itself; never blocks beyond a short critical section. Ignored
  /// after `stop()`.
  void submit(Frame frame, const zanvo::FrameDamageHints& damage);

  /// The same with a plain rectangle list: none means unknown; rectangles
  /// without area are dropped; none left means unchanged.
  void submit(Frame frame, const std::optional<std::vector<zanvo::FrameRect>>& dirtyRects);

  /// Ends deliveries for good: drops the waiting frame and cancels the drain
  /// task. A delivery in progress finishes; none follows.
  void stop();

 private:
  CaptureFrameMailbox(boost::asio::any_io_executor executor, Deliver onDeliver);

  static boost::asio::awaitable<void> drain(std::weak_ptr<CaptureFrameMailbox> weak);

  struct PendingSlot {
    Frame frame;
    zanvo::DamageHintAccumulator damageAccumulator;
    bool isDraining = false;
    bool isStopped = false;
  };

  boost::asio::any_io_executor executor_;
  const Deliver onDeliver_;

  std::mutex stateMutex_;
  PendingSlot state_;

  // The handle of the latest drain task. Replacing it does not cancel the
  // task it held: that one has ended or is about to.
  struct DrainHandle {
    boost::asio::any_io_executor strand;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
    void cancel() const;
  };

  // Never held together with stateMutex_.
  std::mutex consumerTaskMutex_;
  std::optional<DrainHandle> consumerTask_;
};

}  // namespace pellimor
