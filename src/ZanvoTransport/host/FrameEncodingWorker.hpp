#pragma once

#include "ZanvoCodec/AdaptiveQualityController.hpp"
#include "ZanvoCodec/CapturedFrame.hpp"
#include "ZanvoCodec/FrameDamageHints.hpp"
#include "ZanvoCodec/FrameRect.hpp"
#include "ZanvoCodec/TileDamageDetector.hpp"
#include "ZanvoCodec/ZRLEEncoder.hpp"
#include "ZanvoRFB/RFBNegotiatedFeatures.hpp"
#include "ZanvoRFB/RFBPixelFormat.hpp"
#include "ZanvoRFB/RFBRectangle.hpp"
#include "ZanvoRFB/VideoCodecPreference.hpp"
#include "ZanvoSupport/Log.hpp"
#include "ZanvoSupport/StrandActor.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zanvo {

class VideoToolboxEncoder;

/// One encode job of a viewer's frame pump.
struct FrameEncodeRequest {
  std::shared_ptr<const CapturedFrame> captured;
  FrameDamageHints damageHints = FrameDamageHints::unknown();
  /// The repair pass: the whole frame, lossless.
  bool forceLossless = false;
  RFBNegotiatedFeatures features;
  RFBPixelFormat pixelFormat;
  /// The part of the frame this update may cover; none: the whole frame.
  std::optional<FrameRect> targetRegion;

  bool isFullFrame() const;
};

/// The rectangles of one framebuffer update.
struct EncodedFrameUpdate {
  std::vector<RFBEncodedRectangle> rectangles;
  /// The viewer now shows lossy content that a lossless pass should replace.
  bool needsLosslessRepair = false;
  /// Damage outside the target region, for the session to hand back later.
  std::vector<FrameRect> undeliveredDamage;
};

/// What a fence answer reports back.
struct QualitySnapshot {
  double smoothedRTTMs = 0;
  int64_t targetBitrateBps = 0;
  std::string codecDescription;
  bool needsLosslessRepair = false;
};

/// The encoder's state after a video-mode change.
struct VideoModeSnapshot {
  std::string codecDescription;
  int64_t targetBitrateBps = 0;
  VideoCodecPreference preference = VideoCodecPreference::automatic;
  bool hasLossyBaseline = false;
};

/// Turns frames into the rectangles of one viewer's updates: native video or
/// lossless ZRLE/Raw, chosen by the quality controller, restricted to the
/// damaged areas and to the region the viewer asked for. An actor on a
/// strand of the CPU pool, so that encoding never runs on the I/O threads;
/// the session awaits each call, so at most one job per viewer is running.
class FrameEncodingWorker final : public StrandActor, public std::enable_shared_from_this<FrameEncodingWorker> {
 public:
  static constexpr int zrleCompressionLevel = 4;
  static constexpr int64_t damageTileSize = 64;

  /// Throws `CodecError` when the deflate stream cannot be set up.
  static std::shared_ptr<FrameEncodingWorker> create(boost::asio::any_io_executor cpuExecutor);
  ~FrameEncodingWorker();

  /// Records one round-trip sample and reports the controller's view.
  boost::asio::awaitable<QualitySnapshot> qualitySnapshot(double rttMs, RFBNegotiatedFeatures features,
                                                          RFBPixelFormat pixelFormat);
  /// Throws `CodecError` for a failed conversion or lossless encode; video
  /// failures fall back to lossless and are only logged and counted.
  boost::asio::awaitable<EncodedFrameUpdate> encode(FrameEncodeRequest request);
  /// Forgets the previous frame and the undelivered damage; the next video
  /// frame is a keyframe.
  boost::asio::awaitable<void> resetDamageState();
  /// A new video mode, then the damage reset; reports the state the viewer
  /// is told about.
  boost::asio::awaitable<VideoModeSnapshot> setPreference(VideoCodecPreference preference,
                                                          RFBNegotiatedFeatures features, RFBPixelFormat pixelFormat);
  /// Releases the video encoder (at session close).
  boost::asio::awaitable<void> invalidateVideo();
  boost::asio::awaitable<void> recordDelivery(int64_t bytes, double durationSeconds);

  /// Synchronous forms for callers already on the strand (and unit tests that
  /// own the worker alone).
  const AdaptiveQualityController& qualityController() const { return qualityController_; }
  const std::vector<FrameRect>& undeliveredDamage() const { return undeliveredDamage_; }
  const TileDamageDetector& damageDetector() const { return damageDetector_; }
  /// Replaces how video pictures are made, for tests that need an encoder
  /// that fails.
  using VideoEncoderFactory = std::function<std::unique_ptr<VideoToolboxEncoder>(RFBVideoCodec, int)>;
  void setVideoEncoderFactoryForTesting(VideoEncoderFactory factory) { videoEncoderFactory_ = std::move(factory); }

 private:
  explicit FrameEncodingWorker(boost::asio::any_io_executor cpuExecutor);

  boost::asio::awaitable<QualitySnapshot> qualitySnapshotBody(double rttMs, RFBNegotiatedFeatures features,
                                                              RFBPixelFormat pixelFormat);
  boost::asio::awaitable<EncodedFrameUpdate> encodeBody(FrameEncodeRequest request);
  boost::asio::awaitable<void> resetDamageStateBody();
  boost::asio::awaitable<VideoModeSnapshot> setPreferenceBody(VideoCodecPreference preference,
                                                              RFBNegotiatedFeatures features,
                                                              RFBPixelFormat pixelFormat);
  boost::asio::awaitable<void> invalidateVideoBody();
  boost::asio::awaitable<void> recordDeliveryBody(int64_t bytes, double durationSeconds);

  void resetDamageStateNow();
  EncodedFrameUpdate encodeFullFrameLossless(const CapturedFrame& captured, const RFBNegotiatedFeatures& features,
                                             const RFBPixelFormat& pixelFormat);
  /// The rectangles and whether ZRLE was used.
  std::pair<std::vector<RFBEncodedRectangle>, bool> encodeLosslessRectangles(const FrameBuffer& frame,
                                                                             const std::vector<FrameRect>& rects,
                                                                             bool supportsZRLE,
                                                                             const RFBPixelFormat& pixelFormat);
  /// One video rectangle, or none when the encoder failed.
  boost::asio::awaitable<std::optional<RFBEncodedRectangle>> encodeVideo(const CapturedFrame& captured,
                                                                         std::optional<FrameBuffer> frame,
                                                                         const FrameEncodingDecision& decision);
  bool needsLosslessRepair() const { return qualityController_.needsLosslessRepair(); }

  ZRLEEncoder zrleEncoder_;
  std::unique_ptr<VideoToolboxEncoder> videoEncoder_;
  AdaptiveQualityController qualityController_{VideoCodecPreference::automatic};
  TileDamageDetector damageDetector_{damageTileSize, 512};
  std::vector<FrameRect> undeliveredDamage_;
  VideoEncoderFactory videoEncoderFactory_;
  Logger log_;
};

}  // namespace zanvo
