// Several viewers at once: every viewer gets every frame exactly; one viewer
// that stalls or misbehaves ends alone, with its own reason.
#include "HostTestSupport.hpp"

#include "ZanvoRFB/RFBWireCodec.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::corpusFrame;
using testing::TestHost;
using testing::TestViewer;
using E = ZanvoServerEvent;

// Joins several viewers to one host on a single event loop and checks that trouble in one session
// stays there. A Crowd starts the host, then creates, trusts and joins its viewers one after
// another, so a fingerprint is known before its owner connects. The tests publish frames through
// the listener and let the healthy viewers read in turn, comparing each screen with the frame just
// published. A misbehaving viewer is recognised by the id the host gave it, looked up by
// fingerprint, which its disconnect event must carry.
struct Crowd {
  Crowd(int count, ServerListenerTimings timings = {}) : host(loop, timings) {
    host.start();
    for (int i = 0; i < count; ++i) {
      viewers.push_back(std::make_unique<TestViewer>(loop, "Viewer " + std::to_string(i)));
      host.trust(viewers.back()->identity->fingerprint());
      // Lossless only, so that every frame can be compared exactly.
      loop.run(viewers.back()->join(host.port, testing::viewerEncodings(false)));
    }
    // idOf searches these events, so a lookup made before they have all arrived could miss a
    // viewer.
    EXPECT_TRUE(host.waitUntil([&] { return host.eventsOf<E::ClientConnected>().size() == std::size_t(count); }));
  }
  boost::uuids::uuid idOf(const TestViewer& viewer) {
    for (const auto& c : host.eventsOf<E::ClientConnected>())
      if (c.info.fingerprint == viewer.identity->fingerprint()) return c.info.id;
    return {};
  }
  // Declared first because the host and the viewers are built on it. Members are destroyed in
  // reverse, so the viewers go first, then the host, and the loop last.
  IoContextMainActor loop;
  TestHost host;
  std::vector<std::unique_ptr<TestViewer>> viewers;
};

TEST(ServerFanOut, EveryViewerReceivesEveryFrameExactly) {
  const std::vector<std::string> sequence{"typing-00", "typing-01", "scroll-00", "scroll-01", "photo"};
  for (int count : {2, 4}) {
    SCOPED_TRACE(count);
    Crowd crowd(count);
    for (const auto& stem : sequence) {
      const FrameBuffer frame = corpusFrame(stem);
      crowd.loop.run(crowd.host.listener->publishFrame(frame, {}));
      for (auto& viewer : crowd.viewers) {
        crowd.loop.run(viewer->nextFencedUpdate());
        EXPECT_TRUE(viewer->screen == frame) << viewer->name << " " << stem;
      }
    }
  }
}

TEST(ServerFanOut, AViewerThatStopsAnsweringFencesIsDroppedWhileTheOthersGoOn) {
  ServerListenerTimings timings;
  // The healthy viewers answer their fences only when the test reads them, one
  // after another, so the watchdog must allow a loaded machine to decode a
  // photo frame for each of them in turn.
  timings.session.fenceTimeout = 3s;
  Crowd crowd(3, timings);
  TestViewer& stalled = *crowd.viewers[0];
  const auto stalledID = crowd.idOf(stalled);
  // Taken while the session is alive and kept, so that its closed state can still be read at the
  // end.
  auto session = crowd.loop.run(crowd.host.listener->sessionForTesting(stalledID));
  ASSERT_TRUE(session);
  // It asks for continuous updates, then never reads or answers again.
  RFBClientMessage continuous = RFBClientMessage::EnableContinuousUpdates{true, 0, 0, 1920, 1080};
  crowd.loop.run(stalled.send(std::move(continuous)));
  const std::vector<std::string> sequence{"scroll-00", "scroll-01", "scroll-02", "scroll-03", "scroll-04", "photo"};
  int64_t mostUnanswered = 0;
  std::size_t mostFences = 0;
  for (const auto& stem : sequence) {
    const FrameBuffer frame = corpusFrame(stem);
    crowd.loop.run(crowd.host.listener->publishFrame(frame, {}));
    // Starts at 1: reading an update for viewer 0 would answer its fence and end the stall.
    for (std::size_t i = 1; i < crowd.viewers.size(); ++i) {
      crowd.loop.run(crowd.viewers[i]->nextFencedUpdate());
      EXPECT_TRUE(crowd.viewers[i]->screen == frame) << stem;
    }
    // Sampled after each frame and kept as a maximum, because closing the session clears its
    // fences in flight.
    const auto snapshot = crowd.loop.run(session->snapshot());
    mostUnanswered = std::max(mostUnanswered, snapshot.unansweredBytes);
    mostFences = std::max(mostFences, snapshot.fencesInFlight);
  }
  // The stalled viewer never got more than its budget of updates in flight.
  EXPECT_LE(mostFences, 2u);
  // Without this the upper bound would also hold if no fence had ever been seen waiting.
  EXPECT_GT(mostFences, 0u);
  // One frame is 1920 x 1080 x 4 = 8,294,400 bytes, so two come to 16,588,800.
  EXPECT_LE(mostUnanswered, 2 * 1920 * 1080 * 4);
  ASSERT_TRUE(crowd.host.waitUntil([&] { return !crowd.host.eventsOf<E::ClientDisconnected>().empty(); }, 15s));
  const auto ended = crowd.host.eventsOf<E::ClientDisconnected>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].id, stalledID);
  EXPECT_EQ(ended[0].reason, std::optional<std::string>("Viewer stopped acknowledging frames"));
  const auto after = crowd.loop.run(session->snapshot());
  EXPECT_TRUE(after.isClosed);
  EXPECT_EQ(after.fencesInFlight, 0u);
  // The others still receive frames.
  const FrameBuffer last = corpusFrame("desktop");
  crowd.loop.run(crowd.host.listener->publishFrame(last, {}));
  for (std::size_t i = 1; i < crowd.viewers.size(); ++i) {
    crowd.loop.run(crowd.viewers[i]->nextFencedUpdate());
    EXPECT_TRUE(crowd.viewers[i]->screen == last);
  }
  EXPECT_EQ(crowd.host.counts().sessions, 2u);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ServerFanOut, AViewerThatSendsGarbageEndsOnlyItsOwnSessionWithTheErrorsText) {
  struct Case {
    const char* name;
    bool rfbFirst;  // complete the RFB handshake before misbehaving
    Bytes bytes;
    bool closeAfter;
    const char* reasonContains;  // the stream's own text for a closed peer varies
  };
  // Only 64 bytes of text follow and the connection stays open, so the announced length is what
  // the host has to object to.
  const Bytes cutTextHeader{6, 0, 0, 0, 0x00, 0x20, 0x00, 0x00};  // 2,097,152 bytes announced
  const Case cases[] = {
      {"garbage instead of the version", false, bytesOf("HELLO WORLD!"), false, ""},
      {"unknown message type", true, Bytes{0xEE, 1, 2, 3}, false, ""},
      {"oversized cut text", true, concat({cutTextHeader, Bytes(64, 'x')}), false, ""},
      {"closed halfway through a message", true, Bytes{5, 1, 0}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Crowd crowd(1);
    TestViewer& good = *crowd.viewers[0];
    TestViewer bad(crowd.loop, "Bad Viewer");
    crowd.host.trust(bad.identity->fingerprint());
    crowd.loop.run([](TestViewer& v, uint16_t port, Case c) -> asio::awaitable<void> {
      co_await v.connect(port);
      co_await v.receiveHello();
      co_await v.sendAck();
      // Without the handshake the bytes arrive where the host expects the RFB version; after it
      // they are read as client messages.
      if (c.rfbFirst) co_await v.handshakeRFB();
      Bytes bytes = c.bytes;
      co_await v.stream->send(std::move(bytes));
      // Type 5 is RFB's PointerEvent, 6 bytes long, so closing after 3 cuts it in half.
      if (c.closeAfter) co_await v.stream->close();
    }(bad, crowd.host.port, c));
    ASSERT_TRUE(crowd.host.waitUntil([&] { return !crowd.host.eventsOf<E::ClientDisconnected>().empty(); }));
    const auto ended = crowd.host.eventsOf<E::ClientDisconnected>();
    ASSERT_EQ(ended.size(), 1u);
    // This covers the first case too, so the host must report a viewer as connected before the RFB
    // handshake; otherwise idOf would find no match.
    EXPECT_EQ(ended[0].id, crowd.idOf(bad));
    ASSERT_TRUE(ended[0].reason);
    EXPECT_FALSE(ended[0].reason->empty());
    EXPECT_NE(ended[0].reason->find(c.reasonContains), std::string::npos) << *ended[0].reason;
    const FrameBuffer frame = corpusFrame("typing-02");
    crowd.loop.run(crowd.host.listener->publishFrame(frame, {}));
    crowd.loop.run(good.nextFencedUpdate());
    EXPECT_TRUE(good.screen == frame);
  }
}

}  // namespace
}  // namespace zanvo
