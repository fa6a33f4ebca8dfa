// The input queue: what merges, what never does, and what a cleared or
// superseded drain still sends.
#include "ScriptedViewerSession.hpp"

#include "ZanvoRFB/KeysymTable.hpp"

#include <boost/asio/post.hpp>

namespace pellimor::testing {
namespace {

using Strings = std::vector<std::string>;
using Q = QueuedViewerInput;
namespace asio = boost::asio;

class ViewerInputQueueTest : public ScriptedModelFixture {
 protected:
  void SetUp() override {
    makeModel();
    model->setClipboardPolicy(zanvo::ClipboardPolicy::bidirectional);
    session_ = &connectAndAccept();
  }
  // Holds every send in flight until `release()`.
  void holdSends() { session_->sendGate = std::make_shared<Gate>(loop.get_executor()); }
  void release() {
    session_->sendGate->open();
    settle();
  }
  std::vector<Q> queued() const { return {model->inputQueue().begin(), model->inputQueue().end()}; }
  Strings sent() const {
    Strings out;
    for (const auto& call : session_->calls) {
      if (call.rfind("pointer", 0) == 0 || call.rfind("key", 0) == 0 || call.rfind("clipboard", 0) == 0) {
        out.push_back(call);
      }
    }
    return out;
  }
  ScriptedViewerSession* session_ = nullptr;
};

struct CoalesceCase {
  std::string name;
  std::vector<Q::Pointer> enqueued;  // behind a send in flight
  std::vector<Q> expected;
};

TEST_F(ViewerInputQueueTest, PointerEventsMergeOnlyIntoATrailingMoveWithTheSameButtons) {
  const std::vector<CoalesceCase> cases = {
      {"moves with the left button", {{1, 10, 10}, {1, 20, 20}, {1, 30, 30}}, {Q::pointer(1, 30, 30)}},
      {"a release moves to the latest position",
       {{1, 10, 10}, {0, 10, 10}, {0, 12, 12}},
       {Q::pointer(1, 10, 10), Q::pointer(0, 12, 12)}},
      {"a wheel tick is never merged",
       {{8, 5, 5}, {0, 5, 5}, {0, 6, 6}},
       {Q::pointer(8, 5, 5), Q::pointer(0, 6, 6)}},
      {"two wheel ticks stay two", {{8, 5, 5}, {8, 5, 5}}, {Q::pointer(8, 5, 5), Q::pointer(8, 5, 5)}},
      {"a high bit that is no wheel merges like a move", {{0x80, 1, 1}, {0x80, 2, 2}}, {Q::pointer(0x80, 2, 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model->clearInputQueue();
    holdSends();
    model->enqueueKey(true, 0x61);  // the send in flight
    settle();
    ASSERT_EQ(session_->sendsInFlight, 1);
    for (const auto& p : c.enqueued) model->enqueuePointer(p.buttonMask, p.x, p.y);
    EXPECT_EQ(queued(), c.expected);
    release();
  }
}

TEST_F(ViewerInputQueueTest, KeysAndClipboardAreSentInOrder) {
  model->enqueueKey(true, 0xffe3);
  model->enqueueKeyPress(0x62);
  model->enqueueKeyCombination({0xffe3, 0xffe1}, 0x63);
  model->enqueueText("hé\xF0\x9F\x98\x80");
  model->enqueueText("");
  model->enqueueClipboard("copied");
  settle();
  const std::string accent = std::to_string(zanvo::KeysymTable::keysym(U'\u00E9'));
  const std::string emoji = std::to_string(zanvo::KeysymTable::keysym(U'\U0001F600'));
  EXPECT_EQ(sent(), (Strings{"key down 65507", "keys +98 -98", "keys +65507 +65505 +99 -99 -65505 -65507",
                             "keys +104 -104 +" + accent + " -" + accent + " +" + emoji + " -" + emoji, "clipboard copied"}));
  EXPECT_TRUE(model->inputQueue().empty());
  EXPECT_FALSE(model->isInputDrainRunning());
}

// Views enqueue from a handler of the main actor (the clipboard bridge's
// poll, a posted click), where the strand may start the drain at once; a
// send that completes without waiting then ends the drain before its
// handle was stored.
TEST_F(ViewerInputQueueTest, ADrainStartedFromTheMainActorEndsWhenItsQueueRunsEmpty) {
  for (const std::string text : {"first", "second"}) {
    SCOPED_TRACE(text);
    asio::post(loop, [&] { model->enqueueClipboard(text); });
    settle();
    EXPECT_TRUE(model->inputQueue().empty());
    EXPECT_FALSE(model->isInputDrainRunning()) << "the drain shows as running with an empty queue";
  }
  model->enqueueClipboard("from the controls");
  settle();
  EXPECT_EQ(sent(), (Strings{"clipboard first", "clipboard second", "clipboard from the controls"}));
  EXPECT_FALSE(model->isInputDrainRunning());
}

TEST_F(ViewerInputQueueTest, NothingIsQueuedWithoutASessionOrAClipboardPolicy) {
  connectAndAccept([] {
    auto caps = defaultCapabilities();
    caps.clipboardPolicy = zanvo::ClipboardPolicy::off;
    return caps;
  }());
  session_ = &lastSession();
  model->enqueueClipboard("secret");
  EXPECT_TRUE(model->inputQueue().empty());
  run(model->disconnect());
  model->enqueuePointer(0, 1, 1);
  model->enqueueKey(true, 1);
  model->enqueueText("abc");
  EXPECT_TRUE(model->inputQueue().empty());
  EXPECT_FALSE(model->isInputDrainRunning());
  settle();
  EXPECT_TRUE(sent().empty());
}

TEST_F(ViewerInputQueueTest, AClearDuringASendStopsTheOldDrain) {
  holdSends();
  model->enqueueKey(true, 1);
  model->enqueueKey(true, 2);
  settle();
  ASSERT_EQ(session_->sendsInFlight, 1);
  model->clearInputQueue();
  // A new drain starts while the old send is still in flight.
  model->enqueueKey(true, 3);
  ASSERT_TRUE(model->isInputDrainRunning());
  const uint64_t generation = model->inputDrainGeneration();
  release();
  // The old send completed, key 2 was dropped, and the old drain did not
  // clear the new drain's task on its way out.
  EXPECT_EQ(sent(), (Strings{"key down 1", "key down 3"}));
  EXPECT_GE(model->inputDrainGeneration(), generation);
  EXPECT_FALSE(model->isInputDrainRunning());
}

TEST_F(ViewerInputQueueTest, ASupersededDrainSendsNothingToTheNextHost) {
  holdSends();
  model->enqueueKey(true, 1);
  model->enqueueKey(true, 2);
  settle();
  auto* old = session_;
  connectAndAccept();
  old->sendGate->open();
  settle();
  EXPECT_EQ(old->callsStartingWith("key"), Strings{"key down 1"});
  EXPECT_TRUE(lastSession().callsStartingWith("key").empty());
}

TEST_F(ViewerInputQueueTest, ATooLargeClipboardShowsTheLimitInTheBanner) {
  session_->clipboardResult = zanvo::ClipboardSendResult::tooLarge(2000000, 1048576);
  model->enqueueClipboard("big");
  settle();
  EXPECT_EQ(model->controlError(), "Clipboard exceeds 1 MB.");
}

}  // namespace
}  // namespace pellimor::testing
