/*
 * Checks announced picture sizes and byte counts against the limits with 64-bit arithmetic,
 * throwing before a bad product can be used, and derives the bound on what one update may hold.
 */
#include "ZanvoRFB/RFBLimits.hpp"

#include "ZanvoRFB/RFBError.hpp"

#include <algorithm>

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
  // The order matters: after an overflow `bytes` holds a wrapped value, so the limit is compared
  // only once the multiplication has succeeded.
  if (pixels < 0 || __builtin_mul_overflow(pixels, bytesPerPixel, &bytes) || bytes > maxBufferedStreamBytes) {
    throw RFBError::integerOverflow(context);
  }
  return bytes;
}

int64_t RFBLimits::maxUpdateBytes(uint16_t width, uint16_t height, int64_t bytesPerPixel) const {
  constexpr int64_t allowance = 1048576;
  // Both sides are at most 65535 and a pixel at most a few bytes: no overflow.
  const int64_t picture = int64_t{width} * int64_t{height} * std::max<int64_t>(bytesPerPixel, 1);
  // 1920x1080 at 4 bytes gives 2 * 8294400 + 1048576 = 17637376; 4096x2160 would pass the default
  // cap and gets 67108864.
  return std::min(maxBufferedStreamBytes, 2 * picture + allowance);
}

}  // namespace zanvo
