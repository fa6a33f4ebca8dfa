#pragma once

#include <cstdint>
#include <memory>

#include "ZanvoCodec/FFmpegHandles.hpp"
#include "ZanvoCodec/PixelBuffer.hpp"
#include "ZanvoCodec/PixelBufferPool.hpp"

namespace zanvo {

/// Writes even-sized packed BGRA (`stride` bytes a row) into an allocated
/// yuv420p `frame` of the same size: BT.709 video range, chroma from the mean
/// of each 2 × 2 block.
void convertBGRAToYUV420(const uint8_t* bgra, int64_t stride, int width, int height, AVFrame& frame);

/// Converts between pixel buffers and the YUV 4:2:0 pictures of the codecs,
/// with the BT.709 matrix: video-range YUV on the encoded side, full-range
/// BGRA (or the range the 4:2:0 buffer declares) on the pixel side. Keeps its
/// scaler contexts between calls; not thread-safe (one per session).
class FFmpegPictureConverter {
 public:
  FFmpegPictureConverter() = default;

  /// Writes `source` ('BGRA', '420v' or '420f', exactly the frame's size) into
  /// `frame`, an allocated writable yuv420p frame. Locks the buffer read-only
  /// for the copy. Returns 0, the buffer's lock status, or
  /// `VideoStatus::parameterError` for another format, another size or a
  /// missing base address.
  int32_t toYUV420(PixelBuffer& source, AVFrame& frame);

  /// A 'BGRA' buffer from `pool` (re-made when the picture's size differs
  /// from the pool's) holding `frame`, a decoded picture in any format the
  /// scaler reads. Returns 0 and the buffer, or a status:
  /// `parameterError` for a format the scaler cannot read,
  /// `allocationFailed` when no buffer can be had.
  struct Output {
    int32_t status = 0;
    std::shared_ptr<PixelBuffer> buffer;
  };
  Output toBGRA(const AVFrame& frame);

 private:
  SwsContext* scalerFor(SwsContextPtr& slot, int width, int height, AVPixelFormat from, AVPixelFormat to,
                        bool fromFullRange, bool toFullRange);

  SwsContextPtr encodeScaler_;
  SwsContextPtr decodeScaler_;
  std::unique_ptr<PixelBufferPool> pool_;
};

}  // namespace zanvo
