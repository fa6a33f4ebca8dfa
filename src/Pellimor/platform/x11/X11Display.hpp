#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace pellimor {

/// A failure of the X connection or of a request on it.
class X11Error : public std::runtime_error {
 public:
  explicit X11Error(const std::string& description) : std::runtime_error(description) {}
};

/// One Xlib connection of our own, closed when the object goes away.
///
/// Xlib's default reaction to a lost connection is to end the process, and
/// its protocol errors go to one handler for the whole process. This class
/// keeps both to the connection: a lost connection marks it broken (every
/// later use throws X11Error instead of touching it), and protocol errors of
/// its requests are collected by `ErrorTrap` rather than printed.
///
/// Not thread-safe: one user at a time (the capture strand, the main actor).
class X11Display {
 public:
  /// Opens `name` (empty: $DISPLAY). Throws X11Error when it cannot.
  static std::unique_ptr<X11Display> open(const std::string& name);
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  /// The connection; throws X11Error once it is broken.
  Display* get() const;
  Display* raw() const { return display_; }
  bool isBroken() const;
  Window root() const { return DefaultRootWindow(display_); }
  const std::string& name() const { return name_; }

  /// Collects the protocol errors of the requests made while it lives:
  /// `sync()` waits for the server and returns the first error's text.
  class ErrorTrap {
   public:
    explicit ErrorTrap(const X11Display& display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    /// Round trip, then the first error seen so far (none: nothing failed).
    std::optional<std::string> sync();
    /// Throws X11Error with `what` and the first error, if any.
    void check(const std::string& what);

   private:
    const X11Display& display_;
  };

 private:
  X11Display(Display* display, std::string name);
  Display* display_;
  std::string name_;
};

}  // namespace pellimor
