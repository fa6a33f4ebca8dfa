/*
 * Converts pixel buffers to yuv420p frames for encoding and decoded frames back to BGRA buffers,
 * and sends FFmpeg's log lines to the system log. On the way in, even-sized BGRA and video-range
 * 4:2:0 take direct paths, and other supported input goes through libswscale. On the way out,
 * libswscale writes into a buffer from a pool matched to the picture size. Pixel buffers are
 * locked only while their memory is accessed, and each direction keeps its own scaler context for
 * reuse.
 */
#include "ZanvoCodec/FFmpegPictureConverter.hpp"

#include <cstring>
#include <mutex>

#include "ZanvoCodec/FFmpegVideoStatus.hpp"
#include "ZanvoCodec/PixelConverter.hpp"
#include "ZanvoSupport/Log.hpp"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

namespace zanvo {

namespace {

void routeLogLine(void* avcl, int level, const char* format, va_list args) {
  // FFmpeg levels fall as severity rises, so this drops warnings and chatter and keeps errors and
  // worse.
  if (level > AV_LOG_ERROR) return;
  static const Logger log("ZanvoCodec", "FFmpeg");
  char line[512];
  // Asks for the context prefix. FFmpeg updates this flag for continued lines, but as a local it
  // starts at 1 on each call.
  int prefix = 1;
  av_log_format_line2(avcl, level, format, args, line, sizeof line, &prefix);
  const std::string text(line);
  log.debug("{}", logPublic(text));
}

bool fullRangeFrame(const AVFrame& frame) {
  // The YUVJ format implies full range even when color_range is unset; other frames with an
  // unspecified range count as video range.
  return frame.color_range == AVCOL_RANGE_JPEG || frame.format == AV_PIX_FMT_YUVJ420P;
}

// Scaler input descriptions of a locked pixel buffer.
struct SourcePlanes {
  // Valid only while the buffer is locked. libswscale takes four-entry plane arrays, and unused
  // entries stay null.
  const uint8_t* data[4] = {};
  int stride[4] = {};
  AVPixelFormat format = AV_PIX_FMT_NONE;
  // Stays true for BGRA, whose samples use the full 0 to 255; only the 4:2:0 branch changes it.
  bool fullRange = true;
};

// Call with the buffer locked. On false, planes may be partly filled and must not be used.
bool describeSource(const PixelBuffer& buffer, SourcePlanes& planes) {
  if (buffer.pixelFormat() == kPixelFormatBGRA) {
    planes.data[0] = buffer.baseAddress();
    planes.stride[0] = int(buffer.bytesPerRow());
    planes.format = AV_PIX_FMT_BGRA;
    return planes.data[0] != nullptr;
  }
  if (buffer.pixelFormat() == kPixelFormat420VideoRange || buffer.pixelFormat() == kPixelFormat420FullRange) {
    if (buffer.planeCount() < 2) return false;
    for (size_t i = 0; i < 2; ++i) {
      planes.data[i] = buffer.baseAddressOfPlane(i);
      planes.stride[i] = int(buffer.bytesPerRowOfPlane(i));
      if (!planes.data[i]) return false;
    }
    planes.format = AV_PIX_FMT_NV12;
    planes.fullRange = buffer.pixelFormat() == kPixelFormat420FullRange;
    return true;
  }
  return false;
}

// Needs an even width and height. Rows are copied one by one because the two sides may pad them
// differently; a chroma row U0 V0 U1 V1 becomes U0 U1 in one plane and V0 V1 in the other.
void copyVideoRangeBiPlanar(const SourcePlanes& planes, AVFrame& frame) {
  for (int y = 0; y < frame.height; ++y) {
    std::memcpy(frame.data[0] + y * frame.linesize[0], planes.data[0] + y * planes.stride[0], size_t(frame.width));
  }
  for (int y = 0; y < frame.height / 2; ++y) {
    const uint8_t* pairs = planes.data[1] + y * planes.stride[1];
    uint8_t* u = frame.data[1] + y * frame.linesize[1];
    uint8_t* v = frame.data[2] + y * frame.linesize[2];
    for (int x = 0; x < frame.width / 2; ++x) {
      u[x] = pairs[2 * x];
      v[x] = pairs[2 * x + 1];
    }
  }
}

}  // namespace

void convertBGRAToYUV420(const uint8_t* bgra, int64_t stride, int width, int height, AVFrame& frame) {
  // Only linesize[1] is passed for chroma, so both chroma planes must have the same row size.
  PixelConverter::convertBGRAToVideoRange420(bgra, stride, width, height, frame.data[0], frame.linesize[0],
                                             frame.data[1], frame.data[2], frame.linesize[1], 1);
}

void installFFmpegLogRouting() {
  // The callback is process-wide, and the once flag makes repeated or concurrent calls install it
  // a single time.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(routeLogLine); });
}

SwsContext* FFmpegPictureConverter::scalerFor(SwsContextPtr& slot, int width, int height, AVPixelFormat from,
                                              AVPixelFormat to, bool fromFullRange, bool toFullRange) {
  // sws_getCachedContext returns the old context if the parameters match, and otherwise frees it
  // and makes a new one. The slot gives up ownership first, so the old context is not freed twice.
  SwsContext* context = sws_getCachedContext(slot.release(), width, height, from, width, height, to, SWS_BILINEAR,
                                             nullptr, nullptr, nullptr);
  slot.reset(context);
  if (!context) return nullptr;
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // Set on every call, because a reused context is matched by size and format, not by range. The
  // last three values are neutral: brightness 0, and contrast and saturation 1.0 in 16.16 fixed
  // point.
  sws_setColorspaceDetails(context, bt709, fromFullRange ? 1 : 0, bt709, toFullRange ? 1 : 0, 0, 1 << 16, 1 << 16);
  return context;
}

int32_t FFmpegPictureConverter::toYUV420(PixelBuffer& source, AVFrame& frame) {
  if (source.width() != frame.width || source.height() != frame.height || frame.format != AV_PIX_FMT_YUV420P) {
    return VideoStatus::parameterError;
  }
  const int32_t lock = source.lockBaseAddress(PixelBufferLockFlags::readOnly);
  if (lock != 0) return lock;
  SourcePlanes planes;
  int32_t status = VideoStatus::parameterError;
  // The direct paths work on whole 2 × 2 blocks, so odd sizes go to the scaler.
  const bool evenSize = frame.width % 2 == 0 && frame.height % 2 == 0;
  if (!describeSource(source, planes)) {
    status = VideoStatus::parameterError;
  } else if (planes.format == AV_PIX_FMT_BGRA && evenSize) {
    convertBGRAToYUV420(planes.data[0], planes.stride[0], frame.width, frame.height, frame);
    status = VideoStatus::success;
  } else if (planes.format == AV_PIX_FMT_NV12 && !planes.fullRange && evenSize) {
    // Already the encoder's samples: only the chroma pairs are split.
    copyVideoRangeBiPlanar(planes, frame);
    status = VideoStatus::success;
  } else {
    SwsContext* scaler =
        scalerFor(encodeScaler_, frame.width, frame.height, planes.format, AV_PIX_FMT_YUV420P, planes.fullRange, false);
    if (!scaler) {
      status = VideoStatus::allocationFailed;
    } else {
      sws_scale(scaler, planes.data, planes.stride, 0, frame.height, frame.data, frame.linesize);
      status = VideoStatus::success;
    }
  }
  // Each branch above ends here instead of returning, so the lock taken earlier is released on
  // failure too.
  source.unlockBaseAddress(PixelBufferLockFlags::readOnly);
  return status;
}

FFmpegPictureConverter::Output FFmpegPictureConverter::toBGRA(const AVFrame& frame) {
  const auto format = AVPixelFormat(frame.format);
  if (frame.width < 1 || frame.height < 1 || !sws_isSupportedInput(format)) {
    return {VideoStatus::parameterError, nullptr};
  }
  // A pool serves one size, so a change of resolution mid-stream replaces it.
  if (!pool_ || pool_->width() != frame.width || pool_->height() != frame.height) {
    pool_ = std::make_unique<PixelBufferPool>(frame.width, frame.height);
  }
  auto taken = pool_->createPixelBuffer();
  if (taken.status != 0 || !taken.buffer) return {VideoStatus::allocationFailed, nullptr};
  SwsContext* scaler =
      scalerFor(decodeScaler_, frame.width, frame.height, format, AV_PIX_FMT_BGRA, fullRangeFrame(frame), true);
  if (!scaler) return {VideoStatus::allocationFailed, nullptr};
  PixelBuffer& out = *taken.buffer;
  if (out.lockBaseAddress(PixelBufferLockFlags::readWrite) != 0) return {VideoStatus::allocationFailed, nullptr};
  if (!out.baseAddress()) {
    // The lock succeeded, so this early return has to release it.
    out.unlockBaseAddress(PixelBufferLockFlags::readWrite);
    return {VideoStatus::allocationFailed, nullptr};
  }
  uint8_t* dst[4] = {out.baseAddress(), nullptr, nullptr, nullptr};
  // Uses the buffer's own row size, which may be larger than 4 × width.
  int dstStride[4] = {int(out.bytesPerRow()), 0, 0, 0};
  sws_scale(scaler, frame.data, frame.linesize, 0, frame.height, dst, dstStride);
  out.unlockBaseAddress(PixelBufferLockFlags::readWrite);
  return {VideoStatus::success, std::move(taken.buffer)};
}

}  // namespace zanvo
