#include "ZanvoCodec/CapturedFrame.hpp"

#include "ZanvoCodec/PixelConverter.hpp"

namespace zanvo {

CapturedFrame::CapturedFrame(SendablePixelBuffer pixelBuffer)
    : width_(pixelBuffer.width()), height_(pixelBuffer.height()), pixelBuffer_(std::move(pixelBuffer)) {}

CapturedFrame::CapturedFrame(FrameBuffer frameBuffer)
    : width_(frameBuffer.width()), height_(frameBuffer.height()), cachedFrameBuffer_(std::move(frameBuffer)) {}

FrameBuffer CapturedFrame::materializeFrameBuffer() const {
  std::lock_guard lock(mutex_);
  if (cachedFrameBuffer_) return *cachedFrameBuffer_;
  if (!pixelBuffer_) throw CodecError::pixelConversionFailed(-1);
  cachedFrameBuffer_ = PixelConverter::convert(*pixelBuffer_->pixelBuffer());
  return *cachedFrameBuffer_;
}

}  // namespace zanvo
