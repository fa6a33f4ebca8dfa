/*
 * Checks a queue that shows one approval request at a time and suspends each asking coroutine
 * until its answer comes. The fixture's io_context stands for the main thread and runs only when a
 * test calls settle(), so a test can look at the queue between an answer and the moment the caller
 * resumes. Coroutines started by ask() write what they saw into a Waiter, which the test then
 * compares with the queue's own state. Later tests leave the fixture's pattern to cover a caller
 * on another thread, a queue destroyed under its waiter, and the real request type.
 */
#include "Pellimor/models/common/ConnectionApprovalQueue.hpp"
#include "Pellimor/models/host/MacIncomingConnectionRequest.hpp"

#include "ZanvoSupport/Task.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellimor {
namespace {

namespace asio = boost::asio;

// Equality covers the label as well as the id, which lets a test tell apart two requests that
// share an id.
struct Request {
  boost::uuids::uuid id;
  std::string label;
  bool operator==(const Request&) const = default;
};

Request makeRequest(std::string label) { return Request{boost::uuids::random_generator()(), std::move(label)}; }

/// One awaiting caller, and what it saw when it resumed.
struct Waiter {
  std::optional<bool> answer;
  std::optional<Request> shownWhenResumed;  // what the queue showed then
  int resumeOrder = -1;
  zanvo::Task task;
};

class ApprovalQueueTest : public ::testing::Test {
 public:
  asio::io_context main;
  // Declared after main, so it is destroyed first, while the executor it was given still has its
  // context.
  ConnectionApprovalQueue<Request> queue{main.get_executor()};
  int notifications = 0;
  int resumed = 0;

  void SetUp() override { queue.setObserver([this] { ++notifications; }); }

  // The request is already pending on return, because settle() runs the coroutine up to its
  // suspension; successive calls therefore queue in call order. The Waiter lives on the heap
  // because the coroutine keeps its raw address, which must not change when the owning pointer is
  // moved into a vector.
  std::unique_ptr<Waiter> ask(Request request) {
    auto waiter = std::make_unique<Waiter>();
    waiter->task = zanvo::Task::start(main.get_executor(), wait(this, waiter.get(), std::move(request)));
    settle();
    return waiter;
  }

  static asio::awaitable<void> wait(ApprovalQueueTest* self, Waiter* waiter, Request request) {
    const bool answer = co_await self->queue.requestApproval(std::move(request));
    waiter->answer = answer;
    // Read straight after resuming, so it shows whether the queue had moved on before its caller
    // was told.
    waiter->shownWhenResumed = self->queue.currentChallenge();
    waiter->resumeOrder = self->resumed++;
  }

  void settle() {
    // A context that has run out of work counts as stopped, and poll() would then return at once
    // without running new handlers.
    main.restart();
    main.poll();
  }

  std::vector<std::string> pendingLabels() const {
    std::vector<std::string> out;
    for (const auto& r : queue.pendingRequests()) out.push_back(r.label);
    return out;
  }
};

TEST_F(ApprovalQueueTest, ShowsTheOldestRequestAndPromotesTheNextBeforeTheAnsweredCallerResumes) {
  const Request a = makeRequest("a"), b = makeRequest("b");
  auto first = ask(a);
  EXPECT_EQ(queue.currentChallenge(), a);
  auto second = ask(b);
  EXPECT_EQ(queue.currentChallenge(), a) << "a second request must not replace the shown one";
  EXPECT_EQ(pendingLabels(), (std::vector<std::string>{"a", "b"}));

  queue.resolve(a.id, true);
  // Checked before settle(): the next request is promoted inside resolve(), while the first caller
  // is still suspended.
  EXPECT_EQ(queue.currentChallenge(), b);
  settle();
  EXPECT_EQ(first->answer, true);
  EXPECT_EQ(first->shownWhenResumed, std::optional<Request>(b));
  EXPECT_FALSE(second->answer.has_value());

  queue.resolveCurrent(false);
  settle();
  EXPECT_EQ(second->answer, false);
  EXPECT_EQ(second->shownWhenResumed, std::optional<Request>());
  EXPECT_FALSE(queue.currentChallenge().has_value());
  EXPECT_TRUE(queue.pendingRequests().empty());
}

TEST_F(ApprovalQueueTest, AnswersForIdsThatAreNotPendingChangeNothing) {
  const Request a = makeRequest("a");
  queue.resolveCurrent(true);  // empty queue
  EXPECT_EQ(notifications, 0);
  auto waiter = ask(a);
  const int before = notifications;
  // A fresh random id matches no entry, so the observer must stay silent as well.
  queue.resolve(makeRequest("never submitted").id, true);
  EXPECT_EQ(notifications, before);
  EXPECT_EQ(queue.currentChallenge(), a);

  queue.resolve(a.id, true);
  settle();
  ASSERT_EQ(waiter->answer, true);
  // A late second answer finds no entry and resumes nobody twice.
  queue.resolve(a.id, false);
  queue.rejectAll();
  settle();
  EXPECT_EQ(waiter->answer, true);
  EXPECT_EQ(resumed, 1);
}

TEST_F(ApprovalQueueTest, RejectAllAnswersEveryoneFalseOldestFirstAfterEmptying) {
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (const char* label : {"a", "b", "c"}) waiters.push_back(ask(makeRequest(label)));
  // The queue is empty as soon as the call returns; the callers learn of it only in settle(),
  // which is why none of them sees another request on resuming.
  queue.rejectAll();
  EXPECT_FALSE(queue.currentChallenge().has_value());
  settle();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(waiters[i]->answer, false);
    EXPECT_EQ(waiters[i]->resumeOrder, i);
    EXPECT_EQ(waiters[i]->shownWhenResumed, std::optional<Request>());
  }
}

TEST_F(ApprovalQueueTest, ACallerCancelledBeforeAskingGetsFalseWithoutBeingShown) {
  auto waiter = std::make_unique<Waiter>();
  // The lambda captures nothing and takes pointers as parameters. Parameters are kept in the
  // coroutine's frame, whereas captures would vanish with the temporary closure at the end of this
  // statement.
  waiter->task = zanvo::Task::start(main.get_executor(), [](ApprovalQueueTest* self, Waiter* w) -> asio::awaitable<void> {
    // The cancellation lands while the caller is still busy with other work.
    // (A caller that keeps Asio's default gets operation_aborted from its next
    // co_await instead; this one asks to see the answer.)
    co_await asio::this_coro::throw_if_cancelled(false);
    // The hour never passes in the test; only the cancel ends this wait. Its error goes into a
    // variable instead of being thrown, so the coroutine goes on to ask with its cancellation
    // already set.
    asio::steady_timer busy(co_await asio::this_coro::executor, std::chrono::hours(1));
    boost::system::error_code ignored;
    co_await busy.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await wait(self, w, makeRequest("late"));
  }(this, waiter.get()));
  settle();
  waiter->task.cancel();
  settle();
  EXPECT_EQ(waiter->answer, false);
  EXPECT_EQ(notifications, 0) << "the request must never have been shown";
}

TEST_F(ApprovalQueueTest, CancellingTheShownRequestRemovesItShowsTheNextAndAnswersFalse) {
  const Request a = makeRequest("a"), b = makeRequest("b");
  auto first = ask(a);
  auto second = ask(b);
  first->task.cancel();
  settle();
  EXPECT_EQ(first->answer, false);
  EXPECT_EQ(first->shownWhenResumed, std::optional<Request>(b));
  EXPECT_EQ(queue.currentChallenge(), b);
  EXPECT_EQ(pendingLabels(), (std::vector<std::string>{"b"}));

  // Cancelling a waiter that has been answered already is harmless.
  queue.resolve(b.id, true);
  // The answer was given but the caller has not resumed yet, so the cancel falls between the two,
  // and the earlier true must win.
  second->task.cancel();
  settle();
  EXPECT_EQ(second->answer, true);
}

// An id need not be unique: one resolve() answers only the oldest match, and the twin, which
// differs by label, moves to the front.
TEST_F(ApprovalQueueTest, TwoPendingRequestsWithOneIdAreAnsweredOldestFirst) {
  Request a = makeRequest("a");
  Request twin = a;
  twin.label = "twin";
  auto first = ask(a);
  auto second = ask(twin);
  queue.resolve(a.id, true);
  settle();
  EXPECT_EQ(first->answer, true);
  EXPECT_FALSE(second->answer.has_value());
  EXPECT_EQ(queue.currentChallenge(), twin);
}

TEST_F(ApprovalQueueTest, AFloodOfRequestsIsShownOneAtATimeAndSweptAwayByRejectAll) {
  // A peer that opens connections as fast as it can must not get any of
  // them approved by accident, and nothing may stay suspended.
  std::vector<std::unique_ptr<Waiter>> waiters;
  std::vector<Request> requests;
  for (int i = 0; i < 500; ++i) {
    requests.push_back(makeRequest("flood " + std::to_string(i)));
    waiters.push_back(ask(requests.back()));
  }
  EXPECT_EQ(queue.currentChallenge(), requests.front());
  // Half of the callers give up on their own (their time-out cancels them).
  for (int i = 1; i < 500; i += 2) waiters[i]->task.cancel();
  settle();
  EXPECT_EQ(queue.pendingRequests().size(), 250u);
  EXPECT_EQ(queue.currentChallenge(), requests.front());
  // Approves request 0 alone. The 249 left are then rejected, so true is expected at index 0 and
  // false at the other 499, cancelled callers included.
  queue.resolveCurrent(true);
  queue.rejectAll();
  settle();
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(waiters[i]->answer.has_value()) << i;
    EXPECT_EQ(*waiters[i]->answer, i == 0) << i;
  }
}

TEST_F(ApprovalQueueTest, ACallerOnAnotherThreadHopsToTheMainActorAndBack) {
  asio::io_context network;
  // Keeps run() from returning while the network context has nothing to do, as when its only
  // coroutine waits for an answer from the main context.
  auto work = asio::make_work_guard(network);
  std::thread networkThread([&] { network.run(); });
  std::optional<bool> answer;
  std::thread::id resumedOn;
  const Request a = makeRequest("remote");
  auto task = zanvo::Task::start(network.get_executor(), [](ApprovalQueueTest* self, Request r, std::optional<bool>* out,
                                                            std::thread::id* thread) -> asio::awaitable<void> {
    *out = co_await self->queue.requestApproval(r);
    *thread = std::this_thread::get_id();
  }(this, a, &answer, &resumedOn));
  // The request arrives on the main actor.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The request comes from another thread at an unknown moment, so the main context is run in
  // short slices until it shows up. The deadline turns a lost request into a failed assertion
  // instead of a hang.
  while (!queue.currentChallenge() && std::chrono::steady_clock::now() < deadline) {
    main.restart();
    main.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(queue.currentChallenge(), a);
  queue.resolve(a.id, true);
  settle();
  // With the guard gone, run() returns once the coroutine has finished. Joining before the checks
  // also makes it correct to read the two results that the network thread wrote.
  work.reset();
  // Taken before the join, since a joined thread no longer has an id.
  const auto networkThreadID = networkThread.get_id();
  networkThread.join();
  EXPECT_EQ(answer, true);
  EXPECT_EQ(resumedOn, networkThreadID);
}

TEST_F(ApprovalQueueTest, DestroyingTheQueueAnswersItsWaitersFalse) {
  std::optional<bool> answer;
  {
    auto local = std::make_unique<ConnectionApprovalQueue<Request>>(main.get_executor());
    auto task = zanvo::Task::start(main.get_executor(), [](ConnectionApprovalQueue<Request>* q,
                                                            std::optional<bool>* out) -> asio::awaitable<void> {
      *out = co_await q->requestApproval(makeRequest("orphan"));
    }(local.get(), &answer));
    settle();
    ASSERT_TRUE(local->currentChallenge().has_value());
    // The waiter is still suspended inside the queue here. Its false answer arrives in the
    // settle() that follows, when the queue no longer exists.
    local.reset();
    settle();
  }
  EXPECT_EQ(answer, false);
}

// Two kinds of request share one queue, and each is found by the id inside its payload. The second
// is answered first, which must leave the older pairing request shown and its caller waiting.
TEST(MacIncomingConnectionRequestQueue, PairingAndVncRequestsQueueAndResolveByTheirPayloadIds) {
  asio::io_context main;
  ConnectionApprovalQueue<MacIncomingConnectionRequest> queue(main.get_executor());
  zanvo::PairingChallenge challenge;
  challenge.id = boost::uuids::random_generator()();
  challenge.peerDisplayName = "Viewer";
  challenge.verificationCode = "123 456";
  const auto pairing = MacIncomingConnectionRequest::pairing(challenge);
  const auto vnc = MacIncomingConnectionRequest::vencrypt({boost::uuids::random_generator()(), "192.0.2.7:51234"});
  ASSERT_EQ(pairing.id(), challenge.id);

  std::optional<bool> pairingAnswer, vncAnswer;
  // The helper may capture by reference because it runs to its end at once; the coroutine outlives
  // the call and so gets its values as parameters.
  auto askFor = [&](MacIncomingConnectionRequest r, std::optional<bool>* out) {
    return zanvo::Task::start(main.get_executor(), [](ConnectionApprovalQueue<MacIncomingConnectionRequest>* q,
                                                      MacIncomingConnectionRequest r,
                                                      std::optional<bool>* out) -> asio::awaitable<void> {
      *out = co_await q->requestApproval(std::move(r));
    }(&queue, std::move(r), out));
  };
  auto t1 = askFor(pairing, &pairingAnswer);
  auto t2 = askFor(vnc, &vncAnswer);
  main.poll();
  ASSERT_TRUE(queue.currentChallenge() && queue.currentChallenge()->pairingChallenge());
  queue.resolve(vnc.id(), true);  // the VNC viewer first, by its own id
  main.restart();
  main.poll();
  EXPECT_EQ(vncAnswer, true);
  EXPECT_FALSE(pairingAnswer.has_value());
  EXPECT_EQ(queue.currentChallenge(), pairing);
  queue.resolve(challenge.id, false);
  main.restart();
  main.poll();
  EXPECT_EQ(pairingAnswer, false);
}

}  // namespace
}  // namespace pellimor
