// A viewer session against a scripted host over loopback TLS: the connected
// events, the picture kept pixel for pixel over a sequence of desktop frames,
// and the update requests that keep pictures coming.
#include "ClientSessionTestSupport.hpp"
#include "FrameLoader.hpp"
#include "ZanvoCodec/FrameDamageHints.hpp"
#include "ZanvoCodec/TileDamageDetector.hpp"
#include "ZanvoCodec/ZRLEEncoder.hpp"

namespace zanvo::testing {
namespace {

namespace asio = boost::asio;
using E = ZanvoClientSessionEvent;
using S = RFBServerEvent;

// Throws when the PNG can't be loaded, so a missing picture fails the test with its name. The
// decoded pixels are moved into the buffer, not copied.
FrameBuffer corpusFrame(const std::string& name) {
  auto loaded = tools::loadPNG(tools::framesFolder() / (name + ".png"));
  if (!loaded) throw std::runtime_error("missing corpus frame " + name);
  return FrameBuffer(loaded->width, loaded->height, std::move(loaded->bgrx));
}

// One rectangle as an update's list (a braced list inside a co_await
// expression trips g++ 12).
std::vector<RFBEncodedRectangle> one(RFBEncodedRectangle rectangle) {
  // Filled with push_back so the rectangle and its payload are moved in; the elements of a braced
  // list are const and would be copied.
  std::vector<RFBEncodedRectangle> list;
  list.push_back(std::move(rectangle));
  return list;
}

RFBServerMessage endOfContinuousUpdates() { return RFBServerMessage::EndOfContinuousUpdates{}; }

// The origin is fixed at 0,0, so passing the desktop's size asks for the whole desktop.
// Incremental asks only for changes, non-incremental for the full contents.
S::FramebufferUpdateRequested request(bool incremental, uint16_t w, uint16_t h) { return {incremental, 0, 0, w, h}; }

class ClientSessionFrames : public ClientSessionFixture {};

TEST_F(ClientSessionFrames, PictureEqualsEveryPublishedFrameAndMetricsFollowEachFrame) {
  const std::vector<std::string> names{"typing-00", "typing-01", "typing-02", "scroll-00", "scroll-01", "desktop"};
  std::vector<FrameBuffer> frames;
  for (const auto& name : names) frames.push_back(corpusFrame(name));
  // The session opens at the size of the first picture and no resize is sent later, so all
  // pictures in the list must share that size.
  const auto width = uint16_t(frames[0].width()), height = uint16_t(frames[0].height());
  std::vector<DisplayDescriptor> displays{DisplayDescriptor{7, "Main", width, height, 0, 0}};
  // Has to be set before connect. Without the announcement the viewer stays in request mode, which
  // the check at the end of the loop depends on.
  hostAnnouncesContinuousUpdates = false;
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = host.makeHello(ClipboardPolicy::bidirectional, displays);
        RFBServerInit initial = serverInit(width, height);
        Link link = co_await connect(hello, initial);
        auto shown = co_await events.nextOf<E::DisplaysUpdated>();
        EXPECT_EQ(shown.displays, displays);
        EXPECT_EQ(shown.activeDisplayID, std::optional<uint32_t>(7));
        EXPECT_EQ(link.ack.clientName, "Test Viewer");
        EXPECT_EQ(link.ack.fingerprint, viewerIdentity->fingerprint());
        EXPECT_EQ(link.ack.supportsRemoteInputUpdates, std::optional<bool>(true));

        // One encoder serves the whole session because ZRLE runs a single zlib stream through all
        // rectangles of a connection. Rectangles must be sent in the order they were encoded, with
        // none dropped, or the viewer could not decode the later ones.
        ZRLEEncoder encoder(4);
        TileDamageDetector damage(64);
        int64_t expectedFrames = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
          std::vector<RFBEncodedRectangle> rectangles;
          // Only the areas the detector reports are sent. Whatever it leaves out must already be
          // right in the viewer's picture from earlier updates.
          for (const auto& rect : damage.detectDirtyRects(frames[i], FrameDamageHints::unknown())) {
            rectangles.push_back(zrleRectangle(encoder, frames[i], rect));
          }
          co_await link.rfb->sendUpdate(std::move(rectangles));
          // Taken with next, so the frame and then its metrics must be the very next events;
          // anything in between ends the test with a description of what came instead.
          auto updated = co_await events.next();
          const auto* frame = updated.as<E::FramebufferUpdated>();
          if (!frame) throw std::runtime_error("expected a frame, got " + EventRecorder::describe(updated));
          // Compares the whole picture, not just the painted rectangles, so damage outside them
          // would show as well.
          EXPECT_TRUE(frame->frame == frames[i]) << names[i];
          ++expectedFrames;
          auto metrics = co_await events.next();
          const auto* m = metrics.as<E::MetricsUpdated>();
          if (!m) throw std::runtime_error("expected metrics, got " + EventRecorder::describe(metrics));
          // The count rises by one per update, however many rectangles it held: 1 after the first
          // picture, 6 after the last.
          EXPECT_EQ(m->metrics.framesDecoded, expectedFrames);
          EXPECT_EQ(m->metrics.activeCodec, "ZRLE");
          EXPECT_EQ(m->metrics.desktopWidth, width);
          EXPECT_GT(m->metrics.bytesReceived, 0);
          // Request mode: exactly one incremental request per update.
          RFBServerEvent want(request(true, width, height));
          co_await link.rfb->expectRequest(want);
        }
      }(),
      60s);
}

// The host announces continuous updates at once (as hosts of this system
// do): the viewer enables them for the whole desktop before any update.
TEST_F(ClientSessionFrames, HandedOutPicturesStayAsTheyWereWhileLaterUpdatesPaint) {
  const FrameBuffer first = corpusFrame("typing-00");
  const FrameBuffer second = corpusFrame("scroll-00");
  const auto width = uint16_t(first.width()), height = uint16_t(first.height());
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = host.makeHello();
        RFBServerInit initial = serverInit(width, height);
        Link link = co_await connect(hello, initial);
        RFBServerEvent enabled(S::ContinuousUpdatesChanged{true, 0, 0, width, height});
        // Consumed before the first update goes out, which shows that the viewer enables
        // continuous updates without waiting for a picture.
        co_await link.rfb->expectRequest(enabled);
        ZRLEEncoder encoder(4);
        {
          auto update = one(zrleRectangle(encoder, first, first.bounds()));
          co_await link.rfb->sendUpdate(std::move(update));
        }
        auto firstEvent = co_await events.nextOf<E::FramebufferUpdated>();
        // Held across the second update. If the viewer went on painting into the pixels it had
        // handed out, this picture would turn into the second one.
        FrameBuffer kept = firstEvent.frame;
        {
          auto update = one(zrleRectangle(encoder, second, second.bounds()));
          co_await link.rfb->sendUpdate(std::move(update));
        }
        auto secondEvent = co_await events.nextOf<E::FramebufferUpdated>();
        FrameBuffer later = secondEvent.frame;
        EXPECT_TRUE(kept == first);
        EXPECT_TRUE(later == second);
        // Both pictures are still alive here, so neither address can have been reused; different
        // addresses mean separate pixel storage.
        EXPECT_NE(kept.data(), later.data());
      }(),
      30s);
}

// After EndOfContinuousUpdates the viewer enables continuous updates once and
// then asks for nothing, except a full picture after a plain resize.
TEST_F(ClientSessionFrames, ContinuousUpdatesResizeAndRefreshRequests) {
  // Starts in request mode so that the switch to continuous updates can be triggered by a message
  // in mid-session.
  hostAnnouncesContinuousUpdates = false;
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = host.makeHello();
        RFBServerInit initial = serverInit(64, 48);
        Link link = co_await connect(hello, initial);
        const FrameBuffer small(64, 48, 10, 20, 30);
        {
          auto update = one(rawRectangle(small, small.bounds()));
          co_await link.rfb->sendUpdate(std::move(update));
        }
        co_await events.nextOf<E::FramebufferUpdated>();
        {
          // Still request mode, so the first update is answered with a request. It has to be taken
          // here, before the switch, to keep it apart from the viewer's next message.
          RFBServerEvent want(request(true, 64, 48));
          co_await link.rfb->expectRequest(want);
        }

        RFBServerMessage endOfUpdates = endOfContinuousUpdates();
        co_await link.rfb->sendMessage(std::move(endOfUpdates));
        {
          RFBServerEvent want(S::ContinuousUpdatesChanged{true, 0, 0, 64, 48});
          co_await link.rfb->expectRequest(want);
        }

        // Continuous mode: an update brings no request.
        {
          // A request wrongly sent for this small update would reach the host ahead of the 80x40
          // change expected further down.
          auto update = one(rawRectangle(small, FrameRect{0, 0, 8, 8}));
          co_await link.rfb->sendUpdate(std::move(update));
        }
        co_await events.nextOf<E::FramebufferUpdated>();

        // A plain resize: resized event, whole-desktop frame, the new size in
        // the metrics, then one non-incremental request even in continuous
        // mode, after the re-targeting of continuous updates.
        RFBEncodedRectangle resize{RFBRectangleHeader(0, 0, 80, 40, RFBEncoding::desktopSize),
                                   RFBRectanglePayload::DesktopSize{}};
        auto resizeUpdate = one(std::move(resize));
        co_await link.rfb->sendUpdate(std::move(resizeUpdate));
        auto resized = co_await events.nextOf<E::DesktopResized>();
        EXPECT_EQ(resized, (E::DesktopResized{80, 40}));
        auto frame = co_await events.nextOf<E::FramebufferUpdated>();
        EXPECT_EQ(frame.dirtyRects, (std::vector<FrameRect>{FrameRect{0, 0, 80, 40}}));
        // The old desktop was 64x48. Pixel 10,10 lies inside it and keeps its colour, while x = 70
        // is beyond the old right edge and must come up black.
        EXPECT_EQ(frame.frame.pixel(10, 10), (BGRXPixel{10, 20, 30, 255}));
        EXPECT_EQ(frame.frame.pixel(70, 10), (BGRXPixel{0, 0, 0, 255}));
        auto metrics = co_await events.nextOf<E::MetricsUpdated>();
        EXPECT_EQ(metrics.metrics.desktopWidth, 80);
        EXPECT_EQ(metrics.metrics.desktopHeight, 40);
        {
          RFBServerEvent want(S::ContinuousUpdatesChanged{true, 0, 0, 80, 40});
          co_await link.rfb->expectRequest(want);
        }
        {
          // Non-incremental because the viewer has no contents for the newly added area, and
          // changes alone would not fill it.
          RFBServerEvent want(request(false, 80, 40));
          co_await link.rfb->expectRequest(want);
        }

        // A cursor-only update: the cursor, no frame, and (continuous mode)
        // no request; the next message the host sees is the key below.
        Bytes pixels(16, 0xff);
        // One mask byte per row of two pixels, highest bit first: 0xc0 is 11000000, so both pixels
        // of each row are opaque. The colours take 2 x 2 x 4 = 16 bytes.
        Bytes mask{0xc0, 0xc0};
        // For a cursor rectangle the header's x and y carry the hotspot, here 1,1, and not a place
        // on the desktop.
        RFBEncodedRectangle cursorRect{RFBRectangleHeader(1, 1, 2, 2, RFBEncoding::cursor),
                                       RFBRectanglePayload::Cursor{pixels, mask}};
        auto cursorUpdate = one(std::move(cursorRect));
        co_await link.rfb->sendUpdate(std::move(cursorUpdate));
        auto cursor = co_await events.next();
        if (!cursor.is<E::CursorUpdated>()) throw std::runtime_error("got " + EventRecorder::describe(cursor));
        EXPECT_EQ(cursor.as<E::CursorUpdated>()->cursor.descriptor, (CursorDescriptor{2, 2, 1, 1}));
        // The key acts as a marker: it is sent after the cursor event, so a request caused by the
        // cursor update would arrive before it and fail the check.
        co_await link.session->sendKey(true, 0x61);
        RFBServerEvent wantKey(S::KeyEvent{true, 0x61});
        co_await link.rfb->expectEvent(wantKey);
        // Nothing may follow the cursor event, neither a frame nor metrics.
        EXPECT_EQ(events.pending(), 0u);
      }(),
      30s);
}

// In request mode each update uses up the viewer's request. If a cursor-only update were not
// answered with a new one, the host would have nothing to reply to and pictures would stop.
TEST_F(ClientSessionFrames, RequestModeCursorOnlyUpdateStillAsksForTheNext) {
  hostAnnouncesContinuousUpdates = false;
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = host.makeHello();
        RFBServerInit initial = serverInit(32, 32);
        Link link = co_await connect(hello, initial);
        Bytes pixels(4, 0x80);
        Bytes mask{0x80};
        RFBEncodedRectangle cursorRect{RFBRectangleHeader(0, 0, 1, 1, RFBEncoding::cursor),
                                       RFBRectanglePayload::Cursor{pixels, mask}};
        auto cursorUpdate = one(std::move(cursorRect));
        co_await link.rfb->sendUpdate(std::move(cursorUpdate));
        co_await events.nextOf<E::CursorUpdated>();
        {
          RFBServerEvent want(request(true, 32, 32));
          co_await link.rfb->expectRequest(want);
        }
        // Read after the request has arrived, when the update has been handled: a cursor does not
        // count as a decoded frame.
        EXPECT_EQ(link.session->metrics().framesDecoded, 0);
      }(),
      30s);
}

}  // namespace
}  // namespace zanvo::testing
