#pragma once

#include <cstdint>
#include <memory>

#include "ZanvoCodec/PixelBuffer.hpp"

namespace zanvo {

/// Holds one pixel buffer so it can be handed between threads; the buffer
/// stays valid while any copy of the holder exists. Width and height are read
/// once, when the holder is made.
class SendablePixelBuffer {
 public:
  /// Caller obligation: `pixelBuffer` is not null.
  explicit SendablePixelBuffer(std::shared_ptr<PixelBuffer> pixelBuffer)
      : pixelBuffer_(std::move(pixelBuffer)), width_(pixelBuffer_->width()), height_(pixelBuffer_->height()) {}

  const std::shared_ptr<PixelBuffer>& pixelBuffer() const { return pixelBuffer_; }
  int64_t width() const { return width_; }
  int64_t height() const { return height_; }

  bool operator==(const SendablePixelBuffer& other) const { return pixelBuffer_ == other.pixelBuffer_; }

 private:
  std::shared_ptr<PixelBuffer> pixelBuffer_;
  int64_t width_;
  int64_t height_;
};

}  // namespace zanvo
