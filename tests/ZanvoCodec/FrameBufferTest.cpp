/*
 * Checks the rectangle arithmetic, the shared pixel storage of FrameBuffer and the conversions
 * that CapturedFrame performs. Copies of a FrameBuffer share their bytes until one is written, and
 * many tests compare data() addresses to tell sharing from copying. CapturedFrame wraps either a
 * FrameBuffer or a PixelBuffer and produces a BGRX frame or a video picture on request; a
 * successful conversion is kept for later callers, a failed one is not. Wrapped buffers use memory
 * owned by the test, so that memory must outlive the frames that show it.
 */
#include "ZanvoCodec/FrameBuffer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "ZanvoCodec/CapturedFrame.hpp"
#include "ZanvoCodec/PixelBuffer.hpp"

namespace zanvo {
namespace {

// The first two bytes hold the coordinates, so at the small sizes used here no two pixels are
// equal and a misplaced one is noticed.
FrameBuffer numbered(int64_t width, int64_t height) {
  FrameBuffer frame(width, height, 0, 0, 0);
  for (int64_t y = 0; y < height; ++y)
    for (int64_t x = 0; x < width; ++x) frame.setPixel(x, y, uint8_t(x), uint8_t(y), uint8_t(x * 7 + y), 255);
  return frame;
}

// Returns the caught error by value so that callers can compare kind and payload. If nothing is
// thrown the test is already marked as failed, and the returned error merely completes the
// function; exceptions of other types pass through.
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
  // The right edge is exclusive, so rectangles that just touch do not intersect.
  EXPECT_FALSE(FrameRect({0, 0, 10, 10}).intersection({10, 0, 5, 5}));
  EXPECT_EQ(FrameRect({0, 0, 10, 10}).intersection({5, 5, 10, 10}), (FrameRect{5, 5, 5, 5}));
  // An empty rectangle adds nothing to a union, wherever it lies; otherwise the result here would
  // reach back to the origin.
  EXPECT_EQ(FrameRect({0, 0, 0, 7}).unionWith({3, 4, 5, 6}), (FrameRect{3, 4, 5, 6}));
  EXPECT_EQ(FrameRect({3, 4, 5, 6}).unionWith({9, 9, 0, 0}), (FrameRect{3, 4, 5, 6}));
  EXPECT_EQ(FrameRect({0, 0, 2, 2}).unionWith({5, 5, 1, 1}), (FrameRect{0, 0, 6, 6}));
  // The order is top, bottom, left, right, with top and bottom taking the full width. The hole
  // spans x 2 to 6 and y 3 to 8, so the pieces cover 30 + 20 + 10 + 20 = 80 of the 100 pixels and
  // do not overlap.
  const std::vector<FrameRect> pieces{{0, 0, 10, 3}, {0, 8, 10, 2}, {0, 3, 2, 5}, {6, 3, 4, 5}};
  EXPECT_EQ(FrameRect({0, 0, 10, 10}).subtracting({2, 3, 4, 5}), pieces);
  EXPECT_EQ(FrameRect({0, 0, 10, 10}).subtracting({20, 20, 1, 1}), (std::vector<FrameRect>{{0, 0, 10, 10}}));
  EXPECT_TRUE(FrameRect({0, 0, 10, 10}).subtracting({-1, -1, 12, 12}).empty());
  EXPECT_TRUE(FrameRect({0, 0, 0, 10}).subtracting({1, 1, 1, 1}).empty());
}

TEST(FrameBuffer, ValidateAcceptsInsideAndRejectsWithNumbers) {
  FrameBuffer frame(8, 6, 0, 0, 0);
  EXPECT_NO_THROW(frame.validate({0, 0, 0, 0}));
  // An empty rectangle may sit exactly on the far corner.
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
  // The same address proves that the copy shares the bytes; the write below must move the copy to
  // new storage and leave the first frame as it was.
  EXPECT_EQ(copy.data(), frame.data());
  copy.setPixel(0, 0, 1, 2, 3, 4);
  EXPECT_NE(copy.data(), frame.data());
  EXPECT_EQ(frame.pixel(0, 0), (BGRXPixel{10, 20, 30, 255}));
  EXPECT_EQ(copy.pixel(0, 0), (BGRXPixel{1, 2, 3, 4}));
  EXPECT_NE(copy, frame);
}

TEST(FrameBuffer, ResizeKeepsTopLeftAndPadsBlack) {
  FrameBuffer frame = numbered(4, 4);
  // Narrower and taller at once: columns 2 and 3 are cut, and rows 4 and 5 are new and must be
  // black with a fourth byte of 255.
  FrameBuffer resized = frame.resizedPreservingOverlap(2, 6);
  EXPECT_EQ(resized.width(), 2);
  EXPECT_EQ(resized.bytesPerRow(), 8);
  for (int64_t y = 0; y < 6; ++y)
    for (int64_t x = 0; x < 2; ++x)
      EXPECT_EQ(resized.pixel(x, y), y < 4 ? frame.pixel(x, y) : (BGRXPixel{0, 0, 0, 255}));
  EXPECT_EQ(frame, numbered(4, 4));
}

// The cases shift a block by one pixel down, up, right and left. Source and destination overlap,
// so a copy that runs in the wrong direction would read pixels it has already overwritten;
// expected values therefore come from the untouched original.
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
  // The error names the rectangle that does not fit: first the destination, where 10 + 4 exceeds
  // 12, then the source, where 9 + 4 does. Both are checked before a pixel is written.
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

TEST(CapturedFrame, ReadsATightBufferInPlaceOnceAndSharesAcrossThreads) {
  int locks = 0;
  std::vector<uint8_t> memory(4 * 4 * 2, 7);
  // A row of 16 bytes is exactly 4 pixels of 4 bytes, so the memory can be shown in place. The
  // callback counts lock attempts, and returning 0 lets them succeed.
  auto buffer = PixelBuffer::wrap(4, 2, kPixelFormatBGRA, {{memory.data(), 16, 4, 2}}, {},
                                  [&](PixelBufferLockFlags) { ++locks; return 0; });
  std::vector<FrameBuffer> results(4);
  {
    // The inner scope destroys the captured frame, so afterwards just the pictures in results keep
    // the buffer locked.
    CapturedFrame captured{SendablePixelBuffer(buffer)};
    std::vector<std::thread> threads;
    // Threads write to separate elements of a vector that is already at full size, so they need no
    // lock of their own.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { results[size_t(i)] = captured.materializeFrameBuffer(); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(locks, 1);
  for (const auto& r : results) {
    EXPECT_EQ(r, FrameBuffer(4, 2, memory));
    EXPECT_EQ(r.data(), memory.data()) << "a tight buffer was copied";
  }
  // Held, locked, while a picture over it lives; a write goes to a copy.
  EXPECT_TRUE(buffer->isLocked());
  results[0].setPixel(0, 0, 1, 2, 3, 4);
  EXPECT_NE(results[0].data(), memory.data());
  EXPECT_EQ(memory[0], 7);
  EXPECT_EQ(results[1].pixel(0, 0), (BGRXPixel{7, 7, 7, 7}));
  results.clear();
  EXPECT_FALSE(buffer->isLocked());
  // The pictures held the last other references to the buffer, so dropping them must release it as
  // well as unlock it.
  EXPECT_EQ(buffer.use_count(), 1);
}

TEST(CapturedFrame, CopiesABufferWithPaddedRowsAndUnlocksIt) {
  std::vector<uint8_t> memory(20 * 2, 9);
  // Rows of 20 bytes carry 4 bytes of padding, which the tightly packed FrameBuffer cannot show in
  // place. The pixels are copied into 32 bytes, and the lock is no longer needed once that is
  // done.
  auto buffer = PixelBuffer::wrap(4, 2, kPixelFormatBGRA, {{memory.data(), 20, 4, 2}}, {});
  CapturedFrame captured{SendablePixelBuffer(buffer)};
  const FrameBuffer frame = captured.materializeFrameBuffer();
  EXPECT_EQ(frame, FrameBuffer(4, 2, std::vector<uint8_t>(32, 9)));
  EXPECT_NE(frame.data(), memory.data());
  EXPECT_FALSE(buffer->isLocked());
}

TEST(FrameBuffer, GivesItsBytesBackWhenTheLastCopyGoes) {
  std::vector<Bytes> returned;
  {
    // The callback receives the bytes when the last frame sharing them is gone. Reassigning frame
    // is not enough while copy lives, and the storage that written moves to is not handed back
    // through it, so one return is expected.
    FrameBuffer frame(2, 1, Bytes(8, 5), [&](Bytes bytes) { returned.push_back(std::move(bytes)); });
    const uint8_t* address = frame.data();
    FrameBuffer copy = frame;
    frame = FrameBuffer();
    EXPECT_TRUE(returned.empty()) << "given back while a copy still showed it";
    EXPECT_EQ(copy.data(), address);
    FrameBuffer written = copy;
    written.setPixel(0, 0, 1, 1, 1, 1);  // a write moves to storage of its own
    EXPECT_NE(written.data(), address);
  }
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0], Bytes(8, 5));
}

TEST(FrameBuffer, CopyRegionFromTakesOnlyTheRectangle) {
  const FrameBuffer source(4, 3, 200, 100, 50);
  FrameBuffer target(4, 3, 0, 0, 0);
  // Shares storage with target, so the region copy has to move target to its own bytes first.
  const FrameBuffer before = target;
  target.copyRegionFrom(source, FrameRect{1, 1, 2, 2});
  for (int64_t y = 0; y < 3; ++y)
    for (int64_t x = 0; x < 4; ++x) {
      const bool inside = x >= 1 && x < 3 && y >= 1;
      const BGRXPixel want = inside ? source.pixel(x, y) : BGRXPixel{0, 0, 0, 255};
      EXPECT_EQ(target.pixel(x, y), want) << x << "," << y;
    }
  EXPECT_EQ(before, FrameBuffer(4, 3, 0, 0, 0)) << "a copy taken before the write changed";
  EXPECT_THROW(target.copyRegionFrom(source, FrameRect{3, 0, 2, 1}), CodecError);
  // The rectangle must fit the source as well: it ends at 3, beyond the 2 × 2 frame.
  EXPECT_THROW(target.copyRegionFrom(FrameBuffer(2, 2, 0, 0, 0), FrameRect{1, 1, 2, 2}), CodecError);
}

TEST(CapturedFrame, UnsupportedFormatFailsEveryTimeAndCachesNothing) {
  auto buffer = PixelBuffer::create(4, 4, kPixelFormatBGRA);
  auto odd = PixelBuffer::wrap(4, 4, fourCharCode('x', '4', '2', '2'),
                               {{buffer->baseAddress(), buffer->bytesPerRow(), 4, 4}}, {});
  CapturedFrame captured{SendablePixelBuffer(odd)};
  // The second round shows that the failure is not cached as a result. The code in the message is
  // the four characters as ASCII bytes in hexadecimal.
  for (int i = 0; i < 2; ++i) {
    auto error = thrown([&] { captured.materializeFrameBuffer(); });
    EXPECT_STREQ(error.what(), "Unsupported pixel format: CVPixelBuffer OSType 0x78343232");
  }
  EXPECT_FALSE(odd->isLocked());
}

// The luma and chroma planes of a '420v' buffer, tightly packed.
std::pair<Bytes, Bytes> planesOf(PixelBuffer& buffer) {
  // Plane addresses are read under the lock. Rows are located by the plane's own stride and copied
  // by width, which drops padding. The chroma plane has half the rows but the same bytes per row,
  // because two bytes serve two pixels.
  EXPECT_EQ(buffer.lockBaseAddress(PixelBufferLockFlags::readOnly), 0);
  Bytes luma, chroma;
  for (int64_t y = 0; y < buffer.height(); ++y) {
    const uint8_t* row = buffer.baseAddressOfPlane(0) + y * buffer.bytesPerRowOfPlane(0);
    luma.insert(luma.end(), row, row + buffer.width());
  }
  for (int64_t y = 0; y < buffer.height() / 2; ++y) {
    const uint8_t* row = buffer.baseAddressOfPlane(1) + y * buffer.bytesPerRowOfPlane(1);
    chroma.insert(chroma.end(), row, row + buffer.width());
  }
  buffer.unlockBaseAddress(PixelBufferLockFlags::readOnly);
  return {luma, chroma};
}

TEST(CapturedFrameVideoPicture, ConvertsOnceForEveryCallerFromEitherSource) {
  // A 2 × 2 block of one colour per chroma sample, so that each sample has
  // a known value: white, black, red, green (BT.709 video range).
  const uint8_t colours[4][3] = {{255, 255, 255}, {0, 0, 0}, {0, 0, 255}, {0, 255, 0}};
  Bytes bgrx(4 * 2 * 4);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      const auto& c = colours[x / 2];
      std::copy(c, c + 3, bgrx.begin() + (y * 4 + x) * 4);
      bgrx[size_t((y * 4 + x) * 4 + 3)] = 255;
    }
  }
  // White is 235 and black 16 in video range, and both are colourless, so the chroma stays at 128.
  const Bytes expectedLuma = {235, 235, 16, 16, 235, 235, 16, 16};
  const Bytes expectedChroma = {128, 128, 128, 128};
  int locks = 0;
  auto wrapped = PixelBuffer::wrap(4, 2, kPixelFormatBGRA, {{bgrx.data(), 16, 4, 2}}, {},
                                   [&](PixelBufferLockFlags) { ++locks; return 0; });
  CapturedFrame fromBuffer{SendablePixelBuffer(wrapped)};
  CapturedFrame fromFrame{FrameBuffer(4, 2, bgrx)};
  for (const CapturedFrame* captured : {&fromBuffer, &fromFrame}) {
    std::vector<std::optional<SendablePixelBuffer>> results(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) threads.emplace_back([&, i] { results[i] = captured->videoPicture(); });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(results[0]);
    // Compares the pointers: the threads must get the one picture that was converted, not equal
    // copies.
    for (const auto& r : results) EXPECT_EQ(r->pixelBuffer(), results[0]->pixelBuffer());
    EXPECT_EQ(results[0]->pixelBuffer()->pixelFormat(), kPixelFormat420VideoRange);
    auto [luma, chroma] = planesOf(*results[0]->pixelBuffer());
    EXPECT_EQ(luma, expectedLuma);
    EXPECT_EQ(chroma, expectedChroma);
  }
  EXPECT_EQ(locks, 1);
  EXPECT_FALSE(wrapped->isLocked());

  // Red and green blocks: Cb, Cr pairs in that order.
  for (int y = 0; y < 2; ++y) {
    // Repaints the first three bytes and leaves the fourth at 255. The wrapped buffer shows this
    // same memory, so this has to come after its checks.
    for (int x = 0; x < 4; ++x) std::copy(colours[2 + x / 2], colours[2 + x / 2] + 3, bgrx.begin() + (y * 4 + x) * 4);
  }
  CapturedFrame coloured{FrameBuffer(4, 2, bgrx)};
  auto [luma, chroma] = planesOf(*coloured.videoPicture()->pixelBuffer());
  // Red gives 16 + 219 * 0.2126 = 62.6 and green 16 + 219 * 0.7152 = 172.6, rounded to 63 and 173.
  EXPECT_EQ(luma, (Bytes{63, 63, 173, 173, 63, 63, 173, 173}));
  ASSERT_EQ(chroma.size(), 4u);
  // For red, Cb is 128 - 224 * 0.2126 / 1.8556 = 102.3 and Cr is 240. The tolerance of 1 leaves
  // room for rounding.
  const int expected[4] = {102, 240, 42, 26};
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(chroma[i], expected[i], 1) << i;
}

// One chroma sample covers 2 × 2 pixels, so an odd width or height yields no picture, and neither
// does a full-range buffer. An empty result is not an error.
TEST(CapturedFrameVideoPicture, LeavesOddSizesAndOtherFormatsToTheEncoder) {
  EXPECT_FALSE(CapturedFrame(numbered(5, 4)).videoPicture());
  EXPECT_FALSE(CapturedFrame(numbered(4, 3)).videoPicture());
  auto fullRange = PixelBuffer::create(4, 4, kPixelFormat420FullRange);
  EXPECT_FALSE(CapturedFrame(SendablePixelBuffer(fullRange)).videoPicture());
  // A captured picture already in the encoder's form is handed on as it is.
  auto videoRange = PixelBuffer::create(4, 4, kPixelFormat420VideoRange);
  auto picture = CapturedFrame(SendablePixelBuffer(videoRange)).videoPicture();
  ASSERT_TRUE(picture);
  // The same buffer object comes back, so no conversion or copy took place.
  EXPECT_EQ(picture->pixelBuffer(), videoRange);
}

TEST(CapturedFrameVideoPicture, ALockFailureIsReportedAndCachesNothing) {
  std::vector<uint8_t> memory(4 * 4 * 2, 9);
  // The callback reads this by reference, so setting it to 0 later lets the same buffer be locked.
  int32_t answer = -6661;
  auto buffer = PixelBuffer::wrap(4, 2, kPixelFormatBGRA, {{memory.data(), 16, 4, 2}}, {},
                                  [&](PixelBufferLockFlags) { return answer; });
  CapturedFrame captured{SendablePixelBuffer(buffer)};
  EXPECT_EQ(thrown([&] { captured.videoPicture(); }), CodecError::pixelBufferLockFailed(-6661));
  answer = 0;
  // Succeeds on the same captured frame, which shows that the earlier failure was not remembered.
  auto picture = captured.videoPicture();
  ASSERT_TRUE(picture);
  // 16 + 219 * 9 / 255 = 23.7, rounded to 24, for the 8 luma samples of a 4 × 2 picture.
  EXPECT_EQ(planesOf(*picture->pixelBuffer()).first, Bytes(8, 24));  // grey 9 in video range
}

}  // namespace
}  // namespace zanvo
