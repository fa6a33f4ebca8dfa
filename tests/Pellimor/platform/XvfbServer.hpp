#pragma once

#include "ChildProcess.hpp"
#include "support/TestEnvironment.hpp"

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pellimor::testing {

/// A private Xvfb that picks its own display number; stopped (by its PID)
/// when the object goes away.
class XvfbServer {
 public:
  /// Starts Xvfb with one screen of width × height × 24. Check `ok()`.
  XvfbServer(int width, int height);
  bool ok() const { return !display_.empty(); }
  /// ":N".
  const std::string& display() const { return display_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  void kill();

 private:
  zanvo::testing::TemporaryDirectory dir_;
  std::unique_ptr<zanvo::testing::ChildProcess> process_;
  std::string display_;
};

/// A plain test client: its own connection, windows it draws in, and
/// independent read-back of the screen.
class TestXClient {
 public:
  explicit TestXClient(const std::string& display);
  ~TestXClient();
  Display* get() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }

  /// Adds an XRandR monitor held by this connection (it goes away with the
  /// connection or `deleteMonitor`); `takeScreenOutput` puts Xvfb's output
  /// into it, so that the server's own monitor for that output disappears.
  Atom addMonitor(const std::string& name, int x, int y, int width, int height, bool primary, bool takeScreenOutput);
  void deleteMonitor(Atom name);

  /// An override-redirect window, mapped and exposed, filled with `rgb`.
  Window createWindow(int x, int y, int width, int height, uint32_t rgb);
  void fill(Window window, int x, int y, int width, int height, uint32_t rgb);
  void drawText(Window window, int x, int y, const std::string& text, uint32_t rgb);

  /// The root window's pixels in the rectangle as BGRX bytes (XGetImage).
  std::vector<uint8_t> readRoot(int x, int y, int width, int height);
  /// Moves the pointer with XTest (as a device would).
  void movePointer(int x, int y);

 private:
  Display* display_ = nullptr;
};

}  // namespace pellimor::testing
