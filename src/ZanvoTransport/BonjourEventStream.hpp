#pragma once

#include "ZanvoTransport/BonjourRecords.hpp"
#include "ZanvoTransport/OneShotContinuation.hpp"

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zanvo {

/// The events of one browse, buffered without bound, read by one consumer.
/// The stream ends exactly once: when its producer finishes it or when the
/// consumer drops it; the termination handler then runs once.
class BonjourEventStream {
 public:
  /// The producer's side; every member is safe from any thread.
  class Channel {
   public:
    /// Queues an event; ignored once the stream has ended.
    void yield(BonjourDiscoveryEvent event);
    /// Ends the stream after the queued events; later calls do nothing.
    void finish();
    bool isFinished() const;

   private:
    friend class BonjourEventStream;
    mutable std::mutex mutex_;
    std::deque<BonjourDiscoveryEvent> events_;
    bool finished_ = false;
    OneShotContinuation<void>::Ptr waiter_;
    std::function<void()> onTermination_;
  };

  /// A stream fed through `channel`; `onTermination` runs (on the thread
  /// that ends the stream, never under a lock) when it ends.
  BonjourEventStream(std::shared_ptr<Channel> channel, std::function<void()> onTermination);
  BonjourEventStream(BonjourEventStream&&) noexcept = default;
  BonjourEventStream& operator=(BonjourEventStream&&) noexcept;
  ~BonjourEventStream();

  /// The next event, or nothing once the stream has ended and every queued
  /// event was read. One caller at a time; resumes on the caller's executor.
  boost::asio::awaitable<std::optional<BonjourDiscoveryEvent>> next();

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace zanvo
