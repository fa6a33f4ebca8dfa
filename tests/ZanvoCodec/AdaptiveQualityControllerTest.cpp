/*
 * Plays frames, encode results and timing samples into AdaptiveQualityController and checks the
 * encoding it picks, the bitrate it aims for and the label it shows. The controller carries state
 * between calls: selectEncoding advances or resets a run of busy frames, while the record and mark
 * calls change keyframe, repair, failure and bitrate state. The order of calls inside a test is
 * therefore part of what is tested, and moving one changes the expected results. runSequence plays
 * tables of steps on one controller, and tests of independent inputs build a fresh controller per
 * case so that nothing carries over.
 */
#include "ZanvoCodec/AdaptiveQualityController.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zanvo {
namespace {

using Decision = FrameEncodingDecision;
using Pref = VideoCodecPreference;

RFBNegotiatedFeatures features(bool zrle, bool h264, bool hevc) {
  RFBNegotiatedFeatures f;
  f.supportsZRLE = zrle;
  f.supportsZanvoH264 = h264;
  f.supportsZanvoHEVC = hevc;
  return f;
}

const RFBNegotiatedFeatures all = features(true, true, true);
// The controller picks video or ZRLE for this format; the 16-bit format used further down gets Raw
// although the same features are negotiated.
const RFBPixelFormat canonical = RFBPixelFormat::bgrx32LittleEndian;

// A damage list covering `percent` of a 1920 × 1080 frame.
std::vector<FrameRect> damage(int percent) { return {{0, 0, 1920, 1080 * percent / 100}}; }

// One step of a decision sequence: the damage of the frame, what happens to
// it (nothing, a video success or failure), and the expected decision.
struct Step {
  // Becomes the height of one full-width rectangle by integer division, so 35 gives 378 of 1080
  // rows and 34 gives 367.
  int percent;
  Decision expected;
  // With none the controller gets no report, so a keyframe that was due stays due and the last
  // delivered codec stays as it was.
  enum { none, success, failure } outcome = none;
};

// The outcome is reported for the codec that was really chosen, so a step should carry an outcome
// only where video is expected. A mismatch does not stop the loop: later steps run on from the
// diverged state, which makes the first reported step the one to look at.
void runSequence(AdaptiveQualityController& controller, const std::vector<Step>& steps,
                 const RFBNegotiatedFeatures& f = all) {
  int index = 0;
  for (const auto& step : steps) {
    const Decision got = controller.selectEncoding(1920, 1080, damage(step.percent), f, canonical);
    EXPECT_EQ(got, step.expected) << "step " << index << ": got " << got.label();
    if (step.outcome == Step::success) controller.recordVideoEncodeSuccess(got.codec);
    if (step.outcome == Step::failure) controller.recordVideoEncodeFailure(got.codec);
    ++index;
  }
}

// Pins the busy threshold and the run length. The 10 % frame breaks the first run, so video starts
// at the fourth step. Later 34 % ends video and 35 % counts as the first frame of a new run, which
// lets the 100 % frame be video again. That frame needs no keyframe, because the ZRLE decisions
// before it were not reported as delivered.
TEST(AdaptiveQualityController, AutomaticNeedsTwoBusyFramesInARow) {
  AdaptiveQualityController controller(Pref::automatic);
  const Decision hevcKey = Decision::video(RFBVideoCodec::hevc, 12'000'000, true);
  const Decision hevc = Decision::video(RFBVideoCodec::hevc, 12'000'000, false);
  runSequence(controller, {{40, Decision::zrle()},
                           {10, Decision::zrle()},
                           {40, Decision::zrle()},
                           {40, hevcKey, Step::success},
                           {50, hevc, Step::success},
                           {34, Decision::zrle()},
                           {35, Decision::zrle()},
                           {100, hevc}});
  // Video was the last thing delivered and no lossless report followed, so the picture still has
  // to be repaired.
  EXPECT_TRUE(controller.needsLosslessRepair());
  EXPECT_EQ(controller.resolvedCodecDescription(all, canonical), "HEVC");
}

// Areas are summed, not united: two identical 20 % rectangles count as 40 % and make the frame
// busy. Measured as a union they would stay at 20 % and the run would remain at 0.
TEST(AdaptiveQualityController, OverlappingDamageCountsTwice) {
  AdaptiveQualityController controller(Pref::automatic);
  const std::vector<FrameRect> twice{{0, 0, 1920, 1080 * 20 / 100}, {0, 0, 1920, 1080 * 20 / 100}};
  EXPECT_EQ(controller.selectEncoding(1920, 1080, twice, all, canonical), Decision::zrle());
  EXPECT_EQ(controller.consecutiveHighMotionFrames(), 1);
  EXPECT_EQ(controller.selectEncoding(1920, 1080, twice, all, canonical).kind, Decision::Kind::video);
}

TEST(AdaptiveQualityController, FailuresDisableACodecUntilThePreferenceChanges) {
  AdaptiveQualityController controller(Pref::automatic);
  const Decision hevcKey = Decision::video(RFBVideoCodec::hevc, 12'000'000, true);
  // A failure also ends the busy run, so a ZRLE frame comes between the attempts. The third HEVC
  // failure disables that codec, and the next run of two busy frames goes to H.264, starting with
  // a keyframe.
  runSequence(controller, {{40, Decision::zrle()}, {40, hevcKey, Step::failure},
                           {40, Decision::zrle()}, {40, hevcKey, Step::failure},
                           {40, Decision::zrle()}, {40, hevcKey, Step::failure},
                           {40, Decision::zrle()},
                           {40, Decision::video(RFBVideoCodec::h264, 12'000'000, true), Step::success},
                           {40, Decision::video(RFBVideoCodec::h264, 12'000'000, false)}});
  EXPECT_EQ(controller.disabledVideoCodecs(), std::set<RFBVideoCodec>{RFBVideoCodec::hevc});
  controller.recordVideoEncodeSuccess(RFBVideoCodec::hevc);  // resets the count, does not re-enable
  EXPECT_EQ(controller.preferredVideoCodec(all), RFBVideoCodec::h264);
  controller.setPreference(Pref::automatic);  // same mode: nothing changes
  EXPECT_EQ(controller.preferredVideoCodec(all), RFBVideoCodec::h264);
  // A real change of mode clears both the disabled codecs and the failure counts.
  controller.setPreference(Pref::hevc);
  EXPECT_TRUE(controller.disabledVideoCodecs().empty());
  EXPECT_TRUE(controller.consecutiveVideoFailures().empty());
  EXPECT_EQ(controller.preferredVideoCodec(all), RFBVideoCodec::hevc);
}

TEST(AdaptiveQualityController, ExplicitModesIgnoreDamageAndFallBack) {
  AdaptiveQualityController h264(Pref::h264);
  const auto hevcOnly = features(true, false, true);
  EXPECT_EQ(h264.resolvedCodecDescription(hevcOnly, canonical), "HEVC (fallback)");
  // Even an empty damage list yields video here, since an explicit mode does not wait for busy
  // frames.
  EXPECT_EQ(h264.selectEncoding(1920, 1080, {}, hevcOnly, canonical),
            Decision::video(RFBVideoCodec::hevc, 12'000'000, true));
  // From the first delivery on, the description follows the codec last delivered and no longer the
  // negotiated features. That is why it stays at HEVC below even when H.264 becomes available,
  // until an H.264 frame is reported.
  h264.recordVideoEncodeSuccess(RFBVideoCodec::hevc);
  EXPECT_EQ(h264.resolvedCodecDescription(hevcOnly, canonical), "HEVC (fallback)");
  EXPECT_FALSE(h264.needsLosslessRepair());  // only automatic mode repairs
  EXPECT_EQ(h264.resolvedCodecDescription(all, canonical), "HEVC (fallback)");
  h264.recordVideoEncodeSuccess(RFBVideoCodec::h264);
  EXPECT_EQ(h264.resolvedCodecDescription(all, canonical), "H.264");

  // Nothing has been delivered in these cases, so the text comes from mode, features and format
  // alone. The suffix marks an explicit video mode that did not get its codec; automatic and
  // lossless modes show plain ZRLE or Raw.
  struct Case {
    Pref preference;
    RFBNegotiatedFeatures features;
    RFBPixelFormat format;
    const char* description;
  } cases[] = {
      {Pref::h264, all, canonical, "H.264"},
      {Pref::hevc, all, canonical, "HEVC"},
      {Pref::hevc, features(true, true, false), canonical, "H.264 (fallback)"},
      {Pref::hevc, features(true, false, false), canonical, "ZRLE (fallback)"},
      {Pref::h264, features(false, false, false), canonical, "Raw (fallback)"},
      {Pref::h264, all, RFBPixelFormat{16, 16, false, true, 31, 63, 31, 11, 5, 0}, "Raw (fallback)"},
      {Pref::automatic, all, canonical, "ZRLE"},
      {Pref::losslessZRLE, features(false, true, true), canonical, "Raw"},
  };
  for (const auto& c : cases) {
    AdaptiveQualityController controller(c.preference);
    EXPECT_EQ(controller.resolvedCodecDescription(c.features, c.format), c.description);
  }
  AdaptiveQualityController lossless(Pref::losslessZRLE);
  // Two fully damaged frames in a row would switch automatic mode to video, so the second call is
  // the one that matters.
  EXPECT_EQ(lossless.selectEncoding(1920, 1080, damage(100), all, canonical), Decision::zrle());
  EXPECT_EQ(lossless.selectEncoding(1920, 1080, damage(100), all, canonical), Decision::zrle());
}

TEST(AdaptiveQualityController, SmallFramesAndOtherFormatsStayLossless) {
  AdaptiveQualityController controller(Pref::automatic);
  controller.selectEncoding(1920, 1080, damage(50), all, canonical);
  EXPECT_EQ(controller.consecutiveHighMotionFrames(), 1);
  // A side of 15 pixels is too small for video. The frame is fully damaged, yet it resets the run
  // to 0 instead of raising it to 2.
  EXPECT_EQ(controller.selectEncoding(15, 100, {{0, 0, 15, 100}}, all, canonical), Decision::zrle());
  EXPECT_EQ(controller.consecutiveHighMotionFrames(), 0);
  // Without ZRLE the lossless choice drops to Raw.
  EXPECT_EQ(controller.selectEncoding(100, 15, {{0, 0, 100, 15}}, features(false, true, true), canonical), Decision::raw());
  AdaptiveQualityController forced(Pref::h264);
  const RFBPixelFormat rgb565{16, 16, false, true, 31, 63, 31, 11, 5, 0};
  EXPECT_EQ(forced.selectEncoding(1920, 1080, damage(100), all, rgb565), Decision::raw());
  EXPECT_EQ(Decision::raw().label(), "Raw");
  EXPECT_EQ(Decision::zrle().label(), "ZRLE");
  EXPECT_EQ(Decision::video(RFBVideoCodec::h264, 1, false).label(), "H.264");
}

// Covers how round-trip time and measured delivery rate each move the target. The first RTT sample
// replaces the starting value of 10 ms; blending it in would give 13, not 20.
TEST(AdaptiveQualityController, RTTAndDeliveryDriveTheBitrate) {
  AdaptiveQualityController controller(Pref::automatic);
  controller.recordFenceRTT(20);
  EXPECT_DOUBLE_EQ(controller.smoothedRTTMs(), 20);
  EXPECT_EQ(controller.targetBitrateBps(), 12'000'000);
  controller.recordFenceRTT(120);
  // Later samples are weighted 0.3 against 0.7 for the old value: 0.3 * 120 + 0.7 * 20 = 50, which
  // falls in the 6 Mbit/s tier.
  EXPECT_DOUBLE_EQ(controller.smoothedRTTMs(), 50);
  EXPECT_EQ(controller.targetBitrateBps(), 6'000'000);

  // Samples are limited to 0.5 to 5000 ms, and NaN ends up at the lower limit so that it cannot
  // spread through the smoothing.
  struct Clamp {
    double sample, expected;
  } clamps[] = {{0.1, 0.5}, {9000, 5000}, {std::numeric_limits<double>::quiet_NaN(), 0.5}};
  for (const auto& c : clamps) {
    AdaptiveQualityController fresh(Pref::automatic);
    fresh.recordFenceRTT(c.sample);
    EXPECT_DOUBLE_EQ(fresh.smoothedRTTMs(), c.expected);
  }

  // The pairs sit on both sides of the tier edges at 25, 80 and 160 ms; a value on an edge belongs
  // to the slower tier.
  const std::pair<double, int64_t> tiers[] = {{24.9, 12'000'000}, {25, 6'000'000}, {79.9, 6'000'000},
                                              {80, 3'000'000},   {159, 3'000'000}, {160, 1'500'000}};
  for (auto [rtt, bitrate] : tiers) {
    AdaptiveQualityController fresh(Pref::automatic);
    fresh.recordFenceRTT(rtt);
    EXPECT_EQ(fresh.targetBitrateBps(), bitrate) << rtt;
  }

  AdaptiveQualityController slow(Pref::automatic);
  slow.recordFenceRTT(200);
  EXPECT_EQ(slow.targetBitrateBps(), 1'500'000);
  // Zero bytes or zero duration yields no rate, so neither call may leave a sample behind.
  slow.recordDelivery(0, 1.0);
  slow.recordDelivery(1000, 0.0);
  EXPECT_FALSE(slow.deliveredBitsPerSecond());
  slow.recordDelivery(1'000'000, 1.0);  // 8 Mbit/s
  // The measured rate lifts the target above the 1.5 Mbit/s that an RTT of 200 ms gives by itself.
  EXPECT_EQ(slow.targetBitrateBps(), 6'000'000);
  AdaptiveQualityController fast(Pref::automatic);
  fast.recordFenceRTT(200);
  fast.recordDelivery(5'000'000, 1.0);  // 40 Mbit/s
  EXPECT_EQ(fast.targetBitrateBps(), 12'000'000);
  fast.recordDelivery(100'000'000, 1.0);  // capped at 160 Mbit/s before smoothing
  // 100,000,000 bytes in a second are 800 Mbit/s, cut to 160; the result is 48 + 28 = 76 Mbit/s.
  EXPECT_DOUBLE_EQ(*fast.deliveredBitsPerSecond(), 0.3 * 160e6 + 0.7 * 40e6);
  // The decision carries the current target.
  fast.selectEncoding(1920, 1080, damage(50), all, canonical);
  // The call before this one counts the first busy frame; this second one gets video and so
  // carries the bitrate.
  EXPECT_EQ(fast.selectEncoding(1920, 1080, damage(50), all, canonical).bitrateBps, 12'000'000);
}

TEST(AdaptiveQualityController, LosslessAfterVideoRestartsWithAKeyframe) {
  AdaptiveQualityController controller(Pref::hevc);
  EXPECT_TRUE(controller.selectEncoding(1920, 1080, {}, all, canonical).forceKeyframe);
  controller.recordVideoEncodeSuccess(RFBVideoCodec::hevc);
  EXPECT_FALSE(controller.selectEncoding(1920, 1080, {}, all, canonical).forceKeyframe);
  // The first argument tells ZRLE from Raw, and the second decides whether the repair is done. Any
  // lossless delivery breaks the video chain, so the next video frame must be a keyframe.
  controller.recordLosslessEncodeSuccess(true, false);
  EXPECT_EQ(controller.lastDeliveredCodecLabel(), "ZRLE");
  EXPECT_FALSE(controller.lastDeliveredVideoCodec());
  EXPECT_TRUE(controller.selectEncoding(1920, 1080, {}, all, canonical).forceKeyframe);
  EXPECT_EQ(controller.resolvedCodecDescription(all, canonical), "ZRLE (fallback)");
  controller.recordVideoEncodeSuccess(RFBVideoCodec::hevc);
  controller.markKeyframeRequired();
  EXPECT_TRUE(controller.selectEncoding(1920, 1080, {}, all, canonical).forceKeyframe);

  AdaptiveQualityController automatic(Pref::automatic);
  automatic.recordVideoEncodeSuccess(RFBVideoCodec::h264);
  EXPECT_TRUE(automatic.needsLosslessRepair());
  // With false as second argument the repair stays due, although a keyframe is already pending;
  // the call with true further down clears it.
  automatic.recordLosslessEncodeSuccess(false, false);
  EXPECT_TRUE(automatic.needsLosslessRepair());
  EXPECT_TRUE(automatic.pendingKeyframe());
  automatic.recordLosslessEncodeSuccess(false, true);
  EXPECT_FALSE(automatic.needsLosslessRepair());
  EXPECT_EQ(automatic.resolvedCodecDescription(all, canonical), "Raw");
  automatic.recordVideoEncodeSuccess(RFBVideoCodec::h264);
  // Clears the repair and asks for a keyframe but reports no delivery, so the label stays at
  // H.264.
  automatic.markLosslessBaselineRestored();
  EXPECT_FALSE(automatic.needsLosslessRepair());
  EXPECT_TRUE(automatic.pendingKeyframe());
  EXPECT_EQ(automatic.lastDeliveredCodecLabel(), "H.264");
}

// The 10 ms is a starting value and not a sample, which hasRTTSample tells apart. Equality
// includes the preference, so two fresh controllers with different modes differ.
TEST(AdaptiveQualityController, StartsWithTheDocumentedValues) {
  AdaptiveQualityController c(Pref::automatic);
  EXPECT_DOUBLE_EQ(c.smoothedRTTMs(), 10.0);
  EXPECT_EQ(c.targetBitrateBps(), 12'000'000);
  EXPECT_TRUE(c.pendingKeyframe());
  EXPECT_FALSE(c.hasRTTSample());
  EXPECT_FALSE(c.lastDeliveredCodecLabel());
  EXPECT_EQ(c, AdaptiveQualityController(Pref::automatic));
  EXPECT_NE(c, AdaptiveQualityController(Pref::hevc));
}

}  // namespace
}  // namespace zanvo
