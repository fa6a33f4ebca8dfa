#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace pellimor {

/// The identifier of an approval request: its `id()` when it has one (a
/// request that wraps several payload kinds), else its `id` field.
template <class T>
boost::uuids::uuid approvalRequestID(const T& request) {
  if constexpr (requires { request.id(); }) {
    return request.id();
  } else {
    return request.id;
  }
}

/// The one place where a background connection attempt waits for a person.
///
/// Requests are shown one at a time, oldest first (`currentChallenge`), and
/// each is answered exactly once: by `resolve`, by `rejectAll`, or with false
/// when the waiting task is cancelled. The queue has no time-out of its own;
/// callers bound the wait by cancelling it.
///
/// Confined to the main actor: every member except `requestApproval` must be
/// called on the executor given at construction; `requestApproval` may be
/// awaited from any executor and hops there itself. Answers resume their
/// waiters later, through the waiter's executor, so a resumed caller always
/// sees the queue already updated (the next request shown).
template <class T>
class ConnectionApprovalQueue {
 public:
  explicit ConnectionApprovalQueue(boost::asio::any_io_executor mainActor)
      : mainActor_(std::move(mainActor)), alive_(std::make_shared<ConnectionApprovalQueue*>(this)) {}

  ConnectionApprovalQueue(const ConnectionApprovalQueue&) = delete;
  ConnectionApprovalQueue& operator=(const ConnectionApprovalQueue&) = delete;

  /// Answers every request still pending with false.
  ~ConnectionApprovalQueue() {
    alive_.reset();
    rejectAll();
  }

  /// Queues `request` and waits for its answer: true only when the user
  /// approved it; false when it was denied, swept away by `rejectAll`, or the
  /// waiting task was cancelled before or during the wait. Never throws. May
  /// be awaited from any executor; the caller resumes on its own. (A caller
  /// already cancelled that keeps Asio's `throw_if_cancelled` default gets
  /// operation_aborted from the co_await itself, as from any other wait.)
  boost::asio::awaitable<bool> requestApproval(T request) {
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) co_return false;
    auto enqueue = [main = mainActor_, queue = std::weak_ptr<ConnectionApprovalQueue*>(alive_),
                    &request](auto handler) {
      const boost::uuids::uuid id = approvalRequestID(request);
      // The cancellation arrives on the caller's executor; it only posts the
      // answer to the main actor, behind the enqueue posted here.
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{main, queue, id});
      boost::asio::post(main, [queue, request = std::move(request), waiter = Waiter(new HandlerResumer<decltype(handler)>(std::move(handler)))]() mutable {
        auto alive = queue.lock();
        if (!alive) {
          resume(std::move(waiter), false);
          return;
        }
        (*alive)->entries_.push_back(PendingEntry{std::move(request), std::move(waiter)});
        (*alive)->promoteNext();
      });
    };
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        enqueue, boost::asio::use_awaitable);
  }

  /// Answers the oldest pending request with this id; any other id (never
  /// submitted, already answered) is ignored.
  void resolve(const boost::uuids::uuid& id, bool approved) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (approvalRequestID(it->challenge) != id) continue;
      PendingEntry entry = std::move(*it);
      entries_.erase(it);
      promoteNext();
      resume(std::move(entry.waiter), approved);
      return;
    }
  }

  /// Answers the request shown in `currentChallenge`; nothing when none is.
  void resolveCurrent(bool approved) {
    if (!currentChallenge_) return;
    resolve(approvalRequestID(*currentChallenge_), approved);
  }

  /// Shows the oldest pending request (none for an empty queue). Always
  /// notifies, also when the shown request does not change.
  void promoteNext() {
    if (entries_.empty()) {
      currentChallenge_.reset();
    } else {
      currentChallenge_ = entries_.front().challenge;
    }
    notify();
  }

  /// Answers every pending request with false, oldest first, after the queue
  /// has been emptied.
  void rejectAll() {
    std::vector<PendingEntry> snapshot = std::move(entries_);
    entries_.clear();
    currentChallenge_.reset();
    notify();
    for (auto& entry : snapshot) resume(std::move(entry.waiter), false);
  }

  /// The request shown to the user: the oldest pending one, or none.
  const std::optional<T>& currentChallenge() const { return currentChallenge_; }

  /// The pending requests in arrival order (first = oldest = shown).
  std::vector<T> pendingRequests() const {
    std::vector<T> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.challenge);
    return out;
  }

  /// Told, on the main actor, after every write of `currentChallenge` or the
  /// pending list.
  void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }

 private:
  // A suspended caller; resuming posts its handler to its own executor.
  class Resumer {
   public:
    virtual ~Resumer() = default;
    virtual void resume(bool answer) = 0;
  };
  template <class Handler>
  class HandlerResumer final : public Resumer {
   public:
    explicit HandlerResumer(Handler handler) : handler_(std::move(handler)) {}
    void resume(bool answer) override {
      auto executor = boost::asio::get_associated_executor(handler_);
      boost::asio::post(executor, [handler = std::move(handler_), answer]() mutable { std::move(handler)(answer); });
    }

   private:
    Handler handler_;
  };
  using Waiter = std::unique_ptr<Resumer>;

  struct PendingEntry {
    T challenge;
    Waiter waiter;
  };

  // Runs on the caller's executor when its task is cancelled: hands the
  // answer to the main actor, where the queue is looked up again (it may be
  // gone by then). An id already answered is ignored there.
  struct CancelWaiter {
    boost::asio::any_io_executor mainActor;
    std::weak_ptr<ConnectionApprovalQueue*> queue;
    boost::uuids::uuid id;

    void operator()(boost::asio::cancellation_type type) const {
      if (type == boost::asio::cancellation_type::none) return;
      boost::asio::post(mainActor, [queue = queue, id = id] {
        if (auto alive = queue.lock()) (*alive)->resolve(id, false);
      });
    }
  };

  // The waiter resumes through its own executor, after the queue's update.
  static void resume(Waiter waiter, bool answer) {
    waiter->resume(answer);
  }

  void notify() {
    if (observer_) observer_();
  }

  boost::asio::any_io_executor mainActor_;
  std::shared_ptr<ConnectionApprovalQueue*> alive_;
  std::optional<T> currentChallenge_;
  std::vector<PendingEntry> entries_;
  std::function<void()> observer_;
};

}  // namespace pellimor
