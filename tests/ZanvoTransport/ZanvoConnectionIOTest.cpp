/*
 * Checks the reading, writing, closing and timing rules of ZanvoConnectionIO over in-memory
 * connections, so that faults, stuck sends and unfinished handshakes can be switched on at will. A
 * test makes the loop first, then a StreamPair on it, and in most cases runs start() before moving
 * data. Calls go to client and server, while left and right beneath them inject faults and count
 * operations. Outcomes are compared as text, through errorText or strings filled by tasks. A
 * recurring rule is that a failed send, a timeout or a cancelled wait also shuts down the
 * connection below.
 */
#include "ZanvoTransport/MemoryConnection.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/ZanvoConnectionIO.hpp"

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Task.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

/// Two ready streams over an in-memory connection pair.
struct StreamPair {
  // The client sits on left and the server on right, so what the client sends is counted on left
  // and received on right.
  explicit StreamPair(IoContextMainActor& loop) {
    auto [a, b] = MemoryConnection::makePair(loop.executor());
    left = a;
    right = b;
    client = ZanvoConnectionIO::create(a, "test.client");
    server = ZanvoConnectionIO::create(b, "test.server");
  }
  // The two ends are started one after the other, which works because a memory connection gets
  // ready without its peer.
  asio::awaitable<void> start() {
    co_await client->startAndWaitReady(10, nullptr, false);
    co_await server->startAndWaitReady(10, nullptr, false);
  }
  std::shared_ptr<MemoryConnection> left, right;
  std::shared_ptr<ZanvoConnectionIO> client, server;
};

Bytes filled(std::size_t count, uint8_t value) { return Bytes(count, value); }

// Runs op to its end and gives back the error text, discarding a result. Exceptions of other types
// are not caught and fail the test. An awaitable does nothing until it is run, so calls written as
// arguments start in here.
template <class T>
std::string errorText(asio::awaitable<T> op, IoContextMainActor& loop) {
  try {
    loop.run(std::move(op), 10s);
  } catch (const TransportError& e) {
    return e.what();
  } catch (const CancellationError&) {
    return "cancelled";
  }
  return "no error";
}

TEST(ZanvoConnectionIO, ConcurrentWritesArriveWholeAndInOrder) {
  IoContextMainActor loop;
  StreamPair pair(loop);
  loop.run(pair.start());
  // One MiB per write is large enough to show interleaving if the stream were to split writes that
  // overlap.
  constexpr std::size_t size = 1 << 20;
  loop.run([&]() -> asio::awaitable<void> {
    auto writer = [](std::shared_ptr<ZanvoConnectionIO> s, uint8_t tag) -> asio::awaitable<void> {
      co_await s->send(filled(size, tag));
    };
    auto ex = co_await asio::this_coro::executor;
    Task a = Task::start(ex, writer(pair.client, 1));
    Task b = Task::start(ex, writer(pair.client, 2));
    Task c = Task::start(ex, writer(pair.client, 3));
    std::vector<uint8_t> seen;
    // A block is one writer's whole payload, so a single foreign byte in it means two writes were
    // mixed.
    for (int i = 0; i < 3; ++i) {
      Bytes block = co_await pair.server->receiveExact(size);
      EXPECT_TRUE(std::all_of(block.begin(), block.end(), [&](uint8_t v) { return v == block[0]; }));
      seen.push_back(block[0]);
    }
    co_await a.wait();
    co_await b.wait();
    co_await c.wait();
    // Which writer goes first is left open; sorting checks merely that each tag arrived once.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<uint8_t>{1, 2, 3}));
  }());
}

TEST(ZanvoConnectionIO, ExactReadsStageSurplusAndChunksReturnIt) {
  IoContextMainActor loop;
  StreamPair pair(loop);
  loop.run(pair.start());
  loop.run([&]() -> asio::awaitable<void> {
    co_await pair.client->send(filled(150, 9));
    Bytes first = co_await pair.server->receiveExact(50);
    EXPECT_EQ(first.size(), 50u);
    // The count is taken while 100 bytes are staged; if it is unchanged after the next read, that
    // read came from staging and not from the connection.
    const int receivesBefore = pair.right->receiveCount();
    Bytes rest = co_await pair.server->receiveChunk(10);  // all 100 staged bytes, beyond maxBytes
    EXPECT_EQ(rest.size(), 100u);
    EXPECT_EQ(pair.right->receiveCount(), receivesBefore);
    // Staging is empty by now, so a zero-length read that waited for data would hang here.
    EXPECT_TRUE((co_await pair.server->receiveExact(0)).empty());
    co_await pair.client->send(Bytes{});  // empty on an open stream: nothing sent
    EXPECT_EQ(pair.left->sendCount(), 1);
    // Switching the heartbeat off and on merely has to complete; no effect is asserted.
    co_await pair.client->setHeartbeatSuspended(true);
    co_await pair.client->setHeartbeatSuspended(false);
  }());
}

TEST(ZanvoConnectionIO, ClosedStreamRules) {
  IoContextMainActor loop;
  StreamPair pair(loop);
  loop.run(pair.start());
  loop.run([&]() -> asio::awaitable<void> {
    co_await pair.client->send(filled(60, 4));
    Bytes ten = co_await pair.server->receiveExact(10);  // stages the other 50
    EXPECT_EQ(ten.size(), 10u);
    co_await pair.server->close();
    // A second close must be harmless.
    co_await pair.server->close();
    EXPECT_EQ((co_await pair.server->receiveExact(20)).size(), 20u);  // served from staging
  }());
  // Thirty bytes are still staged here, yet a chunk read on a closed stream fails; exact reads are
  // served from staging as long as it holds enough.
  EXPECT_EQ(errorText(pair.server->receiveChunk(10), loop), "Remote peer closed the connection");
  // One byte more than the 30 staged, so the request cannot be met, and it must fail without using
  // any of them up.
  EXPECT_EQ(errorText(pair.server->receiveExact(31), loop), "Remote peer closed the connection");
  // An empty send reports the closed stream, while an empty batch, or one of empty pieces,
  // succeeds without looking at it.
  EXPECT_EQ(errorText(pair.server->send(Bytes{}), loop), "Remote peer closed the connection");
  EXPECT_EQ(errorText(pair.server->sendBatch({}), loop), "no error");
  EXPECT_EQ(errorText(pair.server->sendBatch({Bytes{}, Bytes{}}), loop), "no error");
  EXPECT_TRUE(loop.run(pair.server->receiveExact(0)).empty());
  // Of 60 bytes, 10 and 20 were read; the remaining 30 show that the failed calls took nothing.
  EXPECT_EQ(loop.run(pair.server->drainStaging()).size(), 30u);
  EXPECT_TRUE(pair.right->isCancelled());
}

TEST(ZanvoConnectionIO, PeerClosingMidRecordLeavesPartialBytesStaged) {
  IoContextMainActor loop;
  StreamPair pair(loop);
  loop.run(pair.start());
  loop.run(pair.client->send(filled(3, 1)));
  // Ends the stream after 3 of the 10 bytes the server is about to ask for.
  pair.left->finishSending();
  EXPECT_EQ(errorText(pair.server->receiveExact(10), loop), "Remote peer closed the connection");
  // The incomplete record is not lost: drainStaging still hands out the bytes that did arrive.
  EXPECT_EQ(loop.run(pair.server->drainStaging()), filled(3, 1));
}

TEST(ZanvoConnectionIO, SendBatchIsOneWrite) {
  IoContextMainActor loop;
  StreamPair pair(loop);
  loop.run(pair.start());
  loop.run(pair.client->sendBatch({Bytes{1}, Bytes{2, 3}, Bytes{4}}));
  // Three pieces go out as one transport send, joined in order.
  EXPECT_EQ(pair.left->sendCount(), 1);
  EXPECT_EQ(loop.run(pair.server->receiveExact(4)), (Bytes{1, 2, 3, 4}));
}

struct WriteResults {
  std::vector<std::string> texts;
};

// Appends the outcome of one send, in order of completion. The results object is held by pointer,
// so the caller must wait for the task before leaving.
asio::awaitable<void> recordSend(std::shared_ptr<ZanvoConnectionIO> stream, Bytes data, WriteResults* out) {
  try {
    co_await stream->send(std::move(data));
    out->texts.push_back("ok");
  } catch (const TransportError& e) {
    out->texts.push_back(e.what());
  }
}

TEST(ZanvoConnectionIO, CloseFailsQueuedWritesAndPendingRead) {
  IoContextMainActor loop;
  StreamPair pair(loop);
  loop.run(pair.start());
  // With sends held, the first write stays stuck in the connection and the other two queue behind
  // it, so close() meets both kinds.
  pair.left->holdSends(true);
  WriteResults results;
  std::string readOutcome;
  loop.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Task w1 = Task::start(ex, recordSend(pair.client, filled(10, 1), &results));
    Task w2 = Task::start(ex, recordSend(pair.client, filled(10, 2), &results));
    Task w3 = Task::start(ex, recordSend(pair.client, filled(10, 3), &results));
    Task reader = Task::start(ex, [](std::shared_ptr<ZanvoConnectionIO> s, std::string* out) -> asio::awaitable<void> {
      try {
        co_await s->receiveChunk(100);
        *out = "data";
      } catch (const TransportError& e) {
        *out = e.what();
      }
    }(pair.client, &readOutcome));
    // Gives the four tasks time to reach their waiting points; closing earlier would test calls on
    // a closed stream instead of pending ones.
    co_await sleepFor(20ms);
    co_await pair.client->close();
    co_await w1.wait();
    co_await w2.wait();
    co_await w3.wait();
    co_await reader.wait();
  }());
  EXPECT_EQ(results.texts, std::vector<std::string>(3, "Remote peer closed the connection"));
  EXPECT_EQ(readOutcome, "Remote peer closed the connection");
  EXPECT_EQ(errorText(pair.client->send(filled(1, 1)), loop), "Remote peer closed the connection");
}

TEST(ZanvoConnectionIO, SendErrorFailsEveryQueuedWriteAndCloses) {
  IoContextMainActor loop;
  StreamPair pair(loop);
  loop.run(pair.start());
  pair.left->holdSends(true);
  WriteResults results;
  loop.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Task w1 = Task::start(ex, recordSend(pair.client, filled(10, 1), &results));
    Task w2 = Task::start(ex, recordSend(pair.client, filled(10, 2), &results));
    Task w3 = Task::start(ex, recordSend(pair.client, filled(10, 3), &results));
    co_await sleepFor(20ms);
    // The fault is armed while the first write is still held; lifting the hold first could let
    // that write succeed.
    pair.left->failNthSend(0);
    pair.left->holdSends(false);
    co_await w1.wait();
    co_await w2.wait();
    co_await w3.wait();
  }());
  // The two writes that never reached the connection report the same cause as the one that failed.
  EXPECT_EQ(results.texts, std::vector<std::string>(3, "Network connection failed: injected fault"));
  // Later calls see a closed stream, not the original fault.
  EXPECT_EQ(errorText(pair.client->receiveChunk(1), loop), "Remote peer closed the connection");
}

TEST(ZanvoConnectionIO, CancelledReaderGetsCancellationAndStreamCloses) {
  IoContextMainActor loop;
  StreamPair pair(loop);
  loop.run(pair.start());
  std::string outcome;
  loop.run([&]() -> asio::awaitable<void> {
    auto read = [](std::shared_ptr<ZanvoConnectionIO> s, std::string* out) -> asio::awaitable<void> {
      try {
        co_await s->receiveExact(8);
        *out = "data";
      } catch (const CancellationError&) {
        *out = "cancelled";
      } catch (const std::exception& e) {
        *out = e.what();
      }
    };
    // The || operator cancels the loser: no data comes, so the timer wins after 30 ms and the
    // pending read is cancelled.
    co_await (read(pair.server, &outcome) || sleepFor(30ms));
  }());
  EXPECT_EQ(outcome, "cancelled");
  // Cancelling a read ends the whole stream, so a caller cannot give up on one read and start
  // another.
  EXPECT_EQ(errorText(pair.server->receiveChunk(1), loop), "Remote peer closed the connection");
}

TEST(ZanvoConnectionIO, PhaseWatchdogTimesOutWithPhaseName) {
  IoContextMainActor loop;
  StreamPair pair(loop);
  loop.run(pair.start());
  std::shared_ptr<ZanvoStreamIO> stream = pair.server;
  // A factory is used because an awaitable can be awaited just once, and this step is run twice.
  std::function<asio::awaitable<Bytes>()> step = [stream]() { return stream->receiveExact(4); };
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(errorText(runPhaseStep<Bytes>(stream, "RFB initialization", began + 200ms, step), loop),
            "Session initialization timed out during RFB initialization");
  // The bound is 10 ms below the deadline to leave room for timer inaccuracy; returning much
  // sooner would mean the deadline was not honoured.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 190ms);
  EXPECT_TRUE(pair.right->isCancelled());  // the watchdog closed the stream
  // The deadline has passed and the stream is closed as well; the timeout with the new phase name
  // must win over the closed-stream error.
  EXPECT_EQ(errorText(runPhaseStep<Bytes>(stream, "peer approval", began, step), loop),
            "Session initialization timed out during peer approval");
}

TEST(ZanvoConnectionIO, PhaseStepPassesSuccessAndCancellationThrough) {
  IoContextMainActor loop;
  StreamPair pair(loop);
  loop.run(pair.start());
  std::shared_ptr<ZanvoStreamIO> stream = pair.server;
  std::function<asio::awaitable<Bytes>()> step = [stream]() { return stream->receiveExact(2); };
  // The data is sent beforehand, so the step can finish well inside its five seconds and the
  // watchdog must not interfere.
  loop.run(pair.client->send(Bytes{5, 6}));
  EXPECT_EQ(loop.run(runPhaseStep<Bytes>(stream, "client acknowledgement", std::chrono::steady_clock::now() + 5s, step)),
            (Bytes{5, 6}));
  // A writer stuck in the transport is released by cancelling its caller.
  pair.right->holdSends(true);
  std::function<asio::awaitable<void>()> write = [stream]() { return stream->send(Bytes{1}); };
  std::string outcome;
  loop.run([&]() -> asio::awaitable<void> {
    auto guarded = [](std::shared_ptr<ZanvoStreamIO> s, std::function<asio::awaitable<void>()> w,
                      std::string* out) -> asio::awaitable<void> {
      try {
        co_await runPhaseStep<void>(s, "peer approval", std::chrono::steady_clock::now() + 5s, w);
        *out = "sent";
      } catch (const CancellationError&) {
        *out = "cancelled";
      } catch (const std::exception& e) {
        *out = e.what();
      }
    };
    // The timer ends at 50 ms, long before the 5 s deadline, so the result must be a cancellation
    // and not a phase timeout.
    co_await (guarded(stream, write, &outcome) || sleepFor(50ms));
    // Leaves the loop running a little longer so that pending close work can finish before the
    // checks.
    co_await sleepFor(20ms);
  }());
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_TRUE(pair.right->isCancelled());
}

TEST(ZanvoConnectionIO, ReadinessRules) {
  IoContextMainActor loop;
  {
    StreamPair pair(loop);
    // A stream closed before its start must report that and leave the connection untouched.
    loop.run(pair.client->close());
    EXPECT_EQ(errorText(pair.client->startAndWaitReady(10, nullptr, false), loop), "Remote peer closed the connection");
    EXPECT_FALSE(pair.left->wasStarted());
  }
  {
    StreamPair pair(loop);
    // A timeout of zero expires at once, even though this connection could get ready.
    EXPECT_EQ(errorText(pair.client->startAndWaitReady(0, nullptr, false), loop), "Session handshake timed out");
  }
  {
    StreamPair pair(loop);
    pair.left->setEstablishBehaviour(MemoryConnection::Establish::fail);
    auto control = std::make_shared<TLSVerificationControl>();
    EXPECT_EQ(errorText(pair.client->startAndWaitReady(10, control, true), loop),
              "Network connection failed: injected fault");
    // The last argument was true, so a failed start also cancels the pending verification.
    EXPECT_TRUE(control->isCancelled());
  }
}

TEST(ZanvoConnectionIO, DeadlinePausesWhileApprovalIsOnScreen) {
  IoContextMainActor loop;
  StreamPair pair(loop);
  pair.left->setEstablishBehaviour(MemoryConnection::Establish::hang);
  auto control = std::make_shared<TLSVerificationControl>();
  // While this flag is set the 0.5 s allowance must not run down.
  pair.left->setAwaitingHumanApproval(true);
  const auto began = std::chrono::steady_clock::now();
  std::string outcome;
  loop.run([&]() -> asio::awaitable<void> {
    auto wait = [](std::shared_ptr<ZanvoConnectionIO> s, std::shared_ptr<TLSVerificationControl> c,
                   std::string* out) -> asio::awaitable<void> {
      try {
        co_await s->startAndWaitReady(0.5, c, false);
        *out = "ready";
      } catch (const std::exception& e) {
        *out = e.what();
      }
    };
    auto ex = co_await asio::this_coro::executor;
    Task waiting = Task::start(ex, wait(pair.client, control, &outcome));
    co_await sleepFor(1200ms);
    // After 1.2 s a deadline that did not pause would long have expired and filled in outcome.
    EXPECT_TRUE(outcome.empty());
    pair.left->setAwaitingHumanApproval(false);
    co_await waiting.wait();
  }());
  EXPECT_EQ(outcome, "Session handshake timed out");
  // About 1.2 s of approval and then 0.5 s of allowance make 1.7 s; the bound leaves 200 ms of
  // slack.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1500ms);
  EXPECT_TRUE(pair.left->isCancelled());
  EXPECT_FALSE(control->isCancelled());  // cancelVerificationOnAbort was false
}

TEST(ZanvoConnectionIO, CancellingTheReadinessWaitCancelsConnectionAndControl) {
  IoContextMainActor loop;
  StreamPair pair(loop);
  pair.left->setEstablishBehaviour(MemoryConnection::Establish::hang);
  auto control = std::make_shared<TLSVerificationControl>();
  std::string outcome;
  loop.run([&]() -> asio::awaitable<void> {
    auto wait = [](std::shared_ptr<ZanvoConnectionIO> s, std::shared_ptr<TLSVerificationControl> c,
                   std::string* out) -> asio::awaitable<void> {
      try {
        co_await s->startAndWaitReady(10, c, true);
        *out = "ready";
      } catch (const CancellationError&) {
        *out = "cancelled";
      } catch (const std::exception& e) {
        *out = e.what();
      }
    };
    // The 100 ms timer cancels a wait that has 10 s left, so a timeout cannot be mistaken for the
    // cancellation.
    co_await (wait(pair.client, control, &outcome) || sleepFor(100ms));
    co_await sleepFor(10ms);
  }());
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_TRUE(pair.left->isCancelled());
  EXPECT_TRUE(control->isCancelled());
}

// g++ 12 cannot hold an initializer list of vectors in a coroutine frame.
std::vector<Bytes> twoPieces(Bytes a, Bytes b) {
  std::vector<Bytes> out;
  out.push_back(std::move(a));
  out.push_back(std::move(b));
  return out;
}

// The length is 5, matching payload(). The readers use just the second byte, so a payload must
// stay below 256 bytes.
Bytes lengthHeader() { return Bytes{0, 5}; }
Bytes payload() { return Bytes{1, 2, 3, 4, 5}; }

// A small length-prefixed exchange, run with the Nth read or write failing on
// either end: every failure must surface as a TransportError and leave both
// streams closed, and no run may hang.
asio::awaitable<void> exchange(std::shared_ptr<ZanvoConnectionIO> client, std::shared_ptr<ZanvoConnectionIO> server) {
  auto serve = [](std::shared_ptr<ZanvoConnectionIO> s) -> asio::awaitable<void> {
    // co_await is not allowed inside a catch block, so the error is kept and the stream closed
    // after it.
    std::exception_ptr failure;
    try {
      Bytes header = co_await s->receiveExact(2);
      Bytes body = co_await s->receiveExact(header[1]);
      std::vector<Bytes> reply = twoPieces(filled(1, 0), body);
      // The reply starts as {0} and becomes {0, 5}, the same header form as the request, followed
      // by the echoed body.
      reply[0].push_back(static_cast<uint8_t>(body.size()));
      co_await s->sendBatch(std::move(reply));
      Bytes bye = co_await s->receiveExact(1);
      EXPECT_EQ(bye[0], 0xEE);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Closing this end wakes the client if it is waiting for a reply that will not come; without
      // it the run could hang.
      co_await s->close();
      std::rethrow_exception(failure);
    }
  };
  auto ex = co_await asio::this_coro::executor;
  Task serverTask = Task::start(ex, serve(server));
  std::exception_ptr failure;
  try {
    std::vector<Bytes> hello = twoPieces(lengthHeader(), payload());
    co_await client->sendBatch(std::move(hello));
    Bytes header = co_await client->receiveExact(2);
    Bytes body = co_await client->receiveExact(header[1]);
    EXPECT_EQ(body, payload());
    // The closing byte gives the server one more read, and the client one more write, that can be
    // made to fail.
    co_await client->send(filled(1, 0xEE));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await client->close();
    // The server task is awaited even on failure so that it does not outlive the exchange; the
    // client's own error is the one reported.
    co_await serverTask.wait();
    std::rethrow_exception(failure);
  }
  co_await serverTask.wait();
  // Reached when the client saw no error, for example when the server failed on the final byte.
  if (serverTask.error()) std::rethrow_exception(serverTask.error());
}

TEST(ZanvoConnectionIO, EveryInjectedFaultFailsCleanly) {
  for (int side = 0; side < 2; ++side) {
    for (int kind = 0; kind < 2; ++kind) {
      // n rises until a run passes, which means the fault lies beyond the last operation. The
      // client makes two sends, so failing send 0 or 1 breaks the exchange and n = 2 ends the
      // loop.
      for (int n = 0;; ++n) {
        // A new loop and pair for each run keep a closed stream or an old fault from carrying
        // over.
        IoContextMainActor loop;
        StreamPair pair(loop);
        loop.run(pair.start());
        auto& faulty = side == 0 ? pair.left : pair.right;
        if (kind == 0) faulty->failNthReceive(n); else faulty->failNthSend(n);
        bool failed = false;
        try {
          // The time limit turns a hang into a failure, and an exception other than TransportError
          // is not caught here.
          loop.run(exchange(pair.client, pair.server), 5s);
        } catch (const TransportError&) {
          failed = true;
        }
        if (!failed) break;
        EXPECT_TRUE(pair.left->isCancelled() || pair.right->isCancelled());
        // Stops the open-ended loop if failures do not cease as n grows.
        ASSERT_LT(n, 10) << "a fault that never stops failing";
      }
    }
  }
}

}  // namespace
}  // namespace zanvo

namespace zanvo {
namespace {

TEST(ZanvoConnectionIO, NothingPassesBeforeReadiness) {
  IoContextMainActor loop;
  StreamPair pair(loop);
  const std::string refused = "Network connection failed: the connection is not ready";
  struct Case {
    const char* name;
    // The stream is passed as a parameter, so the coroutine frame holds its own reference to it.
    std::function<asio::awaitable<void>(std::shared_ptr<ZanvoConnectionIO>)> op;
  } cases[] = {
      {"send", [](auto s) -> asio::awaitable<void> { co_await s->send(filled(16, 1)); }},
      {"empty send", [](auto s) -> asio::awaitable<void> { co_await s->send(Bytes{}); }},
      {"receiveChunk", [](auto s) -> asio::awaitable<void> { (void)co_await s->receiveChunk(16); }},
      {"receiveExact", [](auto s) -> asio::awaitable<void> { (void)co_await s->receiveExact(4); }},
  };
  // The empty send is refused as well, so readiness is checked before the shortcut for empty data.
  for (const auto& c : cases) EXPECT_EQ(errorText(c.op(pair.client), loop), refused) << c.name;
  // Zero counts show that the refusals happened above the connection, with nothing passed down to
  // it.
  EXPECT_EQ(pair.left->sendCount(), 0);
  EXPECT_EQ(pair.left->receiveCount(), 0);
  // The refusals leave the stream usable once it is ready.
  loop.run(pair.start());
  loop.run(pair.client->send(filled(3, 7)));
  EXPECT_EQ(loop.run(pair.server->receiveExact(3)), filled(3, 7));
}

}  // namespace
}  // namespace zanvo
