#include "ZanvoCodec/FrameBuffer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "ZanvoCodec/CapturedFrame.hpp"
#include "ZanvoCodec/PixelBuffer.hpp"

namespace zanvo {
namespace {

FrameBuffer numbered(int64_t width, int64_t height) {
  FrameBuffer frame(width, height, 0, 0, 0);
  for (int64_t y = 0; y < height; ++y)
    for (int64_t x = 0; x < width; ++x) frame.setPixel(x, y, uint8_t(x), uint8_t(y), uint8_t(x * 7 + y), 255);
  return frame;
}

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

TEST(FrameRect, IntersectionUnionSubtraction) {
  EXPECT_FALSE(FrameRect({0, 0, 10, 10}).intersection({10, 0, 5, 5}));
  EXPECT_EQ(FrameRect({0, 0, 10, 10}).intersection({5, 5, 10, 10}), (FrameRect{5, 5, 5, 5}));
  EXPECT_EQ(FrameRect({0, 0, 0, 7}).unionWith({3, 4, 5, 6}), (FrameRect{3, 4, 5, 6}));
  EXPECT_EQ(FrameRect({3, 4, 5, 6}).unionWith({9, 9, 0, 0}), (FrameRect{3, 4, 5, 6}));
  EXPECT_EQ(FrameRect({0, 0, 2, 2}).unionWith({5, 5, 1, 1}), (FrameRect{0, 0, 6, 6}));
  const std::vector<FrameRect> pieces{{0, 0, 10, 3}, {0, 8, 10, 2}, {0, 3, 2, 5}, {6, 3, 4, 5}};
  EXPECT_EQ(FrameRect({0, 0, 10, 10}).subtracting({2, 3, 4, 5}), pieces);
  EXPECT_EQ(FrameRect({0, 0, 10, 10}).subtracting({20, 20, 1, 1}), (std::vector<FrameRect>{{0, 0, 10, 10}}));
  EXPECT_TRUE(FrameRect({0, 0, 10, 10}).subtracting({-1, -1, 12, 12}).empty());
  EXPECT_TRUE(FrameRect({0, 0, 0, 10}).subtracting({1, 1, 1, 1}).empty());
}

TEST(FrameBuffer, ValidateAcceptsInsideAndRejectsWithNumbers) {
  FrameBuffer frame(8, 6, 0, 0, 0);
  EXPECT_NO_THROW(frame.validate({0, 0, 0, 0}));
  EXPECT_NO_THROW(frame.validate({8, 6, 0, 0}));
  EXPECT_NO_THROW(frame.validate({0, 0, 8, 6}));
  EXPECT_EQ(thrown([&] { frame.validate({-1, 0, 1, 1}); }), CodecError::invalidRectangle(-1, 0, 1, 1, 8, 6));
  EXPECT_EQ(thrown([&] { frame.validate({7, 0, 2, 1}); }), CodecError::invalidRectangle(7, 0, 2, 1, 8, 6));
  // Sums that would overflow must still be rejected.
  const int64_t huge = INT64_MAX;
  EXPECT_EQ(thrown([&] { frame.validate({1, 0, huge, 1}); }).kind(), CodecError::Kind::invalidRectangle);
  EXPECT_EQ(thrown([&] { frame.validate({0, 0, 1, -1}); }).kind(), CodecError::Kind::invalidRectangle);
}

TEST(FrameBuffer, FillSetsFourthByteAndCopiesShareUntilWritten) {
  FrameBuffer frame(3, 2, 10, 20, 30);
  EXPECT_EQ(frame.bytesPerRow(), 12);
  EXPECT_EQ(frame.pixel(2, 1), (BGRXPixel{10, 20, 30, 255}));
  FrameBuffer copy = frame;
  EXPECT_EQ(copy.data(), frame.data());
  copy.setPixel(0, 0, 1, 2, 3, 4);
  EXPECT_NE(copy.data(), frame.data());
  EXPECT_EQ(frame.pixel(0, 0), (BGRXPixel{10, 20, 30, 255}));
  EXPECT_EQ(copy.pixel(0, 0), (BGRXPixel{1, 2, 3, 4}));
  EXPECT_NE(copy, frame);
}

TEST(FrameBuffer, ResizeKeepsTopLeftAndPadsBlack) {
  FrameBuffer frame = numbered(4, 4);
  FrameBuffer resized = frame.resizedPreservingOverlap(2, 6);
  EXPECT_EQ(resized.width(), 2);
  EXPECT_EQ(resized.bytesPerRow(), 8);
  for (int64_t y = 0; y < 6; ++y)
    for (int64_t x = 0; x < 2; ++x)
      EXPECT_EQ(resized.pixel(x, y), y < 4 ? frame.pixel(x, y) : (BGRXPixel{0, 0, 0, 255}));
  EXPECT_EQ(frame, numbered(4, 4));
}

TEST(FrameBuffer, CopyRectHandlesOverlapBothWays) {
  const FrameBuffer original = numbered(12, 12);
  struct Case {
    int64_t srcX, srcY;
    FrameRect dst;
  } cases[] = {{2, 0, {2, 1, 5, 10}}, {2, 1, {2, 0, 5, 10}}, {0, 3, {1, 3, 10, 2}}, {1, 3, {0, 3, 10, 2}}};
  for (const auto& c : cases) {
    FrameBuffer frame = original;
    frame.copyRect(c.srcX, c.srcY, c.dst);
    for (int64_t y = 0; y < 12; ++y)
      for (int64_t x = 0; x < 12; ++x) {
        const bool inside = x >= c.dst.x && x < c.dst.maxX() && y >= c.dst.y && y < c.dst.maxY();
        const auto expected = inside ? original.pixel(x - c.dst.x + c.srcX, y - c.dst.y + c.srcY) : original.pixel(x, y);
        ASSERT_EQ(frame.pixel(x, y), expected) << x << "," << y;
      }
  }
  FrameBuffer frame = original;
  EXPECT_EQ(thrown([&] { frame.copyRect(0, 0, {10, 0, 4, 1}); }), CodecError::invalidRectangle(10, 0, 4, 1, 12, 12));
  EXPECT_EQ(thrown([&] { frame.copyRect(9, 0, {0, 0, 4, 1}); }), CodecError::invalidRectangle(9, 0, 4, 1, 12, 12));
  EXPECT_EQ(frame, original);
}

TEST(CapturedFrame, FromFrameBufferNeedsNoConversion) {
  auto frame = numbered(5, 3);
  CapturedFrame captured(frame);
  EXPECT_FALSE(captured.pixelBuffer());
  EXPECT_EQ(captured.width(), 5);
  EXPECT_EQ(captured.materializeFrameBuffer(), frame);
}

TEST(CapturedFrame, ConvertsOnceAndSharesAcrossThreads) {
  int locks = 0;
  std::vector<uint8_t> memory(4 * 4 * 2, 7);
  auto buffer = PixelBuffer::wrap(4, 2, kPixelFormatBGRA, {{memory.data(), 16, 4, 2}}, {},
                                  [&](PixelBufferLockFlags) { ++locks; return 0; });
  CapturedFrame captured{SendablePixelBuffer(buffer)};
  std::vector<std::thread> threads;
  std::vector<FrameBuffer> results(4);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { results[size_t(i)] = captured.materializeFrameBuffer(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(locks, 1);
  for (const auto& r : results) EXPECT_EQ(r, FrameBuffer(4, 2, memory));
  EXPECT_FALSE(buffer->isLocked());
}

TEST(CapturedFrame, UnsupportedFormatFailsEveryTimeAndCachesNothing) {
  auto buffer = PixelBuffer::create(4, 4, kPixelFormatBGRA);
  auto odd = PixelBuffer::wrap(4, 4, fourCharCode('x', '4', '2', '2'),
                               {{buffer->baseAddress(), buffer->bytesPerRow(), 4, 4}}, {});
  CapturedFrame captured{SendablePixelBuffer(odd)};
  for (int i = 0; i < 2; ++i) {
    auto error = thrown([&] { captured.materializeFrameBuffer(); });
    EXPECT_STREQ(error.what(), "Unsupported pixel format: CVPixelBuffer OSType 0x78343232");
  }
  EXPECT_FALSE(odd->isLocked());
}

}  // namespace
}  // namespace zanvo
