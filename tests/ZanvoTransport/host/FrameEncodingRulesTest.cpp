// The encoder's bookkeeping, the damage helpers, the fence budget and the
// connection rate limit, case by case.
#include "HostTestSupport.hpp"

#include "ZanvoCodec/CodecError.hpp"
#include "ZanvoCodec/VideoToolboxEncoder.hpp"
#include "ZanvoSupport/Log.hpp"
#include "ZanvoTransport/host/ConnectionRateLimit.hpp"
#include "ZanvoTransport/host/FrameDamageRegions.hpp"
#include "ZanvoTransport/host/FrameEncodingWorker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::corpusFrame;

// Apart from the non-finite rows, the table fits one update for each started thirtieth of a second
// of round trip, plus one, held between 2 and 8. For 150 ms that is 4.5 intervals, rounded up to
// 5, plus 1, so 6; 33.3 ms still fits one interval and gives 2, while 33.34 ms starts a second and
// gives 3. NaN and infinity get the lowest budget, although a huge finite value such as 1e9 gets
// the highest.
TEST(FramesInFlightBudget, FollowsTheRoundTripTime) {
  const struct {
    double rttMs;
    int budget;
  } cases[] = {{0, 2},      {-5, 2},   {33.3, 2},  {33.34, 3},  {66.6, 3}, {66.7, 4},
               {100, 4},    {100.1, 5}, {150, 6},  {166.7, 7},  {200, 7},  {200.1, 8},
               {1e9, 8},    {std::numeric_limits<double>::quiet_NaN(), 2},
               {std::numeric_limits<double>::infinity(), 2}};
  for (const auto& c : cases) EXPECT_EQ(framesInFlightBudget(c.rttMs), c.budget) << c.rttMs;
}

TEST(ConnectionRateLimit, TwentyAttemptsPerAddressInAnySixtySeconds) {
  ConnectionRateLimit limit;
  // Times are passed in, so the sixty-second window is tested without waiting.
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  // The attempts fall at t0, t0 + 1 s and so on up to t0 + 19 s, so they leave the window one by
  // one later on.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(limit.allowAttempt("192.0.2.7", t0 + std::chrono::seconds(i)));
  EXPECT_FALSE(limit.allowAttempt("192.0.2.7", t0 + 30s));
  EXPECT_TRUE(limit.allowAttempt("192.0.2.8", t0 + 30s)) << "another address is its own key";
  // Refused attempts do not count; an attempt exactly 60 s old has left the window.
  EXPECT_FALSE(limit.allowAttempt("192.0.2.7", t0 + 59s));
  // Only the attempt at t0 has expired here, which frees one place. Had the two refusals at 30 s
  // and 59 s been counted, the window would still hold 21 attempts and this one would be refused.
  EXPECT_TRUE(limit.allowAttempt("192.0.2.7", t0 + 60s));
  // The place freed by t0 was taken by the call above; the next one opens at 61 s, when the
  // attempt at t0 + 1 s expires.
  EXPECT_FALSE(limit.allowAttempt("192.0.2.7", t0 + 60s));
  EXPECT_TRUE(limit.allowAttempt("192.0.2.7", t0 + 61s));
}

TEST(ConnectionRateLimit, KeysAreAddressesWithoutPortsAndCountTheInteropPortApart) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {{"127.0.0.1", "127.0.0.1"},
               {"::ffff:192.0.2.7", "192.0.2.7"},
               // One IPv6 subscriber holds a whole /64: its addresses are one key.
               {"2001:db8::1", "2001:db8::/64"},
               {"2001:db8:0:0:ffff:1:2:3", "2001:db8::/64"},
               {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
               {"::1", "::/64"}};
  // An IPv4 address mapped into IPv6 gets the plain IPv4 key, so a client is counted the same
  // whichever form its address arrives in. The prefix on the second key gives the interop port a
  // count of its own for the same address.
  for (const auto& c : cases) {
    const auto address = asio::ip::make_address(c.address);
    EXPECT_EQ(ConnectionRateLimit::key(address), c.key);
    EXPECT_EQ(ConnectionRateLimit::vencryptKey(address), std::string("vencrypt:") + c.key);
  }
}

// Overlapping rectangles are counted twice, so the sum is the covered area only when the list is
// disjoint.
int64_t area(const std::vector<FrameRect>& rects) {
  int64_t sum = 0;
  for (const auto& r : rects) sum += r.width * r.height;
  return sum;
}

TEST(FrameDamageRegions, NormalizedDamageIsDisjointInsideTheBoundsAndCollapsesBeyond512) {
  const FrameRect bounds{0, 0, 100, 100};
  // Clipping turns the first rectangle into 20 × 20 at the origin and the third into 10 × 10 in
  // the corner; the last lies wholly outside and must vanish.
  const auto out = normalizeDamage({{-10, -10, 30, 30}, {10, 10, 30, 30}, {90, 90, 50, 50}, {200, 0, 5, 5}}, bounds);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_TRUE(out[i].intersection(bounds) == out[i]);
    for (std::size_t j = i + 1; j < out.size(); ++j) EXPECT_FALSE(out[i].intersection(out[j])) << i << " " << j;
  }
  // The first two overlap in the square from 10 to 20 on both axes, so the total is 400 + 800 +
  // 100 = 1300. This works as a coverage check because the loop above has shown the pieces to be
  // disjoint.
  EXPECT_EQ(area(out), 20 * 20 + (30 * 30 - 10 * 10) + 10 * 10);
  std::vector<FrameRect> many;
  // Thirty columns by twenty rows of separate squares, the last at 1740, 950: all lie inside the
  // bounds and none touch, so it is their number alone that makes the result collapse to the whole
  // frame.
  for (int i = 0; i < 600; ++i) many.push_back({(i % 30) * 60, (i / 30) * 50, 10, 10});
  EXPECT_EQ(normalizeDamage(many, {0, 0, 1920, 1080}), (std::vector<FrameRect>{{0, 0, 1920, 1080}}));
}

TEST(FrameDamageRegions, SplitKeepsWhatLiesOutsideTheTarget) {
  const auto [delivered, kept] = splitDamage({{0, 0, 100, 10}}, FrameRect{0, 0, 50, 100});
  EXPECT_EQ(delivered, (std::vector<FrameRect>{{0, 0, 50, 10}}));
  EXPECT_EQ(kept, (std::vector<FrameRect>{{50, 0, 50, 10}}));
  // No target and a target of zero width both mean the whole frame: all damage is delivered and
  // none is kept back.
  for (const auto& target : {std::optional<FrameRect>{}, std::optional<FrameRect>{FrameRect{0, 0, 0, 10}}}) {
    const auto [all, none] = splitDamage({{0, 0, 100, 10}}, target);
    EXPECT_EQ(all, (std::vector<FrameRect>{{0, 0, 100, 10}}));
    EXPECT_TRUE(none.empty());
  }
}

// --- The encoding worker, driven alone.

struct WorkerFixture {
  WorkerFixture() : worker(FrameEncodingWorker::create(loop.executor())) {
    features.supportsZRLE = true;
  }
  // Each call goes to the same worker, so the previous frame, owed damage and lossy state carry
  // over; the order of calls within a test matters.
  EncodedFrameUpdate encode(const FrameBuffer& frame, FrameDamageHints hints = FrameDamageHints::unknown(),
                            std::optional<FrameRect> target = std::nullopt, bool lossless = false,
                            RFBPixelFormat format = RFBPixelFormat::bgrx32LittleEndian) {
    FrameEncodeRequest request{std::make_shared<const CapturedFrame>(frame), std::move(hints), lossless, features,
                               format, target};
    return loop.run(worker->encode(std::move(request)));
  }
  // Declared before the worker because the constructor takes the worker's executor from it, and
  // members are initialised in declaration order.
  IoContextMainActor loop;
  std::shared_ptr<FrameEncodingWorker> worker;
  RFBNegotiatedFeatures features;
};

// Takes the frame by value, so the caller's frame stays as it was and can serve as the earlier
// one.
FrameBuffer withRightHalfChanged(FrameBuffer frame) {
  for (int64_t y = 0; y < frame.height(); ++y)
    for (int64_t x = frame.width() / 2; x < frame.width(); ++x) frame.setPixel(x, y, 1, 2, 3, 255);
  return frame;
}

TEST(FrameEncodingWorker, KeepsDamageOutsideTheRequestedRegionUntilItIsAskedFor) {
  WorkerFixture f;
  const FrameBuffer first = corpusFrame("typing-00");
  auto update = f.encode(first);
  // Confirms the size of the corpus frame, on which the 960 × 1080 figures below rest.
  EXPECT_EQ(area(std::vector<FrameRect>{first.bounds()}), 1920 * 1080);
  ASSERT_FALSE(update.rectangles.empty());
  // Unchanged, whole frame, nothing owed: nothing to send, detector untouched.
  const auto* before = f.worker->damageDetector().previousFrame()->data();
  update = f.encode(first, FrameDamageHints::unchanged());
  EXPECT_TRUE(update.rectangles.empty());
  // Compares addresses, not pixels: a fresh copy of the same picture would have equal pixels and
  // go unnoticed.
  EXPECT_EQ(f.worker->damageDetector().previousFrame()->data(), before);
  // The right half changes while only the left half is asked for.
  const FrameBuffer second = withRightHalfChanged(first);
  // The change begins at x = 960, exactly where the requested region ends, so nothing can be sent
  // and the whole change must be kept.
  update = f.encode(second, FrameDamageHints::unknown(), FrameRect{0, 0, 960, 1080});
  EXPECT_TRUE(update.rectangles.empty());
  EXPECT_EQ(area(update.undeliveredDamage), 960 * 1080);
  for (const auto& r : update.undeliveredDamage) EXPECT_GE(r.x, 960);
  // Asked for the whole frame, the owed half goes out although nothing changed since.
  update = f.encode(second, FrameDamageHints::unchanged());
  int64_t sent = 0;
  for (const auto& r : update.rectangles) {
    EXPECT_GE(r.header.x, 960);
    sent += int64_t(r.header.width) * r.header.height;
  }
  EXPECT_EQ(sent, 960 * 1080);
  // Once sent, the damage is no longer owed; otherwise it would go out again with the next update.
  EXPECT_TRUE(f.worker->undeliveredDamage().empty());
}

TEST(FrameEncodingWorker, AViewerInAnotherPixelFormatGetsRawInItsOwnFormat) {
  WorkerFixture f;
  // Red has five bits from bit 11, green six from bit 5 and blue five from bit 0.
  const RFBPixelFormat rgb565{16, 16, false, true, 31, 63, 31, 11, 5, 0};
  const FrameBuffer frame(100, 50, 10, 20, 30);
  const auto update = f.encode(frame, FrameDamageHints::unknown(), std::nullopt, false, rgb565);
  ASSERT_EQ(update.rectangles.size(), 1u);
  EXPECT_EQ(update.rectangles[0].header.encodingRaw, rawValue(RFBEncoding::raw));
  // Two bytes per pixel make 10,000 bytes; the frame's own four-byte pixels would make 20,000.
  EXPECT_EQ(update.rectangles[0].payload.as<RFBRectanglePayload::Raw>()->data.size(), 100u * 50 * 2);
}

TEST(FrameEncodingWorker, VideoAndTheLossyStateFollowTheViewersMode) {
  const FrameBuffer photo = corpusFrame("photo");
  const FrameBuffer desktop = corpusFrame("desktop");
  struct Case {
    VideoCodecPreference preference;
    bool secondIsVideo;
    bool repairAfterVideo;
  };
  const Case cases[] = {{VideoCodecPreference::automatic, true, true},
                        {VideoCodecPreference::h264, true, false},
                        {VideoCodecPreference::losslessZRLE, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.preference)));
    WorkerFixture f;
    f.features.supportsZanvoH264 = true;
    f.loop.run(f.worker->setPreference(c.preference, f.features, RFBPixelFormat::bgrx32LittleEndian));
    // This result is dropped: the checks below judge the second frame, encoded by a worker that
    // already has a previous one.
    f.encode(photo);
    const auto update = f.encode(desktop);
    ASSERT_FALSE(update.rectangles.empty());
    const bool video = update.rectangles[0].payload.is<RFBRectanglePayload::VideoFrame>();
    EXPECT_EQ(video, c.secondIsVideo);
    if (video) {
      // Video is sent as one rectangle over the whole frame, never beside ZRLE rectangles.
      EXPECT_EQ(update.rectangles.size(), 1u);
      EXPECT_EQ(update.rectangles[0].header, RFBRectangleHeader(0, 0, 1920, 1080, RFBEncoding::zanvoH264));
    }
    EXPECT_EQ(update.needsLosslessRepair, c.repairAfterVideo);
    // The repair pass sends the whole frame losslessly and clears the lossy state.
    const auto repair = f.encode(desktop, FrameDamageHints::unknown(), std::nullopt, true);
    EXPECT_FALSE(repair.needsLosslessRepair);
    int64_t covered = 0;
    for (const auto& r : repair.rectangles) {
      EXPECT_EQ(r.header.encodingRaw, rawValue(RFBEncoding::zrle));
      covered += int64_t(r.header.width) * r.header.height;
    }
    // The desktop was encoded just before, yet all 2,073,600 pixels must go out again, also in the
    // ZRLE mode, which had no loss to repair.
    EXPECT_EQ(covered, 1920 * 1080);
  }
}

TEST(FrameEncodingWorker, AFailingVideoEncoderFallsBackToLosslessAndIsDroppedAfterThreeFailures) {
  WorkerFixture f;
  f.features.supportsZanvoH264 = true;
  f.loop.run(f.worker->setPreference(VideoCodecPreference::h264, f.features, RFBPixelFormat::bgrx32LittleEndian));
  // Shared by every encoder the factory makes, so the count goes on even if the worker builds a
  // new encoder after a failure.
  auto attempts = std::make_shared<int>(0);
  f.worker->setVideoEncoderFactoryForTesting([attempts](RFBVideoCodec codec, int bitrate) {
    auto encoder = std::make_unique<VideoToolboxEncoder>(codec, bitrate);
    encoder->submitFrame = [attempts](FFmpegVideoCompressionSession&, std::shared_ptr<PixelBuffer>, VideoTime,
                                      VideoTime, bool, FFmpegVideoCompressionSession::OutputHandler) -> int32_t {
      ++*attempts;
      // The output handler is never called, so the worker learns of the failure from this status
      // alone.
      return -12902;
    };
    return encoder;
  });
  std::mutex mutex;
  std::vector<std::string> errors;
  Logger::setSinkForTesting([&](const Logger::Line& line) {
    std::lock_guard lock(mutex);
    if (line.category == "FrameEncodingWorker" && line.level == LogLevel::error) errors.push_back(line.message);
  });
  // With five frames and three attempts in all, at least two frames must have gone out without
  // video being tried.
  const std::vector<std::string> frames{"typing-00", "scroll-00", "photo", "desktop", "code-docs"};
  for (const auto& stem : frames) {
    const auto update = f.encode(corpusFrame(stem));
    ASSERT_FALSE(update.rectangles.empty()) << stem;
    for (const auto& r : update.rectangles) EXPECT_EQ(r.header.encodingRaw, rawValue(RFBEncoding::zrle)) << stem;
  }
  Logger::setSinkForTesting(nullptr);
  EXPECT_EQ(*attempts, 3);
  ASSERT_EQ(errors.size(), 3u);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(errors[0].rfind("VideoToolbox H.264 frame failed: ", 0), 0u) << errors[0];
  EXPECT_EQ(f.worker->qualityController().disabledVideoCodecs().count(RFBVideoCodec::h264), 1u);
}

}  // namespace
}  // namespace zanvo
