// The frame pump's rules over an in-memory connection: a real session and a
// real RFB client, no sockets.
#include "HostTestSupport.hpp"

#include "ZanvoTransport/MemoryConnection.hpp"

#include <gtest/gtest.h>

#include <random>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::corpusFrame;
using testing::TestViewer;

FrameBuffer noise(uint32_t seed) {
  std::mt19937 random(seed);
  Bytes pixels(std::size_t(1920) * 1080 * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    const uint32_t v = random();
    pixels[i] = uint8_t(v), pixels[i + 1] = uint8_t(v >> 8), pixels[i + 2] = uint8_t(v >> 16), pixels[i + 3] = 255;
  }
  return FrameBuffer(1920, 1080, std::move(pixels));
}

struct Pipe {
  explicit Pipe(std::vector<RFBEncoding> encodings) : viewer(loop) {
    auto [hostEnd, viewerEnd] = MemoryConnection::makePair(loop.executor());
    hostStream = ZanvoConnectionIO::create(hostEnd, "test.host");
    auto viewerStream = ZanvoConnectionIO::create(viewerEnd, "test.viewer");
    loop.run(hostStream->startAndWaitReady(5, nullptr, false));
    loop.run(viewerStream->startAndWaitReady(5, nullptr, false));
    viewer.stream = viewerStream;
    RFBServerStateMachine machine(RFBServerInit{1920, 1080, RFBPixelFormat::bgrx32LittleEndian, "Pipe"}, true,
                                  RFBHandshakeMode::standardRFB38);
    ActiveClientInfo info({}, "Viewer", DeviceFingerprint(std::string(64, 'b')), {}, true, ClipboardPolicy::off,
                          "TLS 1.3");
    session = ZanvoServerSession::create(loop.executor(), info, hostStream, ServerCapabilities{}, std::move(machine),
                                         FrameEncodingWorker::create(loop.executor()), 1920, 1080);
    run = Task::start(loop.executor(), session->start(nullptr));
    viewer.requestAfterEachUpdate = false;
    loop.run(viewer.handshakeRFB(std::move(encodings)));
  }
  ~Pipe() {
    loop.run(session->close(std::nullopt));
    loop.run(run.wait());
    loop.run(reading.wait());
  }
  void submit(const FrameBuffer& frame) {
    loop.run(session->submitFrame(std::make_shared<const CapturedFrame>(frame), FrameDamageHints::unknown()));
  }
  ZanvoServerSession::Snapshot snapshot() { return loop.run(session->snapshot()); }
  /// Whether an update arrives within `limit`. A read that is still waiting
  /// goes on (cancelling it would end the stream) and counts next time.
  bool updateArrives(std::chrono::milliseconds limit) {
    if (!reading.isRunning()) {
      arrived = false;
      reading = Task::start(loop.executor(), [](TestViewer& v, bool& arrived) -> asio::awaitable<void> {
        co_await v.nextFencedUpdate();
        arrived = true;
      }(viewer, arrived));
    }
    return loop.run(
        [](bool& arrived, std::chrono::milliseconds limit) -> asio::awaitable<bool> {
          const auto deadline = std::chrono::steady_clock::now() + limit;
          while (!arrived && std::chrono::steady_clock::now() < deadline) co_await sleepFor(5ms);
          co_return arrived;
        }(arrived, limit),
        limit + 10s);
  }

  IoContextMainActor loop;
  TestViewer viewer;
  std::shared_ptr<ZanvoConnectionIO> hostStream;
  std::shared_ptr<ZanvoServerSession> session;
  Task run;
  Task reading;
  bool arrived = false;
};

std::vector<RFBEncoding> plainEncodings() {
  return {RFBEncoding::zrle, RFBEncoding::raw, RFBEncoding::continuousUpdates, RFBEncoding::fence};
}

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
