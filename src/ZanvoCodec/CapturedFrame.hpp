#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "ZanvoCodec/FrameBuffer.hpp"
#include "ZanvoCodec/SendablePixelBuffer.hpp"

namespace zanvo {

/// One captured screen frame, shared read-only (through
/// `std::shared_ptr<CapturedFrame>`) by capture, mailbox and every viewer's
/// encoder. The platform buffer becomes a `FrameBuffer` on first use (read in
/// place when it is a tight 'BGRA' buffer, else converted) and is cached, so
/// a frame sent losslessly to several viewers is converted at most once and
/// a frame that only goes to the video encoder never is.
class CapturedFrame {
 public:
  /// Width and height are the buffer's; nothing is converted yet. Caller
  /// obligation: the buffer's pixels do not change while the frame lives.
  explicit CapturedFrame(SendablePixelBuffer pixelBuffer);
  /// An already converted picture: no platform buffer, cache filled.
  explicit CapturedFrame(FrameBuffer frameBuffer);

  CapturedFrame(const CapturedFrame&) = delete;
  CapturedFrame& operator=(const CapturedFrame&) = delete;

  int64_t width() const { return width_; }
  int64_t height() const { return height_; }
  /// The captured platform buffer; absent for a frame made from a FrameBuffer.
  const std::optional<SendablePixelBuffer>& pixelBuffer() const { return pixelBuffer_; }

  /// The picture in the canonical layout, converted on the first call (the
  /// lock is held for the conversion, so concurrent callers wait and share
  /// one result). Throws `pixelConversionFailed(-1)` when there is neither a
  /// cached picture nor a buffer, or the converter's `CodecError`; a failure
  /// caches nothing, so the next call tries again.
  FrameBuffer materializeFrameBuffer() const;

  /// The picture as the video encoders take it, converted once for every
  /// viewer: for an even-sized frame, a '420v' buffer made on the first call
  /// (under a lock of its own, so concurrent callers wait and share one
  /// result while lossless callers do not wait for it); a captured '420v'
  /// buffer as it is. None for an odd size or a captured buffer in another
  /// format, which the encoder converts itself. Throws the buffer's
  /// `pixelBufferLockFailed(status)` when a captured buffer cannot be read,
  /// `pixelBufferLockFailed(-1)` when no buffer can be had; a failure caches
  /// nothing.
  std::optional<SendablePixelBuffer> videoPicture() const;

 private:
  int64_t width_;
  int64_t height_;
  std::optional<SendablePixelBuffer> pixelBuffer_;
  mutable std::mutex mutex_;
  mutable std::optional<FrameBuffer> cachedFrameBuffer_;
  mutable std::mutex videoMutex_;
  mutable std::optional<SendablePixelBuffer> cachedVideoPicture_;
};

}  // namespace zanvo
