/*
 * Holds one captured picture and derives two cached forms from it on demand: a packed FrameBuffer
 * and a 4:2:0 picture for video encoding. Each form has its own mutex and cache slot, and a slot
 * is filled only after its conversion succeeds. The video path starts from the captured pixels
 * when there are some, and otherwise from the FrameBuffer form.
 */
#include "ZanvoCodec/CapturedFrame.hpp"

#include "ZanvoCodec/PixelConverter.hpp"

namespace zanvo {

// The size is read before the move because members are initialized in declaration order, with
// width_ and height_ ahead of the buffer.
CapturedFrame::CapturedFrame(SendablePixelBuffer pixelBuffer)
    : width_(pixelBuffer.width()), height_(pixelBuffer.height()), pixelBuffer_(std::move(pixelBuffer)) {}

CapturedFrame::CapturedFrame(FrameBuffer frameBuffer)
    : width_(frameBuffer.width()), height_(frameBuffer.height()), cachedFrameBuffer_(std::move(frameBuffer)) {}

FrameBuffer CapturedFrame::materializeFrameBuffer() const {
  std::lock_guard lock(mutex_);
  if (cachedFrameBuffer_) return *cachedFrameBuffer_;
  if (!pixelBuffer_) throw CodecError::pixelConversionFailed(-1);
  // Captured pixels never change while a frame holds them, so a tight
  // buffer is read in place; a copy of a 1080p screen costs milliseconds.
  if (auto wrapped = PixelConverter::wrapPacked(pixelBuffer_->pixelBuffer())) {
    cachedFrameBuffer_ = std::move(*wrapped);
  } else {
    cachedFrameBuffer_ = PixelConverter::convert(*pixelBuffer_->pixelBuffer());
  }
  return *cachedFrameBuffer_;
}

std::optional<SendablePixelBuffer> CapturedFrame::videoPicture() const {
  if (width_ % 2 != 0 || height_ % 2 != 0) return std::nullopt;
  // Lock order is videoMutex_, then mutex_ inside materializeFrameBuffer(). That method must never
  // call back into this one, or two threads could deadlock.
  std::lock_guard lock(videoMutex_);
  if (cachedVideoPicture_) return cachedVideoPicture_;
  std::shared_ptr<PixelBuffer> picture;
  if (!pixelBuffer_) {
    const FrameBuffer frame = materializeFrameBuffer();
    picture = PixelConverter::makeVideoRange420(frame.data(), frame.bytesPerRow(), width_, height_);
  } else {
    const auto& captured = pixelBuffer_->pixelBuffer();
    if (captured->pixelFormat() == kPixelFormat420VideoRange) return pixelBuffer_;
    if (captured->pixelFormat() != kPixelFormatBGRA) return std::nullopt;
    if (const int32_t status = captured->lockBaseAddress(PixelBufferLockFlags::readOnly); status != 0) {
      throw CodecError::pixelBufferLockFailed(status);
    }
    if (const uint8_t* base = captured->baseAddress()) {
      picture = PixelConverter::makeVideoRange420(base, captured->bytesPerRow(), width_, height_);
    }
    // Unlocks before the null check below, so a missing base address throws without leaving the
    // buffer locked.
    captured->unlockBaseAddress(PixelBufferLockFlags::readOnly);
  }
  if (!picture) throw CodecError::pixelBufferLockFailed(-1);
  cachedVideoPicture_ = SendablePixelBuffer(std::move(picture));
  return cachedVideoPicture_;
}

}  // namespace zanvo
