/*
 * Exercises raw pixel and cursor encoding, mostly by encoding part of a frame, decoding it again
 * and comparing. Formats are built with format(), which covers several widths, byte orders and
 * channel layouts, while thrown() turns an expected exception into a value that can be compared.
 * The error cases share one frame and end by checking that no failed call changed it. The cursor
 * test adds the one-bit mask, which becomes the alpha channel on decoding and is rebuilt from the
 * image on encoding.
 */
#include <gtest/gtest.h>

#include <random>

#include "ZanvoCodec/CursorCodec.hpp"
#include "ZanvoCodec/RawCodec.hpp"

namespace zanvo {
namespace {

// Depth follows from the width: 32-bit pixels carry 24 significant bits, other widths use their
// full size. True colour is set here, so a test for indexed colour has to clear it afterwards.
RFBPixelFormat format(uint8_t bits, bool bigEndian, uint16_t rMax, uint16_t gMax, uint16_t bMax, uint8_t rShift,
                      uint8_t gShift, uint8_t bShift) {
  return RFBPixelFormat{bits, uint8_t(bits == 32 ? 24 : bits), bigEndian, true, rMax, gMax, bMax, rShift, gShift, bShift};
}

const RFBPixelFormat rgb565 = format(16, false, 31, 63, 31, 11, 5, 0);

// Runs f and hands back the CodecError it throws. If nothing is thrown the test is marked as
// failed, and an unrelated error is returned so that the caller's comparison still has a value.
// Other exception types pass through.
template <typename F>
CodecError thrown(F&& f) {
  try {
    f();
  } catch (const CodecError& e) {
    return e;
  }
  ADD_FAILURE() << "no CodecError";
  return CodecError::videoEncodeTimedOut();
}

// Channels are given as blue, green, red. Red 48 scales to 48 * 31 / 255 = 6, green 32 to 8 and
// blue 16 to 2; packed, that is 0x3102, sent low byte first. Decoding red 6 gives 6 * 255 / 31 =
// 49, hence the 49 where 48 went in.
TEST(RawCodec, RGB565WorkedExample) {
  FrameBuffer frame(2, 1, 0, 0, 0);
  frame.setPixel(0, 0, 16, 32, 48, 255);
  frame.setPixel(1, 0, 0, 0, 255, 255);
  const Bytes wire = RawCodec::encode(frame, {0, 0, 2, 1}, rgb565);
  EXPECT_EQ(wire, (Bytes{0x02, 0x31, 0x00, 0xF8}));
  // The fill of 9 differs from the expected pixels, so a pixel that was never written would show.
  FrameBuffer decoded(2, 1, 9, 9, 9);
  RawCodec::decode(wire, decoded, {0, 0, 2, 1}, rgb565);
  EXPECT_EQ(decoded.pixel(0, 0), (BGRXPixel{16, 32, 49, 255}));
  EXPECT_EQ(decoded.pixel(1, 0), (BGRXPixel{0, 0, 255, 255}));
}

TEST(RawCodec, CanonicalFormatPassesFourthByteBothWays) {
  FrameBuffer frame(3, 2, 1, 2, 3);
  frame.setPixel(1, 1, 4, 5, 6, 77);
  const Bytes wire = RawCodec::encode(frame, {1, 1, 2, 1}, RFBPixelFormat::bgrx32LittleEndian);
  // The second pixel comes from the frame's initial fill, whose fourth byte is 255, while the
  // first keeps the 77 it was given.
  EXPECT_EQ(wire, (Bytes{4, 5, 6, 77, 1, 2, 3, 255}));
  FrameBuffer target(2, 2, 0, 0, 0);
  // The rectangle covers the lower row alone. Pixel (0, 0) is read back afterwards to show that
  // the row above was left as it was.
  RawCodec::decode(Bytes{9, 8, 7, 6, 5, 4, 3, 2}, target, {0, 1, 2, 1}, RFBPixelFormat::bgrx32LittleEndian);
  EXPECT_EQ(target.pixel(0, 1), (BGRXPixel{9, 8, 7, 6}));
  EXPECT_EQ(target.pixel(1, 1), (BGRXPixel{5, 4, 3, 2}));
  EXPECT_EQ(target.pixel(0, 0), (BGRXPixel{0, 0, 0, 255}));
}

TEST(RawCodec, RoundTripsInEveryWidthAndByteOrder) {
  std::mt19937 rng(1);
  FrameBuffer frame(7, 5, 0, 0, 0);
  for (int64_t y = 0; y < 5; ++y)
    for (int64_t x = 0; x < 7; ++x) frame.setPixel(x, y, uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 255);
  const RFBPixelFormat formats[] = {
      format(32, false, 255, 255, 255, 0, 8, 16), format(32, true, 255, 255, 255, 16, 8, 0),
      format(16, true, 31, 63, 31, 11, 5, 0),     format(8, false, 7, 7, 3, 0, 3, 6),
      format(32, true, 1023, 1023, 1023, 20, 10, 0),
  };
  for (const auto& f : formats) {
    // A rectangle inset by one pixel makes both codec directions honour the offset and the frame's
    // row length. It has 5 * 3 = 15 pixels.
    const Bytes wire = RawCodec::encode(frame, {1, 1, 5, 3}, f);
    ASSERT_EQ(wire.size(), size_t(15 * f.bytesPerPixel()));
    FrameBuffer decoded(7, 5, 0, 0, 0);
    RawCodec::decode(wire, decoded, {1, 1, 5, 3}, f);
    for (int64_t y = 1; y < 4; ++y)
      for (int64_t x = 1; x < 6; ++x) {
        const auto a = frame.pixel(x, y), b = decoded.pixel(x, y);
        // Each channel survives to within the precision of its maximum.
        auto near = [](int v, int w, int max) { return std::abs(v - w) <= 255 / std::min(max, 255) + 1; };
        // The tolerance grows as a channel loses bits: a maximum of 31 allows 255 / 31 + 1 = 9,
        // and a maximum of 3 allows 86. Ten-bit channels are capped at 255 in this sum and so
        // allow 2.
        EXPECT_TRUE(near(a.red, b.red, f.redMax) && near(a.green, b.green, f.greenMax) && near(a.blue, b.blue, f.blueMax));
        EXPECT_EQ(b.alpha, 255);
      }
    // Full-precision 32-bit formats are exact.
    if (f.redMax == 255) {
      FrameBuffer exact(7, 5, 0, 0, 0);
      RawCodec::decode(RawCodec::encode(frame, {0, 0, 7, 5}, f), exact, {0, 0, 7, 5}, f);
      EXPECT_EQ(exact, frame);
    }
  }
}

// Every rejected call works on the same frame, which must equal its copy at the end. Where the
// format is the thing being tested, decode gets a payload of the right length, 4 bytes or 12 bytes
// for 2x2, so a size error cannot hide the format error.
TEST(RawCodec, ErrorsLeaveTheFrameUntouched) {
  FrameBuffer frame(2, 2, 5, 5, 5);
  const FrameBuffer before = frame;
  EXPECT_STREQ(thrown([&] { RawCodec::decode(Bytes(7), frame, {0, 0, 2, 2}, rgb565); }).what(),
               "Payload size mismatch: expected 8, got 7");
  // The payload length is right, but x = 1 plus width 2 passes the right edge of a frame two
  // pixels wide.
  EXPECT_EQ(thrown([&] { RawCodec::decode(Bytes(8), frame, {1, 0, 2, 2}, rgb565); }),
            CodecError::invalidRectangle(1, 0, 2, 2, 2, 2));
  RFBPixelFormat indexed = format(8, false, 0, 0, 0, 0, 0, 0);
  indexed.trueColor = false;
  EXPECT_EQ(thrown([&] { RawCodec::decode(Bytes(4), frame, {0, 0, 2, 2}, indexed); }),
            CodecError::unsupportedPixelFormat("Indexed color maps are not supported"));
  EXPECT_EQ(thrown([&] { RawCodec::encode(frame, {0, 0, 2, 2}, indexed); }),
            CodecError::unsupportedPixelFormat("Indexed color maps are not supported"));
  RFBPixelFormat threeBytes = format(24, false, 255, 255, 255, 16, 8, 0);
  EXPECT_EQ(thrown([&] { RawCodec::encode(frame, {0, 0, 2, 2}, threeBytes); }),
            CodecError::unsupportedPixelFormat("Unsupported raw pixel byte width 3"));
  EXPECT_EQ(thrown([&] { RawCodec::decode(Bytes(12), frame, {0, 0, 2, 2}, threeBytes); }).kind(),
            CodecError::Kind::unsupportedPixelFormat);
  EXPECT_EQ(frame, before);
  // An empty rectangle is valid and encodes to no bytes.
  EXPECT_TRUE(RawCodec::encode(frame, {1, 1, 0, 1}, rgb565).empty());
}

TEST(CursorCodec, MaskSetsAlphaAndEmptyCursorDecodes) {
  // Nine columns need two mask bytes per row, with the leftmost pixel in the highest bit. Row 0 is
  // 0x80, 0x00, so just column 0 is visible; row 1 is 0xFF, 0x80, which covers all nine.
  const CursorDescriptor descriptor{9, 2, 4, 1};
  Bytes pixels(9 * 2 * 4, 0x40);
  const auto image = CursorCodec::decode(pixels, Bytes{0x80, 0x00, 0xFF, 0x80}, descriptor,
                                         RFBPixelFormat::bgrx32LittleEndian);
  EXPECT_EQ(image.descriptor, descriptor);
  for (int64_t row = 0; row < 2; ++row)
    for (int64_t column = 0; column < 9; ++column) {
      const bool visible = row == 1 || column == 0;
      EXPECT_EQ(image.bgraPixels[size_t(4 * (row * 9 + column) + 3)], visible ? 255 : 0) << row << "," << column;
      // Hidden pixels keep their colour; the mask touches nothing but alpha.
      EXPECT_EQ(image.bgraPixels[size_t(4 * (row * 9 + column))], 0x40);
    }
  const auto [outPixels, outMask] = CursorCodec::encode(image);
  EXPECT_EQ(outMask, (Bytes{0x80, 0x00, 0xFF, 0x80}));
  EXPECT_EQ(outPixels, image.bgraPixels);

  EXPECT_EQ(CursorCodec::decode({}, {}, {0, 0, 0, 0}, rgb565), (CursorImage{{0, 0, 0, 0}, {}}));
  // At two bytes per pixel the image needs 9 * 2 * 2 = 36 bytes, and the mask 2 * 2 = 4. Each call
  // is one byte short in one of them.
  EXPECT_EQ(thrown([&] { CursorCodec::decode(Bytes(35), Bytes(4), descriptor, rgb565); }),
            CodecError::payloadSizeMismatch(36, 35));
  EXPECT_EQ(thrown([&] { CursorCodec::decode(Bytes(36), Bytes(3), descriptor, rgb565); }),
            CodecError::payloadSizeMismatch(4, 3));
}

}  // namespace
}  // namespace zanvo
