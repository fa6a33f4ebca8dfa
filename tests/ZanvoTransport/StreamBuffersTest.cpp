/*
 * Exercises the byte staging buffer, the write queue, the one-shot continuation and the transport
 * error texts without opening a socket. The buffer and queue tests check head and stored size as
 * well as the returned bytes, so they pin down when consumed entries are dropped from storage. The
 * queue's failure test needs coroutines that are really suspended; makeWrite parks them on an
 * event loop, and their outcomes show only after that loop is polled again.
 */
#include "ZanvoTransport/ByteStagingBuffer.hpp"
#include "ZanvoTransport/FIFOByteWriteQueue.hpp"
#include "ZanvoTransport/OneShotContinuation.hpp"
#include "ZanvoTransport/TransportError.hpp"

#include "ZanvoSupport/IoContextMainActor.hpp"

#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <thread>

#include <numeric>

namespace zanvo {
namespace {

// Byte i is (i * 7 + 1) mod 256, so the run starts 1, 8, 15 and repeats only after 256 bytes. A
// take from a slightly wrong offset therefore yields different content.
Bytes sequence(std::size_t count) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
  return out;
}

TEST(ByteStagingBuffer, TakeZeroAndTakeAllOnEmptyChangeNothing) {
  ByteStagingBuffer buffer;
  EXPECT_TRUE(buffer.take(0).empty());
  EXPECT_TRUE(buffer.takeAll().empty());
  buffer.append(sequence(5));
  EXPECT_TRUE(buffer.take(0).empty());
  EXPECT_EQ(buffer.availableCount(), 5u);
  EXPECT_EQ(buffer.head(), 0u);
}

TEST(ByteStagingBuffer, DropsConsumedPrefixOnlyWhenLargeAndHalf) {
  // 70000 of 100000 is large and over half, so the prefix goes and head returns to 0. 70000 of
  // 200000 is under half, and 999 of 1000 is too small, so head stays. Taking 1000 of 1000 empties
  // the buffer, which resets head at any size.
  struct Case {
    std::size_t staged, taken, expectedHead;
  } cases[] = {{100000, 70000, 0}, {200000, 70000, 70000}, {1000, 999, 999}, {1000, 1000, 0}};
  for (const auto& c : cases) {
    ByteStagingBuffer buffer;
    const Bytes all = sequence(c.staged);
    buffer.append(all);
    const Bytes first = buffer.take(c.taken);
    EXPECT_EQ(first, Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.taken)));
    EXPECT_EQ(buffer.head(), c.expectedHead) << c.staged << "/" << c.taken;
    EXPECT_EQ(buffer.availableCount(), c.staged - c.taken);
    EXPECT_EQ(buffer.takeAll(), Bytes(all.begin() + static_cast<std::ptrdiff_t>(c.taken), all.end()));
    EXPECT_EQ(buffer.storage().size(), 0u);
  }
}

TEST(ByteStagingBuffer, TakingTheLastByteEmptiesStorage) {
  ByteStagingBuffer buffer;
  buffer.append(sequence(3));
  buffer.take(2);
  // One byte is left after the first take, so this one reaches the end and must reset both storage
  // and head, whatever the size.
  buffer.take(1);
  EXPECT_EQ(buffer.storage().size(), 0u);
  EXPECT_EQ(buffer.head(), 0u);
  buffer.append(sequence(2));
  EXPECT_EQ(buffer.take(2), sequence(2));
}

TEST(ByteStagingBufferDeathTest, TakingMoreThanStagedStops) {
  // The block runs in a child process, so the stop does not end the test run. Asking for 3 of 2
  // staged bytes breaks the precondition of take.
  EXPECT_DEATH(
      {
        ByteStagingBuffer buffer;
        buffer.append(sequence(2));
        buffer.take(3);
      },
      "");
}

struct Outcome {
  int successes = 0;
  std::vector<int> failedOrder;
};

// The parked coroutine keeps a raw pointer to outcome, so outcome must live until the write has
// been resumed and the loop polled.
PendingStreamWrite makeWrite(IoContextMainActor& loop, int tag, Outcome& outcome) {
  PendingStreamWrite write{Bytes{static_cast<uint8_t>(tag)}, nullptr};
  // Park a waiter on the continuation so resumes become observable.
  auto captured = std::make_shared<OneShotContinuation<void>::Ptr>();
  // Slot, pointer and tag are passed as arguments because the coroutine frame copies its
  // parameters. Captures would belong to the temporary lambda, which is gone before the coroutine
  // first runs.
  boost::asio::co_spawn(
      loop.context(),
      [](std::shared_ptr<OneShotContinuation<void>::Ptr> slot, Outcome* out, int t) -> boost::asio::awaitable<void> {
        try {
          std::function<void(const OneShotContinuation<void>::Ptr&)> start =
              [slot](const OneShotContinuation<void>::Ptr& c) { *slot = c; };
          co_await OneShotContinuation<void>::suspend(start);
          ++out->successes;
        } catch (const TransportError&) {
          out->failedOrder.push_back(t);
        }
      }(captured, &outcome, tag),
      boost::asio::detached);
  // Runs the coroutine up to its suspension. Only then has start filled the slot; read earlier,
  // the write would get an empty continuation.
  loop.context().poll();
  write.continuation = *captured;
  return write;
}

TEST(FIFOByteWriteQueue, CompactsAfterSixtyFourPopsOfOneHundred) {
  IoContextMainActor loop;
  Outcome outcome;
  // The two counts sit on either side of the compaction point: after 63 pops all 100 entries are
  // still stored, after 64 only the 36 unread ones.
  for (int pops : {63, 64}) {
    FIFOByteWriteQueue queue;
    for (int i = 0; i < 100; ++i) queue.enqueue(PendingStreamWrite{Bytes{static_cast<uint8_t>(i)}, nullptr});
    for (int i = 0; i < pops; ++i) {
      auto write = queue.popFirst();
      ASSERT_TRUE(write);
      EXPECT_EQ(write->data[0], i);
    }
    if (pops == 64) {
      EXPECT_EQ(queue.head(), 0u);
      EXPECT_EQ(queue.storedCount(), 36u);
    } else {
      EXPECT_EQ(queue.head(), 63u);
      EXPECT_EQ(queue.storedCount(), 100u);
    }
    // Compaction must neither skip nor repeat an entry, so the next one out still carries the
    // number of pops made.
    EXPECT_EQ(queue.popFirst()->data[0], pops);
  }
}

TEST(FIFOByteWriteQueue, FailAllResumesOnlyWaitingWritersInOrder) {
  IoContextMainActor loop;
  Outcome outcome;
  FIFOByteWriteQueue queue;
  for (int i = 0; i < 5; ++i) queue.enqueue(makeWrite(loop, i, outcome));
  std::vector<PendingStreamWrite> handedOut;
  // Popped writes are the caller's to resume. failAll may reach only 3 and 4, which leaves 0 to 2
  // pending until they are resumed below.
  for (int i = 0; i < 3; ++i) handedOut.push_back(*queue.popFirst());
  queue.failAll(std::make_exception_ptr(TransportError::connectionClosed()));
  loop.context().poll();
  EXPECT_EQ(outcome.failedOrder, (std::vector<int>{3, 4}));
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.popFirst());
  for (auto& w : handedOut) w.continuation->resumeReturning();
  loop.context().poll();
  EXPECT_EQ(outcome.successes, 3);
}

TEST(OneShotContinuation, OnlyTheFirstResumeCounts) {
  IoContextMainActor loop;
  // All three resumes happen inside start. The 7 must survive the later value and the later error.
  const int value = loop.run([]() -> boost::asio::awaitable<int> {
    std::function<void(const OneShotContinuation<int>::Ptr&)> start = [](const OneShotContinuation<int>::Ptr& c) {
      c->resumeReturning(7);
      c->resumeReturning(8);
      c->resumeThrowing(TransportError::connectionClosed());
      EXPECT_FALSE(c->isPending());
    };
    co_return co_await OneShotContinuation<int>::suspend(start);
  }());
  EXPECT_EQ(value, 7);
  EXPECT_THROW(loop.run([]() -> boost::asio::awaitable<void> {
    std::function<void(const OneShotContinuation<void>::Ptr&)> start = [](const OneShotContinuation<void>::Ptr& c) {
      // Joining the thread puts its error ahead of the plain resume below, so run has to throw
      // even though the first resume came from another thread.
      std::thread([c] { c->resumeThrowing(TransportError::handshakeTimeout()); }).join();
      c->resumeReturning();
    };
    co_await OneShotContinuation<void>::suspend(start);
  }()),
               TransportError);
}

TEST(TransportError, TextsAndEquality) {
  struct Case {
    TransportError error;
    std::string text;
  } cases[] = {
      {TransportError::invalidPort(0), "Invalid TCP port 0"},
      {TransportError::listenerFailed("x"), "Network listener failed: x"},
      {TransportError::connectionFailed("refused"), "Network connection failed: refused"},
      {TransportError::phaseTimeout("RFB initialization"), "Session initialization timed out during RFB initialization"},
      {TransportError::rendezvousHTTP(404, "HTTP 404"), "Rendezvous HTTP 404: HTTP 404"},
      {TransportError::peerIdentityMismatch("aa", "bb"),
       "Control hello fingerprint bb did not match authenticated TLS certificate aa"},
      {TransportError::protocolVersionMismatch(3), "Incompatible Pellimor transport version 3"},
      {TransportError::connectionClosed(), "Remote peer closed the connection"},
      {TransportError::handshakeTimeout(), "Session handshake timed out"},
      {TransportError::rateLimited(), "Connection rejected due to rate limiting"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.what(), c.text);
  EXPECT_NE(TransportError::connectionClosed(), TransportError::handshakeTimeout());
  EXPECT_EQ(TransportError::rendezvousHTTP(500, "m"), TransportError::rendezvousHTTP(500, "m"));
  EXPECT_NE(TransportError::rendezvousHTTP(500, "m"), TransportError::rendezvousHTTP(501, "m"));
  EXPECT_NE(TransportError::listenerFailed("a"), TransportError::connectionFailed("a"));
  // The expected fingerprint is the first argument and the actual one the second, while the
  // message text names them the other way round.
  EXPECT_EQ(TransportError::peerIdentityMismatch("aa", "bb").expected(), "aa");
  EXPECT_EQ(TransportError::peerIdentityMismatch("aa", "bb").actual(), "bb");
}

}  // namespace
}  // namespace zanvo
