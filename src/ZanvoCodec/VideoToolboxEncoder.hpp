#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ZanvoCodec/FFmpegVideoCompressionSession.hpp"
#include "ZanvoCodec/FrameBuffer.hpp"
#include "ZanvoCodec/PixelBufferPool.hpp"
#include "ZanvoCodec/SendablePixelBuffer.hpp"
#include "ZanvoCodec/VideoPacketWireCodec.hpp"
#include "ZanvoRFB/RFBVideoCodec.hpp"
#include "ZanvoSupport/Log.hpp"

namespace zanvo {

/// Turns captured frames into compressed H.264 or HEVC pictures, one picture
/// out per frame in, over one real-time compression session that lives
/// between frames. The session is rebuilt when the codec or the (even) frame
/// size changes and after a failed asynchronous picture; a new session's first
/// picture is always a keyframe with parameter sets.
///
/// Not thread-safe: owned and called by one actor, one picture at a time.
class VideoToolboxEncoder {
 public:
  static constexpr int minimumBitrateBps = 500'000;
  static constexpr int maximumBitrateBps = 40'000'000;
  static constexpr std::chrono::seconds outputTimeout{3};

  /// How a picture reaches the session; replaceable so that tests can stand
  /// in for a session that fails, stalls or answers late. Returns the
  /// submission status; the handler runs once for a picture submitted with 0.
  using SubmitFrame = std::function<int32_t(FFmpegVideoCompressionSession&, std::shared_ptr<PixelBuffer>, VideoTime,
                                            VideoTime, bool, FFmpegVideoCompressionSession::OutputHandler)>;

  /// Stores codec and bitrate as given (no clamping); no session yet.
  VideoToolboxEncoder(RFBVideoCodec codec, int bitrateBps);
  ~VideoToolboxEncoder();
  VideoToolboxEncoder(const VideoToolboxEncoder&) = delete;
  VideoToolboxEncoder& operator=(const VideoToolboxEncoder&) = delete;

  /// A new codec drops the session. The bitrate is clamped to 500000 ...
  /// 40000000 and, when it changed, applied to the live session at once.
  void reconfigure(RFBVideoCodec codec, int bitrateBps);
  /// The bitrate half of `reconfigure`.
  void updateBitrate(int bitrateBps);
  /// Drops the session and its pool; frame counter and bitrate stay.
  void invalidate();

  /// Encodes one captured buffer; even sizes go to the session unchanged,
  /// odd ones are converted and padded (last column and row repeated).
  /// Throws `CodecError`: `malformedVideoPacket("VideoToolbox requires at
  /// least 16x16 dimensions")`; `videoSessionCreationFailed`,
  /// `videoConfigurationFailed`; `pixelBufferLockFailed` or the converter's
  /// errors; and, after which the session is dropped, `videoEncodeFailed`
  /// (status -12915 when the calling task is cancelled) or
  /// `videoEncodeTimedOut` when no output came within 3 s.
  boost::asio::awaitable<EncodedVideoFrame> encodeAsync(SendablePixelBuffer pixelBuffer, bool forceKeyframe);
  /// The same for a BGRX frame buffer, which is always copied into a buffer
  /// of the session's pool.
  boost::asio::awaitable<EncodedVideoFrame> encodeAsync(FrameBuffer frame, bool forceKeyframe);

  /// Blocking forms: no time-out, and a failure keeps the session.
  EncodedVideoFrame encode(const SendablePixelBuffer& pixelBuffer, bool forceKeyframe);
  EncodedVideoFrame encode(const FrameBuffer& frame, bool forceKeyframe);

  RFBVideoCodec codec() const { return codec_; }
  int currentBitrateBps() const { return currentBitrateBps_; }
  int configuredWidth() const { return configuredWidth_; }
  int configuredHeight() const { return configuredHeight_; }
  uint32_t frameCounter() const { return frameCounter_; }
  bool hasSession() const { return session_ != nullptr; }
  /// Sessions created so far (for tests and metrics).
  uint64_t sessionsCreated() const { return sessionsCreated_; }
  /// Sets the index of the next picture.
  void setFrameCounterForTesting(uint32_t next) { frameCounter_ = next; }

  SubmitFrame submitFrame;

 private:
  struct Prepared {
    std::shared_ptr<PixelBuffer> image;
    bool sessionCreated = false;
  };

  static void checkSize(int64_t width, int64_t height);
  bool ensureSession(int width, int height);
  void applyProperties(FFmpegVideoCompressionSession& session);
  std::shared_ptr<PixelBuffer> copyIntoPoolBuffer(const FrameBuffer& frame);
  Prepared prepare(const SendablePixelBuffer& pixelBuffer);
  Prepared prepare(const FrameBuffer& frame);
  boost::asio::awaitable<EncodedVideoFrame> submitAndWait(Prepared prepared, bool forceKeyframe);
  EncodedVideoFrame submitAndCollect(Prepared prepared, bool forceKeyframe);

  RFBVideoCodec codec_;
  std::unique_ptr<FFmpegVideoCompressionSession> session_;
  std::unique_ptr<PixelBufferPool> pixelBufferPool_;
  int configuredWidth_ = 0;
  int configuredHeight_ = 0;
  int currentBitrateBps_;
  uint32_t frameCounter_ = 0;
  uint64_t sessionsCreated_ = 0;
  Logger log_{"ZanvoCodec", "VideoEncoder"};
};

}  // namespace zanvo
