#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "ZanvoCodec/FFmpegHandles.hpp"
#include "ZanvoCodec/FFmpegNALUnits.hpp"
#include "ZanvoCodec/FFmpegPictureConverter.hpp"
#include "ZanvoCodec/FFmpegVideoFormatDescription.hpp"
#include "ZanvoCodec/PixelBuffer.hpp"
#include "ZanvoSupport/Bytes.hpp"

namespace zanvo {

/// Property keys of a compression session, by their platform names.
namespace VideoCompressionProperty {
inline constexpr std::string_view realTime = "RealTime";                          // bool
inline constexpr std::string_view allowFrameReordering = "AllowFrameReordering";  // bool
inline constexpr std::string_view maxFrameDelayCount = "MaxFrameDelayCount";      // integer ≥ 0
inline constexpr std::string_view averageBitRate = "AverageBitRate";              // integer > 0, bits/s
inline constexpr std::string_view maxKeyFrameInterval = "MaxKeyFrameInterval";    // integer > 0, frames
inline constexpr std::string_view expectedFrameRate = "ExpectedFrameRate";        // integer 1...240
inline constexpr std::string_view profileLevel = "ProfileLevel";                  // text, below
inline constexpr std::string_view h264MainAutoLevel = "H264_Main_AutoLevel";
inline constexpr std::string_view hevcMainAutoLevel = "HEVC_Main_AutoLevel";
}  // namespace VideoCompressionProperty

/// A time as value / timescale seconds.
struct VideoTime {
  int64_t value = 0;
  int32_t timescale = 1;
  bool operator==(const VideoTime&) const = default;
};

/// One compressed picture as the session hands it out.
struct FFmpegCompressedSample {
  /// NAL units, each after its 4-byte big-endian length; no parameter sets.
  Bytes data;
  /// True when the picture needs earlier pictures to be decoded.
  bool notSync = false;
  /// The stream's description with its parameter sets (null only if the
  /// encoder has produced none yet).
  std::shared_ptr<const FFmpegVideoFormatDescription> formatDescription;
  VideoTime presentationTime;
};

/// A real-time H.264 (libx264) or HEVC (libx265) encoder for one picture size:
/// configured by properties, then fed pictures one by one; each picture's
/// result goes to the handler that was submitted with it, on the session's
/// own encoding thread.
///
/// Tuning: zero latency and no B-frames, so each picture comes out before the
/// next goes in; average bitrate with a one-second VBV at that rate; BT.709
/// video-range YUV 4:2:0; IDR keyframes carrying their parameter sets.
/// A bitrate change is applied to the running H.264 encoder; the HEVC encoder
/// cannot change it in place, so it restarts with the new rate at its next
/// keyframe (forced, or when the keyframe interval comes round).
///
/// The owner calls members from one thread at a time.
class FFmpegVideoCompressionSession {
 public:
  using PropertyValue = std::variant<bool, int64_t, std::string>;
  /// (status, info flags, sample): status 0 with a sample, or a status and no
  /// sample. Info flag `VideoStatus::infoFrameDropped` marks a picture that
  /// was dropped (no sample).
  using OutputHandler = std::function<void(int32_t, uint32_t, std::shared_ptr<const FFmpegCompressedSample>)>;

  struct CreateResult {
    int32_t status = 0;
    std::unique_ptr<FFmpegVideoCompressionSession> session;
  };

  /// A session for even `width` × `height` (2...16384). Fails with
  /// `parameterError` for another size and `couldNotFindEncoder` when the
  /// library lacks the encoder.
  static CreateResult create(int width, int height, FFmpegVideoCodecType codec);

  ~FFmpegVideoCompressionSession();
  FFmpegVideoCompressionSession(const FFmpegVideoCompressionSession&) = delete;
  FFmpegVideoCompressionSession& operator=(const FFmpegVideoCompressionSession&) = delete;

  /// The libx264 thread count (sliced threads under zero latency).
  static int h264EncoderThreads();
  /// The libx264 options on top of its preset, as the "x264-params" text.
  static std::string x264Parameters();
  /// The libx265 options, as the "x265-params" text: closed GOPs, headers
  /// on every keyframe, and the speed settings for screen content.
  static std::string x265Parameters();

  FFmpegVideoCodecType codec() const { return codec_; }
  int width() const { return width_; }
  int height() const { return height_; }

  /// Sets one property. Returns 0; `propertyNotSupported` for an unknown key
  /// or a profile the codec lacks; `parameterError` for a value of the wrong
  /// type or range; `propertyReadOnly` for a key other than the bitrate once
  /// prepared; `invalidSession` after `invalidate()`.
  int32_t setProperty(std::string_view key, const PropertyValue& value);

  /// Opens the encoder with the properties set so far. Returns 0 or the
  /// mapped libavcodec failure (see `videoStatusFromAVError`).
  int32_t prepareToEncode();

  /// Queues one picture ('BGRA', '420v' or '420f' of the session's size) and
  /// returns at once; `handler` runs once with its result on the encoding
  /// thread (prepares first when that was not done). Returns `parameterError`
  /// for a wrong size, format or time, `invalidSession` after `invalidate()`;
  /// the handler is then not called.
  int32_t encodeFrame(std::shared_ptr<PixelBuffer> image, VideoTime presentationTime, VideoTime duration,
                      bool forceKeyframe, OutputHandler handler);

  /// Returns once every queued picture has been handed to its handler.
  /// 0, or `invalidSession` after `invalidate()`.
  int32_t completeFrames();

  /// Stops the session: pictures still queued get `invalidSession`, the
  /// encoding thread ends and the encoder is closed. Safe to repeat.
  void invalidate();

 private:
  struct Settings {
    bool realTime = false;
    bool allowFrameReordering = true;
    int64_t maxFrameDelayCount = -1;
    int64_t averageBitRate = 0;
    int64_t maxKeyFrameInterval = 0;
    int64_t expectedFrameRate = 30;
  };
  struct Job {
    std::shared_ptr<PixelBuffer> image;
    VideoTime presentationTime;
    bool forceKeyframe = false;
    OutputHandler handler;
  };

  FFmpegVideoCompressionSession(int width, int height, FFmpegVideoCodecType codec, const AVCodec* encoder);

  int32_t setLiveBitrate(int64_t bitsPerSecond);
  int32_t openEncoder(AVCodecContextPtr& context, int64_t bitRate) const;
  void runWorker();
  void encodeJob(Job& job);
  bool restartForBitrateIfDue(bool forceKeyframe);
  void drainPackets();
  std::shared_ptr<const FFmpegCompressedSample> makeSample(const AVPacket& packet);

  const int width_;
  const int height_;
  const FFmpegVideoCodecType codec_;
  const AVCodec* const encoder_;
  Settings settings_;
  bool prepared_ = false;
  bool invalidated_ = false;

  // Touched only on the encoding thread once prepared.
  AVCodecContextPtr context_;
  AVFramePtr inputFrame_;
  AVPacketPtr packet_;
  FFmpegPictureConverter converter_;
  std::shared_ptr<const FFmpegVideoFormatDescription> formatDescription_;
  std::map<int64_t, std::pair<VideoTime, OutputHandler>> awaitingOutput_;
  int64_t picturesSinceKeyframe_ = 0;
  int64_t nextPts_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::optional<int64_t> pendingBitrate_;  // for the encoding thread
  std::thread worker_;
};

}  // namespace zanvo
