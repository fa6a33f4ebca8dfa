/*
 * Compresses captured pictures to H.264 or HEVC over one session that is reused while the codec
 * and the even-rounded size stay the same. Each encode call first runs prepare, which checks the
 * size, has ensureSession build a session if needed and supplies an image of the session's size.
 * Submission then takes the next index from the shared frame counter, and frameFromOutput turns
 * the session's output into an EncodedVideoFrame. The blocking path flushes the session and
 * collects the result, while the awaiting path waits at a gate with a time limit.
 */
#include "ZanvoCodec/VideoToolboxEncoder.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstring>
#include <string>

#include "ZanvoCodec/FFmpegVideoStatus.hpp"
#include "ZanvoCodec/PixelConverter.hpp"
#include "ZanvoCodec/VideoAsyncOutputGate.hpp"
#include "ZanvoCodec/VideoOutputCollector.hpp"

namespace zanvo {

namespace {

namespace Key = VideoCompressionProperty;
using OutputResult = std::variant<EncodedVideoFrame, CodecError>;

FFmpegVideoCodecType sessionCodec(RFBVideoCodec codec) {
  return codec == RFBVideoCodec::h264 ? FFmpegVideoCodecType::h264 : FFmpegVideoCodecType::hevc;
}

int clampBitrate(int bitrateBps) {
  return std::clamp(bitrateBps, VideoToolboxEncoder::minimumBitrateBps, VideoToolboxEncoder::maximumBitrateBps);
}

// Called from the output handlers, so failures are returned as values for the waiting side to
// throw.
OutputResult frameFromOutput(RFBVideoCodec codec, uint32_t frameIndex, int32_t status,
                             const std::shared_ptr<const FFmpegCompressedSample>& sample) {
  if (status != 0 || !sample) return CodecError::videoEncodeFailed(status);
  EncodedVideoFrame frame;
  frame.codec = codec;
  frame.isKeyframe = !sample->notSync;
  frame.frameIndex = frameIndex;
  // Sets go with every keyframe whose sample has a format description, not just the session's
  // first, because a decoder waiting for a keyframe can start only from one that carries them.
  if (frame.isKeyframe && sample->formatDescription) {
    const auto& description = *sample->formatDescription;
    for (size_t i = 0; i < description.parameterSetCount(); ++i) {
      const Bytes* set = description.parameterSetAtIndex(i);
      if (set && !set->empty()) frame.parameterSets.push_back(*set);
    }
  }
  // -5 marks a sample that arrived without an error but holds no bytes.
  if (sample->data.empty()) return CodecError::videoEncodeFailed(-5);
  frame.sampleData = sample->data;
  return frame;
}

}  // namespace

VideoToolboxEncoder::VideoToolboxEncoder(RFBVideoCodec codec, int bitrateBps)
    : codec_(codec), currentBitrateBps_(bitrateBps) {
  submitFrame = [](FFmpegVideoCompressionSession& session, std::shared_ptr<PixelBuffer> image, VideoTime time,
                   VideoTime duration, bool forceKeyframe, FFmpegVideoCompressionSession::OutputHandler handler) {
    return session.encodeFrame(std::move(image), time, duration, forceKeyframe, std::move(handler));
  };
}

VideoToolboxEncoder::~VideoToolboxEncoder() { invalidate(); }

void VideoToolboxEncoder::reconfigure(RFBVideoCodec codec, int bitrateBps) {
  // The old session goes before updateBitrate runs, so the new bitrate is then only stored and
  // reaches the next session through applyProperties.
  if (codec != codec_) {
    codec_ = codec;
    invalidate();
  }
  updateBitrate(bitrateBps);
}

void VideoToolboxEncoder::updateBitrate(int bitrateBps) {
  const int clamped = clampBitrate(bitrateBps);
  // Compared after clamping: 100000 and then 400000 both become 500000, so the second call does
  // nothing.
  if (clamped == currentBitrateBps_) return;
  currentBitrateBps_ = clamped;
  if (!session_) return;
  const int32_t status = session_->setProperty(Key::averageBitRate, int64_t(clamped));
  // A rejection is only logged; the new value stays stored and is offered to the next session.
  if (status != 0) {
    const std::string key(Key::averageBitRate);
    log_.error("Video tuning rejected: {} status {}", logPublic(key), logPublic(status));
  }
}

void VideoToolboxEncoder::invalidate() {
  if (session_) session_->invalidate();
  session_.reset();
  pixelBufferPool_.reset();
  configuredWidth_ = 0;
  configuredHeight_ = 0;
}

// Tests the size before it is rounded up to even, so a side of 15 is refused although it would
// round to 16.
void VideoToolboxEncoder::checkSize(int64_t width, int64_t height) {
  if (width < 16 || height < 16) {
    throw CodecError::malformedVideoPacket("VideoToolbox requires at least 16x16 dimensions");
  }
}

// Runs on a session not yet stored in session_. A rejected required property throws and so ends
// the session's creation; a rejected optional one is logged and the rest are still applied.
void VideoToolboxEncoder::applyProperties(FFmpegVideoCompressionSession& session) {
  const std::string profile(codec_ == RFBVideoCodec::h264 ? Key::h264MainAutoLevel : Key::hevcMainAutoLevel);
  struct Property {
    std::string_view key;
    FFmpegVideoCompressionSession::PropertyValue value;
    bool required;
  };
  // Reordering is off and the frame delay is 0 because each call waits for its own picture's
  // output; an encoder holding pictures back would run encodeAsync into its time-out. A key frame
  // interval of 60 at 30 frames per second means a keyframe at least every 2 seconds.
  const Property properties[] = {
      {Key::realTime, true, true},
      {Key::allowFrameReordering, false, true},
      {Key::maxFrameDelayCount, int64_t(0), false},
      {Key::averageBitRate, int64_t(currentBitrateBps_), false},
      {Key::maxKeyFrameInterval, int64_t(60), false},
      {Key::expectedFrameRate, int64_t(30), false},
      {Key::profileLevel, profile, true},
  };
  for (const auto& property : properties) {
    const int32_t status = session.setProperty(property.key, property.value);
    if (status == 0) continue;
    const std::string key(property.key);
    if (property.required) throw CodecError::videoConfigurationFailed(key, status);
    log_.error("Video tuning rejected: {} status {}", logPublic(key), logPublic(status));
  }
}

// Returns true when a new session was made; prepare passes this on so that submission forces a
// keyframe.
bool VideoToolboxEncoder::ensureSession(int width, int height) {
  if (session_ && configuredWidth_ == width && configuredHeight_ == height) return false;
  // The old session is dropped first, so a failure below leaves none and the next call tries
  // again.
  invalidate();
  auto created = FFmpegVideoCompressionSession::create(width, height, sessionCodec(codec_));
  if (created.status != 0 || !created.session) {
    throw CodecError::videoSessionCreationFailed(created.status != 0 ? created.status : -1);
  }
  auto& session = *created.session;
  try {
    applyProperties(session);
  } catch (const CodecError&) {
    // The session is still local here, so invalidate() on the encoder would not reach it.
    session.invalidate();
    throw;
  }
  if (const int32_t status = session.prepareToEncode(); status != 0) {
    session.invalidate();
    throw CodecError::videoSessionCreationFailed(status);
  }
  session_ = std::move(created.session);
  // The pool has the session's even size, which gives copyIntoPoolBuffer its room for padding.
  pixelBufferPool_ = std::make_unique<PixelBufferPool>(width, height);
  configuredWidth_ = width;
  configuredHeight_ = height;
  ++sessionsCreated_;
  return true;
}

// Copies the frame into the top left of a pool buffer and pads odd sides. ensureSession must
// already have run for this frame's rounded size. Once the buffer is locked, each way out unlocks
// it.
std::shared_ptr<PixelBuffer> VideoToolboxEncoder::copyIntoPoolBuffer(const FrameBuffer& frame) {
  if (!pixelBufferPool_) throw CodecError::videoSessionCreationFailed(-3);
  auto taken = pixelBufferPool_->createPixelBuffer();
  if (taken.status != 0 || !taken.buffer) throw CodecError::pixelBufferLockFailed(taken.status != 0 ? taken.status : -1);
  PixelBuffer& out = *taken.buffer;
  if (const int32_t status = out.lockBaseAddress(PixelBufferLockFlags::readWrite); status != 0) {
    throw CodecError::pixelBufferLockFailed(status);
  }
  uint8_t* base = out.baseAddress();
  if (!base) {
    out.unlockBaseAddress(PixelBufferLockFlags::readWrite);
    throw CodecError::pixelBufferLockFailed(-1);
  }
  const int64_t width = frame.width(), height = frame.height(), stride = out.bytesPerRow();
  // A 101-pixel row in a 102-pixel buffer has its last pixel, bytes 400 to 403, repeated at bytes
  // 404 to 407.
  const bool oddWidth = width < out.width();
  for (int64_t y = 0; y < height; ++y) {
    uint8_t* row = base + y * stride;
    std::memcpy(row, frame.data() + y * frame.bytesPerRow(), size_t(width * 4));
    if (oddWidth) std::memcpy(row + width * 4, row + (width - 1) * 4, 4);
  }
  // Must follow the loop: it repeats a last row that is already padded, which also fills the
  // corner pixel when both sides are odd.
  if (height < out.height()) std::memcpy(base + height * stride, base + (height - 1) * stride, size_t(out.width() * 4));
  out.unlockBaseAddress(PixelBufferLockFlags::readWrite);
  return std::move(taken.buffer);
}

VideoToolboxEncoder::Prepared VideoToolboxEncoder::prepare(const SendablePixelBuffer& pixelBuffer) {
  const int64_t width = pixelBuffer.width(), height = pixelBuffer.height();
  checkSize(width, height);
  // Rounds up to even: 101 gives 102, and 100 stays 100.
  const bool created = ensureSession(int((width + 1) & ~int64_t(1)), int((height + 1) & ~int64_t(1)));
  // Even sizes skip both the conversion and the pool copy.
  if (width % 2 == 0 && height % 2 == 0) return Prepared{pixelBuffer.pixelBuffer(), created};
  const FrameBuffer converted = PixelConverter::convert(*pixelBuffer.pixelBuffer());
  return Prepared{copyIntoPoolBuffer(converted), created};
}

VideoToolboxEncoder::Prepared VideoToolboxEncoder::prepare(const FrameBuffer& frame) {
  checkSize(frame.width(), frame.height());
  const bool created = ensureSession(int((frame.width() + 1) & ~int64_t(1)), int((frame.height() + 1) & ~int64_t(1)));
  return Prepared{copyIntoPoolBuffer(frame), created};
}

// The buffer is taken by value so that it lives in the coroutine across suspensions. Errors from
// prepare are thrown before submitAndWait, so a picture that is too small leaves a running session
// alone.
boost::asio::awaitable<EncodedVideoFrame> VideoToolboxEncoder::encodeAsync(SendablePixelBuffer pixelBuffer,
                                                                           bool forceKeyframe) {
  Prepared prepared = prepare(pixelBuffer);
  co_return co_await submitAndWait(std::move(prepared), forceKeyframe);
}

boost::asio::awaitable<EncodedVideoFrame> VideoToolboxEncoder::encodeAsync(FrameBuffer frame, bool forceKeyframe) {
  Prepared prepared = prepare(frame);
  co_return co_await submitAndWait(std::move(prepared), forceKeyframe);
}

boost::asio::awaitable<EncodedVideoFrame> VideoToolboxEncoder::submitAndWait(Prepared prepared, bool forceKeyframe) {
  if (!session_) throw CodecError::videoSessionCreationFailed(-1);
  // Shared with the handler, so output arriving after a time-out still finds a live gate.
  auto gate = std::make_shared<VideoAsyncOutputGate>();
  // The index is used up even if the submission fails, so indexes can have gaps.
  const uint32_t frameIndex = frameCounter_++;
  // Index 0 is forced too, which covers the first picture and the one after the counter wraps from
  // 4294967295.
  const bool force = forceKeyframe || prepared.sessionCreated || frameIndex == 0;
  // Codec and index are captured by value, so late output does not touch the encoder.
  FFmpegVideoCompressionSession::OutputHandler handler =
      [gate, codec = codec_, frameIndex](int32_t status, uint32_t, std::shared_ptr<const FFmpegCompressedSample> sample) {
        gate->finish(frameFromOutput(codec, frameIndex, status, sample));
      };
  // A plain pointer: session_ must not be dropped or replaced before the submission has run, hence
  // one picture at a time.
  FFmpegVideoCompressionSession* session = session_.get();
  std::function<void()> submitting = [this, session, gate, image = std::move(prepared.image), frameIndex, force,
                                      handler]() {
    // Time stamps count in thirtieths of a second, so index 90 stands for 3 seconds.
    const int32_t status = submitFrame(*session, image, VideoTime{int64_t(frameIndex), 30}, VideoTime{1, 30}, force,
                                       handler);
    // Without this the wait would last until the time-out, as a refused picture is not expected to
    // reach the handler.
    if (status != 0) gate->finish(CodecError::videoEncodeFailed(status));
  };
  // Cancellation of the caller is reported by the gate as the encoder's own
  // failure, so this await must not turn it into operation_aborted first.
  const bool throwIfCancelled = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  // Carries the error out of the catch block, because co_await is not allowed inside a handler.
  std::optional<CodecError> failure;
  try {
    EncodedVideoFrame frame = co_await gate->wait(outputTimeout, std::move(submitting));
    co_await boost::asio::this_coro::throw_if_cancelled(throwIfCancelled);
    co_return frame;
  } catch (const CodecError& error) {
    failure = error;
  }
  // The caller's cancellation setting is put back on the failure path as well as on success.
  co_await boost::asio::this_coro::throw_if_cancelled(throwIfCancelled);
  // The next picture starts over with a new session and a keyframe.
  invalidate();
  throw *failure;
}

EncodedVideoFrame VideoToolboxEncoder::encode(const SendablePixelBuffer& pixelBuffer, bool forceKeyframe) {
  return submitAndCollect(prepare(pixelBuffer), forceKeyframe);
}

EncodedVideoFrame VideoToolboxEncoder::encode(const FrameBuffer& frame, bool forceKeyframe) {
  return submitAndCollect(prepare(frame), forceKeyframe);
}

// Blocking counterpart of submitAndWait, with the same index and keyframe rules; it throws without
// calling invalidate().
EncodedVideoFrame VideoToolboxEncoder::submitAndCollect(Prepared prepared, bool forceKeyframe) {
  if (!session_) throw CodecError::videoSessionCreationFailed(-1);
  const uint32_t frameIndex = frameCounter_++;
  const bool force = forceKeyframe || prepared.sessionCreated || frameIndex == 0;
  auto collector = std::make_shared<VideoOutputCollector<EncodedVideoFrame>>();
  FFmpegVideoCompressionSession::OutputHandler handler =
      [collector, codec = codec_, frameIndex](int32_t status, uint32_t,
                                              std::shared_ptr<const FFmpegCompressedSample> sample) {
        auto result = frameFromOutput(codec, frameIndex, status, sample);
        if (auto* frame = std::get_if<EncodedVideoFrame>(&result)) {
          collector->store(std::move(*frame));
        } else {
          collector->store(std::get<CodecError>(std::move(result)));
        }
      };
  int32_t status = submitFrame(*session_, std::move(prepared.image), VideoTime{int64_t(frameIndex), 30},
                               VideoTime{1, 30}, force, handler);
  // Flushes the session so that the output is delivered before take() looks for it; skipped when
  // the submission was refused.
  if (status == 0) status = session_->completeFrames();
  if (status != 0) throw CodecError::videoEncodeFailed(status);
  auto result = collector->take();
  // -2 marks a submission and flush that both succeeded while the handler stored nothing.
  if (!result) throw CodecError::videoEncodeFailed(-2);
  if (auto* error = std::get_if<CodecError>(&*result)) throw *error;
  return std::get<EncodedVideoFrame>(std::move(*result));
}

}  // namespace zanvo
