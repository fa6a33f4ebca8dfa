#pragma once

#include "ZanvoCodec/PixelBuffer.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace pellimor {

/// Shared-memory images that the X server fills and the capture hands out
/// as pixel buffers without a copy.
///
/// A segment is in use from `acquire` until the last holder of the pixel
/// buffer made from it lets go (on any thread); then it returns to the pool.
/// Segments still held when the pool goes away are detached from the server
/// then, and unmapped when their last holder lets go. Segments are marked for
/// removal as soon as both sides have attached, so none outlives the process.
class X11ShmFramePool : public std::enable_shared_from_this<X11ShmFramePool> {
 public:
  /// Images of width × height in the default visual. `maxSegments` bounds
  /// the segments in flight.
  static std::shared_ptr<X11ShmFramePool> make(Display* display, int64_t width, int64_t height, size_t maxSegments);
  ~X11ShmFramePool();

  class Segment;
  /// A free segment (made on demand), or null when all are in use or the
  /// server refused a new one.
  std::shared_ptr<Segment> acquire();
  /// The segment's image, for XShmGetImage.
  static XImage* image(Segment& segment);
  /// A pixel buffer ('BGRA') over the segment's memory; the segment returns
  /// to the pool when the buffer's last holder lets go.
  std::shared_ptr<zanvo::PixelBuffer> wrap(std::shared_ptr<Segment> segment);
  static uint8_t* pixels(Segment& segment);
  /// Returns a segment that was acquired but not wrapped.
  void giveBackUnused(std::shared_ptr<Segment> segment) { giveBack(std::move(segment)); }
  static int64_t bytesPerRow(Segment& segment);

  /// Gives up every segment (call before closing the connection, which
  /// detaches them on the server). Later acquires fail.
  void detachAll();

 private:
  X11ShmFramePool(Display* display, int64_t width, int64_t height, size_t maxSegments);
  void giveBack(std::shared_ptr<Segment> segment);

  Display* display_;
  int64_t width_;
  int64_t height_;
  size_t maxSegments_;
  std::mutex mutex_;
  bool detached_ = false;
  std::vector<std::shared_ptr<Segment>> all_;
  std::vector<std::shared_ptr<Segment>> free_;
};

}  // namespace pellimor
