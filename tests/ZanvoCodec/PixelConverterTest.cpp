/*
 * Holds the biplanar YCbCr to BGRX conversion against a slow floating-point model and pins down
 * how bad input fails. Random planes go through both the converter and reference(), and
 * expectMatchesReference compares the results pixel by pixel, allowing one step of rounding
 * difference per channel. Hand-picked extremes must match exactly. Later tests pass PixelBuffer
 * objects with padded rows, null plane addresses or unknown formats, and several check that the
 * buffer is no longer locked after the call, whether it returned or threw.
 */
#include "ZanvoCodec/PixelConverter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace zanvo {
namespace {

// The BT.709 conversion written out plainly, in double precision.
BGRXPixel reference(int yValue, int cb, int cr, bool fullRange) {
  // Input is clamped to its nominal range before scaling, so in video range luma 0 and luma 16
  // both come out as black. Luma 235 gives (235 - 16) * 255 / 219 = 255.
  const double lumaBias = fullRange ? 0 : 16, lumaMax = fullRange ? 255 : 235, chromaMax = fullRange ? 255 : 240;
  const double lumaMin = fullRange ? 0 : 16, chromaMin = fullRange ? 0 : 16;
  const double y = (std::clamp<double>(yValue, lumaMin, lumaMax) - lumaBias) * 255.0 / (lumaMax - lumaBias);
  // Chroma is centred on 128 and scaled so that the top of its range lands on 127.5: 240 in video
  // range gives 112 * 127.5 / 112. Full range is slightly lopsided, since 0 gives about -128.5.
  const double u = (std::clamp<double>(cb, chromaMin, chromaMax) - 128) * 127.5 / (chromaMax - 128);
  const double v = (std::clamp<double>(cr, chromaMin, chromaMax) - 128) * 127.5 / (chromaMax - 128);
  // Clamping comes before the rounding and the cast, so the cast to uint8_t cannot wrap.
  // Video-range Cb 240 on black gives green -23.9, which becomes 0 instead of a large value.
  auto c = [](double value) { return uint8_t(std::lround(std::clamp(value, 0.0, 255.0))); };
  return {c(y + 1.8556 * u), c(y - 0.187324 * u - 0.468124 * v), c(y + 1.5748 * v), 255};
}

// One picture as two planes. Strides are in bytes, and c holds interleaved Cb, Cr pairs, one pair
// for a 2x2 block of luma.
struct Planes {
  int64_t width, height, yStride, cStride;
  Bytes y, c;
};

Planes randomPlanes(int64_t width, int64_t height, int64_t padding, uint32_t seed) {
  std::mt19937 rng(seed);
  // Odd sizes round up, so the last column and row still have chroma. Width 17 needs 9 pairs, or
  // 18 bytes, and height 9 needs 5 chroma rows.
  Planes p{width, height, width + padding, 2 * ((width + 1) / 2) + padding, {}, {}};
  p.y.resize(size_t(p.yStride * height));
  p.c.resize(size_t(p.cStride * ((height + 1) / 2)));
  // The padding bytes are filled with noise too, so code that took them for pixels would produce
  // visible errors.
  for (auto& b : p.y) b = uint8_t(rng());
  for (auto& b : p.c) b = uint8_t(rng());
  return p;
}

// Output rows must be exactly 4 * width bytes, however much padding the input rows have. The
// largest channel error is gathered over the whole picture and checked once, so a bad conversion
// reports one number and not a failure per pixel.
void expectMatchesReference(const FrameBuffer& out, const Planes& p, bool fullRange) {
  ASSERT_EQ(out.width(), p.width);
  ASSERT_EQ(out.height(), p.height);
  ASSERT_EQ(out.bytesPerRow(), 4 * p.width);
  int maxError = 0;
  for (int64_t y = 0; y < p.height; ++y)
    for (int64_t x = 0; x < p.width; ++x) {
      // Four neighbouring pixels share a chroma pair. Pixel (5, 3) reads chroma row 1 at byte 4,
      // where Cb sits, with Cr right after it.
      const size_t ci = size_t((y / 2) * p.cStride + 2 * (x / 2));
      const auto want = reference(p.y[size_t(y * p.yStride + x)], p.c[ci], p.c[ci + 1], fullRange);
      const auto got = out.pixel(x, y);
      ASSERT_EQ(got.alpha, 255);
      maxError = std::max({maxError, std::abs(got.blue - want.blue), std::abs(got.green - want.green),
                           std::abs(got.red - want.red)});
    }
  EXPECT_LE(maxError, 1);
}

// The last row takes its expectation from reference(): luma 126 gives 110 * 255 / 219 = 128.1, a
// grey of 128. The 237 comes from 1.8556 * 127.5 = 236.6.
TEST(PixelConverter, ExtremesGiveExactColours) {
  struct Case {
    bool fullRange;
    int y, cb, cr;
    BGRXPixel expected;
  } cases[] = {
      {false, 16, 128, 128, {0, 0, 0, 255}},     {false, 235, 128, 128, {255, 255, 255, 255}},
      {false, 0, 128, 128, {0, 0, 0, 255}},      {false, 255, 128, 128, {255, 255, 255, 255}},
      {false, 16, 240, 128, {237, 0, 0, 255}},   {true, 0, 128, 128, {0, 0, 0, 255}},
      {true, 255, 128, 128, {255, 255, 255, 255}}, {true, 0, 255, 0, {237, 36, 0, 255}},
      {false, 126, 128, 128, reference(126, 128, 128, false)},
  };
  for (const auto& c : cases) {
    // A 2x2 picture with one chroma pair, so the four output pixels must be identical.
    YCbCrBiPlanarBuffer in{Bytes(4, uint8_t(c.y)), 2, Bytes{uint8_t(c.cb), uint8_t(c.cr)}, 2, 2, 2, c.fullRange};
    auto out = PixelConverter::convertBiPlanarYCbCr(in);
    for (int64_t i = 0; i < 4; ++i) EXPECT_EQ(out.pixel(i % 2, i / 2), c.expected) << c.y << " " << c.cb << " " << c.cr;
  }
}

TEST(PixelConverter, MatchesFormulaOnRandomGradientsOddSizesAndStrides) {
  for (bool fullRange : {false, true}) {
    for (auto [w, h, pad] : {std::tuple{17, 9, 0}, {1, 1, 3}, {33, 2, 7}, {64, 31, 64}}) {
      // The seed depends on the size alone, so a failing size can be reproduced. The 1x1 picture
      // still carries a full chroma pair.
      const Planes p = randomPlanes(w, h, pad, uint32_t(w * 31 + h));
      auto out = PixelConverter::convertBiPlanarYCbCr({p.y, p.yStride, p.c, p.cStride, w, h, fullRange});
      expectMatchesReference(out, p, fullRange);
    }
    // Every luma value with neutral and extreme chroma.
    Planes ramp{256, 2, 256, 256, Bytes(512), Bytes(256)};
    // The cast wraps at 256, which gives both luma rows the full run from 0 to 255.
    for (int i = 0; i < 512; ++i) ramp.y[size_t(i)] = uint8_t(i);
    // Cb climbs through the even values while Cr falls from 255 to 1, so the two ends of the row
    // hold strongly opposed chroma. The single chroma row serves both luma rows.
    for (int i = 0; i < 256; i += 2) { ramp.c[size_t(i)] = uint8_t(i); ramp.c[size_t(i + 1)] = uint8_t(255 - i); }
    auto out = PixelConverter::convertBiPlanarYCbCr({ramp.y, 256, ramp.c, 256, 256, 2, fullRange});
    expectMatchesReference(out, ramp, fullRange);
  }
}

// A 17x9 picture needs 17 * 9 = 153 luma bytes and 18 * 5 = 90 chroma bytes; one byte less in
// either plane must throw. The third call has enough bytes but a luma stride of 16, narrower than
// the picture.
TEST(PixelConverter, ShortPlanesAreRejected) {
  const Planes p = randomPlanes(17, 9, 0, 1);
  Bytes shortY(p.y.begin(), p.y.end() - 1);
  Bytes shortC(p.c.begin(), p.c.end() - 1);
  EXPECT_THROW(PixelConverter::convertBiPlanarYCbCr({shortY, 17, p.c, 18, 17, 9, false}), CodecError);
  EXPECT_THROW(PixelConverter::convertBiPlanarYCbCr({p.y, 17, shortC, 18, 17, 9, false}), CodecError);
  EXPECT_THROW(PixelConverter::convertBiPlanarYCbCr({p.y, 16, p.c, 18, 17, 9, false}), CodecError);
  try {
    PixelConverter::convertBiPlanarYCbCr({shortY, 17, p.c, 18, 17, 9, false});
  } catch (const CodecError& e) {
    EXPECT_EQ(e, CodecError::payloadSizeMismatch(153, 152));
  }
}

TEST(PixelConverter, PlanarPixelBufferWithOddSizeAndPaddedStrides) {
  for (uint32_t format : {kPixelFormat420VideoRange, kPixelFormat420FullRange}) {
    auto buffer = PixelBuffer::create(17, 9, format);
    ASSERT_TRUE(buffer);
    Planes p = randomPlanes(17, 9, 0, format);
    // The buffer picks its own strides, so the model takes them over and both planes are sized
    // again. From randomPlanes just the width and height are kept.
    p.yStride = buffer->bytesPerRowOfPlane(0);
    p.cStride = buffer->bytesPerRowOfPlane(1);
    p.y.assign(size_t(p.yStride * 9), 0);
    p.c.assign(size_t(p.cStride * 5), 0);
    std::mt19937 rng(5);
    for (int64_t r = 0; r < 9; ++r)
      for (int64_t x = 0; x < 17; ++x) p.y[size_t(r * p.yStride + x)] = buffer->baseAddressOfPlane(0)[r * p.yStride + x] = uint8_t(rng());
    for (int64_t r = 0; r < 5; ++r)
      for (int64_t x = 0; x < 18; ++x) p.c[size_t(r * p.cStride + x)] = buffer->baseAddressOfPlane(1)[r * p.cStride + x] = uint8_t(rng());
    auto out = PixelConverter::convert(*buffer);
    expectMatchesReference(out, p, format == kPixelFormat420FullRange);
    EXPECT_FALSE(buffer->isLocked());
  }
}

TEST(PixelConverter, PackedBufferDropsRowPaddingAndKeepsFourthByte) {
  auto buffer = PixelBuffer::create(3, 2, kPixelFormatBGRA);
  // Without padding at the row ends the test would prove nothing, so its presence is asserted
  // first.
  ASSERT_GT(buffer->bytesPerRow(), 12);
  // The value encodes its position: row 1, byte 11 holds 111. Byte 3 of row 0 must come out as 3,
  // which shows that the fourth byte is copied and not forced to 255.
  for (int64_t r = 0; r < 2; ++r)
    for (int64_t i = 0; i < buffer->bytesPerRow(); ++i) buffer->baseAddress()[r * buffer->bytesPerRow() + i] = uint8_t(r * 100 + i);
  auto out = PixelConverter::convert(*buffer);
  EXPECT_EQ(out.bytesPerRow(), 12);
  for (int64_t r = 0; r < 2; ++r)
    for (int64_t i = 0; i < 12; ++i) EXPECT_EQ(out.data()[r * 12 + i], uint8_t(r * 100 + i));
}

TEST(PixelConverter, FailuresCarryStatusAndUnlock) {
  // The lock callback refuses with its own status, and that same number has to reach the caller
  // inside the CodecError.
  auto failing = PixelBuffer::wrap(2, 2, kPixelFormatBGRA, {{nullptr, 8, 2, 2}}, {},
                                   [](PixelBufferLockFlags) { return int32_t(-6660); });
  try {
    PixelConverter::convert(*failing);
    ADD_FAILURE();
  } catch (const CodecError& e) {
    EXPECT_EQ(e, CodecError::pixelBufferLockFailed(-6660));
  }

  // Here locking itself succeeds but a plane has no address. The second buffer has valid luma and
  // null chroma, so testing the first plane alone would not be enough.
  auto noAddress = PixelBuffer::wrap(2, 2, kPixelFormatBGRA, {{nullptr, 8, 2, 2}}, {});
  uint8_t luma[4] = {};
  auto noChroma = PixelBuffer::wrap(2, 2, kPixelFormat420FullRange, {{luma, 2, 2, 2}, {nullptr, 2, 1, 1}}, {});
  for (auto* buffer : {noAddress.get(), noChroma.get()}) {
    try {
      PixelConverter::convert(*buffer);
      ADD_FAILURE();
    } catch (const CodecError& e) {
      EXPECT_EQ(e, CodecError::pixelBufferLockFailed(-6682));
    }
    EXPECT_FALSE(buffer->isLocked());
  }

  uint8_t memory[16] = {};
  // The code is printed in hexadecimal without zero padding, so 0x0A343230 appears with seven
  // digits.
  for (auto [code, text] : {std::pair{fourCharCode('2', 'v', 'u', 'y'), "CVPixelBuffer OSType 0x32767579"},
                            std::pair{uint32_t(0x0A343230), "CVPixelBuffer OSType 0xa343230"}}) {
    auto odd = PixelBuffer::wrap(2, 2, code, {{memory, 8, 2, 2}}, {});
    try {
      PixelConverter::convert(*odd);
      ADD_FAILURE();
    } catch (const CodecError& e) {
      EXPECT_EQ(e, CodecError::unsupportedPixelFormat(text));
    }
    EXPECT_FALSE(odd->isLocked());
  }
}

}  // namespace
}  // namespace zanvo
