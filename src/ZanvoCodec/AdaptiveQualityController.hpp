#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ZanvoCodec/FrameRect.hpp"
#include "ZanvoRFB/RFBNegotiatedFeatures.hpp"
#include "ZanvoRFB/RFBPixelFormat.hpp"
#include "ZanvoRFB/RFBVideoCodec.hpp"
#include "ZanvoRFB/VideoCodecPreference.hpp"

namespace zanvo {

/// How one frame goes out: as video (codec, bitrate, keyframe or not), or
/// losslessly as raw or ZRLE rectangles.
struct FrameEncodingDecision {
  enum class Kind { video, raw, zrle };

  Kind kind = Kind::zrle;
  RFBVideoCodec codec = RFBVideoCodec::h264;  // video only
  int64_t bitrateBps = 0;                     // video only
  bool forceKeyframe = false;                 // video only

  static FrameEncodingDecision video(RFBVideoCodec codec, int64_t bitrateBps, bool forceKeyframe) {
    return {Kind::video, codec, bitrateBps, forceKeyframe};
  }
  static FrameEncodingDecision raw() { return {Kind::raw, RFBVideoCodec::h264, 0, false}; }
  static FrameEncodingDecision zrle() { return {Kind::zrle, RFBVideoCodec::h264, 0, false}; }

  /// "H.264" or "HEVC" by codec, "Raw", "ZRLE".
  std::string label() const;

  bool operator==(const FrameEncodingDecision&) const = default;
};

/// Per viewer on the host: decides video or lossless for each frame, sets the
/// video bitrate from the fence RTT and the delivery rate, disables a codec
/// that keeps failing, and keeps the codec label for the viewer's metrics.
/// A plain value; its owner serialises every call.
class AdaptiveQualityController {
 public:
  static constexpr int64_t defaultBitrateBps = 12'000'000;
  static constexpr int64_t maxBitrateBps = 12'000'000;
  static constexpr double initialRTTMs = 10.0;
  static constexpr int maxConsecutiveFailuresBeforeDisable = 3;
  static constexpr double minRTTSampleMs = 0.5;
  static constexpr double maxRTTSampleMs = 5000.0;
  static constexpr double maxDeliveredBitsPerSecond = 160'000'000.0;
  static constexpr double newSampleWeight = 0.3;
  static constexpr double videoDamageShare = 0.35;
  static constexpr int64_t minimumVideoDimension = 16;

  explicit AdaptiveQualityController(VideoCodecPreference preference);

  VideoCodecPreference preference() const { return preference_; }
  /// A different mode re-enables every codec and forgets failure counts.
  void setPreference(VideoCodecPreference preference);

  double smoothedRTTMs() const { return smoothedRTTMs_; }
  int64_t targetBitrateBps() const { return targetBitrateBps_; }
  std::optional<RFBVideoCodec> lastDeliveredVideoCodec() const { return lastDeliveredVideoCodec_; }
  const std::optional<std::string>& lastDeliveredCodecLabel() const { return lastDeliveredCodecLabel_; }
  bool hasLossyBaseline() const { return hasLossyBaseline_; }
  const std::set<RFBVideoCodec>& disabledVideoCodecs() const { return disabledVideoCodecs_; }
  const std::map<RFBVideoCodec, int>& consecutiveVideoFailures() const { return consecutiveVideoFailures_; }
  bool hasRTTSample() const { return hasRTTSample_; }
  std::optional<double> deliveredBitsPerSecond() const { return deliveredBitsPerSecond_; }
  bool pendingKeyframe() const { return pendingKeyframe_; }
  int consecutiveHighMotionFrames() const { return consecutiveHighMotionFrames_; }

  /// The decision for one frame; `dirtyRects` are its damage rectangles.
  FrameEncodingDecision selectEncoding(int64_t frameWidth, int64_t frameHeight, const std::vector<FrameRect>& dirtyRects,
                                       const RFBNegotiatedFeatures& features, const RFBPixelFormat& pixelFormat);
  /// The first codec of the preference's candidates that is not disabled
  /// and that the viewer announced.
  std::optional<RFBVideoCodec> preferredVideoCodec(const RFBNegotiatedFeatures& features) const;

  void recordFenceRTT(double milliseconds);
  void recordDelivery(int64_t bytes, double durationSeconds);
  void recordVideoEncodeSuccess(RFBVideoCodec codec);
  void recordVideoEncodeFailure(RFBVideoCodec codec);
  void recordLosslessEncodeSuccess(bool usingZRLE, bool coversFullFrame);
  void markLosslessBaselineRestored();
  void markKeyframeRequired();

  /// The codec label for the viewer's metrics (with " (fallback)" when the
  /// viewer's chosen codec is not the one in use).
  std::string resolvedCodecDescription(const RFBNegotiatedFeatures& features, const RFBPixelFormat& pixelFormat) const;
  /// Automatic mode with video output not yet replaced losslessly.
  bool needsLosslessRepair() const {
    return preference_ == VideoCodecPreference::automatic && hasLossyBaseline_;
  }

  bool operator==(const AdaptiveQualityController&) const = default;

 private:
  bool usable(RFBVideoCodec codec, const RFBNegotiatedFeatures& features) const;
  void recomputeTarget();
  void restartVideoAfterLossless();

  VideoCodecPreference preference_;
  double smoothedRTTMs_ = initialRTTMs;
  int64_t targetBitrateBps_ = defaultBitrateBps;
  std::optional<RFBVideoCodec> lastDeliveredVideoCodec_;
  std::optional<std::string> lastDeliveredCodecLabel_;
  bool hasLossyBaseline_ = false;
  std::set<RFBVideoCodec> disabledVideoCodecs_;
  std::map<RFBVideoCodec, int> consecutiveVideoFailures_;
  bool hasRTTSample_ = false;
  std::optional<double> deliveredBitsPerSecond_;
  bool pendingKeyframe_ = true;
  int consecutiveHighMotionFrames_ = 0;
};

}  // namespace zanvo
