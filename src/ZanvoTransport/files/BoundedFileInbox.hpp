#pragma once

#include "ZanvoSupport/StrandActor.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/OneShotContinuation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace zanvo {

/// A bounded first-in-first-out queue of file-transfer jobs run one at a
/// time in order, with drain barriers: a session's receive loop queues disk
/// work here and goes on reading. Barriers wait until every job queued before
/// them has run and never count against the capacity.
///
/// An actor; its runner is a task on its strand that awaits each job while
/// the inbox keeps accepting new ones. Made shared because the runner and
/// cancellation handling outlive a single call.
class BoundedFileInbox : public StrandActor, public std::enable_shared_from_this<BoundedFileInbox> {
 public:
  /// One job's work. It runs on the inbox's strand and usually hops to its
  /// owner; an error it throws is dropped (the job reports its own failures).
  using Work = std::function<boost::asio::awaitable<void>()>;

  static constexpr std::size_t hostCapacity = 80;
  static constexpr std::size_t viewerCapacity = 40;

  static std::shared_ptr<BoundedFileInbox> make(const boost::asio::any_io_executor& executor, std::size_t capacity);

  std::size_t capacity() const { return capacity_; }

  /// Queues `work`, tagged with `transferID` for `removeQueued`. False, and
  /// nothing queued, when the inbox is closed or already holds `capacity`
  /// jobs (the caller treats that as a queue overflow).
  boost::asio::awaitable<bool> enqueue(std::optional<boost::uuids::uuid> transferID, Work work);

  /// Drops every queued job tagged `transferID`; the running job, untagged
  /// jobs and barriers stay, and the rest keep their order.
  boost::asio::awaitable<void> removeQueued(boost::uuids::uuid transferID);

  /// Returns once every job queued before the call has finished. Throws
  /// `CancellationError` when the caller is cancelled (its barrier is
  /// removed) or the inbox is or becomes closed.
  boost::asio::awaitable<void> drainBarrier();

  /// Removes the first barrier with this ID and fails its caller with
  /// `CancellationError`; nothing when no such barrier is queued.
  boost::asio::awaitable<void> cancelBarrier(boost::uuids::uuid barrierID);

  /// Shuts the inbox for good: waiting barriers fail, queued jobs are dropped
  /// unrun, the runner is cancelled (the running job sees it where it waits)
  /// and later calls are refused.
  boost::asio::awaitable<void> close();

  /// Queued jobs and barriers (for tests and diagnostics).
  boost::asio::awaitable<std::size_t> queuedCount();

  /// Use `make`.
  BoundedFileInbox(const boost::asio::any_io_executor& executor, std::size_t capacity);

 private:
  struct Job {
    bool isBarrier = false;
    std::optional<boost::uuids::uuid> transferID;
    Work work;
    boost::uuids::uuid barrierID{};
    OneShotContinuation<void>::Ptr continuation;
  };

  boost::asio::awaitable<bool> enqueueBody(std::optional<boost::uuids::uuid> transferID, Work work);
  boost::asio::awaitable<void> removeQueuedBody(boost::uuids::uuid transferID);
  boost::asio::awaitable<void> drainBarrierBody();
  boost::asio::awaitable<void> cancelBarrierBody(boost::uuids::uuid barrierID);
  boost::asio::awaitable<void> closeBody();
  boost::asio::awaitable<std::size_t> queuedCountBody();
  static boost::asio::awaitable<void> runQueuedJobs(std::shared_ptr<BoundedFileInbox> inbox);

  void startRunnerIfIdle();

  const std::size_t capacity_;
  std::deque<Job> jobs_;
  Task runner_;
  bool running_ = false;
  bool closed_ = false;
  boost::uuids::random_generator randomUUID_;
};

}  // namespace zanvo
