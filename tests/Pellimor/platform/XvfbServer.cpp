// GoogleTest comes before Xlib, whose macros (None, Bool) it would trip over.
#include <gtest/gtest.h>

#include "XvfbServer.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <stdexcept>

namespace pellimor::testing {

// Leaves `display_` empty when Xvfb is missing or reports no number in time, which is what `ok()`
// tests.
XvfbServer::XvfbServer(int width, int height) {
  const auto xvfb = zanvo::testing::requireProgram("Xvfb", "xvfb");
  if (xvfb.empty()) return;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // With -displayfd Xvfb picks a free display and writes its number to descriptor 3; -noreset
  // keeps its state when the last client disconnects.
  process_ = std::make_unique<zanvo::testing::ChildProcess>(
      std::vector<std::string>{xvfb, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
      (dir_.path() / "xvfb.log").string(), true);
  // A reported "7" becomes ":7".
  if (auto number = process_->readDisplayLine(std::chrono::seconds(20))) display_ = ":" + *number;
}

// Keeps `process_` and `display_`, so `ok()` stays true after the server is stopped.
void XvfbServer::kill() {
  if (process_) process_->stop();
}

TestXClient::TestXClient(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  if (!display_) throw std::runtime_error("cannot open " + display);
}

TestXClient::~TestXClient() {
  if (display_) XCloseDisplay(display_);
}

// Without a screen output to take, the monitor is created with no outputs, even if
// `takeScreenOutput` was set.
Atom TestXClient::addMonitor(const std::string& name, int x, int y, int width, int height, bool primary,
                             bool takeScreenOutput) {
  XRRScreenResources* resources = XRRGetScreenResources(display_, root());
  const bool withOutput = takeScreenOutput && resources && resources->noutput > 0;
  XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, withOutput ? 1 : 0);
  monitor->name = XInternAtom(display_, name.c_str(), False);
  monitor->primary = primary;
  monitor->x = x;
  monitor->y = y;
  monitor->width = width;
  monitor->height = height;
  // Millimetres: 320 pixels become 80 mm, about 102 dpi.
  monitor->mwidth = width / 4;
  monitor->mheight = height / 4;
  if (withOutput) monitor->outputs[0] = resources->outputs[0];
  XRRSetMonitor(display_, root(), monitor);
  // Waits until the server has handled the request, so other connections see the monitor once this
  // returns.
  XSync(display_, False);
  // Copied out before the monitor that holds it is freed.
  const Atom atom = monitor->name;
  XRRFreeMonitors(monitor);
  if (resources) XRRFreeScreenResources(resources);
  return atom;
}

void TestXClient::deleteMonitor(Atom name) {
  XRRDeleteMonitor(display_, root(), name);
  XSync(display_, False);
}

Window TestXClient::createWindow(int x, int y, int width, int height, uint32_t rgb) {
  XSetWindowAttributes attributes{};
  // Keeps any window manager from moving, framing or delaying the window.
  attributes.override_redirect = True;
  attributes.background_pixel = rgb;
  // Selected at creation, before mapping; otherwise the first Expose could be missed and the wait
  // below would never end.
  attributes.event_mask = ExposureMask;
  const Window w = XCreateWindow(display_, root(), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                                 CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  XMapRaised(display_, w);
  // Mapped and painted once the first Expose arrives.
  XEvent event;
  // Blocks without a limit, so part of the window must lie on the screen for an Expose to come.
  XWindowEvent(display_, w, ExposureMask, &event);
  XSync(display_, False);
  return w;
}

void TestXClient::fill(Window window, int x, int y, int width, int height, uint32_t rgb) {
  GC gc = XCreateGC(display_, window, 0, nullptr);
  XSetForeground(display_, gc, rgb);
  XFillRectangle(display_, window, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(display_, gc);
  XSync(display_, False);
}

// `y` is the text's baseline, not its top, and only the glyphs are painted, leaving the background
// as it was.
void TestXClient::drawText(Window window, int x, int y, const std::string& text, uint32_t rgb) {
  GC gc = XCreateGC(display_, window, 0, nullptr);
  XSetForeground(display_, gc, rgb);
  XDrawString(display_, window, gc, x, y, text.data(), static_cast<int>(text.size()));
  XFreeGC(display_, gc);
  XSync(display_, False);
}

// Reading the root includes the windows shown on it but not the pointer's image. The rectangle
// must lie within the screen, or the server answers with a BadMatch error.
std::vector<uint8_t> TestXClient::readRoot(int x, int y, int width, int height) {
  XImage* image = XGetImage(display_, root(), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  std::vector<uint8_t> out(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const unsigned long p = XGetPixel(image, col, row);
      // Rows are packed without padding: at width 320, row 2, column 5 starts at byte (640 + 5) *
      // 4 = 2580.
      uint8_t* d = out.data() + (static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(col)) * 4;
      // Pixel 0x112233 is stored as 0x33, 0x22, 0x11, 0, whatever byte order the image itself
      // uses.
      d[0] = static_cast<uint8_t>(p & 0xFF);
      d[1] = static_cast<uint8_t>((p >> 8) & 0xFF);
      d[2] = static_cast<uint8_t>((p >> 16) & 0xFF);
      d[3] = 0;
    }
  }
  XDestroyImage(image);
  return out;
}

void TestXClient::movePointer(int x, int y) {
  // Screen -1 means the one the pointer is on, and CurrentTime, being zero, asks for no delay.
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XSync(display_, False);
}

}  // namespace pellimor::testing
