#include "Pellimor/platform/x11/X11CaptureStream.hpp"

#include "Pellimor/models/host/MacDisplayInfo.hpp"
#include "Pellimor/platform/x11/X11Display.hpp"
#include "Pellimor/platform/x11/X11ScreenCaptureBackend.hpp"
#include "Pellimor/platform/x11/CaptureRowTracker.hpp"
#include "Pellimor/platform/x11/X11ShmFramePool.hpp"
#include "ZanvoCodec/SendablePixelBuffer.hpp"
#include "ZanvoSupport/Task.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace pellimor {

namespace {

// Frames the platform keeps in flight before capture waits for consumers:
// the one being captured, the mailbox's, and each viewer's latest and the one
// its encoder compares with (read in place, not copied). Made on demand; one
// more is kept for reading parts of rows.
constexpr size_t kSegmentsInFlight = 8;
constexpr auto kMonitorCheckInterval = std::chrono::seconds(1);
// Damage rectangles kept for one frame; beyond this the frame is compared whole.
constexpr size_t kMaxPendingDamage = 1024;

struct CursorImage {
  int64_t x = 0;  // top-left corner in root coordinates
  int64_t y = 0;
  int64_t hotX = 0;
  int64_t hotY = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint32_t> argb;  // premultiplied
};

// Blends a premultiplied ARGB cursor over BGRX pixels; returns the part of
// the frame it covers.
std::optional<zanvo::FrameRect> compositeCursor(const CursorImage& cursor, int64_t originX, int64_t originY,
                                                uint8_t* pixels, int64_t bytesPerRow, int64_t width, int64_t height) {
  const int64_t left = cursor.x - originX, top = cursor.y - originY;
  const int64_t x0 = std::max<int64_t>(left, 0), y0 = std::max<int64_t>(top, 0);
  const int64_t x1 = std::min(left + cursor.width, width), y1 = std::min(top + cursor.height, height);
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  for (int64_t y = y0; y < y1; ++y) {
    uint8_t* row = pixels + y * bytesPerRow;
    const uint32_t* src = cursor.argb.data() + (y - top) * cursor.width;
    for (int64_t x = x0; x < x1; ++x) {
      const uint32_t p = src[x - left];
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* d = row + x * 4;
      const uint32_t inverse = 255 - a;
      d[0] = static_cast<uint8_t>((p & 0xFF) + (d[0] * inverse + 127) / 255);
      d[1] = static_cast<uint8_t>(((p >> 8) & 0xFF) + (d[1] * inverse + 127) / 255);
      d[2] = static_cast<uint8_t>(((p >> 16) & 0xFF) + (d[2] * inverse + 127) / 255);
    }
  }
  return zanvo::FrameRect{x0, y0, x1 - x0, y1 - y0};
}

PointRect asPointRect(const zanvo::FrameRect& r) {
  return {static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
          static_cast<double>(r.height)};
}

}  // namespace

class X11CaptureStream::Loop : public std::enable_shared_from_this<Loop> {
 public:
  Loop(asio::any_io_executor executor, std::string displayName, CaptureStreamConfiguration configuration,
       CaptureFrameHandler onFrame, CaptureStopHandler onStopped)
      : strand(asio::make_strand(executor)),
        displayName_(std::move(displayName)),
        config_(configuration),
        onFrame_(std::move(onFrame)),
        onStopped_(std::move(onStopped)) {}

  asio::strand<asio::any_io_executor> strand;
  zanvo::Task task;
  bool stopped = false;

  // On the strand.
  void open();
  void close();
  static asio::awaitable<void> run(std::shared_ptr<Loop> self);

 private:
  void drainEvents();
  void checkMonitor();
  bool captureOnce();
  /// Reads `area` of the monitor into the same place of `image`.
  bool readArea(XImage& image, const zanvo::FrameRect& area);
  std::shared_ptr<zanvo::PixelBuffer> scaledCopy(X11ShmFramePool::Segment& segment) const;
  void fetchCursorImage();
  void queryPointer();
  void fail(const std::string& description);
  bool hasWork() const { return first_ || damaged_ || cursorMoved_ || cursorShapeChanged_; }

  std::string displayName_;
  CaptureStreamConfiguration config_;
  CaptureFrameHandler onFrame_;
  CaptureStopHandler onStopped_;

  std::unique_ptr<X11Display> display_;
  Damage damage_ = 0;
  // Root-window rectangles reported since the last frame, and whether more
  // came than are kept.
  std::vector<XRectangle> pendingDamage_;
  bool damageOverflow_ = false;
  int damageEventBase_ = 0;
  int fixesEventBase_ = 0;
  int randrEventBase_ = 0;
  int xiOpcode_ = -1;
  std::shared_ptr<X11ShmFramePool> pool_;
  std::optional<CaptureRowTracker> rows_;  // of the pool's images
  std::shared_ptr<X11ShmFramePool::Segment> scratch_;  // parts of rows pass through it
  int64_t originX_ = 0;
  int64_t originY_ = 0;
  // The monitor's own size; larger than the configured one only when the
  // monitor exceeds what a frame may hold and is scaled down.
  int64_t sourceWidth_ = 0;
  int64_t sourceHeight_ = 0;
  bool scaled_ = false;
  std::vector<int64_t> sourceColumns_;  // source x of each frame column when scaled

  CursorImage cursor_;
  std::optional<zanvo::FrameRect> lastCursorRect_;
  bool first_ = true;
  bool damaged_ = false;
  bool cursorMoved_ = true;
  bool cursorShapeChanged_ = true;
  bool monitorCheckDue_ = false;
  bool failed_ = false;
  Clock::time_point lastFrame_{};
  Clock::time_point lastMonitorCheck_{};
};

void X11CaptureStream::Loop::open() {
  display_ = X11Display::open(displayName_);
  Display* dpy = display_->get();
  int major = 0, minor = 0, errorBase = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(dpy, &major, &minor, &pixmaps)) throw X11Error("The X server lacks the MIT-SHM extension");
  if (!XDamageQueryExtension(dpy, &damageEventBase_, &errorBase)) {
    throw X11Error("The X server lacks the DAMAGE extension");
  }
  if (!XFixesQueryExtension(dpy, &fixesEventBase_, &errorBase)) throw X11Error("The X server lacks the XFIXES extension");
  if (!XRRQueryExtension(dpy, &randrEventBase_, &errorBase)) throw X11Error("The X server lacks the RANDR extension");
  int xiEvent = 0, xiError = 0;
  if (XQueryExtension(dpy, "XInputExtension", &xiOpcode_, &xiEvent, &xiError)) {
    int xiMajor = 2, xiMinor = 0;
    if (XIQueryVersion(dpy, &xiMajor, &xiMinor) != Success) xiOpcode_ = -1;
  } else {
    xiOpcode_ = -1;
  }

  const int screen = DefaultScreen(dpy);
  Visual* visual = DefaultVisual(dpy, screen);
  if (visual->c_class != TrueColor || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
      visual->blue_mask != 0xFF || ImageByteOrder(dpy) != LSBFirst) {
    throw X11Error("The X screen's pixel format is not 32-bit BGRX");
  }

  // The capture takes the configured size from the monitor's corner (the
  // even-size rule trims at most one column and row), or the whole monitor
  // scaled down to it when the monitor is larger than a frame may be.
  originX_ = static_cast<int64_t>(config_.displayBounds.x);
  originY_ = static_cast<int64_t>(config_.displayBounds.y);
  const auto monitorWidth = static_cast<int64_t>(config_.displayBounds.width);
  const auto monitorHeight = static_cast<int64_t>(config_.displayBounds.height);
  scaled_ = config_.width < monitorWidth - 1 || config_.height < monitorHeight - 1;
  sourceWidth_ = scaled_ ? monitorWidth : config_.width;
  sourceHeight_ = scaled_ ? monitorHeight : config_.height;
  const int64_t screenWidth = DisplayWidth(dpy, screen), screenHeight = DisplayHeight(dpy, screen);
  if (originX_ < 0 || originY_ < 0 || config_.width <= 0 || config_.height <= 0 ||
      originX_ + sourceWidth_ > screenWidth || originY_ + sourceHeight_ > screenHeight) {
    throw X11Error("Display " + std::to_string(config_.displayID) + " lies outside the X screen");
  }
  if (scaled_) {
    sourceColumns_.resize(static_cast<size_t>(config_.width));
    for (int64_t x = 0; x < config_.width; ++x) sourceColumns_[static_cast<size_t>(x)] = x * sourceWidth_ / config_.width;
  }
  checkMonitor();
  if (failed_) throw X11Error("Requested display " + std::to_string(config_.displayID) + " is no longer connected");

  pool_ = X11ShmFramePool::make(dpy, sourceWidth_, sourceHeight_, kSegmentsInFlight + 1);
  rows_.emplace(sourceWidth_, sourceHeight_);
  X11Display::ErrorTrap trap(*display_);
  scratch_ = pool_->acquire();
  if (!scratch_) throw X11Error("Shared memory for the capture could not be set up");
  if (X11ShmFramePool::image(*scratch_)->bits_per_pixel != 32) {
    throw X11Error("The X screen's pixel format is not 32-bit BGRX");
  }

  const Window root = display_->root();
  // Raw rectangles come as events: a frame's damage costs no round trip.
  damage_ = XDamageCreate(dpy, root, XDamageReportRawRectangles);
  XFixesSelectCursorInput(dpy, root, XFixesDisplayCursorNotifyMask);
  XRRSelectInput(dpy, root, RRScreenChangeNotifyMask);
  if (xiOpcode_ >= 0) {
    unsigned char bits[XIMaskLen(XI_RawMotion)] = {0};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(dpy, root, &mask, 1);
  }
  trap.check("Setting up the capture failed");
}

void X11CaptureStream::Loop::close() {
  if (!display_) return;
  if (pool_) pool_->detachAll();
  scratch_.reset();
  if (!display_->isBroken()) {
    Display* dpy = display_->raw();
    if (damage_) XDamageDestroy(dpy, damage_);
  }
  display_.reset();
}

void X11CaptureStream::Loop::fail(const std::string& description) {
  if (failed_) return;
  failed_ = true;
  if (!stopped && onStopped_) onStopped_(CaptureTerminationReason::failed(description));
}

void X11CaptureStream::Loop::drainEvents() {
  Display* dpy = display_->get();
  while (XPending(dpy) > 0) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type == damageEventBase_ + XDamageNotify) {
      damaged_ = true;
      if (pendingDamage_.size() < kMaxPendingDamage) {
        pendingDamage_.push_back(reinterpret_cast<const XDamageNotifyEvent&>(event).area);
      } else {
        damageOverflow_ = true;
      }
    } else if (event.type == fixesEventBase_ + XFixesCursorNotify) {
      cursorShapeChanged_ = true;
    } else if (event.type == GenericEvent && event.xcookie.extension == xiOpcode_) {
      cursorMoved_ = true;  // raw motion carries no position; it is asked for
    } else if (event.type == randrEventBase_ + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&event);
      monitorCheckDue_ = true;
    }
  }
}

void X11CaptureStream::Loop::checkMonitor() {
  lastMonitorCheck_ = Clock::now();
  monitorCheckDue_ = false;
  const auto monitors = listX11Monitors(*display_);
  const auto it = std::find_if(monitors.displays.begin(), monitors.displays.end(),
                               [&](const PlatformDisplay& d) { return d.displayID == config_.displayID; });
  if (it == monitors.displays.end()) {
    fail("Requested display " + std::to_string(config_.displayID) + " is no longer connected");
  } else if (it->bounds != config_.displayBounds) {
    fail("Display " + std::to_string(config_.displayID) + " changed its size or position");
  }
}

void X11CaptureStream::Loop::fetchCursorImage() {
  std::unique_ptr<XFixesCursorImage, int (*)(void*)> image(XFixesGetCursorImage(display_->get()), XFree);
  if (!image) return;
  CursorImage c;
  c.width = image->width;
  c.height = image->height;
  c.hotX = image->xhot;
  c.hotY = image->yhot;
  c.x = int64_t{image->x} - c.hotX;
  c.y = int64_t{image->y} - c.hotY;
  c.argb.resize(static_cast<size_t>(c.width * c.height));
  // Xlib hands the pixels over as longs, 32 bits of ARGB in each.
  for (size_t i = 0; i < c.argb.size(); ++i) c.argb[i] = static_cast<uint32_t>(image->pixels[i]);
  cursor_ = std::move(c);
}

void X11CaptureStream::Loop::queryPointer() {
  Window rootReturn = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned mask = 0;
  if (XQueryPointer(display_->get(), display_->root(), &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask)) {
    cursor_.x = rootX - cursor_.hotX;
    cursor_.y = rootY - cursor_.hotY;
  }
}

bool X11CaptureStream::Loop::captureOnce() {
  auto segment = pool_->acquire();
  if (!segment) return false;  // every segment is still held downstream
  Display* dpy = display_->get();
  const bool cursorChanged = cursorShapeChanged_ || cursorMoved_;
  if (cursorShapeChanged_ || first_) {
    fetchCursorImage();
  } else if (cursorMoved_) {
    queryPointer();
  }
  damaged_ = cursorMoved_ = cursorShapeChanged_ = false;

  // Everything drawn before this point has reported itself by now (the
  // events were drained just before); drawing that lands between here and
  // the image is reported again with the next frame.
  drainEvents();
  std::vector<PointRect> dirty;
  std::vector<zanvo::FrameRect> changed;
  for (const XRectangle& r : pendingDamage_) {
    dirty.push_back({static_cast<double>(int64_t{r.x} - originX_), static_cast<double>(int64_t{r.y} - originY_),
                     static_cast<double>(r.width), static_cast<double>(r.height)});
    changed.push_back({int64_t{r.x} - originX_, int64_t{r.y} - originY_, int64_t{r.width}, int64_t{r.height}});
  }
  const bool overflow = damageOverflow_;
  pendingDamage_.clear();
  damageOverflow_ = false;
  damaged_ = false;

  // The image still holds the screen as it was when it was last filled:
  // only what changed since is read again. Reading all of a 1080p screen
  // takes a millisecond or more.
  XImage* image = X11ShmFramePool::image(*segment);
  X11Display::ErrorTrap trap(*display_);
  for (const auto& area : rows_->startFrame(segment.get(), changed, first_ || overflow)) {
    if (!readArea(*image, area)) {
      const auto error = trap.sync();
      rows_->forget(segment.get());
      pool_->giveBackUnused(std::move(segment));
      checkMonitor();
      fail("Capturing the screen failed: " + error.value_or("the X server refused the image"));
      return true;
    }
  }
  const auto cursorRect = compositeCursor(cursor_, originX_, originY_, X11ShmFramePool::pixels(*segment),
                                          X11ShmFramePool::bytesPerRow(*segment), sourceWidth_, sourceHeight_);
  if (cursorRect) rows_->markDrawn(segment.get(), *cursorRect);
  if (cursorChanged && cursorRect != lastCursorRect_) {
    if (lastCursorRect_) dirty.push_back(asPointRect(*lastCursorRect_));
    if (cursorRect) dirty.push_back(asPointRect(*cursorRect));
  }
  lastCursorRect_ = cursorRect;
  lastFrame_ = Clock::now();

  if (scaled_) {
    const double sx = double(config_.width) / double(sourceWidth_), sy = double(config_.height) / double(sourceHeight_);
    for (auto& r : dirty) r = {r.x * sx, r.y * sy, r.width * sx, r.height * sy};
  }
  const auto hints = first_ || overflow ? zanvo::FrameDamageHints::unknown()
                                       : dirtyRectHints(dirty, config_.width, config_.height);
  if (!first_ && hints.kind() == zanvo::FrameDamageHints::Kind::unchanged) {
    pool_->giveBackUnused(std::move(segment));  // nothing on this monitor changed
    return true;
  }
  first_ = false;
  std::shared_ptr<zanvo::PixelBuffer> buffer;
  if (scaled_) {
    buffer = scaledCopy(*segment);
    pool_->giveBackUnused(std::move(segment));
    if (!buffer) return true;
  } else {
    buffer = pool_->wrap(std::move(segment));
  }
  auto frame = std::make_shared<const zanvo::CapturedFrame>(zanvo::SendablePixelBuffer(std::move(buffer)));
  if (onFrame_) onFrame_(std::move(frame), hints);
  return true;
}

bool X11CaptureStream::Loop::readArea(XImage& image, const zanvo::FrameRect& area) {
  Display* dpy = display_->get();
  const int x = static_cast<int>(originX_ + area.x), y = static_cast<int>(originY_ + area.y);
  if (area.x == 0 && area.width == sourceWidth_) {
    // Whole rows land in place: the server writes them at the offset of the
    // image's data from the segment's start.
    XImage rows = image;
    rows.height = static_cast<int>(area.height);
    rows.data = image.data + area.y * image.bytes_per_line;
    return XShmGetImage(dpy, display_->root(), &rows, x, y, AllPlanes);
  }
  // Part of a row: the server packs it at its own width, so it goes through
  // the scratch segment and is copied into place.
  XImage& scratch = *X11ShmFramePool::image(*scratch_);
  XImage part = scratch;
  part.width = static_cast<int>(area.width);
  part.height = static_cast<int>(area.height);
  part.bytes_per_line = static_cast<int>(4 * area.width);
  if (!XShmGetImage(dpy, display_->root(), &part, x, y, AllPlanes)) return false;
  const size_t rowBytes = static_cast<size_t>(4 * area.width);
  for (int64_t row = 0; row < area.height; ++row) {
    std::memcpy(image.data + (area.y + row) * image.bytes_per_line + 4 * area.x, scratch.data + row * rowBytes,
                rowBytes);
  }
  return true;
}

// Nearest-neighbour: the rare monitor larger than a frame may be is not worth
// a filter; each frame pixel takes the source pixel it falls on.
std::shared_ptr<zanvo::PixelBuffer> X11CaptureStream::Loop::scaledCopy(X11ShmFramePool::Segment& segment) const {
  auto buffer = zanvo::PixelBuffer::create(config_.width, config_.height, zanvo::kPixelFormatBGRA);
  if (!buffer || buffer->lockBaseAddress(zanvo::PixelBufferLockFlags::readWrite) != zanvo::kPixelBufferSuccess) {
    return nullptr;
  }
  const uint8_t* source = X11ShmFramePool::pixels(segment);
  const int64_t sourceRow = X11ShmFramePool::bytesPerRow(segment);
  uint8_t* target = buffer->baseAddress();
  for (int64_t y = 0; y < config_.height; ++y) {
    const auto* from = reinterpret_cast<const uint32_t*>(source + (y * sourceHeight_ / config_.height) * sourceRow);
    auto* to = reinterpret_cast<uint32_t*>(target + y * buffer->bytesPerRow());
    for (int64_t x = 0; x < config_.width; ++x) to[x] = from[sourceColumns_[static_cast<size_t>(x)]];
  }
  buffer->unlockBaseAddress(zanvo::PixelBufferLockFlags::readWrite);
  return buffer;
}

asio::awaitable<void> X11CaptureStream::Loop::run(std::shared_ptr<Loop> self) {
  Display* dpy = self->display_->get();
  asio::posix::stream_descriptor connection(self->strand, ::dup(ConnectionNumber(dpy)));
  asio::steady_timer timer(self->strand);
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                        std::max<int32_t>(self->config_.framesPerSecond, 1);
  while (!self->failed_) {
    try {
      self->drainEvents();
      const auto now = Clock::now();
      if (self->monitorCheckDue_ || now - self->lastMonitorCheck_ >= kMonitorCheckInterval) {
        self->checkMonitor();
        // A pointer warped by an application sends no raw motion.
        const auto before = std::pair{self->cursor_.x, self->cursor_.y};
        self->queryPointer();
        if (std::pair{self->cursor_.x, self->cursor_.y} != before) self->cursorMoved_ = true;
      }
      if (self->failed_) break;
      if (self->hasWork()) {
        const auto due = self->lastFrame_ + interval;
        if (now < due) {
          timer.expires_at(due);
          co_await timer.async_wait(asio::use_awaitable);
          continue;
        }
        if (!self->captureOnce()) {
          timer.expires_after(interval);
          co_await timer.async_wait(asio::use_awaitable);
        }
        continue;
      }
      // Idle: only X traffic wakes the loop, and the once-a-second look at
      // the monitor list (monitor changes send no event).
      timer.expires_after(kMonitorCheckInterval);
      co_await (connection.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
                timer.async_wait(asio::use_awaitable));
    } catch (const X11Error& e) {
      self->fail(e.what());
    }
  }
}

std::shared_ptr<X11CaptureStream> X11CaptureStream::make(asio::any_io_executor executor, std::string displayName,
                                                         CaptureStreamConfiguration configuration,
                                                         CaptureFrameHandler onFrame, CaptureStopHandler onStopped) {
  auto stream = std::shared_ptr<X11CaptureStream>(new X11CaptureStream());
  stream->loop_ = std::make_shared<Loop>(std::move(executor), std::move(displayName), configuration,
                                         std::move(onFrame), std::move(onStopped));
  return stream;
}

X11CaptureStream::~X11CaptureStream() {
  // A stream dropped without stopCapture still ends its loop; the loop's
  // strand closes the connection.
  if (!loop_) return;
  loop_->stopped = true;
  loop_->task.cancel();
}

asio::awaitable<void> X11CaptureStream::startCapture() {
  auto loop = loop_;
  co_await asio::co_spawn(loop->strand, [](std::shared_ptr<Loop> l) -> asio::awaitable<void> {
    try {
      l->open();
    } catch (...) {
      l->close();
      throw;
    }
    co_return;
  }(loop), asio::use_awaitable);
  loop->task = zanvo::Task::start(loop->strand, [](std::shared_ptr<Loop> l) -> asio::awaitable<void> {
    try {
      co_await Loop::run(l);
    } catch (...) {
      l->close();
      throw;
    }
    l->close();
  }(loop));
}

asio::awaitable<void> X11CaptureStream::stopCapture() {
  auto loop = loop_;
  if (loop->stopped) co_return;
  loop->stopped = true;
  loop->task.cancel();
  co_await loop->task.wait();
  co_await asio::co_spawn(loop->strand, [](std::shared_ptr<Loop> l) -> asio::awaitable<void> {
    l->close();
    co_return;
  }(loop), asio::use_awaitable);
}

}  // namespace pellimor
