// The frame pump's rules over an in-memory connection: a real session and a
// real RFB client, no sockets.
#include "FramePumpPipe.hpp"

#include <gtest/gtest.h>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::corpusFrame;
using testing::noise;
using testing::Pipe;
using testing::plainEncodings;
using testing::TestViewer;

TEST(FramePumpRules, AFrameWaitsForAnUpdateRequest) {
  Pipe pipe(plainEncodings());
  // The first request of the handshake is outstanding: the first frame goes at once.
  const FrameBuffer first = corpusFrame("typing-00");
  pipe.submit(first);
  ASSERT_TRUE(pipe.updateArrives(5s));
  EXPECT_TRUE(pipe.viewer.screen == first);
  // No request now: the next frame is kept, not sent.
  const FrameBuffer second = corpusFrame("typing-01");
  pipe.submit(second);
  EXPECT_FALSE(pipe.updateArrives(150ms));
  // The request sends it.
  pipe.loop.run(pipe.viewer.requestUpdate(true));
  ASSERT_TRUE(pipe.updateArrives(5s));
  EXPECT_TRUE(pipe.viewer.screen == second);
}

TEST(FramePumpRules, ARequestOutsideTheFrameIsARequestForTheWholeFrame) {
  Pipe pipe(plainEncodings());
  const FrameBuffer first = corpusFrame("typing-00");
  pipe.submit(first);
  ASSERT_TRUE(pipe.updateArrives(5s));
  const FrameBuffer second = corpusFrame("scroll-00");
  pipe.submit(second);
  RFBClientMessage outside = RFBClientMessage::FramebufferUpdateRequest{true, 3000, 3000, 10, 10};
  pipe.loop.run(pipe.viewer.send(std::move(outside)));
  ASSERT_TRUE(pipe.updateArrives(5s));
  EXPECT_TRUE(pipe.viewer.screen == second);
}

// With a round trip of 150 ms six updates may be unanswered; their bytes may
// not pass 8,388,607 either.
TEST(FramePumpRules, UnansweredUpdatesStayWithinTheBudgetAndTheByteCap) {
  struct Case {
    const char* name;
    bool incompressible;
    bool byteCapped;  // two large updates pass the byte cap
  };
  const Case cases[] = {{"small updates", false, false}, {"large updates", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe(plainEncodings());
    pipe.submit(corpusFrame("typing-00"));
    // One fence answered after 150 ms sets the round trip.
    auto update = pipe.loop.run(pipe.viewer.nextFencedUpdate(false));
    ASSERT_TRUE(update.fenceToken);
    pipe.loop.run(sleepFor(150ms));
    pipe.loop.run(pipe.viewer.answerFence(*update.fenceToken));
    ASSERT_TRUE(pipe.viewer.screen.width() == 1920);
    RFBClientMessage continuous = RFBClientMessage::EnableContinuousUpdates{true, 0, 0, 1920, 1080};
    pipe.loop.run(pipe.viewer.send(std::move(continuous)));
    for (int attempt = 0; attempt < 100 && pipe.snapshot().maxInFlightFences == 2; ++attempt) {
      pipe.loop.run(sleepFor(5ms));
    }
    // 150 ms and the time to answer: six, or more on a slow machine.
    const int budget = pipe.snapshot().maxInFlightFences;
    ASSERT_GE(budget, 6);
    // Frames keep coming; the viewer reads nothing more and answers nothing.
    std::size_t most = 0;
    for (int i = 0; i < 12; ++i) {
      pipe.submit(c.incompressible ? noise(uint32_t(i)) : corpusFrame(i % 2 ? "typing-02" : "typing-03"));
      pipe.loop.run(sleepFor(c.incompressible ? 150ms : 30ms));
      const auto snapshot = pipe.snapshot();
      most = std::max(most, snapshot.fencesInFlight);
      EXPECT_LE(snapshot.fencesInFlight, std::size_t(budget));
    }
    EXPECT_EQ(most, c.byteCapped ? 2u : std::size_t(budget));
  }
}

}  // namespace
}  // namespace zanvo
