/*
 * Checks a one-slot mailbox between frame producers and a slow asynchronous consumer. A submit
 * fills the slot and, when idle, starts a drain task that delivers one frame at a time; frames
 * arriving meanwhile replace the waiting one, and their damage hints are merged. Most tests use a
 * consumer that suspends inside each delivery until release(), on a context run by hand, so the
 * moment of each submit is exact. The last test gives that control up and races real threads on a
 * pool.
 */
#include "Pellimor/models/host/CaptureFrameMailbox.hpp"

#include "ZanvoCodec/FrameBuffer.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace pellimor {
namespace {

namespace asio = boost::asio;
using zanvo::FrameDamageHints;
using zanvo::FrameRect;
using Frame = CaptureFrameMailbox::Frame;

// Each call makes a new object, so comparing the shared pointers tells which submitted frame was
// delivered, even among frames of equal size.
Frame makeFrame(int64_t width = 64, int64_t height = 48) {
  return std::make_shared<const zanvo::CapturedFrame>(zanvo::FrameBuffer(width, height, 1, 2, 3));
}

struct Delivery {
  Frame frame;
  FrameDamageHints hints;
};

/// A consumer that holds every delivery until the test lets it go, run on a
/// single-threaded context that the test drives.
class HeldConsumer {
 public:
  asio::io_context context;
  std::vector<Delivery> deliveries;
  bool holding = false;

  // The callback keeps a pointer to this consumer, so the consumer has to outlive the mailbox's
  // deliveries; the tests declare it first.
  std::shared_ptr<CaptureFrameMailbox> makeMailbox() {
    return CaptureFrameMailbox::make(context.get_executor(), [this](Frame frame, FrameDamageHints hints) {
      return deliver(this, std::move(frame), std::move(hints));
    });
  }

  static asio::awaitable<void> deliver(HeldConsumer* self, Frame frame, FrameDamageHints hints) {
    self->deliveries.push_back({std::move(frame), std::move(hints)});
    self->holding = true;
    // This timer never expires by itself, so the delivery stays open until something cancels the
    // wait.
    asio::steady_timer gate(self->context, asio::steady_timer::time_point::max());
    // The timer lives in the coroutine's frame, so the pointer is valid only during the wait and
    // is cleared right after it.
    self->gate_ = &gate;
    boost::system::error_code ignored;
    // Cancelling ends the wait with an error; storing it instead of throwing lets the two lines
    // below restore the idle state.
    co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    self->gate_ = nullptr;
    self->holding = false;
  }

  void settle() {
    // Needed before each further poll(), because a context that ran out of work stays stopped.
    context.restart();
    context.poll();
  }
  /// Lets the delivery in progress finish.
  void release() {
    ASSERT_NE(gate_, nullptr) << "no delivery is in progress";
    // The settle() that follows finishes this delivery and also starts the next one if a frame is
    // waiting, so a test finds the consumer held again straight after release().
    gate_->cancel();
    settle();
  }

 private:
  asio::steady_timer* gate_ = nullptr;
};

// One pixel at a chosen x, so a merged list shows which submits it came from and in what order.
FrameRect rect(int64_t x) { return FrameRect{x, 0, 1, 1}; }

TEST(CaptureFrameMailbox, DeliversTheFirstFrameAtOnceWithItsHints) {
  HeldConsumer consumer;
  auto mailbox = consumer.makeMailbox();
  auto frame = makeFrame();
  mailbox->submit(frame, FrameDamageHints::rects({rect(1)}));
  consumer.settle();
  ASSERT_EQ(consumer.deliveries.size(), 1u);
  EXPECT_EQ(consumer.deliveries[0].frame, frame);
  EXPECT_EQ(consumer.deliveries[0].hints, FrameDamageHints::rects({rect(1)}));
  consumer.release();
}

// One row of the merge table: the hints submitted one by one during a held delivery, and the
// single hint expected with the frame that survives.
struct MergeCase {
  const char* name;
  std::vector<FrameDamageHints> waitingHints;  // submitted while one delivery is held
  FrameDamageHints expected;
};

class MailboxMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MailboxMerge, FramesThatArriveDuringADeliveryCollapseIntoTheNewestWithMergedHints) {
  const auto& c = GetParam();
  HeldConsumer consumer;
  auto mailbox = consumer.makeMailbox();
  // This frame only occupies the consumer; the frames of the case then pile up behind it.
  mailbox->submit(makeFrame(), FrameDamageHints::unknown());
  consumer.settle();
  ASSERT_TRUE(consumer.holding);
  Frame last;
  for (const auto& hints : c.waitingHints) {
    last = makeFrame();
    mailbox->submit(last, hints);
  }
  consumer.settle();
  ASSERT_EQ(consumer.deliveries.size(), 1u) << "nothing is delivered while the consumer is busy";
  consumer.release();
  ASSERT_EQ(consumer.deliveries.size(), 2u);
  EXPECT_EQ(consumer.deliveries[1].frame, last) << "only the newest frame survives";
  EXPECT_EQ(consumer.deliveries[1].hints, c.expected);
  // Ends the second delivery and shows that the slot is empty, since no third one starts.
  consumer.release();
  EXPECT_EQ(consumer.deliveries.size(), 2u);
}

// One hint per frame, each with a single rectangle; rectList() gives the same rectangles as one
// list, which is what merging should produce.
std::vector<FrameDamageHints> rectsEach(int count) {
  std::vector<FrameDamageHints> out;
  for (int i = 0; i < count; ++i) out.push_back(FrameDamageHints::rects({rect(i)}));
  return out;
}
std::vector<FrameRect> rectList(int count) {
  std::vector<FrameRect> out;
  for (int i = 0; i < count; ++i) out.push_back(rect(i));
  return out;
}

// Merging appends in order and keeps duplicates, so {1}, {2, 3}, {1} gives 1, 2, 3, 1. An unknown
// hint absorbs everything before and after it, unchanged adds nothing, and rectangles without
// width or height are dropped. A merged list may hold 64 rectangles; one more turns it into
// unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, MailboxMerge,
    ::testing::Values(
        MergeCase{"threeFramesConcatenate",
                  {FrameDamageHints::rects({rect(1)}), FrameDamageHints::rects({rect(2), rect(3)}),
                   FrameDamageHints::rects({rect(1)})},
                  FrameDamageHints::rects({rect(1), rect(2), rect(3), rect(1)})},
        MergeCase{"oneUnknownAmongThemWins",
                  {FrameDamageHints::rects({rect(1)}), FrameDamageHints::unknown(), FrameDamageHints::rects({rect(2)})},
                  FrameDamageHints::unknown()},
        MergeCase{"unknownThenRectsStaysUnknown",
                  {FrameDamageHints::unknown(), FrameDamageHints::rects({rect(2)})},
                  FrameDamageHints::unknown()},
        MergeCase{"exactlySixtyFourRectsStayAList", rectsEach(64), FrameDamageHints::rects(rectList(64))},
        MergeCase{"aSixtyFifthRectTurnsIntoUnknown", rectsEach(65), FrameDamageHints::unknown()},
        MergeCase{"emptyRectsCountAsUnchanged",
                  {FrameDamageHints::rects({FrameRect{3, 3, 0, 5}, FrameRect{1, 1, 4, 0}})},
                  FrameDamageHints::unchanged()},
        MergeCase{"unchangedIsStillDelivered", {FrameDamageHints::unchanged()}, FrameDamageHints::unchanged()},
        MergeCase{"unchangedThenRectsGivesTheRects",
                  {FrameDamageHints::unchanged(), FrameDamageHints::rects({rect(7)})},
                  FrameDamageHints::rects({rect(7)})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureFrameMailbox, AWaitingFrameReplacedByAnotherSizeForcesAFullComparison) {
  HeldConsumer consumer;
  auto mailbox = consumer.makeMailbox();
  mailbox->submit(makeFrame(), FrameDamageHints::unknown());
  consumer.settle();
  mailbox->submit(makeFrame(64, 48), FrameDamageHints::rects({rect(1)}));
  // The width goes from 64 to 80 while the first frame waits. Its rectangles describe a picture of
  // another size, so the merged hint falls back to unknown rather than listing rect(1) and
  // rect(2).
  mailbox->submit(makeFrame(80, 48), FrameDamageHints::rects({rect(2)}));
  consumer.release();
  ASSERT_EQ(consumer.deliveries.size(), 2u);
  EXPECT_EQ(consumer.deliveries[1].frame->width(), 80);
  EXPECT_EQ(consumer.deliveries[1].hints, FrameDamageHints::unknown());

  // Same size again: the rectangles are kept.
  mailbox->submit(makeFrame(80, 48), FrameDamageHints::rects({rect(3)}));
  mailbox->submit(makeFrame(80, 48), FrameDamageHints::rects({rect(4)}));
  consumer.release();
  ASSERT_EQ(consumer.deliveries.size(), 3u);
  EXPECT_EQ(consumer.deliveries[2].hints, FrameDamageHints::rects({rect(3), rect(4)}));
  consumer.release();
}

TEST(CaptureFrameMailbox, TheListFormTurnsNoListIntoUnknownAndEmptyRectsIntoUnchanged) {
  HeldConsumer consumer;
  auto mailbox = consumer.makeMailbox();
  mailbox->submit(makeFrame(), std::optional<std::vector<FrameRect>>{});
  consumer.settle();
  EXPECT_EQ(consumer.deliveries.back().hints, FrameDamageHints::unknown());
  consumer.release();
  // The only rectangle is 0 by 0, so the list is present but covers nothing, unlike the missing
  // list above.
  mailbox->submit(makeFrame(), std::optional<std::vector<FrameRect>>{std::vector<FrameRect>{{0, 0, 0, 0}}});
  consumer.settle();
  EXPECT_EQ(consumer.deliveries.back().hints, FrameDamageHints::unchanged());
  consumer.release();
}

TEST(CaptureFrameMailbox, StopLetsTheDeliveryInProgressFinishAndNothingFollows) {
  HeldConsumer consumer;
  auto mailbox = consumer.makeMailbox();
  mailbox->submit(makeFrame(), FrameDamageHints::unknown());
  consumer.settle();
  mailbox->submit(makeFrame(), FrameDamageHints::unknown());  // waits in the slot
  mailbox->stop();
  consumer.settle();
  // The cancelled delivery ends on its own (its wait is cut short) or when
  // released; either way no second delivery follows.
  if (consumer.holding) consumer.release();
  mailbox->submit(makeFrame(), FrameDamageHints::unknown());
  consumer.settle();
  EXPECT_EQ(consumer.deliveries.size(), 1u);
}

TEST(CaptureFrameMailbox, SubmitNeverDeliversInsideTheCallEvenOnTheDrainsOwnThread) {
  HeldConsumer consumer;
  auto mailbox = consumer.makeMailbox();
  // Starts as true so that the test also fails if the posted handler never runs.
  bool deliveredDuringSubmit = true;
  // Posting puts submit() on the thread that runs the drain, where an immediate dispatch could
  // have called the consumer inside submit().
  asio::post(consumer.context, [&] {
    mailbox->submit(makeFrame(), FrameDamageHints::unknown());
    deliveredDuringSubmit = !consumer.deliveries.empty();
  });
  consumer.settle();
  EXPECT_FALSE(deliveredDuringSubmit);
  ASSERT_EQ(consumer.deliveries.size(), 1u);
  consumer.release();
}

TEST(CaptureFrameMailbox, ASubmitAfterAnIdlePeriodStartsANewDrain) {
  HeldConsumer consumer;
  auto mailbox = consumer.makeMailbox();
  mailbox->submit(makeFrame(), FrameDamageHints::unknown());
  consumer.settle();
  consumer.release();
  ASSERT_FALSE(consumer.holding);
  consumer.settle();  // idle: the slot is empty and the drain has ended
  mailbox->submit(makeFrame(), FrameDamageHints::rects({rect(5)}));
  consumer.settle();
  ASSERT_EQ(consumer.deliveries.size(), 2u);
  EXPECT_EQ(consumer.deliveries[1].hints, FrameDamageHints::rects({rect(5)}));
  consumer.release();
}

TEST(CaptureFrameMailbox, ARunningDrainKeepsItsMailboxAliveAndALateOneEndsAtOnce) {
  HeldConsumer consumer;
  {
    auto mailbox = consumer.makeMailbox();
    mailbox->submit(makeFrame(), FrameDamageHints::unknown());
    // Submitting alone does not keep the mailbox alive: a drain that has not begun finds it gone
    // and delivers nothing.
    mailbox.reset();  // gone before its drain task has started
    consumer.settle();
    EXPECT_TRUE(consumer.deliveries.empty());
  }
  auto mailbox = consumer.makeMailbox();
  std::weak_ptr<CaptureFrameMailbox> weak = mailbox;
  mailbox->submit(makeFrame(), FrameDamageHints::unknown());
  consumer.settle();
  // From here only the drain, suspended in the held delivery, owns the mailbox; the weak pointer
  // shows when it lets go.
  mailbox.reset();  // the drain task holds the mailbox until it ends
  ASSERT_EQ(consumer.deliveries.size(), 1u);
  EXPECT_FALSE(weak.expired());
  consumer.release();
  consumer.settle();
  EXPECT_TRUE(weak.expired());
}

TEST(CaptureFrameMailbox, ConcurrentSubmittersNeverOverlapDeliveriesAndTheLastFrameAlwaysArrives) {
  // Capture threads race a slow consumer on a real pool; a lost wake-up
  // would leave the final frame in the slot for good.
  asio::thread_pool pool(4);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Delivery> deliveries;
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  auto mailbox = CaptureFrameMailbox::make(pool.get_executor(), [&](Frame frame, FrameDamageHints hints) {
    // The outer lambda returns before the coroutine has finished, so the state is passed as
    // parameters, which the coroutine's frame keeps, and not captured by the inner temporary.
    return [](Frame frame, FrameDamageHints hints, std::mutex* mutex, std::condition_variable* changed,
              std::vector<Delivery>* deliveries, std::atomic<int>* inFlight,
              std::atomic<int>* maxInFlight) -> asio::awaitable<void> {
      const int now = ++*inFlight;
      int seen = maxInFlight->load();
      // Raises the recorded maximum to now. A failed exchange reloads seen, so the loop stops once
      // it succeeds or another thread has stored a value at least as high.
      while (now > seen && !maxInFlight->compare_exchange_weak(seen, now)) {
      }
      // Keeps the delivery open for a while, so that a second drain running by mistake would
      // overlap it and lift the maximum above 1.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::microseconds(200));
      co_await pause.async_wait(asio::use_awaitable);
      --*inFlight;
      std::lock_guard lock(*mutex);
      deliveries->push_back({std::move(frame), std::move(hints)});
      changed->notify_all();
    }(std::move(frame), std::move(hints), &mutex, &changed, &deliveries, &inFlight, &maxInFlight);
  });
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      // All frames have one size, so a change of size never causes an unknown hint here; only too
      // many merged rectangles can.
      for (int i = 0; i < 2000; ++i) mailbox->submit(makeFrame(8, 8), FrameDamageHints::rects({rect(t)}));
    });
  }
  for (auto& s : submitters) s.join();
  auto last = makeFrame(8, 8);
  // Submitted after the joins, so it is certainly the newest frame, and no submitting thread uses
  // x = 9.
  mailbox->submit(last, FrameDamageHints::rects({rect(9)}));
  {
    std::unique_lock lock(mutex);
    // The time limit makes a lost wake-up fail the test instead of hanging it.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return !deliveries.empty() && deliveries.back().frame == last; }))
        << "the newest frame was never delivered";
    const auto& hints = deliveries.back().hints;
    // The last frame may have merged with waiting ones. Its own rectangle must then be in the
    // list, unless the list outgrew its limit and became unknown.
    if (hints.kind() == FrameDamageHints::Kind::rects) {
      EXPECT_NE(std::find(hints.rectangles().begin(), hints.rectangles().end(), rect(9)), hints.rectangles().end());
    } else {
      EXPECT_EQ(hints.kind(), FrameDamageHints::Kind::unknown);
    }
  }
  EXPECT_EQ(maxInFlight.load(), 1);
  // There were 4 times 2000 submits plus the last one, 8001 in all, so fewer deliveries prove that
  // at least one waiting frame was replaced.
  EXPECT_LT(deliveries.size(), 8001u);
  mailbox->stop();
  // Waits for the pool's remaining work, which still refers to the local variables above.
  pool.join();
}

}  // namespace
}  // namespace pellimor
