#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ZanvoCodec/FFmpegHandles.hpp"
#include "ZanvoCodec/FFmpegPictureConverter.hpp"
#include "ZanvoCodec/FFmpegVideoFormatDescription.hpp"
#include "ZanvoCodec/PixelBuffer.hpp"
#include "ZanvoSupport/Bytes.hpp"

namespace zanvo {

/// One compressed picture ready for a decompression session: its bytes (NAL
/// units after 4-byte lengths) and the description of its stream.
class FFmpegSampleBuffer {
 public:
  struct Result {
    int32_t status = 0;
    std::shared_ptr<const FFmpegSampleBuffer> sample;
  };
  /// Copies `data` into a new sample. `sampleSize` must equal its length.
  /// Fails with `VideoStatus::blockBufferEmpty` for no bytes,
  /// `sampleBufferInvalidParameter` for a missing description or a size that
  /// does not match.
  static Result create(ByteView data, std::shared_ptr<const FFmpegVideoFormatDescription> formatDescription,
                       size_t sampleSize);

  const Bytes& data() const { return data_; }
  const std::shared_ptr<const FFmpegVideoFormatDescription>& formatDescription() const { return formatDescription_; }

 private:
  FFmpegSampleBuffer(Bytes data, std::shared_ptr<const FFmpegVideoFormatDescription> formatDescription)
      : data_(std::move(data)), formatDescription_(std::move(formatDescription)) {}
  Bytes data_;
  std::shared_ptr<const FFmpegVideoFormatDescription> formatDescription_;
};

/// A low-delay H.264 or HEVC decoder (libavcodec's h264 and hevc) for one
/// stream description, turning each sample into one 'BGRA' picture at once:
/// no frame threading, so nothing is held back for later samples.
/// Not thread-safe; one owner.
class FFmpegVideoDecompressionSession {
 public:
  /// (status, info flags, picture). Status 0 with a picture; status 0 with
  /// `VideoStatus::infoFrameInterrupted` and no picture for a damaged one;
  /// status 0 with `infoFrameDropped` and no picture when the decoder gave
  /// nothing for the sample; else a status and no picture.
  using OutputHandler = std::function<void(int32_t, uint32_t, std::shared_ptr<PixelBuffer>)>;

  struct CreateResult {
    int32_t status = 0;
    std::unique_ptr<FFmpegVideoDecompressionSession> session;
  };

  /// Pictures with more pixels than this fail to decode (the framebuffer
  /// limit of a connection).
  static constexpr int64_t maxPicturePixels = 67'108'864;

  /// Opens a decoder for `formatDescription`'s codec with its parameter sets.
  /// Fails with `parameterError` for no description, `couldNotFindDecoder`
  /// when the library lacks the decoder, or the mapped open failure.
  static CreateResult create(std::shared_ptr<const FFmpegVideoFormatDescription> formatDescription);

  ~FFmpegVideoDecompressionSession() = default;
  FFmpegVideoDecompressionSession(const FFmpegVideoDecompressionSession&) = delete;
  FFmpegVideoDecompressionSession& operator=(const FFmpegVideoDecompressionSession&) = delete;

  const std::shared_ptr<const FFmpegVideoFormatDescription>& formatDescription() const { return formatDescription_; }

  /// Decodes one sample synchronously; `handler` has run once when this
  /// returns 0. A non-zero return (`invalidSession` after `invalidate()`,
  /// `parameterError` for a sample of another description, or the mapped
  /// libavcodec failure, see `videoStatusFromAVError`) means the handler did
  /// not run.
  int32_t decodeFrame(const FFmpegSampleBuffer& sample, uint32_t decodeFlags, const OutputHandler& handler);

  /// Closes the decoder; later decodes fail with `invalidSession`.
  void invalidate();

 private:
  FFmpegVideoDecompressionSession(std::shared_ptr<const FFmpegVideoFormatDescription> formatDescription,
                                  AVCodecContextPtr context);

  std::shared_ptr<const FFmpegVideoFormatDescription> formatDescription_;
  AVCodecContextPtr context_;
  AVPacketPtr packet_;
  AVFramePtr frame_;
  FFmpegPictureConverter converter_;
};

}  // namespace zanvo
