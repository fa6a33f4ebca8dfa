/*
 * Tests two hand-over points for encoder results that may arrive from another thread. The gate
 * lets one coroutine wait for a single result: wait() runs a submitting callback, and the first
 * finish(), the timeout or a cancellation decides the outcome. The collector is a plain slot in
 * which the latest store wins and take() empties it. waitOn turns whatever ends a wait into an
 * Outcome value, so the tests can inspect it once the event loop has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ZanvoCodec/VideoAsyncOutputGate.hpp"
#include "ZanvoCodec/VideoOutputCollector.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Task.hpp"

namespace zanvo {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The index is what the tests tell frames apart by; the payload is the same each time.
EncodedVideoFrame frameNumber(uint32_t index) {
  EncodedVideoFrame frame;
  frame.frameIndex = index;
  frame.sampleData = {0, 0, 0, 1, 0x65};
  return frame;
}

// What a wait ended with: a frame index or an error.
struct Outcome {
  std::optional<uint32_t> frameIndex;
  std::optional<CodecError> error;
};

// Errors of type CodecError become part of the result; any other exception leaves the coroutine.
// The gate is taken by value so that the coroutine shares ownership of it while suspended.
asio::awaitable<Outcome> waitOn(std::shared_ptr<VideoAsyncOutputGate> gate, std::chrono::milliseconds timeout,
                                std::function<void()> submitting) {
  Outcome outcome;
  try {
    EncodedVideoFrame frame = co_await gate->wait(timeout, std::move(submitting));
    outcome.frameIndex = frame.frameIndex;
  } catch (const CodecError& error) {
    outcome.error = error;
  }
  co_return outcome;
}

// Results may arrive before anyone waits. The first is kept, the later frame and error are
// ignored, and submitting is still called although the answer is already there.
TEST(VideoAsyncOutputGate, FirstResultDeliveredBeforeTheWaitWins) {
  IoContextMainActor loop;
  auto gate = std::make_shared<VideoAsyncOutputGate>();
  gate->finish(frameNumber(1));
  gate->finish(frameNumber(2));
  gate->finish(CodecError::videoEncodeTimedOut());
  bool submitted = false;
  const Outcome outcome = loop.run(waitOn(gate, 2s, [&] { submitted = true; }));
  EXPECT_TRUE(submitted);
  EXPECT_EQ(outcome.frameIndex, 1u);
}

TEST(VideoAsyncOutputGate, ResultFromAnotherThreadResumesTheWaiterOnce) {
  IoContextMainActor loop;
  auto gate = std::make_shared<VideoAsyncOutputGate>();
  std::thread producer;
  const Outcome outcome = loop.run(waitOn(gate, 2s, [&] {
    // The thread starts inside submitting and sleeps briefly, which gives the coroutine time to
    // suspend before the result arrives. It holds its own reference to the gate.
    producer = std::thread([gate] {
      std::this_thread::sleep_for(20ms);
      gate->finish(frameNumber(7));
      gate->finish(CodecError::videoEncodeFailed(-1));
    });
  }));
  // The join also waits for the second finish(), and destroying a thread that is still joinable
  // would end the process.
  producer.join();
  EXPECT_EQ(outcome.frameIndex, 7u);
  EXPECT_FALSE(outcome.error);
}

TEST(VideoAsyncOutputGate, SubmissionFailureInsideSubmittingIsTheOutcome) {
  IoContextMainActor loop;
  auto gate = std::make_shared<VideoAsyncOutputGate>();
  // finish() is called from within wait() itself, before the coroutine has suspended, so the gate
  // must cope with that nesting.
  const Outcome outcome = loop.run(waitOn(gate, 2s, [gate] { gate->finish(CodecError::videoEncodeFailed(-12902)); }));
  EXPECT_EQ(outcome.error, CodecError::videoEncodeFailed(-12902));
}

TEST(VideoAsyncOutputGate, TimesOutAndDropsTheLateOutput) {
  IoContextMainActor loop;
  auto gate = std::make_shared<VideoAsyncOutputGate>();
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = loop.run(waitOn(gate, 50ms, [] {}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(outcome.error, CodecError::videoEncodeTimedOut());
  gate->finish(frameNumber(3));  // dropped, nobody is resumed
  // Turns the loop once more, so that anything the late finish() had queued would run inside the
  // test.
  loop.run([]() -> asio::awaitable<void> { co_return; }());
}

// The results are written through references, so the caller's variables must outlive the task. The
// 5 s limit is far longer than the tests need, which keeps a timeout from being mistaken for a
// cancellation.
asio::awaitable<void> recordOutcome(std::shared_ptr<VideoAsyncOutputGate> gate, Outcome& out, bool& submitted,
                                    const Task* cancelSelfFirst) {
  if (cancelSelfFirst) {
    // The cancellation lands during a non-cancellable hop, before the wait
    // starts; this caller has chosen to carry on after cancellation.
    co_await asio::this_coro::throw_if_cancelled(false);
    // With the default setting, the next co_await after this cancel would throw, and the wait
    // under test would never be reached.
    cancelSelfFirst->cancel();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  out = co_await waitOn(gate, 5s, [&submitted] { submitted = true; });
}

TEST(VideoAsyncOutputGate, CancellingTheWaiterFailsWithTheCancelledStatus) {
  IoContextMainActor loop;
  auto gate = std::make_shared<VideoAsyncOutputGate>();
  Outcome outcome;
  bool submitted = false;
  Task task = Task::start(loop.executor(), recordOutcome(gate, outcome, submitted, nullptr));
  loop.run([](Task& t) -> asio::awaitable<void> {
    // The pause lets the other coroutine enter its wait, so the cancellation hits a waiter that
    // has already submitted.
    co_await sleepFor(20ms);
    t.cancel();
    co_await t.wait();
  }(task));
  EXPECT_TRUE(submitted);
  EXPECT_EQ(outcome.error, CodecError::videoEncodeFailed(-12915));
  // The cancellation surfaced as a CodecError that waitOn caught, so the task itself finished
  // normally.
  EXPECT_EQ(task.error(), nullptr);
  gate->finish(frameNumber(9));  // the late output is dropped
}

TEST(VideoAsyncOutputGate, AlreadyCancelledCallerSubmitsNothing) {
  IoContextMainActor loop;
  auto gate = std::make_shared<VideoAsyncOutputGate>();
  Outcome outcome;
  bool submitted = false;
  Task task;
  // The coroutine receives the address of task before the assignment has happened. It must
  // therefore not use the pointer until the loop runs, by which time task holds the started work.
  task = Task::start(loop.executor(), recordOutcome(gate, outcome, submitted, &task));
  loop.run([](Task& t) -> asio::awaitable<void> { co_await t.wait(); }(task));
  if (auto e = task.error()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      ADD_FAILURE() << x.what();
    }
  }
  EXPECT_FALSE(submitted);
  EXPECT_EQ(outcome.error, CodecError::videoEncodeFailed(-12915));
}

// Unlike the gate, the slot keeps the newest result: the error stored by the second thread
// replaces frame 1. The join makes that order certain.
TEST(VideoOutputCollector, LaterStoreReplacesAndTakingEmptiesTheSlot) {
  VideoOutputCollector<EncodedVideoFrame> collector;
  EXPECT_FALSE(collector.take());
  collector.store(frameNumber(1));
  std::thread other([&] { collector.store(CodecError::videoEncodeFailed(-4)); });
  other.join();
  auto result = collector.take();
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<CodecError>(*result), CodecError::videoEncodeFailed(-4));
  EXPECT_FALSE(collector.take());
  collector.store(frameNumber(2));
  result = collector.take();
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<EncodedVideoFrame>(*result).frameIndex, 2u);
}

}  // namespace
}  // namespace zanvo
