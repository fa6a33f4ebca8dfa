/*
 * Checks how pixel buffers are laid out, shared, locked and recycled. Buffers are held through
 * shared pointers, and letting go of the last one either runs the release callback of wrapped
 * memory or hands pooled memory back for reuse. Creation fails with an empty pointer, while
 * locking and the pool report a status where 0 means success.
 */
#include "ZanvoCodec/PixelBuffer.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "ZanvoCodec/PixelBufferPool.hpp"

namespace zanvo {
namespace {

TEST(PixelBuffer, CreateLaysOutPlanesForEachFormat) {
  auto packed = PixelBuffer::create(17, 9, kPixelFormatBGRA);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->planeCount(), 1u);
  // A lower bound only, as rows may be padded; code that walks rows must step by `bytesPerRow`,
  // not by width times 4.
  EXPECT_GE(packed->bytesPerRow(), 4 * 17);
  EXPECT_NE(packed->baseAddress(), nullptr);

  auto planar = PixelBuffer::create(17, 9, kPixelFormat420VideoRange);
  ASSERT_TRUE(planar);
  EXPECT_TRUE(planar->isPlanar());
  EXPECT_EQ(planar->baseAddress(), nullptr);  // planar buffers have no packed address
  // Chroma is halved in both directions and rounded up: 17 by 9 gives 9 by 5, and 9 two-byte pairs
  // need at least 18 bytes a row.
  EXPECT_EQ(planar->widthOfPlane(1), 9);
  EXPECT_EQ(planar->heightOfPlane(1), 5);
  EXPECT_GE(planar->bytesPerRowOfPlane(1), 18);
  // The planes must not overlap: writing all of plane 0 leaves plane 1 zero.
  for (int64_t row = 0; row < 9; ++row) {
    std::fill_n(planar->baseAddressOfPlane(0) + row * planar->bytesPerRowOfPlane(0), 17, 0xAB);
  }
  for (int64_t i = 0; i < 18; ++i) EXPECT_EQ(planar->baseAddressOfPlane(1)[i], 0);

  EXPECT_FALSE(PixelBuffer::create(0, 9, kPixelFormatBGRA));
  EXPECT_FALSE(PixelBuffer::create(9, 9, fourCharCode('2', 'v', 'u', 'y')));
}

TEST(PixelBuffer, FourCharacterCodesReadBigEndian) {
  // The first character lands in the top byte: 'B' is 0x42, 'G' 0x47, 'R' 0x52, 'A' 0x41.
  EXPECT_EQ(kPixelFormatBGRA, 0x42475241u);
  EXPECT_EQ(kPixelFormat420VideoRange, 0x34323076u);
  EXPECT_EQ(kPixelFormat420FullRange, 0x34323066u);
}

TEST(PixelBuffer, WrapRunsReleaseOnceWhenLastHolderLetsGo) {
  int releases = 0;
  uint8_t memory[64] = {};
  // Four pixels of 4 bytes make the 16-byte row, and four rows fill the 64 bytes exactly.
  auto buffer = PixelBuffer::wrap(4, 4, kPixelFormatBGRA, {{memory, 16, 4, 4}}, [&] { ++releases; });
  EXPECT_EQ(buffer->baseAddress(), memory);  // no copy
  auto other = buffer;
  buffer.reset();
  EXPECT_EQ(releases, 0);
  // The last reference is dropped on another thread; `join` orders the increment before the read
  // below, so a plain int is enough.
  std::thread([held = std::move(other)]() mutable { held.reset(); }).join();
  EXPECT_EQ(releases, 1);
}

TEST(PixelBuffer, LockHookAndUnbalancedUnlockReportStatus) {
  uint8_t memory[16] = {};
  int32_t answer = -6660;
  // The hook captures `answer` by reference, so assigning to it later changes what the next lock
  // returns. A nonzero answer is passed back and leaves the buffer unlocked.
  auto buffer = PixelBuffer::wrap(2, 2, kPixelFormatBGRA, {{memory, 8, 2, 2}}, {},
                                  [&](PixelBufferLockFlags) { return answer; });
  EXPECT_EQ(buffer->lockBaseAddress(PixelBufferLockFlags::readOnly), -6660);
  EXPECT_FALSE(buffer->isLocked());
  EXPECT_EQ(buffer->unlockBaseAddress(PixelBufferLockFlags::readOnly), kPixelBufferInvalidArgument);
  answer = 0;
  EXPECT_EQ(buffer->lockBaseAddress(PixelBufferLockFlags::readOnly), 0);
  // Locks nest: two locks need two unlocks before `isLocked` turns false.
  EXPECT_EQ(buffer->lockBaseAddress(PixelBufferLockFlags::readOnly), 0);
  EXPECT_EQ(buffer->unlockBaseAddress(PixelBufferLockFlags::readOnly), 0);
  EXPECT_TRUE(buffer->isLocked());
  EXPECT_EQ(buffer->unlockBaseAddress(PixelBufferLockFlags::readOnly), 0);
  EXPECT_FALSE(buffer->isLocked());
}

TEST(PixelBufferPool, ReusesReturnedMemoryAndOutlivesPool) {
  std::shared_ptr<PixelBuffer> survivor;
  {
    PixelBufferPool pool(33, 7, 2);
    auto first = pool.createPixelBuffer();
    ASSERT_EQ(first.status, 0);
    EXPECT_EQ(first.buffer->width(), 33);
    EXPECT_EQ(first.buffer->height(), 7);
    EXPECT_EQ(first.buffer->pixelFormat(), kPixelFormatBGRA);
    uint8_t* address = first.buffer->baseAddress();
    // This is the only holder, so the reset returns the memory to the pool at once.
    first.buffer.reset();
    EXPECT_EQ(pool.idleCount(), 1u);
    auto second = pool.createPixelBuffer();
    EXPECT_EQ(second.buffer->baseAddress(), address);
    EXPECT_EQ(pool.idleCount(), 0u);

    std::set<uint8_t*> distinct;
    std::vector<std::shared_ptr<PixelBuffer>> held;
    for (int i = 0; i < 5; ++i) {
      held.push_back(pool.createPixelBuffer().buffer);
      distinct.insert(held.back()->baseAddress());
    }
    EXPECT_EQ(distinct.size(), 5u);  // buffers in use are never handed out twice
    held.clear();
    // Five buffers come back, but the pool was built to keep at most 2 idle.
    EXPECT_EQ(pool.idleCount(), 2u);  // capped
    survivor = std::move(second.buffer);
  }
  survivor->baseAddress()[0] = 1;  // still valid after the pool is gone (ASan checks)
  survivor.reset();
}

TEST(PixelBufferPool, InvalidSizeFailsWithStatus) {
  // Constructing with a zero width does not fail by itself; the error appears when a buffer is
  // requested.
  PixelBufferPool pool(0, 10);
  auto result = pool.createPixelBuffer();
  EXPECT_EQ(result.status, kPixelBufferInvalidArgument);
  EXPECT_FALSE(result.buffer);
}

}  // namespace
}  // namespace zanvo
