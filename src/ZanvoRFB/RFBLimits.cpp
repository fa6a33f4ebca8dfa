#include "ZanvoRFB/RFBLimits.hpp"

#include "ZanvoRFB/RFBError.hpp"

namespace zanvo {

int64_t RFBLimits::validateDimensions(uint16_t width, uint16_t height) const {
  if (width > maxDimension || height > maxDimension) {
    throw RFBError::dimensionLimitExceeded(width, height, maxDimension);
  }
  const int64_t pixels = int64_t{width} * int64_t{height};
  if (pixels > maxTotalPixels) throw RFBError::integerOverflow("framebuffer pixel count");
  return pixels;
}

int64_t RFBLimits::validateByteCount(int64_t pixels, int64_t bytesPerPixel, const std::string& context) const {
  if (bytesPerPixel <= 0) throw RFBError::invalidPixelFormat("bytesPerPixel must be positive");
  int64_t bytes = 0;
  if (pixels < 0 || __builtin_mul_overflow(pixels, bytesPerPixel, &bytes) || bytes > maxBufferedStreamBytes) {
    throw RFBError::integerOverflow(context);
  }
  return bytes;
}

}  // namespace zanvo
