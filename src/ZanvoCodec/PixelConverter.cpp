#include "ZanvoCodec/PixelConverter.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zanvo {

namespace {

// The two per-pixel loops are also built for AVX2, picked at load time where
// the processor has it; twice the lanes of the baseline SSE2 build.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ZANVO_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ZANVO_VECTOR_CLONES
#endif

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

// Written as selects rather than std::min/max so the vectoriser if-converts them.
inline float clampFloat(float v, float low, float high) {
  v = v < low ? low : v;
  return v > high ? high : v;
}
inline int32_t clampRound(float v) { return int32_t(clampFloat(v, 0.0f, 255.0f) + 0.5f); }

// Chroma contributions for one row of chroma, spread to every pixel column so
// that the per-pixel loop below reads three contiguous arrays and vectorises.
// `pairs` holds (width + 1) / 2 entries; the arrays have room for 2 × pairs.
ZANVO_VECTOR_CLONES void spreadChroma(const uint8_t* __restrict chroma, int64_t pairs, const PixelRange& range, float chromaScale,
                  float* __restrict redAdd, float* __restrict greenAdd, float* __restrict blueAdd) {
  for (int64_t p = 0; p < pairs; ++p) {
    const float cb = (clampFloat(float(chroma[2 * p]), range.chromaMin, range.chromaMax) - range.chromaBias) *
                     chromaScale;
    const float cr = (clampFloat(float(chroma[2 * p + 1]), range.chromaMin, range.chromaMax) -
                      range.chromaBias) * chromaScale;
    const float r = kCrToRed * cr;
    const float g = kCbToGreen * cb + kCrToGreen * cr;
    const float b = kCbToBlue * cb;
    redAdd[2 * p] = r;
    redAdd[2 * p + 1] = r;
    greenAdd[2 * p] = g;
    greenAdd[2 * p + 1] = g;
    blueAdd[2 * p] = b;
    blueAdd[2 * p + 1] = b;
  }
}

ZANVO_VECTOR_CLONES void convertLumaRow(const uint8_t* __restrict luma, int64_t width, const PixelRange& range, float lumaScale,
                    const float* __restrict redAdd, const float* __restrict greenAdd,
                    const float* __restrict blueAdd, uint32_t* __restrict out) {
  const float lumaMin = range.lumaMin, lumaMax = range.lumaMax, lumaBias = range.lumaBias;
  for (int64_t x = 0; x < width; ++x) {
    const float y = (clampFloat(float(luma[x]), lumaMin, lumaMax) - lumaBias) * lumaScale;
    const int32_t pixel = clampRound(y + blueAdd[x]) | clampRound(y + greenAdd[x]) << 8 |
                          clampRound(y + redAdd[x]) << 16 | int32_t(0xFF000000u);
    out[x] = uint32_t(pixel);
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
  const int64_t pairs = (width + 1) / 2;
  std::vector<float> scratch(size_t(3 * 2 * pairs));
  std::vector<uint32_t> row(static_cast<size_t>(width));
  float* redAdd = scratch.data();
  float* greenAdd = redAdd + 2 * pairs;
  float* blueAdd = greenAdd + 2 * pairs;
  for (int64_t y = 0; y < height; ++y) {
    if ((y & 1) == 0) {
      spreadChroma(chroma + (y >> 1) * chromaStride, pairs, range, c.chromaScale, redAdd, greenAdd, blueAdd);
    }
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
