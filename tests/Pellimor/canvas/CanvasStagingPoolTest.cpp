/*
 * Checks the pool of three staging buffers: which slot a lease takes, when its buffer is kept or
 * remade, and what remains after a failed allocation. A lease occupies its slot until release is
 * called with the slot's number. The buffers here are plain byte vectors, and the factory logs the
 * lengths the pool asks for, which shows when it allocates.
 */
#include <gtest/gtest.h>

#include "Pellimor/models/canvas/CanvasStagingPool.hpp"

#include <thread>
#include <vector>

namespace pellimor {
namespace {

struct MemoryStagingBuffer : CanvasStagingBuffer {
  explicit MemoryStagingBuffer(size_t n) : bytes(n) {}
  size_t length() const override { return bytes.size(); }
  std::vector<uint8_t> bytes;
};

struct Factory {
  std::vector<size_t> made;
  bool fail = false;
  // The returned function keeps a pointer to this factory, so the factory must outlive it; a later
  // change of the fail flag also affects functions already handed out.
  CanvasStagingPool::MakeBuffer make() {
    return [this](size_t length) -> std::shared_ptr<CanvasStagingBuffer> {
      if (fail) return nullptr;
      made.push_back(length);
      return std::make_shared<MemoryStagingBuffer>(length);
    };
  }
};

TEST(CanvasStagingPool, BuffersAreMadeOnFirstUseAndGrowOnlyWhenTooShort) {
  CanvasStagingPool pool;
  Factory factory;
  auto first = pool.lease(100, factory.make());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->slot, 0u);
  // A short request is raised to 262144 bytes, while a longer one, such as 300000 below, gets
  // exactly its own length.
  EXPECT_EQ(first->buffer->length(), 262144u);

  auto second = pool.lease(300000, factory.make());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->slot, 1u);
  EXPECT_EQ(second->buffer->length(), 300000u);

  // Slot 0 is free again and comes first, though slot 2 is empty and slot 1
  // busy: its buffer is replaced by a larger one.
  pool.release(0);
  auto third = pool.lease(270000, factory.make());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->slot, 0u);
  EXPECT_EQ(third->buffer->length(), 270000u);
  EXPECT_NE(third->buffer, first->buffer);

  // A free slot with a large enough buffer is reused as it is.
  pool.release(1);
  auto reused = pool.lease(1000, factory.make());
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->slot, 1u);
  EXPECT_EQ(reused->buffer, second->buffer);

  // Takes slot 2, the last free one, so the next lease finds nothing.
  ASSERT_TRUE(pool.lease(1, factory.make()));
  EXPECT_FALSE(pool.lease(1, factory.make())) << "all three slots are leased";
  EXPECT_TRUE(pool.hasLeasedSlot());
  // Four buffers for five successful leases, because the 1000-byte one kept slot 1's 300000 bytes.
  EXPECT_EQ(factory.made, (std::vector<size_t>{262144, 300000, 270000, 262144}));
  EXPECT_EQ(pool.leasedSlots().size(), 3u);
}

TEST(CanvasStagingPool, ABufferThatCannotBeMadeLeavesTheSlotFree) {
  CanvasStagingPool pool;
  Factory factory;
  factory.fail = true;
  EXPECT_FALSE(pool.lease(10, factory.make()));
  EXPECT_FALSE(pool.hasLeasedSlot()) << "so the renderer reports a lack of memory, not a busy pool";
  factory.fail = false;
  auto lease = pool.lease(10, factory.make());
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->slot, 0u);
}

TEST(CanvasStagingPool, LeasesAndReleasesFromManyThreadsNeverShareASlot) {
  CanvasStagingPool pool;
  Factory factory;
  std::atomic<int> inUse[3] = {0, 0, 0};
  std::atomic<bool> overlap{false};
  auto make = [](size_t n) -> std::shared_ptr<CanvasStagingBuffer> { return std::make_shared<MemoryStagingBuffer>(n); };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto lease = pool.lease(64, make);
        // Six threads compete for three slots, so a refused lease is normal and just uses up a
        // round.
        if (!lease) continue;
        // fetch_add returns the count before it, so anything but 0 means another thread holds this
        // slot too. The count drops before the release, or the next holder could see a stale 1.
        if (inUse[lease->slot].fetch_add(1) != 0) overlap = true;
        inUse[lease->slot].fetch_sub(1);
        pool.release(lease->slot);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_FALSE(pool.hasLeasedSlot());
}

}  // namespace
}  // namespace pellimor
