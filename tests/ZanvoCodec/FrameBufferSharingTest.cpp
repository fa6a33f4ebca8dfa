// A decoder thread paints into its buffer and hands copies to a reader thread,
// which checks that the picture it holds never changes while it holds it. Run
// under ThreadSanitizer as well (FrameBufferSharingTSanTest): there a write
// into storage that a reader may still be reading is reported as a race even
// when the values happen to come out right.
#include "ZanvoCodec/FrameBuffer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <chrono>
#include <thread>
#include <vector>

namespace zanvo {
namespace {

uint64_t checksum(const FrameBuffer& frame) {
  uint64_t sum = 1469598103934665603ull;
  const uint8_t* p = frame.data();
  const size_t n = size_t(frame.bytesPerRow() * frame.height());
  for (size_t i = 0; i < n; ++i) sum = (sum ^ p[i]) * 1099511628211ull;
  return sum;
}

// Pictures handed from the painting thread to the reader, newest last.
class Mailbox {
 public:
  void put(FrameBuffer frame) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(frame));
    if (queue_.size() > 3) queue_.pop_front();
    wake_.notify_one();
  }
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    wake_.notify_one();
  }
  std::optional<FrameBuffer> take() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return finished_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    FrameBuffer frame = std::move(queue_.front());
    queue_.pop_front();
    return frame;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<FrameBuffer> queue_;
  bool finished_ = false;
};

TEST(FrameBufferSharing, HandedOutPictureNeverChangesWhileTheWriterPaints) {
  FrameBuffer canvas(64, 48, 0, 0, 0);
  Mailbox mailbox;
  int changed = 0;
  int examined = 0;
  std::thread reader([&] {
    while (auto frame = mailbox.take()) {
      const uint64_t before = checksum(*frame);
      const FrameBuffer second = *frame;  // readers copy pictures too
      for (int pass = 0; pass < 3; ++pass) {
        if (checksum(*frame) != before || checksum(second) != before) ++changed;
        std::this_thread::yield();
      }
      ++examined;
    }
  });
  for (int round = 0; round < 100; ++round) {
    uint8_t* pixels = canvas.mutablePixels();
    std::memset(pixels + (round % 48) * canvas.bytesPerRow(), round & 0xff, size_t(canvas.bytesPerRow()));
    canvas.setPixel(round % 64, 0, uint8_t(round), 1, 2, 255);
    if (round % 2 == 0) {
      mailbox.put(canvas);
      // Give the reader time to read the picture and drop it before the
      // next write: the interleaving in which a writer that trusts the
      // reference count paints over pixels that were just being read.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  mailbox.finish();
  reader.join();
  EXPECT_EQ(changed, 0);
  EXPECT_GT(examined, 0);
}

TEST(FrameBufferSharing, StorageStaysFrozenAfterEveryCopyIsGone) {
  FrameBuffer canvas(4, 4, 9, 9, 9);
  EXPECT_TRUE(canvas.ownsStorageExclusively());
  const uint8_t* storage = canvas.data();
  {
    FrameBuffer handedOut = canvas;
    EXPECT_FALSE(canvas.ownsStorageExclusively());
    EXPECT_FALSE(handedOut.ownsStorageExclusively());
  }
  // The copy is gone, but whether its reader is done cannot be known from
  // here without a count that another thread changes; the write goes into
  // fresh storage.
  canvas.setPixel(0, 0, 1, 1, 1, 255);
  EXPECT_NE(canvas.data(), storage);
  EXPECT_TRUE(canvas.ownsStorageExclusively());
  // Private storage is written in place.
  const uint8_t* privateStorage = canvas.data();
  canvas.setPixel(1, 0, 2, 2, 2, 255);
  EXPECT_EQ(canvas.data(), privateStorage);
}

TEST(FrameBufferSharing, MovedBufferKeepsItsStateAndLeavesAnEmptyOne) {
  FrameBuffer canvas(2, 2, 5, 5, 5);
  FrameBuffer handedOut = canvas;
  FrameBuffer moved = std::move(canvas);
  EXPECT_EQ(canvas.width(), 0);  // NOLINT(bugprone-use-after-move): documented state
  EXPECT_FALSE(moved.ownsStorageExclusively());
  moved.setPixel(0, 0, 7, 7, 7, 255);
  EXPECT_EQ(handedOut.pixel(0, 0), (BGRXPixel{5, 5, 5, 255}));
  FrameBuffer assigned;
  assigned = handedOut;
  assigned.setPixel(1, 1, 8, 8, 8, 255);
  EXPECT_EQ(handedOut.pixel(1, 1), (BGRXPixel{5, 5, 5, 255}));
}

}  // namespace
}  // namespace zanvo
