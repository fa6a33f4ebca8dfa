#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ZanvoCodec/FFmpegVideoDecompressionSession.hpp"
#include "ZanvoCodec/FFmpegVideoFormatDescription.hpp"
#include "ZanvoCodec/FrameBuffer.hpp"
#include "ZanvoCodec/SendablePixelBuffer.hpp"
#include "ZanvoCodec/VideoPacketWireCodec.hpp"
#include "ZanvoRFB/RFBLimits.hpp"
#include "ZanvoRFB/RFBVideoCodec.hpp"

namespace zanvo {

/// One decoded picture: a 'BGRA' pixel buffer and the rectangle size it
/// stands for. The buffer may be larger than the target (odd sizes are
/// encoded one pixel larger); only the target's top-left part is shown.
struct DecodedVideoFrame {
  SendablePixelBuffer pixelBuffer;
  int64_t targetWidth = 0;
  int64_t targetHeight = 0;

  /// The picture as a BGRX frame buffer of width min(picture, target) and
  /// height min(picture, target): a larger picture is cut to the target, a
  /// smaller side is not padded, so the result never extends beyond the
  /// target rectangle. Throws the converter's `CodecError`.
  FrameBuffer materializeFrameBuffer() const;

  bool operator==(const DecodedVideoFrame&) const = default;
};

/// Turns a connection's video packets back into pictures over at most one
/// decompression session, built from a keyframe's parameter sets and kept
/// while pictures use the same codec and sets. Whenever it cannot decode it
/// resets itself and throws `videoDecoderNeedsKeyframe`, which tells the
/// viewer to ask the host for a refresh.
///
/// Not thread-safe: owned and called by one actor, one picture at a time.
class VideoToolboxDecoder {
 public:
  /// Decodes one sample with a live session; replaceable (tests).
  using DecodeSample = std::function<SendablePixelBuffer(FFmpegVideoDecompressionSession&, const FFmpegSampleBuffer&)>;

  VideoToolboxDecoder();
  ~VideoToolboxDecoder();
  VideoToolboxDecoder(const VideoToolboxDecoder&) = delete;
  VideoToolboxDecoder& operator=(const VideoToolboxDecoder&) = delete;

  /// Forgets the session, codec and parameter sets and waits for a keyframe.
  void invalidate();

  /// Decodes one picture for a target of `targetWidth` × `targetHeight`.
  /// Throws `CodecError`:
  /// - `malformedVideoPacket("Invalid video target dimensions WxH")` for a
  ///   target side below 16 or above `limits.maxDimension` (state unchanged);
  /// - `videoDecoderNeedsKeyframe` (reset): no status while waiting for a
  ///   keyframe, for changed parameter sets on a picture that is not a
  ///   keyframe, a missing or damaged picture; with the status for the
  ///   statuses -17694, -17691, -17690, -12913, -12911 and -12903;
  /// - `malformedVideoPacket("Expected at least 2 parameter sets for H.264")`
  ///   (3 for HEVC) or "Failed to build … CMFormatDescription (status N)"
  ///   (reset);
  /// - `videoSessionCreationFailed(status)` (reset), `videoDecodeFailed(status)`
  ///   (session kept).
  DecodedVideoFrame decodePixelBuffer(const EncodedVideoFrame& packet, int64_t targetWidth, int64_t targetHeight,
                                      const RFBLimits& limits);

  /// `decodePixelBuffer` then `materializeFrameBuffer`.
  FrameBuffer decode(const EncodedVideoFrame& packet, int64_t targetWidth, int64_t targetHeight,
                     const RFBLimits& limits);

  bool needsKeyframe() const { return needsKeyframe_; }
  bool hasSession() const { return session_ != nullptr; }
  std::optional<RFBVideoCodec> activeCodec() const { return activeCodec_; }
  const std::vector<Bytes>& activeParameterSets() const { return activeParameterSets_; }
  /// Sessions built so far (for tests and metrics).
  uint64_t sessionsCreated() const { return sessionsCreated_; }

  DecodeSample decodeSample;

 private:
  DecodedVideoFrame decodeChecked(const EncodedVideoFrame& packet, int64_t targetWidth, int64_t targetHeight);
  void rebuild(RFBVideoCodec codec, const std::vector<Bytes>& parameterSets);

  std::unique_ptr<FFmpegVideoDecompressionSession> session_;
  std::shared_ptr<const FFmpegVideoFormatDescription> formatDescription_;
  std::optional<RFBVideoCodec> activeCodec_;
  std::vector<Bytes> activeParameterSets_;
  bool needsKeyframe_ = true;
  uint64_t sessionsCreated_ = 0;
};

}  // namespace zanvo
