/*
 * Tests two test helpers: a pair of connected in-memory streams, and a grinder that feeds input
 * cut into different chunks. The stream tests run coroutines on one loop and use short sleeps to
 * let a reader get under way before the stream is closed or the read cancelled. The grinder tests
 * check both the plans and that a split-dependent result is reported.
 */
#include "support/MemoryByteStream.hpp"
#include "support/SplitGrinder.hpp"

#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Task.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace zanvo::testing {
namespace {

TEST(MemoryByteStreamTest, BytesArriveInOrderAndCloseEndsTheReader) {
  IoContextMainActor loop;
  auto [a, b] = MemoryByteStream::makePair(loop.executor());
  loop.run([&]() -> asio::awaitable<void> {
    co_await a->write(bytesOf("hello "));
    co_await a->write(bytesOf("world"));
    EXPECT_EQ(co_await b->readExact(11), bytesOf("hello world"));
    // The stream is passed as a parameter, which is copied into the coroutine frame. A capture
    // would dangle, since the lambda object is gone before the body resumes.
    Task reader = Task::start(loop.executor(), [](MemoryByteStream::Ptr s) -> asio::awaitable<void> {
      co_await s->readSome(10);
    }(b));
    co_await sleepFor(1ms);
    a->close();
    co_await reader.wait();
    EXPECT_NE(reader.error(), nullptr);
    // Rethrowing a null exception_ptr is undefined, and the EXPECT above does not stop the test.
    if (reader.error()) {
      EXPECT_THROW(std::rethrow_exception(reader.error()), MemoryStreamError);
    }
    EXPECT_THROW(co_await a->write(bytesOf("x")), MemoryStreamError);
  }());
}

TEST(MemoryByteStreamTest, InjectedFaultFailsTheNthOperationAndClosesTheStream) {
  IoContextMainActor loop;
  auto [a, b] = MemoryByteStream::makePair(loop.executor());
  // The count starts at zero: write 0 ("ok") succeeds and write 1 ("lost") fails.
  a->failNthWrite(1);
  loop.run([&]() -> asio::awaitable<void> {
    co_await a->write(bytesOf("ok"));
    try {
      co_await a->write(bytesOf("lost"));
      ADD_FAILURE() << "second write should fail";
    } catch (const MemoryStreamError& e) {
      EXPECT_EQ(e.kind(), MemoryStreamError::Kind::injectedFault);
    }
    EXPECT_TRUE(a->isClosed());
    EXPECT_EQ(co_await b->readSome(100), bytesOf("ok"));  // what was written stays readable
  }());
}

TEST(MemoryByteStreamTest, CancellingAReadEndsItWithCancellation) {
  IoContextMainActor loop;
  auto [a, b] = MemoryByteStream::makePair(loop.executor());
  Task reader = Task::start(loop.executor(), [](MemoryByteStream::Ptr s) -> asio::awaitable<void> {
    co_await s->readSome(10);
  }(b));
  loop.run([&]() -> asio::awaitable<void> {
    co_await sleepFor(1ms);
    // The pause before this gives the read time to be pending, so the cancel interrupts a waiting
    // operation.
    reader.cancel();
    co_await reader.wait();
  }());
  EXPECT_TRUE(Task::isCancellation(reader.error()));
}

TEST(SplitGrinderTest, PlansCoverEveryTwoPieceSplitAndByteByByte) {
  const Bytes input = bytesOf("abcd");
  const auto plans = splitPlans(input);
  ASSERT_EQ(plans.size(), 4u);  // splits at 1, 2, 3 and byte by byte
  for (const auto& plan : plans) {
    Bytes joined;
    for (const auto& chunk : plan) joined.insert(joined.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(joined, input) << describePlan(plan);
  }
  EXPECT_EQ(plans[0][0].size(), 1u);
  EXPECT_EQ(plans[2][0].size(), 3u);
  EXPECT_EQ(plans[3].size(), 4u);
  // With a stride the last split is still tried.
  const auto strided = splitPlans(bytesOf("abcdefgh"), 3);
  // The byte-by-byte plan comes last, so the final two-piece split is second from the end; here it
  // cuts 8 bytes into 7 and 1.
  EXPECT_EQ(strided[strided.size() - 2][0].size(), 7u);
}

TEST(SplitGrinderTest, ReportsAnOutcomeThatDependsOnTheSplit) {
  // A "parser" that wrongly looks only at the first chunk must be caught.
  auto firstChunkOnly = [](const ChunkPlan& plan) { return plan.front().size(); };
  // The macro demands exactly one non-fatal failure containing this text, so the grinder must stop
  // at or merge its reports: split at 1 gives 1, split at 2 gives 2.
  EXPECT_NONFATAL_FAILURE(expectSameOutcomeForEverySplit(bytesOf("xyz"), firstChunkOnly), "split at 1");
}

}  // namespace
}  // namespace zanvo::testing
