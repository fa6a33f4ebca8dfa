// One viewer's session end to end: frames out (ZRLE, video, repair), fences
// and metrics, input and clipboard in, over real TLS on loopback.
#include "HostTestSupport.hpp"

#include "ZanvoRelayProtocol/ZanvoControlClientMessage.hpp"

#include <gtest/gtest.h>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::corpusFrame;
using testing::TestHost;
using testing::TestViewer;
using E = ZanvoServerEvent;
using C = ZanvoControlServerMessage;

template <class T>
std::vector<T> controlOf(const TestViewer::Update& update) {
  std::vector<T> out;
  for (const auto& m : update.control)
    if (const T* v = std::get_if<T>(&m.value)) out.push_back(*v);
  return out;
}

struct Connected {
  explicit Connected(ServerListenerTimings timings = {}) : host(loop, timings), viewer(loop) {
    host.start();
    host.trust(viewer.identity->fingerprint());
  }
  void join(std::vector<RFBEncoding> encodings = testing::viewerEncodings()) {
    loop.run(viewer.join(host.port, std::move(encodings)));
    EXPECT_TRUE(host.waitUntil([&] { return !host.eventsOf<E::ClientConnected>().empty(); }));
    id = host.eventsOf<E::ClientConnected>()[0].info.id;
  }
  void publish(const FrameBuffer& frame) { loop.run(host.listener->publishFrame(frame, {})); }
  TestViewer::Update update(bool answer = true) { return loop.run(viewer.nextFencedUpdate(answer)); }
  void request() { loop.run(viewer.requestUpdate(true)); }

  IoContextMainActor loop;
  TestHost host;
  TestViewer viewer;
  boost::uuids::uuid id{};
};

TEST(ServerSession, PublishedFramesArriveAsExactZRLEWithAFenceAndOnlyChangedTilesFollow) {
  Connected c;
  c.join();
  const FrameBuffer first = corpusFrame("typing-00");
  c.publish(first);
  auto update = c.update();
  ASSERT_TRUE(update.fenceToken);
  EXPECT_EQ(*update.fenceToken, 1u);
  EXPECT_EQ(update.fenceFlags, 0x80000001u);
  // The new size is announced before the frame, which comes in ZRLE.
  std::size_t zrle = 0;
  std::optional<std::size_t> announcedAt, firstZRLEAt;
  for (std::size_t i = 0; i < update.rectangles.size(); ++i) {
    const auto& h = update.rectangles[i].header;
    if (h.encodingRaw == rawValue(RFBEncoding::extendedDesktopSize) && h.width == 1920) announcedAt = i;
    if (h.encodingRaw == rawValue(RFBEncoding::zrle)) {
      ++zrle;
      if (!firstZRLEAt) firstZRLEAt = i;
    }
  }
  ASSERT_TRUE(announcedAt && firstZRLEAt);
  EXPECT_LT(*announcedAt, *firstZRLEAt);
  EXPECT_GT(zrle, 0u);
  EXPECT_TRUE(c.viewer.screen == first);

  // Answering the fence brings the session's metrics.
  const FrameBuffer second = corpusFrame("typing-01");
  c.publish(second);
  update = c.update();
  ASSERT_TRUE(update.fenceToken);
  EXPECT_EQ(*update.fenceToken, 2u);
  EXPECT_EQ(controlOf<C::SessionMetrics>(update).size(), 1u);
  EXPECT_EQ(controlOf<C::SessionMetrics>(update)[0].activeCodec, "ZRLE");
  // Only the prompt line changed (rows 799-817, x 251-510): the tiles around it.
  int64_t area = 0;
  ASSERT_FALSE(update.rectangles.empty());
  for (const auto& r : update.rectangles) {
    EXPECT_EQ(r.header.encodingRaw, rawValue(RFBEncoding::zrle));
    EXPECT_LE(r.header.y, 799);
    EXPECT_GE(r.header.y + r.header.height, 818);
    area += int64_t(r.header.width) * r.header.height;
  }
  EXPECT_LE(area, 5 * 64 * 128);
  EXPECT_TRUE(c.viewer.screen == second);
}

}  // namespace
}  // namespace zanvo
