// The decode worker's rules, case by case, over recorded byte streams: each
// case's updates are written as a host writes them, read back through the
// viewer's RFB engine, and decoded by one worker.
#include "VideoTestFrames.hpp"
#include "ViewerTestHost.hpp"
#include "ZanvoCodec/CodecError.hpp"
#include "ZanvoCodec/VideoPacketWireCodec.hpp"
#include "ZanvoCodec/VideoToolboxEncoder.hpp"
#include "ZanvoRFB/RFBClientStateMachine.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"
#include "ZanvoTransport/viewer/ClientFrameDecodeWorker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <deque>
#include <functional>
#include <random>

namespace zanvo::testing {
namespace {

// Kept in 64 bits so that sums such as W + 8 are worked out wide and narrowed to the 16-bit wire
// fields only where a header is built.
constexpr int64_t W = 64, H = 48;
using Clock = std::chrono::steady_clock;

// Real video packets for a W × H desktop, made once.
struct VideoPackets {
  RFBVideoCodec codec;
  std::vector<EncodedVideoFrame> frames;  // a keyframe, then pictures that are not
  // sources[i] is the picture that frames[i] was encoded from, kept to measure how close a decoded
  // picture comes.
  std::vector<FrameBuffer> sources;
};

// Encodes on first use and keeps one slot per codec for the rest of the process, so the returned
// reference stays valid between tests. The four frames come from one encoder in order, and the
// later ones build on the keyframe, so they cannot be decoded by themselves.
const VideoPackets& packets(RFBVideoCodec codec) {
  static std::optional<VideoPackets> made[2];
  auto& slot = made[codec == RFBVideoCodec::h264 ? 0 : 1];
  if (!slot) {
    slot.emplace(VideoPackets{codec, {}, {}});
    VideoToolboxEncoder encoder(codec, 4'000'000);
    for (int i = 0; i < 4; ++i) {
      slot->sources.push_back(syntheticMotionFrame(W, H, i));
      slot->frames.push_back(encoder.encode(slot->sources.back(), i == 0));
    }
  }
  return *slot;
}

// The rectangle's geometry is independent of the packet inside it. That lets a case pair a valid
// full-size picture with a header that puts it elsewhere or makes it smaller.
RFBEncodedRectangle videoRect(const EncodedVideoFrame& frame, int64_t x = 0, int64_t y = 0, int64_t w = W,
                              int64_t h = H) {
  return RFBEncodedRectangle{RFBRectangleHeader(uint16_t(x), uint16_t(y), uint16_t(w), uint16_t(h),
                                                rfbEncoding(frame.codec)),
                             RFBRectanglePayload::VideoFrame{frame.codec, VideoPacketWireCodec::encode(frame)}};
}

// Both kinds carry the new size in the rectangle's header. DesktopSize has no payload, while the
// extended kind also lists its screens, here one that fills the desktop. Any kind other than
// desktopSize takes the extended form.
RFBEncodedRectangle sizeRect(RFBEncoding kind, int64_t w, int64_t h) {
  if (kind == RFBEncoding::desktopSize) {
    return {RFBRectangleHeader(0, 0, uint16_t(w), uint16_t(h), kind), RFBRectanglePayload::DesktopSize{}};
  }
  return {RFBRectangleHeader(0, 0, uint16_t(w), uint16_t(h), kind),
          RFBRectanglePayload::ExtendedDesktopSize{{RFBScreen{1, 0, 0, uint16_t(w), uint16_t(h), 0}}}};
}

// Writes the updates as the host does, then reads them back as the viewer's
// engine parses them (after VeNCrypt, so the stream starts at the security
// result): what the worker gets is what came off the wire.
std::vector<std::vector<RFBEncodedRectangle>> overTheWire(const std::vector<std::vector<RFBEncodedRectangle>>& updates) {
  // A security result of zero means success, so the engine goes straight on to the initialisation.
  Bytes stream{0, 0, 0, 0};
  const Bytes init = RFBWireCodec::encodeServerInit(RFBServerInit{uint16_t(W), uint16_t(H),
                                                                  RFBPixelFormat::bgrx32LittleEndian, "recorded"});
  stream.insert(stream.end(), init.begin(), init.end());
  // Each inner list becomes one message, so the result has one entry per update, in the same
  // order.
  for (const auto& rectangles : updates) {
    const Bytes bytes = RFBWireCodec::encode(RFBServerMessage::FramebufferUpdate{rectangles}, RFBCutTextEncoding::utf8);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  const std::vector<RFBEncoding> encodings{RFBEncoding::zrle, RFBEncoding::raw, RFBEncoding::zanvoH264,
                                           RFBEncoding::zanvoHEVC, RFBEncoding::desktopSize,
                                           RFBEncoding::extendedDesktopSize, RFBEncoding::cursor,
                                           RFBEncoding::lastRect};
  RFBClientStateMachine machine(RFBPixelFormat::bgrx32LittleEndian, encodings, true, RFBHandshakeMode::postVeNCryptTLS,
                                RFBCutTextEncoding::utf8);
  std::vector<std::vector<RFBEncodedRectangle>> parsed;
  // Handshake events are passed over. The cast below needs no check because the stream holds
  // nothing but framebuffer updates after the initialisation.
  for (auto& event : machine.receive(stream).events) {
    if (const auto* m = event.as<RFBClientEvent::ServerMessage>()) {
      parsed.push_back(m->message.as<RFBServerMessage::FramebufferUpdate>()->rectangles);
    }
  }
  return parsed;
}

// One worker at a desktop of W × H, with a clock the case moves.
struct Bench {
  // Nothing runs this context. The cases call the worker's Now methods directly, so decoding
  // happens on the test's own thread and is finished when the call returns.
  boost::asio::io_context context;
  Clock::time_point now = Clock::now();
  // The clock reads now through this, so a Bench must stay where it was built, and now has to be
  // declared before the worker that uses it.
  std::shared_ptr<ClientFrameDecodeWorker> worker =
      ClientFrameDecodeWorker::create(context.get_executor(), [this] { return now; });
  // The engine's initialisation event is not passed on by overTheWire, so the worker is told the
  // desktop size here.
  Bench() { worker->resetForServerInitNow(W, H); }
  // Every call parses a fresh stream, but the worker keeps its picture, its ZRLE stream and its
  // video decoder from call to call. Cases can therefore build on earlier updates. The whole
  // stream is parsed before the first update is decoded, and an error in decoding leaves through
  // here as an exception.
  std::vector<DecodedRectangleBatch> feed(const std::vector<std::vector<RFBEncodedRectangle>>& updates) {
    std::vector<DecodedRectangleBatch> batches;
    for (const auto& rectangles : overTheWire(updates)) {
      batches.push_back(worker->decodeNow(rectangles, RFBPixelFormat::bgrx32LittleEndian));
    }
    return batches;
  }
  DecodedRectangleBatch feedOne(std::vector<RFBEncodedRectangle> rectangles) { return feed({std::move(rectangles)}).at(0); }
};

// The colours are in the same order as in BGRXPixel, so a pixel of this picture reads {40, 80,
// 120, 255}.
const FrameBuffer& solid() {
  static const FrameBuffer frame(W, H, 40, 80, 120);
  return frame;
}

// A resize clears the picture, and the question is who fills it again. After DesktopSize the
// viewer must ask for a full refresh unless the same update also repaints the whole new desktop;
// after ExtendedDesktopSize no such request is expected. Sizes that change nothing or have a zero
// side are ignored.
TEST(ClientFrameDecodeWorker, ResizeRules) {
  struct Case {
    const char* name;
    std::vector<RFBEncodedRectangle> update;
    bool needsFullRefresh;
    // The last member tells the kinds apart: true for ExtendedDesktopSize, false for DesktopSize.
    std::optional<DecodedDesktopResize> resized;
    std::vector<FrameRect> dirty;
  };
  // Wider but lower than the 64 × 48 desktop, so a mix-up of old and new sides shows in either
  // direction.
  const FrameBuffer wide(80, 40, 1, 2, 3);
  // A ZRLE encoder continues one zlib stream from rectangle to rectangle. Each case has a new
  // worker that expects the stream from its start, so just one case of the table may use this
  // encoder.
  ZRLEEncoder encoder(4);
  // The dirty lists are compared entry by entry. The resize adds the whole new desktop first and
  // later rectangles follow it unmerged, even when they cover the same area. What was painted
  // before the resize drops out: the 4 × 4 Raw rectangle leaves no entry.
  const Case cases[] = {
      {"DesktopSize alone owes a full refresh", {sizeRect(RFBEncoding::desktopSize, 80, 40)}, true,
       DecodedDesktopResize{80, 40, false}, {FrameRect{0, 0, 80, 40}}},
      {"DesktopSize then a full ZRLE rectangle owes none",
       {sizeRect(RFBEncoding::desktopSize, 80, 40), zrleRectangle(encoder, wide, wide.bounds())}, false,
       DecodedDesktopResize{80, 40, false}, {FrameRect{0, 0, 80, 40}, FrameRect{0, 0, 80, 40}}},
      {"DesktopSize then a partial Raw rectangle still owes one",
       {sizeRect(RFBEncoding::desktopSize, 80, 40), rawRectangle(wide, FrameRect{0, 0, 8, 8})}, true,
       DecodedDesktopResize{80, 40, false}, {FrameRect{0, 0, 80, 40}, FrameRect{0, 0, 8, 8}}},
      {"ExtendedDesktopSize alone owes none", {sizeRect(RFBEncoding::extendedDesktopSize, 80, 40)}, false,
       DecodedDesktopResize{80, 40, true}, {FrameRect{0, 0, 80, 40}}},
      {"a resize replaces what was painted before it",
       {rawRectangle(solid(), FrameRect{0, 0, 4, 4}), sizeRect(RFBEncoding::extendedDesktopSize, 80, 40)}, false,
       DecodedDesktopResize{80, 40, true}, {FrameRect{0, 0, 80, 40}}},
      {"the current size changes nothing", {sizeRect(RFBEncoding::desktopSize, W, H)}, false, std::nullopt, {}},
      {"a zero side changes nothing", {sizeRect(RFBEncoding::desktopSize, 0, 40)}, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    Bench bench;
    const auto batch = bench.feedOne(c.update);
    EXPECT_EQ(batch.needsFullRefreshAfterResize, c.needsFullRefresh) << c.name;
    EXPECT_EQ(batch.resizedTo, c.resized) << c.name;
    const auto expectedSize = c.resized ? std::make_pair(c.resized->width, c.resized->height) : std::make_pair(W, H);
    EXPECT_EQ(std::make_pair(batch.desktopWidth, batch.desktopHeight), expectedSize) << c.name;
    // An empty list in the table stands for no framebuffer update at all, not for an update
    // without rectangles.
    if (c.dirty.empty()) {
      EXPECT_FALSE(batch.framebufferUpdate) << c.name;
    } else {
      EXPECT_TRUE(batch.framebufferUpdate) << c.name;
      // EXPECT_TRUE lets the test go on after a failure, so the optional is tested again before
      // use. An ASSERT would skip the remaining cases.
      if (batch.framebufferUpdate) {
        EXPECT_EQ(batch.framebufferUpdate->dirtyRects, c.dirty) << c.name;
      }
    }
  }
}

TEST(ClientFrameDecodeWorker, UpdatesWithoutPixelsAndPixelsOutOfPlace) {
  struct Case {
    const char* name;
    std::vector<RFBEncodedRectangle> update;
    // Empty when the update has to decode; otherwise the kind of CodecError it has to raise.
    std::optional<CodecError::Kind> error;
    std::size_t cursors;
    bool frame;
  };
  // Four bytes for each of 2 × 2 pixels. The mask in the cursor case has one byte per row, high
  // bit first: 0xc0 shows both pixels of the upper row, 0x40 just the right one of the lower.
  Bytes cursorPixels(4 * 2 * 2, 0x7f);
  // Each failing case breaks one rule. The Raw rectangle is 72 wide on a desktop of 64. CopyRect
  // reads from x = 56 with width 16, so it would end at 72. The first misplaced video rectangle
  // starts at x = 2 and is 62 wide, so it stays inside the desktop and fails for its origin, and
  // the second is 40 high instead of 48. The ZRLE bytes cannot begin a zlib stream, since 0xee
  // 0xee is no valid header.
  const Case cases[] = {
      {"LastRect alone: an empty batch", {RFBEncodedRectangle{RFBRectangleHeader(0, 0, 0, 0, RFBEncoding::lastRect),
                                                              RFBRectanglePayload::LastRect{}}},
       std::nullopt, 0, false},
      {"a cursor alone: the cursor, no frame",
       {RFBEncodedRectangle{RFBRectangleHeader(1, 1, 2, 2, RFBEncoding::cursor),
                            RFBRectanglePayload::Cursor{cursorPixels, Bytes{0xc0, 0x40}}}},
       std::nullopt, 1, false},
      {"Raw beyond the desktop fails",
       {rawRectangle(FrameBuffer(W + 8, H, 0, 0, 0), FrameRect{0, 0, W + 8, H})}, CodecError::Kind::invalidRectangle,
       0, false},
      {"CopyRect from outside fails",
       {RFBEncodedRectangle{RFBRectangleHeader(0, 0, 16, 16, RFBEncoding::copyRect),
                            RFBRectanglePayload::CopyRect{uint16_t(W - 8), 0}}},
       CodecError::Kind::invalidRectangle, 0, false},
      {"video not at the origin fails", {videoRect(packets(RFBVideoCodec::h264).frames[0], 2, 0, W - 2, H)},
       CodecError::Kind::invalidRectangle, 0, false},
      {"video smaller than the desktop fails", {videoRect(packets(RFBVideoCodec::h264).frames[0], 0, 0, W, H - 8)},
       CodecError::Kind::invalidRectangle, 0, false},
      {"a garbled video packet fails",
       {RFBEncodedRectangle{RFBRectangleHeader(0, 0, uint16_t(W), uint16_t(H), RFBEncoding::zanvoH264),
                            RFBRectanglePayload::VideoFrame{RFBVideoCodec::h264, Bytes{0x03, 0x01, 0, 0}}}},
       CodecError::Kind::malformedVideoPacket, 0, false},
      {"a ZRLE payload that is no zlib stream fails",
       {RFBEncodedRectangle{RFBRectangleHeader(0, 0, 8, 8, RFBEncoding::zrle),
                            RFBRectanglePayload::ZRLE{Bytes(32, 0xee)}}},
       CodecError::Kind::zlibDecompressionFailed, 0, false},
  };
  for (const auto& c : cases) {
    Bench bench;
    try {
      const auto batch = bench.feedOne(c.update);
      // Getting this far means nothing was thrown, which is a failure for a case that names an
      // error.
      EXPECT_FALSE(c.error) << c.name;
      EXPECT_EQ(batch.cursors.size(), c.cursors) << c.name;
      EXPECT_EQ(batch.framebufferUpdate.has_value(), c.frame) << c.name;
      EXPECT_EQ(std::make_pair(batch.desktopWidth, batch.desktopHeight), std::make_pair(W, H)) << c.name;
      EXPECT_FALSE(batch.videoFrame) << c.name;
    } catch (const CodecError& e) {
      // This has to be an ASSERT, because the next line reads the optional. Exceptions of other
      // types are not caught and fail the test by themselves.
      ASSERT_TRUE(c.error) << c.name << ": " << e.what();
      EXPECT_EQ(e.kind(), *c.error) << c.name << ": " << e.what();
    }
  }
}

// Video alone is handed out as a video frame, but once Raw paints over it in the same update the
// two must become one picture. The batch then carries a framebuffer update with the decoded video
// as its background and no separate video frame.
TEST(ClientFrameDecodeWorker, RawOverVideoInOneUpdatePaintsOverTheVideoPicture) {
  for (const auto codec : {RFBVideoCodec::h264, RFBVideoCodec::hevc}) {
    Bench bench;
    const auto& video = packets(codec);
    const auto batch = bench.feedOne({videoRect(video.frames[0]), rawRectangle(solid(), FrameRect{8, 8, 4, 4})});
    EXPECT_FALSE(batch.videoFrame);
    ASSERT_TRUE(batch.framebufferUpdate);
    EXPECT_EQ(batch.framebufferUpdate->dirtyRects, (std::vector<FrameRect>{FrameRect{8, 8, 4, 4}}));
    // The codec reported is that of the last rectangle painted, not that of the video under it.
    EXPECT_EQ(batch.activeCodec, std::optional<std::string>("Raw"));
    const FrameBuffer& picture = batch.framebufferUpdate->frame;
    EXPECT_EQ(picture.pixel(9, 9), (BGRXPixel{40, 80, 120, 255}));
    // Outside the Raw rectangle: the video picture, close to its source.
    FrameBuffer expected = video.sources[0];
    // Video is lossy, so the whole picture can be compared only by its signal-to-noise ratio. The
    // Raw patch is drawn into the expected picture too, or its 16 pixels would count as error.
    for (int64_t y = 8; y < 12; ++y)
      for (int64_t x = 8; x < 12; ++x) expected.setPixel(x, y, 40, 80, 120, 255);
    EXPECT_GT(psnr(picture, expected, W, H), 30.0);
    // The counter-check: the picture must be far from black, so an empty background cannot pass as
    // a decoded one.
    EXPECT_LT(psnr(picture, FrameBuffer(W, H, 0, 0, 0), W, H), 20.0);
  }
}

// With decoding off, a dropped video picture leaves the worker's framebuffer behind what the host
// believes is on screen. Partial updates are then held back until one update repaints the whole
// desktop, after which they pass again. The steps share one worker and depend on their order.
TEST(ClientFrameDecodeWorker, VideoWhileDecodingIsOffIsDroppedAndWithholdsPartialUpdates) {
  Bench bench;
  const auto& video = packets(RFBVideoCodec::h264);
  // False because decoding was not switched on by this call; the refresh test below shows true for
  // the switch from off to on.
  EXPECT_FALSE(bench.worker->setVideoDecodingEnabledNow(false));
  auto dropped = bench.feedOne({videoRect(video.frames[0])});
  EXPECT_FALSE(dropped.videoFrame);
  // A refresh would bring more video that could not be decoded, so none is asked for.
  EXPECT_FALSE(dropped.needsVideoRefresh);
  EXPECT_TRUE(bench.worker->needsFullBaseline());
  auto partial = bench.feedOne({rawRectangle(solid(), FrameRect{0, 0, 8, 8})});
  EXPECT_FALSE(partial.framebufferUpdate) << "a partial update over an untrusted picture is withheld";
  // The Raw rectangle covers the full desktop and owes nothing to earlier pixels, so it ends the
  // withholding.
  auto full = bench.feedOne({rawRectangle(solid(), solid().bounds())});
  ASSERT_TRUE(full.framebufferUpdate);
  EXPECT_TRUE(full.framebufferUpdate->frame == solid());
  auto partialAgain = bench.feedOne({rawRectangle(solid(), FrameRect{0, 0, 8, 8})});
  EXPECT_TRUE(partialAgain.framebufferUpdate);
}

// Damaged video must not flood the host with refresh requests. A request blocks further ones for a
// second, a decoded picture lifts that block at once, and switching decoding on starts a block as
// a request would. The clock is moved by hand, so no case really waits.
TEST(ClientFrameDecodeWorker, RefreshRequestsAtMostOncePerSecond) {
  struct Step {
    // Added to the clock before the step acts, so times count from the previous step.
    Clock::duration advance;
    enum { keyframeComplaint, goodPicture, enableDecoding } what;
    bool expectRefresh;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  using namespace std::chrono_literals;
  // In the case of continued damage the complaints fall at 0, 0.4, 0.8, 1.2 and 1.5 s. The first
  // asks, the next two are too early, the one at 1.2 s asks again, and 1.5 s is just 0.3 s after
  // that. A gap of exactly one second is enough, as the second case shows. In the last case the
  // complaints come 0.9 and 1.1 s after enabling.
  const Case cases[] = {
      {"two complaints 0.5 s apart ask once",
       {{0s, Step::keyframeComplaint, true}, {500ms, Step::keyframeComplaint, false}}},
      {"a complaint a second later asks again",
       {{0s, Step::keyframeComplaint, true}, {1s, Step::keyframeComplaint, true}}},
      {"continued damage asks once a second",
       {{0s, Step::keyframeComplaint, true}, {400ms, Step::keyframeComplaint, false},
        {400ms, Step::keyframeComplaint, false}, {400ms, Step::keyframeComplaint, true},
        {300ms, Step::keyframeComplaint, false}}},
      {"after a decoded picture the next complaint asks at once",
       {{0s, Step::keyframeComplaint, true}, {100ms, Step::goodPicture, false},
        {100ms, Step::keyframeComplaint, true}}},
      {"within a second of enabling no complaint asks",
       {{0s, Step::enableDecoding, false}, {900ms, Step::keyframeComplaint, false},
        {200ms, Step::keyframeComplaint, true}}},
  };
  const auto& video = packets(RFBVideoCodec::h264);
  for (const auto& c : cases) {
    Bench bench;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      bench.now += step.advance;
      DecodedRectangleBatch batch;
      switch (step.what) {
        // The decoder is reset each time because after a good picture it could decode frames[1],
        // and there would be no complaint.
        case Step::keyframeComplaint:
          // A picture that is not a keyframe, to a decoder waiting for one.
          bench.worker->videoDecoderForTesting().invalidate();
          batch = bench.feedOne({videoRect(video.frames[1])});
          EXPECT_FALSE(batch.videoFrame) << c.name << " step " << i;
          EXPECT_FALSE(batch.videoRecoveryStatus) << c.name << " step " << i;
          break;
        case Step::goodPicture:
          batch = bench.feedOne({videoRect(video.frames[0])});
          EXPECT_TRUE(batch.videoFrame) << c.name << " step " << i;
          EXPECT_EQ(batch.activeCodec, std::optional<std::string>("H.264"));
          break;
        // Decoding is on at first, so it has to go off before enabling it counts as a change. No
        // update is fed here, so the check after the switch sees the false of a fresh batch.
        case Step::enableDecoding:
          bench.worker->setVideoDecodingEnabledNow(false);
          EXPECT_TRUE(bench.worker->setVideoDecodingEnabledNow(true));
          EXPECT_FALSE(bench.worker->setVideoDecodingEnabledNow(true)) << "no change, no report";
          break;
      }
      EXPECT_EQ(batch.needsVideoRefresh, step.expectRefresh) << c.name << " step " << i;
    }
  }
}

TEST(ClientFrameDecodeWorker, HandedOutPictureNeverChangesWhileDecodingGoesOn) {
  Bench bench;
  ZRLEEncoder encoder(4);
  auto first = bench.feedOne({zrleRectangle(encoder, solid(), solid().bounds())});
  ASSERT_TRUE(first.framebufferUpdate);
  // Held across the next update, as a viewer does while it still draws the picture.
  const FrameBuffer handedOut = first.framebufferUpdate->frame;
  const FrameBuffer other(W, H, 9, 9, 9);
  // The same encoder goes on, since the worker's zlib stream continues from the first update. The
  // two rectangles change most of the desktop and leave the lower left 32 × 16 alone.
  bench.feedOne({zrleRectangle(encoder, other, FrameRect{0, 0, 32, 32}), rawRectangle(other, FrameRect{32, 0, 32, 48})});
  EXPECT_TRUE(handedOut == solid());
  // Shows that the second update did reach the worker's own picture; otherwise the comparison
  // above would prove nothing.
  EXPECT_EQ(bench.worker->framebuffer().pixel(1, 1), (BGRXPixel{9, 9, 9, 255}));
}


// The worker paints a picture the viewer has let go of again, brought up to
// date with what changed since: every picture handed out must show exactly
// what the updates up to it drew, and none may change while it is held,
// whichever of them the viewer keeps (the model keeps the newest; a canvas
// may park an older one).
TEST(ClientFrameDecodeWorker, PicturesPaintedAgainShowEveryUpdateAndHeldOnesNeverChange) {
  // With 0 kept, the viewer lets go of each picture before the next update. Larger numbers keep
  // more pictures in use and make the worker find or create another one to paint.
  for (const size_t kept : {size_t{0}, size_t{1}, size_t{2}, size_t{3}}) {
    SCOPED_TRACE("pictures kept: " + std::to_string(kept));
    Bench bench;
    ZRLEEncoder encoder(4);
    // A fixed seed for each number of kept pictures makes a failing step repeatable.
    std::mt19937 random(unsigned(17 + kept));
    FrameBuffer expected(W, H, 0, 0, 0);
    auto feed = [&](std::vector<RFBEncodedRectangle> update) {
      // When the update is missing, the empty picture returned makes the comparison in the caller
      // fail as well, without reading an empty optional.
      auto batch = bench.feedOne(std::move(update));
      EXPECT_TRUE(batch.framebufferUpdate);
      return batch.framebufferUpdate ? batch.framebufferUpdate->frame : FrameBuffer();
    };
    // A full black picture gives the worker and the expected picture the same start.
    feed({rawRectangle(expected, expected.bounds())});
    std::deque<std::pair<FrameBuffer, FrameBuffer>> held;  // picture, its copy when handed out
    for (int step = 0; step < 60; ++step) {
      // Yields 0 up to limit - 1, so limit has to be at least 1.
      auto pick = [&](int64_t limit) { return int64_t(std::uniform_int_distribution<int64_t>(0, limit - 1)(random)); };
      const FrameRect rect{pick(W - 1), pick(H - 1), 0, 0};
      // The size is drawn after the origin because its range depends on it. At x = 62, the largest
      // possible, the width is 1 or 2; at x = 0 it is 1 to 64. The rectangle therefore never
      // leaves the desktop and is never empty.
      const FrameRect placed{rect.x, rect.y, 1 + pick(W - rect.x), 1 + pick(H - rect.y)};
      std::vector<RFBEncodedRectangle> update;
      if (step % 5 == 4) {
        // Moved from elsewhere on the screen, as a scroll does.
        const int64_t fromX = pick(W - placed.width + 1), fromY = pick(H - placed.height + 1);
        // The source's origin is picked so that the whole source lies on the desktop: a width of
        // 64 leaves only x = 0. It may overlap the target, so the worker has to copy as if the
        // source were read first.
        update.push_back({RFBRectangleHeader(uint16_t(placed.x), uint16_t(placed.y), uint16_t(placed.width),
                                             uint16_t(placed.height), RFBEncoding::copyRect),
                          RFBRectanglePayload::CopyRect{uint16_t(fromX), uint16_t(fromY)}});
        expected.copyRect(fromX, fromY, placed);
      } else {
        // The step number is one of the colours, so updates of different steps never look alike,
        // and the odd pixel in the corner keeps the rectangle from being one flat colour.
        FrameBuffer source(W, H, uint8_t(pick(256)), uint8_t(pick(256)), uint8_t(step));
        source.setPixel(placed.x, placed.y, 1, 2, 3, 255);
        // Odd steps use ZRLE and even ones Raw. Of ten steps, 4 and 9 are copies, 1, 3, 5 and 7
        // are ZRLE, and 0, 2, 6 and 8 are Raw.
        update.push_back(step % 2 ? zrleRectangle(encoder, source, placed) : rawRectangle(source, placed));
        expected.copyRegionFrom(source, placed);
      }
      const FrameBuffer picture = feed(std::move(update));
      // The whole picture is compared, not just the rectangle drawn, because a reused picture that
      // missed an earlier update would be wrong outside it.
      EXPECT_TRUE(picture == expected) << "the picture after step " << step << " is not what the updates drew";
      for (const auto& [old, snapshot] : held) EXPECT_TRUE(old == snapshot) << "a held picture changed at step " << step;
      if (kept == 0) continue;
      // Built from the pixel bytes so that it has storage of its own and cannot change along with
      // the picture it is compared to.
      FrameBuffer snapshot(W, H, Bytes(picture.pixels().begin(), picture.pixels().end()));
      held.emplace_back(picture, std::move(snapshot));
      // Letting go of the oldest gives the worker a picture that is several updates behind, which
      // it must catch up before painting on it again.
      if (held.size() > kept) held.pop_front();
    }
  }
}

}  // namespace
}  // namespace zanvo::testing
