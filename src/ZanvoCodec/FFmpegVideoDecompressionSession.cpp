/*
 * Turns length-prefixed H.264 or HEVC samples into BGRA pictures through libavcodec, one sample in
 * and at most one picture out per call. A sample pairs its own copy of the bytes with a stream
 * description; a session opens its decoder from such a description and then takes only samples
 * whose description equals it. Each decode copies the bytes into a packet, sends it, asks for a
 * frame once, converts that frame and calls the handler before returning. The packet and frame are
 * reused from call to call, so both are emptied on the way.
 */
#include "ZanvoCodec/FFmpegVideoDecompressionSession.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "ZanvoCodec/FFmpegVideoStatus.hpp"

extern "C" {
#include <libavutil/mem.h>
}

namespace zanvo {

FFmpegSampleBuffer::Result FFmpegSampleBuffer::create(
    ByteView data, std::shared_ptr<const FFmpegVideoFormatDescription> formatDescription, size_t sampleSize) {
  if (data.empty()) return {VideoStatus::blockBufferEmpty, nullptr};
  // The size is passed apart from the bytes as a cross-check: 100 bytes announced as 96 are
  // refused, not cut short.
  if (!formatDescription || sampleSize != data.size()) return {VideoStatus::sampleBufferInvalidParameter, nullptr};
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<const FFmpegSampleBuffer> sample(
      new FFmpegSampleBuffer(Bytes(data.begin(), data.end()), std::move(formatDescription)));
  return {VideoStatus::success, std::move(sample)};
}

// A constructor cannot return a status, so a failed packet or frame allocation stays null here and
// create() checks for it.
FFmpegVideoDecompressionSession::FFmpegVideoDecompressionSession(
    std::shared_ptr<const FFmpegVideoFormatDescription> formatDescription, AVCodecContextPtr context)
    : formatDescription_(std::move(formatDescription)),
      context_(std::move(context)),
      packet_(av_packet_alloc()),
      frame_(av_frame_alloc()) {}

FFmpegVideoDecompressionSession::CreateResult FFmpegVideoDecompressionSession::create(
    std::shared_ptr<const FFmpegVideoFormatDescription> formatDescription) {
  installFFmpegLogRouting();
  if (!formatDescription) return {VideoStatus::parameterError, nullptr};
  const AVCodec* decoder = avcodec_find_decoder(
      formatDescription->codec() == FFmpegVideoCodecType::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  if (!decoder) return {VideoStatus::couldNotFindDecoder, nullptr};
  AVCodecContextPtr context(avcodec_alloc_context3(decoder));
  if (!context) return {VideoStatus::allocationFailed, nullptr};

  const Bytes record = formatDescription->decoderConfigurationRecord();
  // libavcodec frees extradata with the context, so it must come from av_malloc's family. Its
  // bitstream readers may run past the end, hence the zeroed padding, which extradata_size leaves
  // out.
  context->extradata = static_cast<uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!context->extradata) return {VideoStatus::allocationFailed, nullptr};
  std::memcpy(context->extradata, record.data(), record.size());
  context->extradata_size = int(record.size());
  // Slice threads decode one picture in parallel without holding any back;
  // frame threads would delay every picture by the thread count.
  context->thread_type = FF_THREAD_SLICE;
  // hardware_concurrency() may return 0 when unknown, which becomes 1 thread; 16 cores give 4.
  context->thread_count = int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Damage is reported, not concealed: the viewer asks for a keyframe.
  context->err_recognition |= AV_EF_EXPLODE;
  // The parameter sets come from the peer: a picture size they declare is
  // refused above what a framebuffer may hold, before memory is reserved.
  context->max_pixels = FFmpegVideoDecompressionSession::maxPicturePixels;

  const int result = avcodec_open2(context.get(), decoder, nullptr);
  if (result < 0) return {videoStatusFromAVError(result, FFmpegVideoOperation::openDecoder), nullptr};
  std::unique_ptr<FFmpegVideoDecompressionSession> session(
      new FFmpegVideoDecompressionSession(std::move(formatDescription), std::move(context)));
  if (!session->packet_ || !session->frame_) return {VideoStatus::allocationFailed, nullptr};
  return {VideoStatus::success, std::move(session)};
}

int32_t FFmpegVideoDecompressionSession::decodeFrame(const FFmpegSampleBuffer& sample, uint32_t /*decodeFlags*/,
                                                     const OutputHandler& handler) {
  if (!context_) return VideoStatus::invalidSession;
  // Descriptions are compared by value, so an equal one in another object passes. Changed
  // parameter sets need a new session.
  if (!sample.formatDescription() || !(*sample.formatDescription() == *formatDescription_)) {
    return VideoStatus::parameterError;
  }
  const Bytes& data = sample.data();
  // av_new_packet takes an int and adds the padding to it, so the sum must still fit.
  if (data.size() > size_t(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return VideoStatus::parameterError;
  if (av_new_packet(packet_.get(), int(data.size())) < 0) return VideoStatus::allocationFailed;
  std::memcpy(packet_->data, data.data(), data.size());
  const int sent = avcodec_send_packet(context_.get(), packet_.get());
  // The decoder holds its own reference to what it accepted, so ours is dropped at once, before
  // the failure return too.
  av_packet_unref(packet_.get());
  if (sent < 0) return videoStatusFromAVError(sent, FFmpegVideoOperation::decode);

  const int received = avcodec_receive_frame(context_.get(), frame_.get());
  if (received == AVERROR(EAGAIN)) {
    handler(VideoStatus::success, VideoStatus::infoFrameDropped, nullptr);
    return VideoStatus::success;
  }
  // From here on failures go to the handler and the call returns 0; a non-zero return as well
  // would report the same sample twice.
  if (received < 0) {
    handler(videoStatusFromAVError(received, FFmpegVideoOperation::decode), 0, nullptr);
    return VideoStatus::success;
  }
  if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT)) {
    av_frame_unref(frame_.get());
    handler(VideoStatus::success, VideoStatus::infoFrameInterrupted, nullptr);
    return VideoStatus::success;
  }
  auto converted = converter_.toBGRA(*frame_);
  // The frame is released before the handler runs, so the handler sees only the converted buffer.
  av_frame_unref(frame_.get());
  handler(converted.status, 0, std::move(converted.buffer));
  return VideoStatus::success;
}

// The null context is itself the closed state that decodeFrame tests, so a second call changes
// nothing.
void FFmpegVideoDecompressionSession::invalidate() { context_.reset(); }

}  // namespace zanvo
