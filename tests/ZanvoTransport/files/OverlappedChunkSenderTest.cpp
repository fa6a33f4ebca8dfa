// The overlapped chunk sender against a stream double whose writes hop over
// two strands of a thread pool, as a session's writes do, and take a random
// time to finish.
#include "ZanvoTransport/files/OverlappedChunkSender.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace asio = boost::asio;

namespace zanvo::testing {
namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Where a scripted step fails: at chunk `index` of `step`.
struct FailAt {
  std::string step;  // "prepare", "admit", "send" or "none"
  uint32_t index = 0;
};

/// Records what the sender did, in the order the double saw it.
class Recorder {
 public:
  explicit Recorder(asio::thread_pool& pool)
      : pool_(pool), session_(asio::make_strand(pool)), stream_(asio::make_strand(pool)) {}

  ChunkSendSteps steps(FailAt fail) {
    ChunkSendSteps steps;
    steps.prepare = [this, fail](uint32_t index) -> asio::awaitable<Bytes> {
      note("prepare", index);
      if (fail.step == "prepare" && fail.index == index) throw Failure("prepare");
      co_return Bytes{uint8_t(index & 0xff), uint8_t(index >> 8)};
    };
    steps.admit = [this, fail](uint32_t index) -> asio::awaitable<void> {
      note("admit", index);
      if (fail.step == "admit" && fail.index == index) throw Failure("admit");
      co_return;
    };
    steps.send = [this, fail](Bytes message) { return write(this, std::move(message), fail); };
    steps.sent = [this](uint32_t index) -> asio::awaitable<void> {
      std::lock_guard lock(mutex_);
      sent.push_back(index);
      // A chunk is reported only once its own write has finished.
      if (finished.size() <= index || !finished[index]) reportedEarly = true;
      co_return;
    };
    return steps;
  }

  /// Hands the message to the session's strand, then to the stream's, where
  /// writes are queued in arrival order; each then takes 0-300 µs.
  static asio::awaitable<void> write(Recorder* r, Bytes message, FailAt fail) {
    auto viaSession = [](Recorder* r, Bytes message, FailAt fail) -> asio::awaitable<void> {
      auto inStream = [](Recorder* r, Bytes message, FailAt fail) -> asio::awaitable<void> {
        const uint32_t index = uint32_t(message.at(0)) | uint32_t(message.at(1)) << 8;
        std::chrono::microseconds pause{};
        {
          std::lock_guard lock(r->mutex_);
          r->queued.push_back(index);
          ++r->inFlight;
          r->maxInFlight = std::max(r->maxInFlight, r->inFlight);
          pause = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300)(r->random_));
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        co_await timer.async_wait(asio::use_awaitable);
        std::lock_guard lock(r->mutex_);
        --r->inFlight;
        if (fail.step == "send" && fail.index == index) throw Failure("send");
        if (r->finished.size() <= index) r->finished.resize(index + 1);
        r->finished[index] = true;
      };
      co_await asio::co_spawn(r->stream_, inStream(r, std::move(message), fail), asio::use_awaitable);
    };
    co_await asio::co_spawn(r->session_, viaSession(r, std::move(message), fail), asio::use_awaitable);
  }

  /// Runs the sender on a strand of the pool; returns the failure's text, if any.
  std::optional<std::string> run(uint32_t count, FailAt fail) {
    ChunkSendSteps s = steps(fail);
    auto body = [](Recorder* r, uint32_t count, ChunkSendSteps s) -> asio::awaitable<std::optional<std::string>> {
      std::optional<std::string> failure;
      try {
        co_await sendChunksOverlapped(count, s);
      } catch (const Failure& e) {
        failure = e.what();
      }
      std::lock_guard lock(r->mutex_);
      r->inFlightAtReturn = r->inFlight;
      co_return failure;
    };
    return asio::co_spawn(asio::make_strand(pool_), body(this, count, std::move(s)), asio::use_future).get();
  }

  void note(const char* step, uint32_t index) {
    std::lock_guard lock(mutex_);
    if (std::string(step) == "admit") {
      admitted.push_back(index);
      // Admitted before its write started: nothing of it is queued yet.
      for (uint32_t q : queued) {
        if (q == index) admittedLate = true;
      }
    }
  }

  std::vector<uint32_t> queued, sent, admitted;
  std::vector<bool> finished;
  int inFlight = 0, maxInFlight = 0, inFlightAtReturn = -1;
  bool reportedEarly = false, admittedLate = false;

 private:
  asio::thread_pool& pool_;
  asio::strand<asio::thread_pool::executor_type> session_, stream_;
  std::mutex mutex_;
  std::mt19937 random_{12345};
};

std::vector<uint32_t> upTo(uint32_t count) {
  std::vector<uint32_t> values;
  for (uint32_t i = 0; i < count; ++i) values.push_back(i);
  return values;
}

TEST(OverlappedChunkSenderTest, WritesEveryChunkOnceInOrderWithAtMostTwoInTheStream) {
  asio::thread_pool pool(4);
  for (const uint32_t count : {0u, 1u, 2u, 3u, 300u}) {
    SCOPED_TRACE("count " + std::to_string(count));
    Recorder recorder(pool);
    EXPECT_EQ(recorder.run(count, {"none", 0}), std::nullopt);
    EXPECT_EQ(recorder.queued, upTo(count));
    EXPECT_EQ(recorder.admitted, upTo(count));
    EXPECT_EQ(recorder.sent, upTo(count));
    EXPECT_FALSE(recorder.reportedEarly);
    EXPECT_FALSE(recorder.admittedLate);
    EXPECT_LE(recorder.maxInFlight, int(maxChunkWritesInFlight));
    EXPECT_EQ(recorder.inFlightAtReturn, 0);
  }
}

TEST(OverlappedChunkSenderTest, AFailureEndsTheTransferOnlyOnceEveryWriteStartedHasEnded) {
  asio::thread_pool pool(4);
  struct Case {
    FailAt fail;
    std::vector<uint32_t> reported;  // chunks whose writes were reported done
    uint32_t mostQueued;             // writes that may have started
  };
  const Case cases[] = {
      {{"prepare", 0}, {}, 0},
      {{"prepare", 5}, upTo(5), 5},
      {{"admit", 0}, {}, 0},
      {{"admit", 7}, upTo(7), 7},
      {{"send", 0}, {}, 2},
      {{"send", 9}, upTo(9), 11},
      {{"send", 19}, upTo(19), 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail.step + " " + std::to_string(c.fail.index));
    Recorder recorder(pool);
    EXPECT_EQ(recorder.run(20, c.fail), c.fail.step);
    EXPECT_EQ(recorder.sent, c.reported);
    EXPECT_LE(recorder.queued.size(), c.mostQueued);
    EXPECT_GE(recorder.queued.size(), c.reported.size());
    // The writes that started are the first ones, in order.
    EXPECT_EQ(recorder.queued, upTo(uint32_t(recorder.queued.size())));
    EXPECT_EQ(recorder.inFlightAtReturn, 0);
    EXPECT_FALSE(recorder.reportedEarly);
  }
}

}  // namespace
}  // namespace zanvo::testing
