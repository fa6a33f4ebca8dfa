// Viewers that support less than ours: one that knows only DesktopSize for
// a new desktop size, and one without the control channel that must never
// see a control message.
#include "FramePumpPipe.hpp"

#include <gtest/gtest.h>

namespace zanvo {
namespace {

using namespace std::chrono_literals;
using testing::corpusFrame;
using testing::Pipe;
using testing::TestHost;
using testing::TestViewer;
using E = ZanvoServerEvent;
using P = RFBRectanglePayload;

/// The top-left `width` × `height` of `frame`.
FrameBuffer crop(const FrameBuffer& frame, int64_t width, int64_t height) {
  Bytes pixels(std::size_t(width * height * 4));
  for (int64_t y = 0; y < height; ++y) {
    std::memcpy(pixels.data() + y * width * 4, frame.data() + y * frame.bytesPerRow(), std::size_t(width * 4));
  }
  return FrameBuffer(width, height, std::move(pixels));
}

TEST(ViewerFeatures, AViewerWithOnlyDesktopSizeFollowsANewSizeAndSeesItsPicture) {
  Pipe pipe({RFBEncoding::zrle, RFBEncoding::raw, RFBEncoding::desktopSize, RFBEncoding::fence});
  const FrameBuffer first = corpusFrame("typing-00");
  pipe.submit(first);
  auto update = pipe.loop.run(pipe.viewer.nextFencedUpdate(true));
  EXPECT_TRUE(pipe.viewer.screen == first);

  // The desktop shrinks: the viewer is told with a DesktopSize rectangle
  // (never the extended form it did not ask for), then gets the picture.
  const FrameBuffer smaller = crop(corpusFrame("typing-01"), 1280, 720);
  pipe.loop.run(pipe.viewer.requestUpdate(true));
  pipe.submit(smaller);
  update = pipe.loop.run(pipe.viewer.nextFencedUpdate(true));
  std::vector<RFBEncodedRectangle> sizes;
  for (const auto& r : update.rectangles) {
    EXPECT_FALSE(r.payload.is<P::ExtendedDesktopSize>());
    if (r.payload.is<P::DesktopSize>()) sizes.push_back(r);
  }
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0].header.width, 1280);
  EXPECT_EQ(sizes[0].header.height, 720);
  EXPECT_TRUE(pipe.viewer.screen == smaller);

  // A full request at the same size announces nothing again.
  pipe.loop.run(pipe.viewer.requestUpdate(false));
  update = pipe.loop.run(pipe.viewer.nextFencedUpdate(true));
  for (const auto& r : update.rectangles) EXPECT_FALSE(r.payload.is<P::DesktopSize>());
  EXPECT_TRUE(pipe.viewer.screen == smaller);
}

TEST(ViewerFeatures, ADisplayListNeverReachesAViewerWithoutTheControlChannel) {
  IoContextMainActor loop;
  TestHost host(loop);
  host.start();
  TestViewer viewer(loop);
  host.trust(viewer.identity->fingerprint());
  std::vector<RFBEncoding> encodings;
  for (RFBEncoding e : testing::viewerEncodings(false))
    if (e != RFBEncoding::zanvoControl) encodings.push_back(e);
  loop.run(viewer.join(host.port, encodings));
  ASSERT_TRUE(host.waitUntil([&] { return host.eventsOf<E::ClientConnected>().size() == 1; }));

  const FrameBuffer frame = corpusFrame("typing-00");
  loop.run(host.listener->publishFrame(frame, {}));
  auto update = loop.run(viewer.nextFencedUpdate(true), 10s);
  EXPECT_TRUE(viewer.screen == frame);

  // Two displays come and go; the viewer goes on reading plain RFB (a control
  // message would end its stream with a protocol error) and the picture
  // stays whole.
  const std::vector<DisplayDescriptor> displays{{3, "Left", 1920, 1080, 0, 0, true, 1.0},
                                                {4, "Right", 2560, 1440, 1920, 0, false, 2.0}};
  loop.run(host.listener->broadcastDisplays(displays, 3), 10s);
  loop.run(host.listener->broadcastDisplays({displays[0]}, 3), 10s);
  const FrameBuffer next = corpusFrame("typing-01");
  loop.run(host.listener->publishFrame(next, {}));
  update = loop.run(viewer.nextFencedUpdate(true), 10s);
  EXPECT_TRUE(update.control.empty());
  EXPECT_TRUE(viewer.screen == next);
  EXPECT_TRUE(host.eventsOf<E::ClientDisconnected>().empty());
  EXPECT_EQ(loop.run(host.listener->activeClients(), 10s).size(), 1u) << "the viewer was dropped";
}

}  // namespace
}  // namespace zanvo
