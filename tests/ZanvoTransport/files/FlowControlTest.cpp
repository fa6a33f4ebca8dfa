/*
 * Tests three parts of the file transfer flow: a credit window that limits unacknowledged chunks,
 * an inbox that runs queued jobs one at a time, and a reader that hands out an upload source in
 * pieces. The coroutines run on a small thread pool while the test thread steers them. `call`
 * blocks until an operation ends, so it suits steps that must finish; `Running` holds those
 * expected to stay suspended. Before acting on a suspended operation a test usually polls until it
 * really waits, as it starts on another thread. Window time comes from a manual clock except in
 * one test, and a gate holds inbox jobs in place until they are to finish.
 */
#include "ManualClock.hpp"
#include "SharedFolderFixture.hpp"

#include "../../ZanvoIdentity/LogCapture.hpp"
#include "support/TestEnvironment.hpp"
#include "ZanvoTransport/files/FileUploadReader.hpp"

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/files/BoundedFileInbox.hpp"
#include "ZanvoTransport/files/FileTransferCreditWindow.hpp"
#include "ZanvoTransport/files/FileTransferError.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <fstream>
#include <thread>

#include <unistd.h>

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace zanvo::testing {
namespace {

/// Polls `condition` for up to five seconds.
template <class Condition>
bool eventually(Condition condition) {
  // 2500 rounds of 2 ms make five seconds of sleep; the time spent in `condition` comes on top.
  for (int i = 0; i < 2500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // A last look, for a condition that came true during the final sleep.
  return condition();
}

/// An awaitable latch that a test opens; a cancelled waiter throws
/// `CancellationError`.
class Gate {
 public:
  // The coroutine keeps a plain pointer to the gate, so the gate must outlive its waiters.
  asio::awaitable<void> wait() { return waitOn(this); }
  void open() {
    std::vector<OneShotContinuation<void>::Ptr> waiting;
    {
      std::lock_guard lock(mutex_);
      opened_ = true;
      // The waiters are taken out under the lock but resumed after it is released, so a resumed
      // coroutine that uses the gate again does not meet a held mutex. The gate stays open, and
      // later waits pass straight through.
      waiting.swap(waiters_);
    }
    for (auto& w : waiting) w->resumeReturning();
  }

 private:
  static asio::awaitable<void> waitOn(Gate* gate) {
    // Both callbacks share this holder: `start` stores the continuation and `onCancel` reads it.
    // It is null until `start` has run, hence the check before use.
    auto held = std::make_shared<OneShotContinuation<void>::Ptr>();
    std::function<void(const OneShotContinuation<void>::Ptr&)> start = [gate,
                                                                        held](const OneShotContinuation<void>::Ptr& c) {
      *held = c;
      std::lock_guard lock(gate->mutex_);
      // The test of the flag and the registration happen under one lock. Otherwise `open` could
      // run between them and leave this waiter asleep.
      if (gate->opened_) {
        c->resumeReturning();
      } else {
        gate->waiters_.push_back(c);
      }
    };
    std::function<void()> onCancel = [held] {
      // A cancelled waiter remains in `waiters_`, so a later `open` resumes it a second time and
      // relies on the continuation to ignore that.
      if (*held) (*held)->resumeThrowing(CancellationError());
    };
    co_await OneShotContinuation<void>::suspend(start, onCancel);
  }
  std::mutex mutex_;
  bool opened_ = false;
  std::vector<OneShotContinuation<void>::Ptr> waiters_;
};

/// Runs `operation` in a task of its own; `outcome` says how it ended.
class Running {
 public:
  Running(asio::thread_pool& pool, asio::awaitable<void> operation) {
    // On a strand, as tasks are: the cancellation is then delivered after the
    // body has started, never racing its start on another thread.
    task_ = Task::start(asio::make_strand(pool.get_executor()), body(std::move(operation), &promise_));
    outcome_ = promise_.get_future().share();
  }
  // A wait of zero only asks for the state and does not block.
  bool finished() const { return outcome_.wait_for(0s) == std::future_status::ready; }
  /// Null for a normal end; waits at most five seconds.
  std::exception_ptr outcome() const {
    if (outcome_.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "still running";
      return std::make_exception_ptr(std::runtime_error("still running"));
    }
    return outcome_.get();
  }
  void cancel() { task_.cancel(); }

 private:
  static asio::awaitable<void> body(asio::awaitable<void> operation, std::promise<std::exception_ptr>* done) {
    try {
      co_await std::move(operation);
      done->set_value(nullptr);
    } catch (...) {
      // A cancellation ends up here too, so it is reported as an outcome like any other error
      // instead of leaving the task.
      done->set_value(std::current_exception());
    }
  }
  // The body writes through a pointer to this member, so the object must stay at its address until
  // the operation has ended.
  std::promise<std::exception_ptr> promise_;
  // Shared because tests read the outcome twice, once for the check and once for the failure text;
  // a plain future gives its value once.
  std::shared_future<std::exception_ptr> outcome_;
  Task task_;
};

// Turns an outcome into text so that a failed comparison prints something readable. An exception
// not derived from `std::exception` passes through to the caller.
std::string describe(const std::exception_ptr& e) {
  if (!e) return "no error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& error) {
    return error.what();
  }
}

class CreditWindowTest : public ::testing::Test {
 protected:
  // Joining here, before the members are destroyed, lets coroutines finish while the clock they
  // sleep on still exists.
  ~CreditWindowTest() override { pool_.join(); }

  std::shared_ptr<FileTransferCreditWindow> window(int64_t limit) {
    return FileTransferCreditWindow::make(pool_.get_executor(), limit, 30s, clock_.sleeper());
  }
  template <class T>
  T call(asio::awaitable<T> operation) {
    // Blocks the test thread and rethrows what the operation threw. An operation that stays
    // suspended would block it forever, which is why blocked reservations go through `Running`.
    return asio::co_spawn(pool_, std::move(operation), asio::use_future).get();
  }
  FileTransferCreditWindow::Counts counts(FileTransferCreditWindow& w) { return call(w.counts()); }
  void reserveAtOnce(FileTransferCreditWindow& w, int times) {
    for (int i = 0; i < times; ++i) call(w.reserve());
  }
  // The reservation starts on a pool thread. Acknowledging or advancing the clock before it is
  // suspended would test a different situation.
  bool waiting(FileTransferCreditWindow& w) {
    return eventually([&] { return counts(w).waiting; });
  }

  asio::thread_pool pool_{3};
  ManualClock clock_;
  const FileTransferError stopped = FileTransferError::ioFailed("File receiver stopped acknowledging data");
};

TEST_F(CreditWindowTest, ClampsTheLimitToOneThroughEight) {
  const std::pair<int64_t, uint32_t> cases[] = {{0, 1}, {-3, 1}, {1, 1}, {5, 5}, {8, 8}, {9, 8}, {1000, 8}};
  for (auto [asked, got] : cases) EXPECT_EQ(window(asked)->limit(), got) << asked;
}

TEST_F(CreditWindowTest, TheNinthReservationWaitsForAnAcknowledgement) {
  auto w = window(8);
  reserveAtOnce(*w, 8);
  Running ninth(pool_, w->reserve());
  ASSERT_TRUE(waiting(*w));
  EXPECT_FALSE(ninth.finished());
  // One timer runs, for the blocked sender; the eight granted reservations started none that is
  // still sleeping.
  EXPECT_EQ(clock_.sleeping(), 1u);
  // The number is the index of a chunk and covers all before it: 3 returns the credits of chunks 0
  // to 3, leaving 4 in flight, so the ninth can go.
  call(w->acknowledge(3));
  EXPECT_EQ(describe(ninth.outcome()), "no error");
  EXPECT_EQ(counts(*w).sent, 9u);
  EXPECT_EQ(clock_.sleeping(), 0u);
}

TEST_F(CreditWindowTest, AcknowledgementsAreCumulativeAndUngrantedOnesAreIgnored) {
  auto w = window(8);
  reserveAtOnce(*w, 6);
  // Six reservations granted the indexes 0 to 5, so 6 is one too far and must change nothing.
  call(w->acknowledge(6));  // never granted
  EXPECT_EQ(counts(*w).consumed, 0u);
  call(w->acknowledge(5));
  EXPECT_EQ(counts(*w).consumed, 6u);
  // An older acknowledgement that arrives late must not lower the count from 6 back to 3.
  call(w->acknowledge(2));
  EXPECT_EQ(counts(*w).consumed, 6u);
  // All six credits came back: eight more go at once.
  reserveAtOnce(*w, 8);
  EXPECT_EQ(counts(*w).sent, 14u);
}

TEST_F(CreditWindowTest, ABlockedSenderFailsAfterThirtySecondsAndTheWindowStaysFailed) {
  auto w = window(1);
  reserveAtOnce(*w, 1);
  Running blocked(pool_, w->reserve());
  ASSERT_TRUE(waiting(*w));
  clock_.advance(29s);
  EXPECT_FALSE(blocked.finished());
  clock_.advance(1s);
  EXPECT_EQ(describe(blocked.outcome()), stopped.what());
  // The failure stays with the window: a new reservation gets the same error at once instead of
  // waiting another thirty seconds.
  expectFileError([&] { call(w->reserve()); }, stopped);
}

TEST_F(CreditWindowTest, AnAcknowledgementAtTwentyNineSecondsDisarmsTheTimeOut) {
  auto w = window(1);
  reserveAtOnce(*w, 1);
  Running blocked(pool_, w->reserve());
  ASSERT_TRUE(waiting(*w));
  clock_.advance(29s);
  call(w->acknowledge(0));
  EXPECT_EQ(describe(blocked.outcome()), "no error");
  EXPECT_EQ(clock_.sleeping(), 0u);
  // The window is full again, with 2 sent and 1 consumed, yet no sender waits. Since the time-out
  // belongs to a waiting sender, no amount of time may fail the window now.
  clock_.advance(60s);
  EXPECT_FALSE(counts(*w).failed);
}

TEST_F(CreditWindowTest, ASenderWithFreeCreditsNeverTimesOut) {
  auto w = window(2);
  // One of two credits is free, so 120 seconds without an acknowledgement are not a stall.
  reserveAtOnce(*w, 1);
  clock_.advance(120s);
  EXPECT_EQ(clock_.sleeping(), 0u);
  reserveAtOnce(*w, 1);
  EXPECT_FALSE(counts(*w).failed);
}

TEST_F(CreditWindowTest, AFailedWindowRefusesEvenWithFreeCredits) {
  auto w = window(8);
  reserveAtOnce(*w, 2);
  const auto error = FileTransferError::policyDenied("cancelled by the host");
  call(w->fail(std::make_exception_ptr(error)));
  expectFileError([&] { call(w->reserve()); }, error);
  // Acknowledgements are still counted after the failure, so index 1 makes 2 consumed, while the
  // refused reservation must not have raised `sent`.
  call(w->acknowledge(1));
  EXPECT_EQ(counts(*w).consumed, 2u);
  EXPECT_EQ(counts(*w).sent, 2u);
}

TEST_F(CreditWindowTest, FailingWakesTheBlockedSenderWithTheError) {
  auto w = window(1);
  reserveAtOnce(*w, 1);
  Running blocked(pool_, w->reserve());
  ASSERT_TRUE(waiting(*w));
  call(w->fail(std::make_exception_ptr(FileTransferError::ioFailed("gone"))));
  EXPECT_EQ(describe(blocked.outcome()), "File I/O error: gone");
  EXPECT_EQ(clock_.sleeping(), 0u);
}

TEST_F(CreditWindowTest, CancellingTheBlockedSenderFailsTheWholeWindow) {
  auto w = window(1);
  reserveAtOnce(*w, 1);
  Running blocked(pool_, w->reserve());
  ASSERT_TRUE(waiting(*w));
  blocked.cancel();
  EXPECT_TRUE(Task::isCancellation(blocked.outcome())) << describe(blocked.outcome());
  EXPECT_THROW(call(w->reserve()), CancellationError);
  // This returns the only credit, so the next refusal cannot be due to a full window; the
  // cancellation itself has stuck.
  call(w->acknowledge(0));
  EXPECT_THROW(call(w->reserve()), CancellationError);
}

TEST_F(CreditWindowTest, ACallerCancelledBeforeReservingLeavesTheWindowAlone) {
  auto w = window(2);
  Gate never;
  // The gate stays shut, so the coroutine leaves the wait only by the cancellation, which it
  // swallows. It then reserves as an already cancelled caller, and that must throw before a credit
  // is taken, although two are free.
  Running cancelled(pool_, [](Gate& gate, std::shared_ptr<FileTransferCreditWindow> window) -> asio::awaitable<void> {
    try {
      co_await gate.wait();
    } catch (const CancellationError&) {
    }
    co_await window->reserve();
  }(never, w));
  cancelled.cancel();
  EXPECT_TRUE(Task::isCancellation(cancelled.outcome())) << describe(cancelled.outcome());
  auto c = counts(*w);
  EXPECT_EQ(c.sent, 0u);
  EXPECT_FALSE(c.failed);
}

TEST_F(CreditWindowTest, TheDefaultTimerSleepsOnTheRealClock) {
  auto w = FileTransferCreditWindow::make(pool_.get_executor(), 1, 50ms);
  reserveAtOnce(*w, 1);
  // Taken before the sender starts to wait, so the measured time cannot come out shorter than the
  // time-out.
  const auto start = std::chrono::steady_clock::now();
  Running blocked(pool_, w->reserve());
  EXPECT_EQ(describe(blocked.outcome()), stopped.what());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

class InboxTest : public ::testing::Test {
 protected:
  ~InboxTest() override {
    // Opens the gate before joining; a job still waiting on it would keep the pool from finishing.
    gate_.open();
    pool_.join();
  }
  template <class T>
  T call(asio::awaitable<T> operation) {
    return asio::co_spawn(pool_, std::move(operation), asio::use_future).get();
  }
  /// A job that records its name when it runs (after the gate, when gated).
  BoundedFileInbox::Work job(std::string name, bool gated = false) {
    // The lambda is no coroutine itself. It hands copies to a static one, so a running job does
    // not depend on the captures of a `Work` object that may be gone.
    return [this, name, gated]() -> asio::awaitable<void> { return runJob(this, name, gated); };
  }
  static asio::awaitable<void> runJob(InboxTest* test, std::string name, bool gated) {
    {
      std::lock_guard lock(test->mutex_);
      // Noted before the gate, while `ran_` is filled after it, so a test can tell a job that is
      // running from one that has finished. The lock is released before the wait, as it must not
      // be held across a suspension.
      test->started_.push_back(name);
    }
    try {
      if (gated) co_await test->gate_.wait();
    } catch (const CancellationError&) {
      std::lock_guard lock(test->mutex_);
      test->ran_.push_back(name + " cancelled");
      co_return;
    }
    std::lock_guard lock(test->mutex_);
    test->ran_.push_back(name);
  }
  static asio::awaitable<void> countedJob(std::atomic<int>* inside, std::atomic<int>* most, int i, InboxTest* test) {
    int now = ++*inside;
    int seen = most->load();
    // Raises the maximum without losing a concurrent update: when the exchange fails, `seen` is
    // reloaded and compared again.
    while (now > seen && !most->compare_exchange_weak(seen, now)) {
    }
    co_await sleepFor(1ms);  // suspends, so an overlapping job would show
    --*inside;
    std::lock_guard lock(test->mutex_);
    test->ran_.push_back(std::to_string(i));
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(mutex_);
    return ran_;
  }
  bool started(const std::string& name) {
    return eventually([&] {
      std::lock_guard lock(mutex_);
      return std::find(started_.begin(), started_.end(), name) != started_.end();
    });
  }

  asio::thread_pool pool_{3};
  std::shared_ptr<BoundedFileInbox> inbox_ =
      BoundedFileInbox::make(pool_.get_executor(), BoundedFileInbox::hostCapacity);
  Gate gate_;
  boost::uuids::random_generator random_;
  std::mutex mutex_;
  std::vector<std::string> started_;
  std::vector<std::string> ran_;
};

TEST_F(InboxTest, AFullInboxRefusesTheNextJobButStillTakesBarriers) {
  ASSERT_TRUE(call(inbox_->enqueue(std::nullopt, job("first", true))));
  ASSERT_TRUE(started("first"));
  for (int i = 1; i < 80; ++i) ASSERT_TRUE(call(inbox_->enqueue(std::nullopt, job("j" + std::to_string(i))))) << i;
  Running barrier1(pool_, inbox_->drainBarrier());
  Running barrier2(pool_, inbox_->drainBarrier());
  // The count includes barriers as well as jobs: 79 jobs wait behind the running one, plus two
  // barriers.
  ASSERT_TRUE(eventually([&] { return call(inbox_->queuedCount()) == 79u + 2u; }));
  // The limit of 80 counts waiting jobs only. With 79 of them there is room for one more despite
  // the two barriers, and the next is refused.
  ASSERT_TRUE(call(inbox_->enqueue(std::nullopt, job("80th"))));
  EXPECT_FALSE(call(inbox_->enqueue(std::nullopt, job("81st"))));
  gate_.open();
  EXPECT_EQ(describe(barrier1.outcome()), "no error");
  EXPECT_EQ(describe(barrier2.outcome()), "no error");
  // "80th" was queued behind both barriers, so their return says nothing about it; a new barrier
  // waits for it too.
  call(inbox_->drainBarrier());
  // One running job, 79 behind it and "80th" make 81; the refused job must not appear.
  EXPECT_EQ(ran().size(), 81u);
  EXPECT_EQ(ran().back(), "80th");
}

TEST_F(InboxTest, ABarrierReturnsAtOnceWhenIdleAndOtherwiseAfterEverythingQueuedBeforeIt) {
  call(inbox_->drainBarrier());
  call(inbox_->enqueue(std::nullopt, job("a", true)));
  call(inbox_->enqueue(std::nullopt, job("b")));
  call(inbox_->enqueue(std::nullopt, job("c")));
  Running barrier(pool_, inbox_->drainBarrier());
  call(inbox_->enqueue(std::nullopt, job("after", true)));
  ASSERT_TRUE(started("a"));
  EXPECT_FALSE(barrier.finished());
  gate_.open();
  EXPECT_EQ(describe(barrier.outcome()), "no error");
  // The first barrier does not wait for jobs queued behind it, so a second one is needed before
  // the whole list can be compared.
  call(inbox_->drainBarrier());
  EXPECT_EQ(ran(), (std::vector<std::string>{"a", "b", "c", "after"}));
}

TEST_F(InboxTest, RemovingATransfersJobsKeepsTheRunningJobOthersAndTheOrder) {
  const auto id = random_(), other = random_();
  call(inbox_->enqueue(id, job("running", true)));
  ASSERT_TRUE(started("running"));
  call(inbox_->enqueue(id, job("tagged")));
  call(inbox_->enqueue(std::nullopt, job("untagged")));
  Running barrier(pool_, inbox_->drainBarrier());
  // "tagged", "untagged" and the barrier; the running job is no longer counted as queued.
  ASSERT_TRUE(eventually([&] { return call(inbox_->queuedCount()) == 3u; }));
  call(inbox_->enqueue(other, job("other")));
  call(inbox_->enqueue(id, job("tagged again")));
  // Of the five queued entries this takes out "tagged" and "tagged again", on both sides of the
  // barrier. The job "running" has the same ID but has left the queue, so it finishes.
  call(inbox_->removeQueued(id));
  EXPECT_EQ(call(inbox_->queuedCount()), 3u);
  gate_.open();
  EXPECT_EQ(describe(barrier.outcome()), "no error");
  call(inbox_->drainBarrier());
  EXPECT_EQ(ran(), (std::vector<std::string>{"running", "untagged", "other"}));
}

TEST_F(InboxTest, CancellingAWaitingBarrierRemovesOnlyThatBarrier) {
  call(inbox_->enqueue(std::nullopt, job("a", true)));
  ASSERT_TRUE(started("a"));
  Running cancelled(pool_, inbox_->drainBarrier());
  ASSERT_TRUE(eventually([&] { return call(inbox_->queuedCount()) == 1u; }));
  call(inbox_->enqueue(std::nullopt, job("b")));
  Running kept(pool_, inbox_->drainBarrier());
  // Waits for the cancelled barrier, "b" and the kept barrier to be queued, so that the later
  // count of 2 shows exactly one removal.
  ASSERT_TRUE(eventually([&] { return call(inbox_->queuedCount()) == 3u; }));
  cancelled.cancel();
  EXPECT_TRUE(Task::isCancellation(cancelled.outcome())) << describe(cancelled.outcome());
  EXPECT_EQ(call(inbox_->queuedCount()), 2u);
  // An ID that belongs to no barrier must have no effect on the one still waiting.
  call(inbox_->cancelBarrier(random_()));
  gate_.open();
  EXPECT_EQ(describe(kept.outcome()), "no error");
  EXPECT_EQ(ran(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(InboxTest, ClosingFailsBarriersDropsJobsAndRefusesLaterCalls) {
  call(inbox_->enqueue(std::nullopt, job("running", true)));
  ASSERT_TRUE(started("running"));
  call(inbox_->enqueue(std::nullopt, job("queued")));
  Running barrier(pool_, inbox_->drainBarrier());
  ASSERT_TRUE(eventually([&] { return call(inbox_->queuedCount()) == 2u; }));
  call(inbox_->close());
  EXPECT_TRUE(Task::isCancellation(barrier.outcome())) << describe(barrier.outcome());
  // The running job sees the cancellation where it waits.
  ASSERT_TRUE(eventually([&] { return ran().size() == 1; }));
  EXPECT_EQ(ran(), std::vector<std::string>{"running cancelled"});
  EXPECT_FALSE(call(inbox_->enqueue(std::nullopt, job("late"))));
  EXPECT_THROW(call(inbox_->drainBarrier()), CancellationError);
  // Gives a job that should have been dropped the time to run and show up in the list.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran(), std::vector<std::string>{"running cancelled"});
}

TEST_F(InboxTest, RunsOneJobAtATimeInOrderAndGoesOnAfterAFailingJob) {
  std::atomic<int> inside{0}, most{0};
  auto counted = [&](int i) -> BoundedFileInbox::Work {
    return [&inside, &most, i, this]() -> asio::awaitable<void> { return countedJob(&inside, &most, i, this); };
  };
  // This job fails after a real suspension and records nothing, so the 30 names at the end come
  // from the jobs queued behind it.
  call(inbox_->enqueue(std::nullopt, []() -> asio::awaitable<void> {
    co_await sleepFor(0ms);
    throw std::runtime_error("job failed");
  }));
  std::vector<std::future<bool>> queued;
  for (int i = 0; i < 30; ++i)
    queued.push_back(asio::co_spawn(pool_, inbox_->enqueue(std::nullopt, counted(i)), asio::use_future));
  for (auto& q : queued) EXPECT_TRUE(q.get());
  // Also keeps `inside` and `most`, which live on this stack frame, valid until the last job has
  // used them.
  call(inbox_->drainBarrier());
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(ran().size(), 30u);
}

class UploadReaderTest : public ::testing::Test {
 protected:
  ~UploadReaderTest() override { pool_.join(); }
  template <class T>
  T call(asio::awaitable<T> operation) {
    return asio::co_spawn(pool_, std::move(operation), asio::use_future).get();
  }
  asio::thread_pool pool_{2};
  TemporaryDirectory temp_;
};

TEST_F(UploadReaderTest, ReadsTheFileInOrderAndReportsItsEnd) {
  const auto path = temp_.path() / "source.bin";
  // The temporary stream closes at the end of the statement, so all 15 bytes are in the file
  // before the reader opens it.
  std::ofstream(path, std::ios::binary) << std::string(10, 'a') << std::string(5, 'b');
  FileUploadReader reader(pool_.get_executor(), path);
  EXPECT_EQ(call(reader.readChunk(10)), Bytes(10, 'a'));
  // Only 5 of the 15 bytes are left, so the chunk is shorter than asked. The end of the file is a
  // separate empty answer on the next call.
  EXPECT_EQ(call(reader.readChunk(10)), Bytes(5, 'b'));
  EXPECT_EQ(call(reader.readChunk(10)), std::nullopt);
  call(reader.close());
  EXPECT_THROW(call(reader.readChunk(10)), std::system_error);
}

TEST_F(UploadReaderTest, AnUnopenableSourceThrowsThePlatformError) {
  try {
    // The file is opened in the constructor, so a missing source shows here and not at the first
    // read.
    FileUploadReader reader(pool_.get_executor(), temp_.path() / "missing");
    ADD_FAILURE() << "opened";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

TEST_F(UploadReaderTest, AFailedCloseIsLoggedNotThrown) {
  const auto path = temp_.path() / "source.bin";
  std::ofstream(path) << "x";
  FileUploadReader reader(pool_.get_executor(), path);
  // Close the reader's descriptor behind its back so its own close fails.
  for (const auto& item : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error code overload is used because an entry may not be readable as a link; it then
    // yields an empty path and is passed over.
    if (std::filesystem::read_symlink(item.path(), ec) == path) ::close(std::stoi(item.path().filename().string()));
  }
  // Starts just before the close, so the one captured line must come from it.
  LogCapture capture;
  call(reader.close());
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::error);
  EXPECT_EQ(lines[0].category, "FileUploadReader");
  EXPECT_EQ(lines[0].message, "Failed to close upload source: Bad file descriptor");
}

}  // namespace
}  // namespace zanvo::testing
