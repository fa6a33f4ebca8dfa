#include "ZanvoCodec/PixelConverter.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zanvo {

namespace {

// BT.709, as the single-precision factors of the conversion matrix.
constexpr float kCrToRed = 1.5748f;
constexpr float kCrToGreen = -0.468124f;
constexpr float kCbToGreen = -0.187324f;
constexpr float kCbToBlue = 1.8556f;

struct PixelRange {
  float lumaBias, chromaBias, lumaRangeMax, chromaRangeMax, lumaMax, lumaMin, chromaMax, chromaMin;
};
constexpr PixelRange kVideoRange{16, 128, 235, 240, 235, 16, 240, 16};
constexpr PixelRange kFullRange{0, 128, 255, 255, 255, 0, 255, 0};

// Luma maps [bias, rangeMax] onto [0, 255]; chroma maps [bias, rangeMax] onto
// [0, 127.5], i.e. the half-swing of the normalised colour difference.
struct Coefficients {
  float lumaScale, chromaScale;
};
Coefficients coefficientsFor(const PixelRange& r) {
  return {255.0f / (r.lumaRangeMax - r.lumaBias), 127.5f / (r.chromaRangeMax - r.chromaBias)};
}

inline uint32_t packPixel(float red, float green, float blue) {
  const auto clampRound = [](float v) { return uint32_t(std::min(std::max(v, 0.0f), 255.0f) + 0.5f); };
  return clampRound(blue) | clampRound(green) << 8 | clampRound(red) << 16 | 0xFF000000u;
}

// Chroma contributions for one row of chroma, spread to every pixel column so
// that the per-pixel loop below reads three contiguous arrays and vectorises.
void spreadChroma(const uint8_t* chroma, int64_t width, const PixelRange& range, float chromaScale,
                  float* redAdd, float* greenAdd, float* blueAdd) {
  for (int64_t x = 0; x < width; ++x) {
    const int64_t pair = x >> 1;
    const float cb = (std::clamp(float(chroma[2 * pair]), range.chromaMin, range.chromaMax) - range.chromaBias) *
                     chromaScale;
    const float cr = (std::clamp(float(chroma[2 * pair + 1]), range.chromaMin, range.chromaMax) -
                      range.chromaBias) * chromaScale;
    redAdd[x] = kCrToRed * cr;
    greenAdd[x] = kCbToGreen * cb + kCrToGreen * cr;
    blueAdd[x] = kCbToBlue * cb;
  }
}

void convertLumaRow(const uint8_t* __restrict luma, int64_t width, const PixelRange& range, float lumaScale,
                    const float* __restrict redAdd, const float* __restrict greenAdd,
                    const float* __restrict blueAdd, uint32_t* __restrict out) {
  for (int64_t x = 0; x < width; ++x) {
    const float y = (std::min(std::max(float(luma[x]), range.lumaMin), range.lumaMax) - range.lumaBias) * lumaScale;
    out[x] = packPixel(y + redAdd[x], y + greenAdd[x], y + blueAdd[x]);
  }
}

std::string hexCode(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", code);
  return text;
}

// Releases the read-only lock on every path out of `convert`.
class ReadLock {
 public:
  explicit ReadLock(PixelBuffer& buffer) : buffer_(buffer) {}
  ~ReadLock() { buffer_.unlockBaseAddress(PixelBufferLockFlags::readOnly); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  PixelBuffer& buffer_;
};

FrameBuffer convertPacked(const PixelBuffer& buffer) {
  const int64_t width = buffer.width();
  const int64_t height = buffer.height();
  const uint8_t* base = buffer.baseAddress();
  const int64_t stride = buffer.bytesPerRow();
  if (base == nullptr || width < 0 || height < 0 || (height > 0 && stride < 4 * width) ||
      buffer.widthOfPlane(0) < width || buffer.heightOfPlane(0) < height) {
    throw CodecError::pixelBufferLockFailed(kPixelBufferInvalidAttributes);
  }
  Bytes pixels(size_t(4 * width * height));
  if (stride == 4 * width) {
    std::memcpy(pixels.data(), base, pixels.size());
  } else {
    for (int64_t row = 0; row < height; ++row) {
      std::memcpy(pixels.data() + row * 4 * width, base + row * stride, size_t(4 * width));
    }
  }
  return FrameBuffer(width, height, std::move(pixels));
}

FrameBuffer convertPlanar(const PixelBuffer& buffer, bool fullRange) {
  const int64_t width = buffer.width();
  const int64_t height = buffer.height();
  const uint8_t* luma = buffer.baseAddressOfPlane(0);
  const uint8_t* chroma = buffer.baseAddressOfPlane(1);
  const int64_t chromaWidth = (width + 1) / 2;
  const int64_t chromaHeight = (height + 1) / 2;
  if (luma == nullptr || chroma == nullptr || width < 0 || height < 0 || buffer.widthOfPlane(0) < width ||
      buffer.heightOfPlane(0) < height || buffer.widthOfPlane(1) < chromaWidth ||
      buffer.heightOfPlane(1) < chromaHeight || buffer.bytesPerRowOfPlane(0) < width ||
      buffer.bytesPerRowOfPlane(1) < 2 * chromaWidth) {
    throw CodecError::pixelBufferLockFailed(kPixelBufferInvalidAttributes);
  }
  Bytes pixels(size_t(4 * width * height));
  PixelConverter::convertYCbCrPlanes(luma, buffer.bytesPerRowOfPlane(0), chroma, buffer.bytesPerRowOfPlane(1),
                                     width, height, fullRange, pixels.data(), 4 * width);
  return FrameBuffer(width, height, std::move(pixels));
}

void requirePlane(const Bytes& plane, int64_t stride, int64_t rowBytes, int64_t rows, const char* name) {
  if (rows == 0) return;
  if (stride < rowBytes) {
    throw CodecError::unsupportedPixelFormat(std::string(name) + " stride " + std::to_string(stride) +
                                             " is shorter than a row of " + std::to_string(rowBytes) + " bytes");
  }
  const int64_t needed = stride * rows;
  if (int64_t(plane.size()) < needed) throw CodecError::payloadSizeMismatch(needed, int64_t(plane.size()));
}

}  // namespace

void PixelConverter::convertYCbCrPlanes(const uint8_t* luma, int64_t lumaStride, const uint8_t* chroma,
                                        int64_t chromaStride, int64_t width, int64_t height, bool fullRange,
                                        uint8_t* out, int64_t outStride) {
  if (width <= 0 || height <= 0) return;
  const PixelRange& range = fullRange ? kFullRange : kVideoRange;
  const Coefficients c = coefficientsFor(range);
  std::vector<float> scratch(size_t(3 * width));
  std::vector<uint32_t> row(static_cast<size_t>(width));
  float* redAdd = scratch.data();
  float* greenAdd = redAdd + width;
  float* blueAdd = greenAdd + width;
  for (int64_t y = 0; y < height; ++y) {
    if ((y & 1) == 0) spreadChroma(chroma + (y >> 1) * chromaStride, width, range, c.chromaScale, redAdd, greenAdd, blueAdd);
    convertLumaRow(luma + y * lumaStride, width, range, c.lumaScale, redAdd, greenAdd, blueAdd, row.data());
    std::memcpy(out + y * outStride, row.data(), size_t(4 * width));
  }
}

FrameBuffer PixelConverter::convertBiPlanarYCbCr(const YCbCrBiPlanarBuffer& buffer) {
  if (buffer.width < 0 || buffer.height < 0) {
    throw CodecError::unsupportedPixelFormat("Invalid picture size " + std::to_string(buffer.width) + "x" +
                                             std::to_string(buffer.height));
  }
  if (buffer.width == 0 || buffer.height == 0) return FrameBuffer(buffer.width, buffer.height, Bytes{});
  const int64_t chromaWidth = (buffer.width + 1) / 2;
  const int64_t chromaHeight = (buffer.height + 1) / 2;
  requirePlane(buffer.yPlane, buffer.yBytesPerRow, buffer.width, buffer.height, "Luma");
  requirePlane(buffer.cbCrPlane, buffer.cbCrBytesPerRow, 2 * chromaWidth, chromaHeight, "Chroma");
  Bytes pixels(size_t(4 * buffer.width * buffer.height));
  convertYCbCrPlanes(buffer.yPlane.data(), buffer.yBytesPerRow, buffer.cbCrPlane.data(), buffer.cbCrBytesPerRow,
                     buffer.width, buffer.height, buffer.fullRange, pixels.data(), 4 * buffer.width);
  return FrameBuffer(buffer.width, buffer.height, std::move(pixels));
}

FrameBuffer PixelConverter::convert(PixelBuffer& pixelBuffer) {
  const int32_t status = pixelBuffer.lockBaseAddress(PixelBufferLockFlags::readOnly);
  if (status != kPixelBufferSuccess) throw CodecError::pixelBufferLockFailed(status);
  ReadLock unlockOnExit(pixelBuffer);
  const uint32_t format = pixelBuffer.pixelFormat();
  if (format == kPixelFormatBGRA) return convertPacked(pixelBuffer);
  if (format == kPixelFormat420VideoRange || format == kPixelFormat420FullRange) {
    return convertPlanar(pixelBuffer, format == kPixelFormat420FullRange);
  }
  throw CodecError::unsupportedPixelFormat("CVPixelBuffer OSType 0x" + hexCode(format));
}

}  // namespace zanvo
