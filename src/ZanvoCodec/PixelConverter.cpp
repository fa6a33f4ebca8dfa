/*
 * Converts pictures between BGRA and 4:2:0 YCbCr. Towards BGRA, `convert` locks a pixel buffer,
 * checks its planes and either copies packed rows or runs the float loops, which first spread a
 * chroma row over the columns and then add it to each luma row; `convertBiPlanarYCbCr` feeds the
 * same loops from byte arrays. `wrapPacked` avoids the copy by keeping the buffer locked for as
 * long as the frame lives. The other direction uses integer arithmetic on two rows at a time,
 * since they share one chroma row.
 */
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
  // Video range gives 255 / 219 ≈ 1.164 for luma and 127.5 / 112 ≈ 1.138 for chroma; full range
  // gives 1 and 127.5 / 127 ≈ 1.004.
  return {255.0f / (r.lumaRangeMax - r.lumaBias), 127.5f / (r.chromaRangeMax - r.chromaBias)};
}

// Written as selects rather than std::min/max so the vectoriser if-converts them.
inline float clampFloat(float v, float low, float high) {
  v = v < low ? low : v;
  return v > high ? high : v;
}
// Clamping first keeps the sum within what a byte holds; adding 0.5 makes the truncating cast
// round to nearest. So 254.6 gives 255, and 300 is cut to 255 and stays there.
inline int32_t clampRound(float v) { return int32_t(clampFloat(v, 0.0f, 255.0f) + 0.5f); }

// Chroma contributions for one row of chroma, spread to every pixel column so
// that the per-pixel loop below reads three contiguous arrays and vectorises.
// `pairs` holds (width + 1) / 2 entries; the arrays have room for 2 × pairs.
ZANVO_VECTOR_CLONES void spreadChroma(const uint8_t* __restrict chroma, int64_t pairs, const PixelRange& range, float chromaScale,
                  float* __restrict redAdd, float* __restrict greenAdd, float* __restrict blueAdd) {
  for (int64_t p = 0; p < pairs; ++p) {
    // Samples outside the nominal range are clamped before the bias comes off, so a video-range Cb
    // of 250 counts as 240 and gives 112 × 1.138 = 127.5.
    const float cb = (clampFloat(float(chroma[2 * p]), range.chromaMin, range.chromaMax) - range.chromaBias) *
                     chromaScale;
    const float cr = (clampFloat(float(chroma[2 * p + 1]), range.chromaMin, range.chromaMax) -
                      range.chromaBias) * chromaScale;
    const float r = kCrToRed * cr;
    const float g = kCbToGreen * cb + kCrToGreen * cr;
    const float b = kCbToBlue * cb;
    // Pair p colours columns 2p and 2p + 1. With an odd width the second write of the last pair
    // lands one past the picture, which is why the arrays hold 2 × pairs entries.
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
    // Blue sits in the low byte, so on a little-endian machine the word is stored as B, G, R, A,
    // with alpha fixed at 255. In video range with neutral chroma 128, luma 16 gives 0xFF000000
    // and luma 235 gives 0xFFFFFFFF.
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
  // Takes over a lock that already succeeded; it does not lock by itself. Constructing it after a
  // failed lock would undo somebody else's.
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
  // A wrapped buffer's planes come from its creator, so address, stride and plane size are checked
  // against the picture before any read. A layout that does not fit is reported as a lock failure
  // with the invalid-attributes status.
  if (base == nullptr || width < 0 || height < 0 || (height > 0 && stride < 4 * width) ||
      buffer.widthOfPlane(0) < width || buffer.heightOfPlane(0) < height) {
    throw CodecError::pixelBufferLockFailed(kPixelBufferInvalidAttributes);
  }
  Bytes pixels(size_t(4 * width * height));
  // Without row padding the picture is one contiguous block and a single copy does; otherwise each
  // row is copied alone and its padding dropped.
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
  // An odd width still needs a whole last pair: 5 pixels take 3 pairs, so a chroma row must have
  // at least 6 bytes.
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

// Checks a plane before raw pointers into it are used. The last row must be present with its
// padding too: stride 64 and 3 rows need 192 bytes, even when a row uses only 50.
void requirePlane(const Bytes& plane, int64_t stride, int64_t rowBytes, int64_t rows, const char* name) {
  if (rows == 0) return;
  if (stride < rowBytes) {
    throw CodecError::unsupportedPixelFormat(std::string(name) + " stride " + std::to_string(stride) +
                                             " is shorter than a row of " + std::to_string(rowBytes) + " bytes");
  }
  const int64_t needed = stride * rows;
  if (int64_t(plane.size()) < needed) throw CodecError::payloadSizeMismatch(needed, int64_t(plane.size()));
}

// BT.709 video range in 16-bit fixed point: luma 16 + 219 × (Kr R + Kg G + Kb B)
// / 255, chroma 128 + 224 × (B − Y′ or R − Y′) / (2 (1 − Kb or Kr)) / 255.
constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1.0 - kKr - kKb;
// The cast truncates towards zero, so the half added takes the sign of the value to round to
// nearest. `kYR` is 0.2126 × 219 / 255 × 65536 ≈ 11965.9, stored as 11966.
constexpr int32_t fixed(double value) { return int32_t(value * 65536.0 + (value < 0 ? -0.5 : 0.5)); }
constexpr int32_t kYR = fixed(kKr * 219 / 255), kYG = fixed(kKg * 219 / 255), kYB = fixed(kKb * 219 / 255);
constexpr double kCbScale = 224.0 / 255 / (2 * (1 - kKb)), kCrScale = 224.0 / 255 / (2 * (1 - kKr));
constexpr int32_t kUR = fixed(-kKr * kCbScale), kUG = fixed(-kKg * kCbScale), kUB = fixed((1 - kKb) * kCbScale);
constexpr int32_t kVR = fixed((1 - kKr) * kCrScale), kVG = fixed(-kKg * kCrScale), kVB = fixed(-kKb * kCrScale);

// Two rows of BGRA into two luma rows and one row of chroma, the chroma
// taken from the mean of each 2 × 2 block. Written for the vectoriser: the
// generic scaler needs about ten times as long for this.
template <int ChromaStep>
void convertRowPair(const uint8_t* top, const uint8_t* bottom, int64_t width, uint8_t* yTop, uint8_t* yBottom,
                    uint8_t* u, uint8_t* v) {
  for (int64_t x = 0; x < width; ++x) {
    const uint8_t* a = top + 4 * x;
    const uint8_t* b = bottom + 4 * x;
    // Adding 32768, half of 65536, rounds the shift. White sums to 56284 × 255, which shifts down
    // to 219 and becomes 235 with the offset; black gives 16.
    yTop[x] = uint8_t(((kYR * a[2] + kYG * a[1] + kYB * a[0] + 32768) >> 16) + 16);
    yBottom[x] = uint8_t(((kYR * b[2] + kYG * b[1] + kYB * b[0] + 32768) >> 16) + 16);
  }
  for (int64_t x = 0; x < width / 2; ++x) {
    const uint8_t* a = top + 8 * x;
    const uint8_t* b = bottom + 8 * x;
    const int32_t blue = a[0] + a[4] + b[0] + b[4];
    const int32_t green = a[1] + a[5] + b[1] + b[5];
    const int32_t red = a[2] + a[6] + b[2] + b[6];
    // The sums cover four pixels, so the shift is 18 rather than 16: it takes the mean and removes
    // the fixed point at once, with 1 << 17 as its rounding half. Four pure blue pixels give 1020
    // × 28784, which shifts down to 112, hence Cb = 240. Negative sums rely on an arithmetic right
    // shift.
    u[ChromaStep * x] = uint8_t(((kUR * red + kUG * green + kUB * blue + (1 << 17)) >> 18) + 128);
    v[ChromaStep * x] = uint8_t(((kVR * red + kVG * green + kVB * blue + (1 << 17)) >> 18) + 128);
  }
}

}  // namespace

void PixelConverter::convertBGRAToVideoRange420(const uint8_t* bgra, int64_t stride, int64_t width, int64_t height,
                                                uint8_t* luma, int64_t lumaStride, uint8_t* cb, uint8_t* cr,
                                                int64_t chromaStride, int chromaStep) {
  // The step is a template argument so that each loop is compiled with a constant stride. 2 writes
  // interleaved chroma; every other value runs as 1, for separate planes.
  const auto rowPair = chromaStep == 2 ? &convertRowPair<2> : &convertRowPair<1>;
  for (int64_t y = 0; y + 1 < height; y += 2) {
    rowPair(bgra + y * stride, bgra + (y + 1) * stride, width, luma + y * lumaStride, luma + (y + 1) * lumaStride,
            cb + (y / 2) * chromaStride, cr + (y / 2) * chromaStride);
  }
}

std::shared_ptr<PixelBuffer> PixelConverter::makeVideoRange420(const uint8_t* bgra, int64_t stride, int64_t width,
                                                              int64_t height) {
  // A size that `create` refuses, or a failed allocation, comes back as null here and is passed on
  // as null.
  auto out = PixelBuffer::create(width, height, kPixelFormat420VideoRange);
  if (!out || out->lockBaseAddress(PixelBufferLockFlags::readWrite) != 0) return nullptr;
  uint8_t* chroma = out->baseAddressOfPlane(1);
  // Cb and Cr share plane 1: the pointers start one byte apart and advance by 2, giving Cb, Cr,
  // Cb, Cr.
  convertBGRAToVideoRange420(bgra, stride, width, height, out->baseAddressOfPlane(0), out->bytesPerRowOfPlane(0),
                             chroma, chroma + 1, out->bytesPerRowOfPlane(1), 2);
  out->unlockBaseAddress(PixelBufferLockFlags::readWrite);
  return out;
}

void PixelConverter::convertYCbCrPlanes(const uint8_t* luma, int64_t lumaStride, const uint8_t* chroma,
                                        int64_t chromaStride, int64_t width, int64_t height, bool fullRange,
                                        uint8_t* out, int64_t outStride) {
  if (width <= 0 || height <= 0) return;
  const PixelRange& range = fullRange ? kFullRange : kVideoRange;
  const Coefficients c = coefficientsFor(range);
  const int64_t pairs = (width + 1) / 2;
  // One allocation split into three arrays of 2 × pairs floats. Width 5 has 3 pairs, so 18 floats,
  // 6 for each colour.
  std::vector<float> scratch(size_t(3 * 2 * pairs));
  // Pixels are built as 32-bit words here and then copied, because `out` is a byte pointer that
  // need not be aligned for them.
  std::vector<uint32_t> row(static_cast<size_t>(width));
  float* redAdd = scratch.data();
  float* greenAdd = redAdd + 2 * pairs;
  float* blueAdd = greenAdd + 2 * pairs;
  for (int64_t y = 0; y < height; ++y) {
    // Two luma rows share a chroma row, so the contributions are computed on even rows and reused
    // on the odd row below. Rows must therefore run in order from 0.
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
  // An empty picture returns before the plane checks, so its planes and strides may hold anything.
  if (buffer.width == 0 || buffer.height == 0) return FrameBuffer(buffer.width, buffer.height, Bytes{});
  const int64_t chromaWidth = (buffer.width + 1) / 2;
  const int64_t chromaHeight = (buffer.height + 1) / 2;
  requirePlane(buffer.yPlane, buffer.yBytesPerRow, buffer.width, buffer.height, "Luma");
  // A chroma row takes two bytes for each pair, one Cb and one Cr.
  requirePlane(buffer.cbCrPlane, buffer.cbCrBytesPerRow, 2 * chromaWidth, chromaHeight, "Chroma");
  Bytes pixels(size_t(4 * buffer.width * buffer.height));
  convertYCbCrPlanes(buffer.yPlane.data(), buffer.yBytesPerRow, buffer.cbCrPlane.data(), buffer.cbCrBytesPerRow,
                     buffer.width, buffer.height, buffer.fullRange, pixels.data(), 4 * buffer.width);
  return FrameBuffer(buffer.width, buffer.height, std::move(pixels));
}

std::optional<FrameBuffer> PixelConverter::wrapPacked(const std::shared_ptr<PixelBuffer>& pixelBuffer) {
  if (!pixelBuffer || pixelBuffer->pixelFormat() != kPixelFormatBGRA) return std::nullopt;
  const int64_t width = pixelBuffer->width();
  const int64_t height = pixelBuffer->height();
  // `wrapping` is given no stride, so only rows without padding qualify. With rows aligned to 64
  // bytes, width 1920 passes (7680 bytes), while width 100 has 448 bytes instead of 400 and is
  // refused.
  if (width <= 0 || height <= 0 || pixelBuffer->bytesPerRow() != 4 * width || pixelBuffer->widthOfPlane(0) < width ||
      pixelBuffer->heightOfPlane(0) < height) {
    return std::nullopt;
  }
  // Locked only after the checks above, so their early returns have nothing to undo.
  if (pixelBuffer->lockBaseAddress(PixelBufferLockFlags::readOnly) != kPixelBufferSuccess) return std::nullopt;
  // The owner unlocks and lets the buffer go with the last FrameBuffer copy.
  std::shared_ptr<const void> owner(pixelBuffer.get(), [held = pixelBuffer](const void*) {
    held->unlockBaseAddress(PixelBufferLockFlags::readOnly);
  });
  const uint8_t* base = pixelBuffer->baseAddress();
  if (!base) return std::nullopt;  // the owner unlocks
  return FrameBuffer::wrapping(width, height, base, std::move(owner));
}

FrameBuffer PixelConverter::convert(PixelBuffer& pixelBuffer) {
  const int32_t status = pixelBuffer.lockBaseAddress(PixelBufferLockFlags::readOnly);
  if (status != kPixelBufferSuccess) throw CodecError::pixelBufferLockFailed(status);
  // Placed after the status check, so a refused lock is not unlocked; from here a throw from the
  // converters releases it too.
  ReadLock unlockOnExit(pixelBuffer);
  const uint32_t format = pixelBuffer.pixelFormat();
  if (format == kPixelFormatBGRA) return convertPacked(pixelBuffer);
  if (format == kPixelFormat420VideoRange || format == kPixelFormat420FullRange) {
    return convertPlanar(pixelBuffer, format == kPixelFormat420FullRange);
  }
  throw CodecError::unsupportedPixelFormat("CVPixelBuffer OSType 0x" + hexCode(format));
}

}  // namespace zanvo
