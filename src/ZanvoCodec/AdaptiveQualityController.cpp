/*
 * Chooses video or lossless encoding for each frame and adapts the video bitrate to measured
 * conditions. selectEncoding makes the choice from the frame, the viewer's features and the state
 * left by earlier calls; the record and mark methods feed results back into that state. The caller
 * must therefore report each encode's outcome, since a pending keyframe request is cleared only by
 * a recorded video success. Round-trip and delivery samples both end in recomputeTarget, whose
 * bitrate the next video decision carries.
 */
#include "ZanvoCodec/AdaptiveQualityController.hpp"

#include <algorithm>
#include <cmath>

namespace zanvo {

namespace {

// The order is the order of preference. An empty list means no video at all, which makes
// selectEncoding fall through to lossless.
std::vector<RFBVideoCodec> candidatesFor(VideoCodecPreference preference) {
  switch (preference) {
    case VideoCodecPreference::automatic:
    case VideoCodecPreference::hevc:
      return {RFBVideoCodec::hevc, RFBVideoCodec::h264};
    case VideoCodecPreference::h264:
      return {RFBVideoCodec::h264, RFBVideoCodec::hevc};
    case VideoCodecPreference::losslessZRLE:
      break;
  }
  return {};
}

// Each limit belongs to the slower tier: 24.9 ms gives 12 Mbit/s, while exactly 25 ms gives 6
// Mbit/s.
int64_t tierBitrate(double rttMs) {
  if (rttMs < 25) return 12'000'000;
  if (rttMs < 80) return 6'000'000;
  if (rttMs < 160) return 3'000'000;
  return 1'500'000;
}

bool isCanonical(const RFBPixelFormat& format) { return format == RFBPixelFormat::bgrx32LittleEndian; }

std::string codecName(RFBVideoCodec codec) { return std::string(displayName(codec)); }

}  // namespace

std::string FrameEncodingDecision::label() const {
  switch (kind) {
    case Kind::video:
      return codecName(codec);
    case Kind::raw:
      return "Raw";
    case Kind::zrle:
      break;
  }
  return "ZRLE";
}

AdaptiveQualityController::AdaptiveQualityController(VideoCodecPreference preference) : preference_(preference) {}

void AdaptiveQualityController::setPreference(VideoCodecPreference preference) {
  // Setting the same preference again keeps disabled codecs disabled and failure counts as they
  // are.
  if (preference != preference_) {
    disabledVideoCodecs_.clear();
    consecutiveVideoFailures_.clear();
  }
  preference_ = preference;
}

bool AdaptiveQualityController::usable(RFBVideoCodec codec, const RFBNegotiatedFeatures& features) const {
  if (disabledVideoCodecs_.count(codec) != 0) return false;
  return codec == RFBVideoCodec::h264 ? features.supportsZanvoH264 : features.supportsZanvoHEVC;
}

std::optional<RFBVideoCodec> AdaptiveQualityController::preferredVideoCodec(const RFBNegotiatedFeatures& features) const {
  for (RFBVideoCodec codec : candidatesFor(preference_))
    if (usable(codec, features)) return codec;
  return std::nullopt;
}

FrameEncodingDecision AdaptiveQualityController::selectEncoding(int64_t frameWidth, int64_t frameHeight,
                                                                const std::vector<FrameRect>& dirtyRects,
                                                                const RFBNegotiatedFeatures& features,
                                                                const RFBPixelFormat& pixelFormat) {
  const bool canonical = isCanonical(pixelFormat);
  // ZRLE needs both the viewer's support and the canonical pixel format; otherwise raw is used.
  const FrameEncodingDecision lossless =
      features.supportsZRLE && canonical ? FrameEncodingDecision::zrle() : FrameEncodingDecision::raw();
  if (frameWidth < minimumVideoDimension || frameHeight < minimumVideoDimension || !canonical) {
    // Every path that rules video out or finds little damage resets the count, so the busy frames
    // must be consecutive.
    consecutiveHighMotionFrames_ = 0;
    return lossless;
  }
  const auto codec = preferredVideoCodec(features);
  if (!codec) {
    consecutiveHighMotionFrames_ = 0;
    return lossless;
  }
  // Only automatic mode weighs the damage; with an explicit H.264 or HEVC preference, even a tiny
  // change goes out as video.
  if (preference_ == VideoCodecPreference::automatic) {
    double damaged = 0;
    // Overlapping rectangles are counted more than once, so the share can exceed 1. One 1280 × 720
    // rectangle in a 1920 × 1080 frame gives 921600 / 2073600, about 0.44, which passes the 0.35
    // limit.
    for (const auto& r : dirtyRects) damaged += double(r.width) * double(r.height);
    const double share = damaged / double(std::max<int64_t>(frameWidth * frameHeight, 1));
    if (share < videoDamageShare) {
      consecutiveHighMotionFrames_ = 0;
      return lossless;
    }
    // One busy frame alone (a window opening) is not motion; two in a row are.
    if (++consecutiveHighMotionFrames_ < 2) return lossless;
  }
  // An empty last codec also differs from the chosen one, so the first video frame, a codec switch
  // and a return from lossless all ask for a keyframe.
  const bool keyframe = pendingKeyframe_ || lastDeliveredVideoCodec_ != codec;
  return FrameEncodingDecision::video(*codec, targetBitrateBps_, keyframe);
}

void AdaptiveQualityController::recordFenceRTT(double milliseconds) {
  // NaN is handled apart because clamp would let it through and it would then stay in the running
  // average.
  const double sample = std::isnan(milliseconds) ? minRTTSampleMs : std::clamp(milliseconds, minRTTSampleMs, maxRTTSampleMs);
  if (!hasRTTSample_) {
    // The first sample replaces the initial guess outright and later ones are blended in. After
    // 100 ms, a sample of 20 ms gives 0.3 × 20 + 0.7 × 100 = 76 ms, which moves the tier from 3 to
    // 6 Mbit/s.
    smoothedRTTMs_ = sample;
    hasRTTSample_ = true;
  } else {
    smoothedRTTMs_ = newSampleWeight * sample + (1 - newSampleWeight) * smoothedRTTMs_;
  }
  recomputeTarget();
}

void AdaptiveQualityController::recordDelivery(int64_t bytes, double durationSeconds) {
  // Written as a negated comparison so that a NaN duration is rejected too.
  if (bytes <= 0 || !(durationSeconds > 0)) return;
  const double rate = std::min(double(bytes) * 8 / durationSeconds, maxDeliveredBitsPerSecond);
  deliveredBitsPerSecond_ =
      deliveredBitsPerSecond_ ? newSampleWeight * rate + (1 - newSampleWeight) * *deliveredBitsPerSecond_ : rate;
  recomputeTarget();
}

void AdaptiveQualityController::recomputeTarget() {
  const int64_t tier = tierBitrate(smoothedRTTMs_);
  const double throughput =
      deliveredBitsPerSecond_ ? std::min(0.75 * *deliveredBitsPerSecond_, double(maxBitrateBps)) : 0.0;
  // Measured throughput can raise the target above the tier but not lower it. In the 3 Mbit/s
  // tier, a delivery rate of 10 Mbit/s gives 7.5 Mbit/s, while a rate of 2 Mbit/s leaves the
  // target at 3.
  targetBitrateBps_ = std::max(tier, int64_t(throughput));
}

void AdaptiveQualityController::recordVideoEncodeSuccess(RFBVideoCodec codec) {
  consecutiveVideoFailures_[codec] = 0;
  pendingKeyframe_ = false;
  lastDeliveredVideoCodec_ = codec;
  lastDeliveredCodecLabel_ = codecName(codec);
  // Marks the viewer's picture as lossy, which needsLosslessRepair reports until a full lossless
  // frame or markLosslessBaselineRestored clears it.
  if (preference_ == VideoCodecPreference::automatic) hasLossyBaseline_ = true;
}

void AdaptiveQualityController::recordVideoEncodeFailure(RFBVideoCodec codec) {
  const int count = ++consecutiveVideoFailures_[codec];
  // The third failure in a row disables the codec, and it stays disabled until the preference
  // changes. A success in between sets the count back to zero.
  if (count >= maxConsecutiveFailuresBeforeDisable) disabledVideoCodecs_.insert(codec);
  pendingKeyframe_ = true;
  consecutiveHighMotionFrames_ = 0;
}

void AdaptiveQualityController::restartVideoAfterLossless() {
  // If no video was delivered since the last reset, there is nothing to restart and the keyframe
  // flag is left alone.
  if (lastDeliveredVideoCodec_) {
    pendingKeyframe_ = true;
    lastDeliveredVideoCodec_.reset();
  }
}

void AdaptiveQualityController::recordLosslessEncodeSuccess(bool usingZRLE, bool coversFullFrame) {
  lastDeliveredCodecLabel_ = usingZRLE ? "ZRLE" : "Raw";
  restartVideoAfterLossless();
  // A partial lossless update leaves other areas as video drew them, so the lossy mark stays.
  if (coversFullFrame) hasLossyBaseline_ = false;
}

void AdaptiveQualityController::markLosslessBaselineRestored() {
  hasLossyBaseline_ = false;
  restartVideoAfterLossless();
}

void AdaptiveQualityController::markKeyframeRequired() {
  pendingKeyframe_ = true;
  consecutiveHighMotionFrames_ = 0;
}

std::string AdaptiveQualityController::resolvedCodecDescription(const RFBNegotiatedFeatures& features,
                                                                const RFBPixelFormat& pixelFormat) const {
  const bool automaticOrLossless =
      preference_ == VideoCodecPreference::automatic || preference_ == VideoCodecPreference::losslessZRLE;
  // What was actually delivered takes precedence over any forecast. With HEVC preferred and
  // "H.264" last delivered, the result is "H.264 (fallback)".
  if (lastDeliveredCodecLabel_) {
    if (automaticOrLossless) return *lastDeliveredCodecLabel_;
    const std::string wanted = preference_ == VideoCodecPreference::h264 ? "H.264" : "HEVC";
    return *lastDeliveredCodecLabel_ == wanted ? wanted : *lastDeliveredCodecLabel_ + " (fallback)";
  }
  const bool canonical = isCanonical(pixelFormat);
  const std::string base = features.supportsZRLE && canonical ? "ZRLE" : "Raw";
  if (automaticOrLossless) return base;
  const RFBVideoCodec wanted = preference_ == VideoCodecPreference::h264 ? RFBVideoCodec::h264 : RFBVideoCodec::hevc;
  const RFBVideoCodec other = wanted == RFBVideoCodec::h264 ? RFBVideoCodec::hevc : RFBVideoCodec::h264;
  // Before the first delivery the label is a forecast, tried in the same order as candidatesFor
  // and under the same canonical-format condition as selectEncoding.
  if (canonical && usable(wanted, features)) return codecName(wanted);
  if (canonical && usable(other, features)) return codecName(other) + " (fallback)";
  return base + " (fallback)";
}

}  // namespace zanvo
