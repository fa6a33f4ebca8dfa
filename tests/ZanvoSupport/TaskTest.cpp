#include "ZanvoSupport/Task.hpp"

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/StrandActor.hpp"

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace zanvo {
namespace {

TEST(TaskTest, CancelEndsAPendingSleepWithCancellationError) {
  IoContextMainActor loop;
  bool sawCancellation = false;
  Task task = Task::start(loop.executor(), [](bool& saw) -> asio::awaitable<void> {
    try {
      co_await sleepFor(1h);
    } catch (const CancellationError&) {
      saw = true;
      throw;
    }
  }(sawCancellation));
  loop.run([&]() -> asio::awaitable<void> {
    co_await sleepFor(5ms);
    EXPECT_TRUE(task.isRunning());
    task.cancel();
    co_await task.wait();
  }());
  EXPECT_TRUE(sawCancellation);
  EXPECT_FALSE(task.isRunning());
  EXPECT_TRUE(Task::isCancellation(task.error()));
}

TEST(TaskTest, WaitReportsHowTheBodyEnded) {
  IoContextMainActor loop;
  Task ok = Task::start(loop.executor(), []() -> asio::awaitable<void> { co_await sleepFor(1ms); }());
  Task failing = Task::start(loop.executor(), []() -> asio::awaitable<void> {
    co_await sleepFor(1ms);
    throw std::runtime_error("boom");
  }());
  loop.run([&]() -> asio::awaitable<void> {
    co_await ok.wait();
    co_await failing.wait();
    co_await ok.wait();  // waiting on an ended task returns at once
  }());
  EXPECT_EQ(ok.error(), nullptr);
  ASSERT_NE(failing.error(), nullptr);
  EXPECT_FALSE(Task::isCancellation(failing.error()));
  EXPECT_THROW(std::rethrow_exception(failing.error()), std::runtime_error);
}

TEST(TaskTest, DestroyingTheHandleCancelsTheTask) {
  IoContextMainActor loop;
  std::atomic<bool> ended{false};
  {
    Task task = Task::start(loop.executor(), [](std::atomic<bool>& e) -> asio::awaitable<void> {
      struct Flag {
        std::atomic<bool>& f;
        ~Flag() { f = true; }
      } flag{e};
      co_await sleepFor(1h);
    }(ended));
    loop.run([]() -> asio::awaitable<void> { co_await sleepFor(1ms); }());
  }
  loop.run([]() -> asio::awaitable<void> { co_await sleepFor(5ms); }());
  EXPECT_TRUE(ended);
}

// On an executor with several threads and no strand, a cancel runs on one
// thread while the body runs on another: a body that ends without having
// suspended after it then still ends its task, however it ended, rather
// than the spawn's last hop throwing operation_aborted out of the pool's
// thread (which ended the program).
TEST(TaskTest, ACancelDuringABodyThatNeverSuspendsStillEndsTheTask) {
  struct Case {
    const char* name;
    bool throws;
  } cases[] = {{"returns", false}, {"throws its own cancellation", true}};
  for (const auto& c : cases) {
    asio::thread_pool pool(2);
    std::atomic<bool> started = false, cancelled = false;
    Task task = Task::start(pool.get_executor(), [](std::atomic<bool>& s, std::atomic<bool>& k,
                                                    bool throws) -> asio::awaitable<void> {
      s = true;
      // Busy, without a single suspension, until the cancel has been sent
      // (and a while more, for it to land on the other thread).
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!k && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      std::this_thread::sleep_for(50ms);
      if (throws) throw CancellationError();
      co_return;
    }(started, cancelled, c.throws));
    while (!started) std::this_thread::yield();
    task.cancel();
    cancelled = true;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (task.isRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(task.isRunning()) << c.name;
    EXPECT_EQ(Task::isCancellation(task.error()), c.throws) << c.name;
    pool.join();
  }
}

TEST(TaskTest, EmptyHandleIsInert) {
  IoContextMainActor loop;
  Task task;
  task.cancel();
  EXPECT_FALSE(task.isRunning());
  loop.run(task.wait());
}

// An actor whose plain (non-atomic) counter would lose updates, and whose
// overlap detector would fire, if two bodies ran at once.
class Counter : public StrandActor {
 public:
  explicit Counter(const asio::any_io_executor& ex) : StrandActor(ex) {}
  asio::awaitable<int> add(int n) { return onStrand(addBody(n)); }
  int value() const { return value_; }
  int overlaps() const { return overlaps_; }

 private:
  asio::awaitable<int> addBody(int n) {
    co_await sleepFor(std::chrono::microseconds(20));  // resumes on the strand again
    if (active_.fetch_add(1) != 0) ++overlaps_;
    const int before = value_;
    volatile int sink = 0;
    for (int spin = 0; spin < 2000; ++spin) sink = sink + spin;
    value_ = before + n;
    active_.fetch_sub(1);
    co_return value_;
  }
  std::atomic<int> active_{0};
  std::atomic<int> overlaps_{0};
  int value_ = 0;
};

TEST(StrandActorTest, BodiesFromManyThreadsAreSerialized) {
  asio::thread_pool pool(4);
  Counter counter(pool.get_executor());
  std::atomic<int> done{0};
  std::vector<Task> tasks;
  for (int i = 0; i < 400; ++i) {
    tasks.push_back(Task::start(pool.get_executor(), [](Counter& c, std::atomic<int>& d) -> asio::awaitable<void> {
      co_await c.add(1);
      ++d;
    }(counter, done)));
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (done < 400 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  pool.join();
  EXPECT_EQ(done, 400);
  EXPECT_EQ(counter.value(), 400);
  EXPECT_EQ(counter.overlaps(), 0);
}

TEST(StrandActorTest, CallerCancellationReachesTheBody) {
  IoContextMainActor loop;
  class Sleeper : public StrandActor {
   public:
    explicit Sleeper(const asio::any_io_executor& ex) : StrandActor(ex) {}
    asio::awaitable<void> nap() { return onStrand(napBody()); }

   private:
    asio::awaitable<void> napBody() { co_await sleepFor(1h); }
  } sleeper(loop.executor());
  Task task = Task::start(loop.executor(), sleeper.nap());
  loop.run([&]() -> asio::awaitable<void> {
    co_await sleepFor(2ms);
    task.cancel();
    co_await task.wait();
  }(), 5s);
  EXPECT_TRUE(Task::isCancellation(task.error()));
}

}  // namespace
}  // namespace zanvo
