/*
 * Decodes H.264 or HEVC pictures into pixel buffers over one decompression session kept from
 * picture to picture. decodePixelBuffer checks the target size, then decodeChecked decides whether
 * the picture may be decoded now, has rebuild make a session when codec or parameter sets changed,
 * and hands the sample to decodeSample. Errors come back through decodePixelBuffer, which drops
 * the session for those that need a fresh start. Session, format description, codec and parameter
 * sets are set together and cleared together.
 */
#include "ZanvoCodec/VideoToolboxDecoder.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "ZanvoCodec/FFmpegVideoStatus.hpp"
#include "ZanvoCodec/PixelConverter.hpp"
#include "ZanvoCodec/VideoOutputCollector.hpp"

namespace zanvo {

namespace {

// Statuses after which decodePixelBuffer gives up the session and asks for a keyframe; with other
// statuses the session stays in use.
bool isResetStatus(int32_t status) {
  switch (status) {
    case VideoStatus::decoderReferenceMissing:
    case VideoStatus::sessionMalfunction:
    case VideoStatus::decoderRemoved:
    case VideoStatus::decoderNotAvailableNow:
    case VideoStatus::decoderMalfunction:
    case VideoStatus::invalidSession:
      return true;
    default:
      return false;
  }
}

// The handler holds the collector on this stack frame by reference, so it must not run after this
// function has returned.
SendablePixelBuffer decodeWithSession(FFmpegVideoDecompressionSession& session, const FFmpegSampleBuffer& sample) {
  VideoOutputCollector<SendablePixelBuffer> collector;
  const int32_t status =
      session.decodeFrame(sample, 0, [&collector](int32_t result, uint32_t flags, std::shared_ptr<PixelBuffer> image) {
        if (result != 0) {
          collector.store(CodecError::videoDecodeFailed(result));
        } else if (!image || (flags & VideoStatus::infoFrameInterrupted)) {
          // Reported as a missing keyframe and not as a decode failure, because only that kind
          // makes decodePixelBuffer reset without a reset status.
          collector.store(CodecError::videoDecoderNeedsKeyframe(std::nullopt));
        } else {
          collector.store(SendablePixelBuffer(std::move(image)));
        }
      });
  if (status != 0) throw CodecError::videoDecodeFailed(status);
  auto result = collector.take();
  // Here decodeFrame reported success but nothing was stored; -2 marks that case.
  if (!result) throw CodecError::videoDecodeFailed(-2);
  if (auto* error = std::get_if<CodecError>(&*result)) throw *error;
  return std::get<SendablePixelBuffer>(std::move(*result));
}

}  // namespace

FrameBuffer DecodedVideoFrame::materializeFrameBuffer() const {
  FrameBuffer picture = PixelConverter::convert(*pixelBuffer.pixelBuffer());
  // A 102x52 picture for a 101x51 target gives 101x51, that is 20604 bytes of pixels.
  const int64_t width = std::min(picture.width(), targetWidth);
  const int64_t height = std::min(picture.height(), targetHeight);
  if (width == picture.width() && height == picture.height()) return picture;
  // A picture larger than the rectangle in either direction is cut to it, so
  // whoever paints the result at the rectangle stays inside it.
  Bytes pixels(size_t(width * height * 4));
  // Copied row by row because source rows are bytesPerRow() apart while the result is packed at
  // width * 4.
  for (int64_t y = 0; y < height; ++y) {
    std::memcpy(pixels.data() + y * width * 4, picture.data() + y * picture.bytesPerRow(), size_t(width * 4));
  }
  return FrameBuffer(width, height, std::move(pixels));
}

VideoToolboxDecoder::VideoToolboxDecoder() : decodeSample(decodeWithSession) {}

VideoToolboxDecoder::~VideoToolboxDecoder() { invalidate(); }

// Also works without a session, as in the destructor and at the start of the first rebuild.
void VideoToolboxDecoder::invalidate() {
  if (session_) session_->invalidate();
  session_.reset();
  formatDescription_.reset();
  activeCodec_.reset();
  activeParameterSets_.clear();
  needsKeyframe_ = true;
}

DecodedVideoFrame VideoToolboxDecoder::decodePixelBuffer(const EncodedVideoFrame& packet, int64_t targetWidth,
                                                         int64_t targetHeight, const RFBLimits& limits) {
  if (targetWidth < 16 || targetHeight < 16 || targetWidth > limits.maxDimension ||
      targetHeight > limits.maxDimension) {
    throw CodecError::malformedVideoPacket("Invalid video target dimensions " + std::to_string(targetWidth) + "x" +
                                           std::to_string(targetHeight));
  }
  // The size check stands outside this try, so a bad target size cannot reset a working session.
  try {
    return decodeChecked(packet, targetWidth, targetHeight);
  } catch (const CodecError& error) {
    const auto kind = error.kind();
    // The kind is tested first, so number(0) is read as a status only for the two kinds that carry
    // one.
    if ((kind == CodecError::Kind::videoSessionCreationFailed || kind == CodecError::Kind::videoDecodeFailed) &&
        isResetStatus(int32_t(error.number(0)))) {
      invalidate();
      throw CodecError::videoDecoderNeedsKeyframe(int32_t(error.number(0)));
    }
    if (kind == CodecError::Kind::videoDecoderNeedsKeyframe) invalidate();
    throw;
  }
}

DecodedVideoFrame VideoToolboxDecoder::decodeChecked(const EncodedVideoFrame& packet, int64_t targetWidth,
                                                     int64_t targetHeight) {
  // A keyframe without parameter sets is refused too, since rebuild could not make a session from
  // it.
  if (needsKeyframe_ && (!packet.isKeyframe || packet.parameterSets.empty())) {
    throw CodecError::videoDecoderNeedsKeyframe(std::nullopt);
  }
  // Once decoding runs, a picture without parameter sets goes straight to the session, and a
  // keyframe repeating the active sets does not rebuild it.
  if (needsKeyframe_ || !packet.parameterSets.empty()) {
    const bool rebuildNeeded = !activeCodec_ || *activeCodec_ != packet.codec ||
                               packet.parameterSets != activeParameterSets_ || !session_;
    if (rebuildNeeded) {
      if (!packet.isKeyframe) throw CodecError::videoDecoderNeedsKeyframe(std::nullopt);
      rebuild(packet.codec, packet.parameterSets);
    }
  }
  if (!session_ || !formatDescription_) throw CodecError::videoDecoderNeedsKeyframe(std::nullopt);
  auto sample = FFmpegSampleBuffer::create(packet.sampleData, formatDescription_, packet.sampleData.size());
  if (sample.status != 0 || !sample.sample) throw CodecError::videoDecodeFailed(sample.status);
  SendablePixelBuffer picture = decodeSample(*session_, *sample.sample);
  // Cleared only after a successful decode. If the first picture fails and the session is kept,
  // the next one must again be a keyframe with sets, but equal sets reuse that session.
  needsKeyframe_ = false;
  return DecodedVideoFrame{std::move(picture), targetWidth, targetHeight};
}

void VideoToolboxDecoder::rebuild(RFBVideoCodec codec, const std::vector<Bytes>& parameterSets) {
  // Dropping the old state first means that a throw further down leaves no session and the decoder
  // waiting for a keyframe.
  invalidate();
  const bool h264 = codec == RFBVideoCodec::h264;
  // H.264 needs a sequence and a picture parameter set; HEVC needs a video parameter set as well.
  if (parameterSets.size() < (h264 ? 2u : 3u)) {
    throw CodecError::malformedVideoPacket(h264 ? "Expected at least 2 parameter sets for H.264"
                                                : "Expected at least 3 parameter sets for HEVC");
  }
  // The 4 matches the 4-byte length before each NAL unit in sampleData.
  auto description = FFmpegVideoFormatDescription::create(
      h264 ? FFmpegVideoCodecType::h264 : FFmpegVideoCodecType::hevc, parameterSets, 4);
  if (description.status != 0 || !description.description) {
    throw CodecError::malformedVideoPacket(std::string("Failed to build ") + (h264 ? "H.264" : "HEVC") +
                                           " CMFormatDescription (status " + std::to_string(description.status) +
                                           ")");
  }
  auto created = FFmpegVideoDecompressionSession::create(description.description);
  if (created.status != 0 || !created.session) {
    // -1 replaces a status of 0, so the error does not carry a success code.
    throw CodecError::videoSessionCreationFailed(created.status != 0 ? created.status : -1);
  }
  // Members are filled only now that both creations have succeeded.
  session_ = std::move(created.session);
  formatDescription_ = std::move(description.description);
  activeCodec_ = codec;
  activeParameterSets_ = parameterSets;
  ++sessionsCreated_;
}

FrameBuffer VideoToolboxDecoder::decode(const EncodedVideoFrame& packet, int64_t targetWidth, int64_t targetHeight,
                                        const RFBLimits& limits) {
  return decodePixelBuffer(packet, targetWidth, targetHeight, limits).materializeFrameBuffer();
}

}  // namespace zanvo
