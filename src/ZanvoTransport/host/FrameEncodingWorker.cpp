/*
 * Turns a captured frame into one update by trying the cheaper paths first: nothing for an
 * unchanged frame, video straight from the platform buffer, then damage detection followed by
 * video or lossless rectangles. The awaitable public calls only hop to the strand; the `Body`
 * coroutines do the work there and share the damage detector, the undelivered damage and the
 * quality controller. Damage that one call does not send stays in `undeliveredDamage_` and is
 * merged into the next. A video encode that fails with `CodecError` falls through to lossless
 * rectangles in the same call.
 */
#include "ZanvoTransport/host/FrameEncodingWorker.hpp"

#include "ZanvoCodec/CodecError.hpp"
#include "ZanvoCodec/RawCodec.hpp"
#include "ZanvoCodec/VideoPacketWireCodec.hpp"
#include "ZanvoCodec/VideoToolboxEncoder.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"
#include "ZanvoTransport/host/FrameDamageRegions.hpp"

#include <algorithm>

namespace asio = boost::asio;

namespace zanvo {

namespace {

// Rectangle header fields are 16 bits wide, so a value out of range is pinned rather than wrapped:
// 70000 becomes 65535 and -5 becomes 0.
uint16_t clamp16(int64_t value) { return static_cast<uint16_t>(std::clamp<int64_t>(value, 0, 65535)); }

// Overlapping rectangles would be counted twice, so the sum is a true coverage only for disjoint
// ones, as `normalizeDamage` returns them.
int64_t areaOf(const std::vector<FrameRect>& rects) {
  int64_t area = 0;
  for (const auto& r : rects) area += r.width * r.height;
  return area;
}

}  // namespace

// The match is exact: a region that reaches beyond the frame does not count as full, and such a
// request gets lossless rectangles, not video.
bool FrameEncodeRequest::isFullFrame() const {
  if (!targetRegion) return true;
  return *targetRegion == FrameRect{0, 0, captured->width(), captured->height()};
}

// The constructor is private, which rules out `make_shared`. Shared ownership is required because
// the coroutine bodies call `shared_from_this()`.
std::shared_ptr<FrameEncodingWorker> FrameEncodingWorker::create(asio::any_io_executor cpuExecutor) {
  return std::shared_ptr<FrameEncodingWorker>(new FrameEncodingWorker(std::move(cpuExecutor)));
}

FrameEncodingWorker::FrameEncodingWorker(asio::any_io_executor cpuExecutor)
    : StrandActor(cpuExecutor),
      zrleEncoder_(zrleCompressionLevel),
      log_(std::string(ZanvoCoreConstants::subsystem), "FrameEncodingWorker") {}

FrameEncodingWorker::~FrameEncodingWorker() = default;

asio::awaitable<QualitySnapshot> FrameEncodingWorker::qualitySnapshot(double rttMs, RFBNegotiatedFeatures features,
                                                                      RFBPixelFormat pixelFormat) {
  return onStrand(qualitySnapshotBody(rttMs, features, pixelFormat));
}

asio::awaitable<QualitySnapshot> FrameEncodingWorker::qualitySnapshotBody(double rttMs, RFBNegotiatedFeatures features,
                                                                          RFBPixelFormat pixelFormat) {
  // Keeps the worker alive until the coroutine ends, even if the caller lets go of it meanwhile.
  auto self = shared_from_this();
  // Recorded first, so that the snapshot already includes this sample.
  qualityController_.recordFenceRTT(rttMs);
  co_return QualitySnapshot{qualityController_.smoothedRTTMs(), qualityController_.targetBitrateBps(),
                            qualityController_.resolvedCodecDescription(features, pixelFormat), needsLosslessRepair()};
}

asio::awaitable<EncodedFrameUpdate> FrameEncodingWorker::encode(FrameEncodeRequest request) {
  return onStrand(encodeBody(std::move(request)));
}

asio::awaitable<void> FrameEncodingWorker::resetDamageState() { return onStrand(resetDamageStateBody()); }

asio::awaitable<void> FrameEncodingWorker::resetDamageStateBody() {
  auto self = shared_from_this();
  resetDamageStateNow();
  co_return;
}

// A plain function, so that a body already on the strand can reset without suspending between its
// own steps.
void FrameEncodingWorker::resetDamageStateNow() {
  damageDetector_.reset();
  undeliveredDamage_.clear();
  qualityController_.markKeyframeRequired();
}

asio::awaitable<VideoModeSnapshot> FrameEncodingWorker::setPreference(VideoCodecPreference preference,
                                                                      RFBNegotiatedFeatures features,
                                                                      RFBPixelFormat pixelFormat) {
  return onStrand(setPreferenceBody(preference, features, pixelFormat));
}

asio::awaitable<VideoModeSnapshot> FrameEncodingWorker::setPreferenceBody(VideoCodecPreference preference,
                                                                          RFBNegotiatedFeatures features,
                                                                          RFBPixelFormat pixelFormat) {
  auto self = shared_from_this();
  qualityController_.setPreference(preference);
  // Comes after the new preference and before the snapshot, which therefore describes the state
  // after both changes.
  resetDamageStateNow();
  co_return VideoModeSnapshot{qualityController_.resolvedCodecDescription(features, pixelFormat),
                              qualityController_.targetBitrateBps(), qualityController_.preference(),
                              qualityController_.hasLossyBaseline()};
}

asio::awaitable<void> FrameEncodingWorker::invalidateVideo() { return onStrand(invalidateVideoBody()); }

asio::awaitable<void> FrameEncodingWorker::invalidateVideoBody() {
  auto self = shared_from_this();
  // The pointer is cleared as well, so a later encode would build a new encoder instead of using
  // the invalidated one.
  if (videoEncoder_) videoEncoder_->invalidate();
  videoEncoder_.reset();
  co_return;
}

asio::awaitable<void> FrameEncodingWorker::recordDelivery(int64_t bytes, double durationSeconds) {
  return onStrand(recordDeliveryBody(bytes, durationSeconds));
}

asio::awaitable<void> FrameEncodingWorker::recordDeliveryBody(int64_t bytes, double durationSeconds) {
  auto self = shared_from_this();
  qualityController_.recordDelivery(bytes, durationSeconds);
  co_return;
}

asio::awaitable<EncodedFrameUpdate> FrameEncodingWorker::encodeBody(FrameEncodeRequest request) {
  auto self = shared_from_this();
  // The reference stays valid across the awaits below because `request` lives in this coroutine's
  // frame and shares ownership of the captured frame.
  const CapturedFrame& captured = *request.captured;
  // A forced pass ignores the target region and the damage hints.
  if (request.forceLossless) {
    co_return encodeFullFrameLossless(captured, request.features, request.pixelFormat);
  }
  const bool fullFrame = request.isFullFrame();
  const auto hintsKind = request.damageHints.kind();
  const int64_t width = captured.width();
  const int64_t height = captured.height();
  std::optional<FrameEncodingDecision> decision;

  bool earlyVideo = fullFrame;
  if (fullFrame && hintsKind == FrameDamageHints::Kind::unchanged) {
    // Damage held back by an earlier partial update is still owed to the viewer, so an unchanged
    // frame may be skipped only when none is left.
    if (undeliveredDamage_.empty()) co_return EncodedFrameUpdate{{}, needsLosslessRepair(), {}};
    earlyVideo = true;
  }
  // A captured platform buffer can go to the video encoder without
  // converting it first.
  if (earlyVideo && captured.pixelBuffer()) {
    std::optional<std::vector<FrameRect>> damage;
    const auto preference = qualityController_.preference();
    // With a codec chosen explicitly the whole frame stands in as damage, so no detection is
    // needed. Automatic mode weighs the real damage, so without usable hints it leaves the choice
    // to the damage path.
    if (preference == VideoCodecPreference::h264 || preference == VideoCodecPreference::hevc) {
      damage = std::vector<FrameRect>{FrameRect{0, 0, width, height}};
    } else if (preference == VideoCodecPreference::automatic && hintsKind == FrameDamageHints::Kind::rects &&
               !request.damageHints.rectangles().empty()) {
      damage = request.damageHints.rectangles();
    }
    if (damage) {
      // The decision outlives this block: if it is not video, or the encoder fails, the damage
      // path does not choose again and goes on to lossless rectangles.
      decision = qualityController_.selectEncoding(width, height, *damage, request.features, request.pixelFormat);
      if (decision->kind == FrameEncodingDecision::Kind::video) {
        auto video = co_await encodeVideo(captured, std::nullopt, *decision);
        if (video) {
          // The detector never saw this frame, so the one it remembers no longer matches what the
          // viewer shows. The picture covers the whole frame, which also settles all older damage.
          damageDetector_.reset();
          undeliveredDamage_.clear();
          co_return EncodedFrameUpdate{{std::move(*video)}, needsLosslessRepair(), {}};
        }
      }
    }
  }

  // The damage path.
  FrameBuffer frame = captured.materializeFrameBuffer();
  const FrameRect bounds{0, 0, frame.width(), frame.height()};
  // Detection is given the whole frame even when a region was requested, so that changes outside
  // the region are remembered for later.
  auto dirty = damageDetector_.detectDirtyRects(frame, request.damageHints);
  if (undeliveredDamage_.empty()) {
    undeliveredDamage_ = normalizeDamage(dirty, bounds);
  } else {
    // Older damage stays in front, and normalizing again removes the overlap with the new
    // rectangles.
    undeliveredDamage_.insert(undeliveredDamage_.end(), dirty.begin(), dirty.end());
    undeliveredDamage_ = normalizeDamage(undeliveredDamage_, bounds);
  }
  // For damage from x 0 to 100 and a region from x 0 to 60 of the same height, x 0 to 60 is
  // delivered and x 60 to 100 is kept.
  auto [delivered, kept] = splitDamage(undeliveredDamage_, request.targetRegion);
  if (delivered.empty()) {
    // The worker's copy must be made before `kept` is moved into the result.
    undeliveredDamage_ = kept;
    co_return EncodedFrameUpdate{{}, needsLosslessRepair(), std::move(kept)};
  }
  // Video is limited to full-frame requests because `encodeVideo` always sends the entire picture
  // at position 0,0.
  if (fullFrame && !decision) {
    decision = qualityController_.selectEncoding(width, height, delivered, request.features, request.pixelFormat);
    if (decision->kind == FrameEncodingDecision::Kind::video) {
      std::optional<FrameBuffer> source;
      // A copy is passed only when there is no platform buffer to encode from; `frame` itself is
      // still needed for the lossless rectangles if video fails.
      if (!captured.pixelBuffer()) source = frame;
      auto video = co_await encodeVideo(captured, std::move(source), *decision);
      if (video) {
        // Unlike on the early path, the detector has already been given this frame and is not
        // reset.
        undeliveredDamage_.clear();
        co_return EncodedFrameUpdate{{std::move(*video)}, needsLosslessRepair(), {}};
      }
    }
  }
  auto [rectangles, usedZRLE] =
      encodeLosslessRectangles(frame, delivered, request.features.supportsZRLE, request.pixelFormat);
  // Also makes the next video frame a keyframe when video was in use.
  qualityController_.recordLosslessEncodeSuccess(usedZRLE, areaOf(delivered) >= std::max<int64_t>(width * height, 1));
  undeliveredDamage_ = kept;
  co_return EncodedFrameUpdate{std::move(rectangles), needsLosslessRepair(), std::move(kept)};
}

EncodedFrameUpdate FrameEncodingWorker::encodeFullFrameLossless(const CapturedFrame& captured,
                                                                const RFBNegotiatedFeatures& features,
                                                                const RFBPixelFormat& pixelFormat) {
  FrameBuffer frame = captured.materializeFrameBuffer();
  // Resetting before detection leaves no earlier frame to compare with, so the result is taken as
  // the whole frame and recorded below as full coverage. Running the detector still matters, as it
  // hands it this frame for later comparisons.
  damageDetector_.reset();
  undeliveredDamage_.clear();
  auto dirty = damageDetector_.detectDirtyRects(frame, FrameDamageHints::unknown());
  auto [rectangles, usedZRLE] = encodeLosslessRectangles(frame, dirty, features.supportsZRLE, pixelFormat);
  qualityController_.recordLosslessEncodeSuccess(usedZRLE, true);
  return EncodedFrameUpdate{std::move(rectangles), false, {}};
}

std::pair<std::vector<RFBEncodedRectangle>, bool> FrameEncodingWorker::encodeLosslessRectangles(
    const FrameBuffer& frame, const std::vector<FrameRect>& rects, bool supportsZRLE,
    const RFBPixelFormat& pixelFormat) {
  // Settled once for the whole update, so ZRLE and Raw are never mixed in it. Another pixel format
  // means Raw even when the viewer supports ZRLE.
  const bool useZRLE = supportsZRLE && pixelFormat == RFBPixelFormat::bgrx32LittleEndian;
  std::vector<RFBEncodedRectangle> out;
  out.reserve(rects.size());
  // ZRLE rectangles share one deflate stream: the wire order is this order.
  for (const FrameRect& rect : rects) {
    const RFBRectangleHeader header(clamp16(rect.x), clamp16(rect.y), clamp16(rect.width), clamp16(rect.height),
                                    useZRLE ? RFBEncoding::zrle : RFBEncoding::raw);
    if (useZRLE) {
      // Once encoded, a rectangle has to reach the viewer, because later ones continue the same
      // compressed stream.
      out.push_back({header, RFBRectanglePayload::ZRLE{zrleEncoder_.encode(frame, rect, pixelFormat)}});
    } else {
      out.push_back({header, RFBRectanglePayload::Raw{RawCodec::encode(frame, rect, pixelFormat)}});
    }
  }
  return {std::move(out), useZRLE};
}

asio::awaitable<std::optional<RFBEncodedRectangle>> FrameEncodingWorker::encodeVideo(
    const CapturedFrame& captured, std::optional<FrameBuffer> frame, const FrameEncodingDecision& decision) {
  // The encoder takes an `int`, so a 64-bit rate of 3000000000 is held at 2147483647.
  const int bitrate = static_cast<int>(std::clamp<int64_t>(decision.bitrateBps, 0, INT32_MAX));
  // One encoder serves successive frames and is adjusted to each decision; it is built only when
  // the first video frame needs it or after `invalidateVideo`.
  if (videoEncoder_) {
    videoEncoder_->reconfigure(decision.codec, bitrate);
  } else {
    videoEncoder_ = videoEncoderFactory_ ? videoEncoderFactory_(decision.codec, bitrate)
                                         : std::make_unique<VideoToolboxEncoder>(decision.codec, bitrate);
  }
  // A caller that passes no frame must have checked that the capture has a platform buffer, since
  // the last branch below reads `frame`.
  const bool fromPixelBuffer = !frame.has_value();
  int64_t width = 0, height = 0;
  EncodedVideoFrame encoded;
  std::exception_ptr failure;
  try {
    // Even-sized frames go to the encoder in the form it codes, converted
    // once on the frame for every viewer (often already, by the listener,
    // while this encoder was still busy with the frame before).
    std::optional<SendablePixelBuffer> picture = captured.videoPicture();
    if (!picture && fromPixelBuffer) picture = captured.pixelBuffer();
    if (picture) {
      // The size is taken from the picture actually encoded, and the rectangle header has to
      // announce that same size.
      width = picture->width();
      height = picture->height();
      encoded = co_await videoEncoder_->encodeAsync(*picture, decision.forceKeyframe);
    } else {
      width = frame->width();
      height = frame->height();
      encoded = co_await videoEncoder_->encodeAsync(*frame, decision.forceKeyframe);
    }
  } catch (const CodecError&) {
    // Only `CodecError` leads to the lossless fallback; any other exception leaves through
    // `encode`.
    failure = std::current_exception();
  }
  if (failure) {
    std::string text;
    try {
      std::rethrow_exception(failure);
    } catch (const CodecError& e) {
      text = e.what();
    }
    const std::string codec(displayName(decision.codec));
    if (fromPixelBuffer) {
      log_.error("VideoToolbox {} CVPixelBuffer failed: {}", logPublic(codec), logPublic(text));
    } else {
      log_.error("VideoToolbox {} frame failed: {}", logPublic(codec), logPublic(text));
    }
    // The controller learns of the failure before the empty result sends the caller on to lossless
    // rectangles.
    qualityController_.recordVideoEncodeFailure(decision.codec);
    co_return std::nullopt;
  }
  qualityController_.recordVideoEncodeSuccess(decision.codec);
  const RFBEncoding encoding = decision.codec == RFBVideoCodec::h264 ? RFBEncoding::zanvoH264 : RFBEncoding::zanvoHEVC;
  co_return RFBEncodedRectangle{RFBRectangleHeader(0, 0, clamp16(width), clamp16(height), encoding),
                                RFBRectanglePayload::VideoFrame{decision.codec, VideoPacketWireCodec::encode(encoded)}};
}

}  // namespace zanvo
