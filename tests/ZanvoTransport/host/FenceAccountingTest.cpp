// What an answered fence gives back: its bytes leave the unanswered total,
// and the fence watchdog turns to the next-oldest fence still out.
#include "FramePumpPipe.hpp"

#include <gtest/gtest.h>

namespace zanvo {
namespace {

using namespace std::chrono_literals;
using E = ZanvoServerEvent;
using testing::corpusFrame;
using testing::noise;
using testing::Pipe;
using testing::plainEncodings;

TEST(FenceAccounting, AnsweredFencesReleaseTheirBytesSoThePumpKeepsSeveralUpdatesInFlight) {
  Pipe pipe(plainEncodings());
  // Three incompressible updates, each read and answered at once: together
  // well above the byte cap.
  for (uint32_t i = 0; i < 3; ++i) {
    pipe.submit(noise(i));
    const auto update = pipe.loop.run(pipe.viewer.nextFencedUpdate(true));
    ASSERT_TRUE(update.fenceToken);
    pipe.loop.run(pipe.viewer.requestUpdate(true));
  }
  ASSERT_TRUE(pipe.waitUntil([&] { return pipe.snapshot().fencesInFlight == 0; }, 10s));
  EXPECT_EQ(pipe.snapshot().unansweredBytes, 0);
  ASSERT_GE(pipe.snapshot().maxInFlightFences, 2);

  // Now the viewer reads nothing more: small updates go out up to the
  // budget, not one at a time.
  RFBClientMessage continuous = RFBClientMessage::EnableContinuousUpdates{true, 0, 0, 1920, 1080};
  pipe.loop.run(pipe.viewer.send(std::move(continuous)));
  std::size_t most = 0;
  for (int i = 0; i < 8 && most < 2; ++i) {
    pipe.submit(corpusFrame(i % 2 ? "typing-02" : "typing-03"));
    pipe.waitUntil([&] { return pipe.snapshot().fencesInFlight > most; }, 2s);
    most = std::max(most, pipe.snapshot().fencesInFlight);
  }
  EXPECT_GE(most, 2u) << "updates held back by bytes already answered";
}

TEST(FenceAccounting, AfterAnAnswerTheWatchdogWatchesTheNextOldestFence) {
  ServerSessionTimings timings;
  timings.fenceTimeout = 2s;
  Pipe pipe(plainEncodings(), timings);
  pipe.submit(corpusFrame("typing-00"));
  const auto older = pipe.loop.run(pipe.viewer.nextFencedUpdate(false));
  ASSERT_TRUE(older.fenceToken);
  // The second fence goes out well after the first.
  pipe.loop.run(sleepFor(500ms));
  pipe.loop.run(pipe.viewer.requestUpdate(true));
  pipe.submit(corpusFrame("typing-01"));
  const auto newer = pipe.loop.run(pipe.viewer.nextFencedUpdate(false));
  ASSERT_TRUE(newer.fenceToken);
  ASSERT_EQ(pipe.snapshot().fencesInFlight, 2u);

  // The older one is answered; the newer one never is: the viewer is dropped
  // when the newer one has waited its time.
  pipe.loop.run(pipe.viewer.answerFence(*older.fenceToken));
  ASSERT_TRUE(pipe.waitUntil([&] { return pipe.snapshot().fencesInFlight == 1; }, 10s));
  // The session's end is reported after it closes: wait for the report.
  std::vector<std::optional<std::string>> reasons;
  const auto collect = [&] {
    reasons.clear();
    for (const auto& e : pipe.events) {
      if (const auto* gone = e.as<E::ClientDisconnected>()) reasons.push_back(gone->reason);
    }
    return !reasons.empty();
  };
  EXPECT_TRUE(pipe.waitUntil(collect, 30s)) << "a fence left unanswered for ever";
  EXPECT_TRUE(pipe.snapshot().isClosed);
  EXPECT_EQ(reasons, (std::vector<std::optional<std::string>>{std::string("Viewer stopped acknowledging frames")}));
}

}  // namespace
}  // namespace zanvo
