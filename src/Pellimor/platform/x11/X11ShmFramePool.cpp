/*
 * Hands out shared-memory images that the X server can fill and that travel on as pixel buffers
 * without a copy. acquire() reuses a free segment or creates one while the limit allows, and
 * wrap() lends it to a PixelBuffer whose release callback returns it through giveBack(). mutex_
 * guards the two lists and detached_, but not the Xlib calls. After detachAll() no segment is
 * handed out or taken back.
 */
#include "Pellimor/platform/x11/X11ShmFramePool.hpp"

#include <X11/Xutil.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <limits>

namespace pellimor {

// Owns the client's side of one segment: the XImage header and the memory mapping. It must not
// move once the image exists, since the image keeps a pointer to info.
class X11ShmFramePool::Segment {
 public:
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  bool attachedToServer = false;

  ~Segment() {
    if (image) {
      image->data = nullptr;  // the memory is the segment's, not Xlib's
      XDestroyImage(image);
    }
    if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
  }
};

std::shared_ptr<X11ShmFramePool> X11ShmFramePool::make(Display* display, int64_t width, int64_t height,
                                                       size_t maxSegments) {
  return std::shared_ptr<X11ShmFramePool>(new X11ShmFramePool(display, width, height, maxSegments));
}

X11ShmFramePool::X11ShmFramePool(Display* display, int64_t width, int64_t height, size_t maxSegments)
    : display_(display), width_(width), height_(height), maxSegments_(maxSegments) {}

X11ShmFramePool::~X11ShmFramePool() = default;

std::shared_ptr<X11ShmFramePool::Segment> X11ShmFramePool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (detached_) return nullptr;
    if (!free_.empty()) {
      auto segment = std::move(free_.back());
      free_.pop_back();
      return segment;
    }
    // all_ also counts segments that are lent out. With a limit of 4, a fifth acquire() returns
    // null until a buffer is released.
    if (all_.size() >= maxSegments_) return nullptr;
  }
  // Sizes come from the X server (at most 32767 a side), but the product is
  // taken in 64 bits and checked before anything is reserved.
  if (width_ <= 0 || height_ <= 0 || width_ > 32767 || height_ > 32767) return nullptr;
  auto segment = std::make_shared<Segment>();
  const int screen = DefaultScreen(display_);
  segment->image = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                                   nullptr, &segment->info, static_cast<unsigned>(width_),
                                   static_cast<unsigned>(height_));
  if (!segment->image) return nullptr;
  // The row length is Xlib's and may include padding. Four bytes a pixel are required because
  // wrap() labels the data BGRA. A 1920x1080 image with rows of 7680 bytes needs 8294400 bytes.
  const int64_t bytes = int64_t{segment->image->bytes_per_line} * height_;
  if (segment->image->bytes_per_line < width_ * 4 || bytes <= 0 ||
      static_cast<uint64_t>(bytes) > std::numeric_limits<size_t>::max()) {
    return nullptr;
  }
  segment->info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(bytes), IPC_CREAT | 0600);
  if (segment->info.shmid < 0) return nullptr;
  segment->info.shmaddr = static_cast<char*>(shmat(segment->info.shmid, nullptr, 0));
  if (segment->info.shmaddr == reinterpret_cast<char*>(-1)) {
    // A System V segment outlives its users until it is marked removed, so this early exit has to
    // do that itself.
    shmctl(segment->info.shmid, IPC_RMID, nullptr);
    segment->info.shmaddr = nullptr;
    return nullptr;
  }
  segment->image->data = segment->info.shmaddr;
  segment->info.readOnly = False;
  const bool attached = XShmAttach(display_, &segment->info) != 0;
  // XShmAttach only queues a request. The round trip lets the server handle it before the segment
  // is marked removed, after which a new attach may be refused.
  XSync(display_, False);
  // Removed now: the memory lives as long as someone is attached.
  shmctl(segment->info.shmid, IPC_RMID, nullptr);
  if (!attached) return nullptr;
  segment->attachedToServer = true;
  std::lock_guard lock(mutex_);
  all_.push_back(segment);
  return segment;
}

XImage* X11ShmFramePool::image(Segment& segment) { return segment.image; }
uint8_t* X11ShmFramePool::pixels(Segment& segment) { return reinterpret_cast<uint8_t*>(segment.info.shmaddr); }
int64_t X11ShmFramePool::bytesPerRow(Segment& segment) { return segment.image->bytes_per_line; }

std::shared_ptr<zanvo::PixelBuffer> X11ShmFramePool::wrap(std::shared_ptr<Segment> segment) {
  zanvo::PixelBuffer::Plane plane{pixels(*segment), bytesPerRow(*segment), width_, height_};
  // The callback holds the segment strongly but the pool weakly: the pixels stay valid as long as
  // the buffer, even if the pool is gone by then, and a buffer does not keep the pool alive.
  std::weak_ptr<X11ShmFramePool> pool = weak_from_this();
  return zanvo::PixelBuffer::wrap(width_, height_, zanvo::kPixelFormatBGRA, {plane}, [pool, segment]() mutable {
    if (auto alive = pool.lock()) alive->giveBack(std::move(segment));
  });
}

void X11ShmFramePool::giveBack(std::shared_ptr<Segment> segment) {
  std::lock_guard lock(mutex_);
  // After detachAll() the segment is dropped here, which frees its memory if nobody else holds it.
  if (!detached_) free_.push_back(std::move(segment));
}

void X11ShmFramePool::detachAll() {
  std::vector<std::shared_ptr<Segment>> all;  // released outside the lock
  {
    std::lock_guard lock(mutex_);
    detached_ = true;
    all.swap(all_);
    free_.clear();
  }
  // Closing the connection detaches the server's side; each segment's
  // memory goes with its last holder.
}

}  // namespace pellimor
