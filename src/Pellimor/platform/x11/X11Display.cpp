#include "Pellimor/platform/x11/X11Display.hpp"

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

namespace pellimor {

namespace {

// Per-connection error state, looked up by the process-wide handler.
struct ConnectionState {
  bool trapping = false;
  std::optional<std::string> firstError;
  bool broken = false;
};

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
std::map<Display*, ConnectionState>& registry() {
  static std::map<Display*, ConnectionState> r;
  return r;
}

XErrorHandler previousErrorHandler = nullptr;
XIOErrorHandler previousIOErrorHandler = nullptr;

bool markBroken(Display* display) {
  std::lock_guard lock(registryMutex());
  auto it = registry().find(display);
  if (it == registry().end()) return false;
  it->second.broken = true;
  return true;
}

std::string describe(Display* display, const XErrorEvent& e) {
  char text[256] = {0};
  XGetErrorText(display, e.error_code, text, sizeof text);
  return std::string(text) + " (request " + std::to_string(e.request_code) + "." + std::to_string(e.minor_code) + ")";
}

int handleError(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(registryMutex());
    auto it = registry().find(display);
    if (it != registry().end()) {
      // Errors of our connections never reach another handler: untrapped
      // ones are dropped (the request's result tells the caller).
      if (it->second.trapping && !it->second.firstError) it->second.firstError = describe(display, *event);
      return 0;
    }
  }
  return previousErrorHandler ? previousErrorHandler(display, event) : 0;
}

// Xlib's own I/O error handler ends the process; for our connections this
// one only marks the connection broken and returns.
int handleIOError(Display* display) {
  if (markBroken(display)) return 0;
  return previousIOErrorHandler ? previousIOErrorHandler(display) : 0;
}

// Runs instead of Xlib's exit() after the handler above: Xlib returns to the
// caller, which then sees X11Error on every later use.
void handleIOErrorExit(Display* display, void*) { markBroken(display); }

void installErrorHandlerOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    previousErrorHandler = XSetErrorHandler(handleError);
    previousIOErrorHandler = XSetIOErrorHandler(handleIOError);
  });
}

}  // namespace

std::unique_ptr<X11Display> X11Display::open(const std::string& name) {
  installErrorHandlerOnce();
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) {
    throw X11Error("Cannot open X display \"" + (name.empty() ? std::string("$DISPLAY") : name) + "\"");
  }
  {
    std::lock_guard lock(registryMutex());
    registry()[display] = ConnectionState{};
  }
  XSetIOErrorExitHandler(display, handleIOErrorExit, nullptr);
  return std::unique_ptr<X11Display>(new X11Display(display, name));
}

X11Display::X11Display(Display* display, std::string name) : display_(display), name_(std::move(name)) {}

X11Display::~X11Display() {
  if (isBroken()) {
    // After an I/O error Xlib's own locks may be left as the failed call had
    // them, and XCloseDisplay can wait on them for ever: only the socket is
    // closed, and the connection's bookkeeping (a few kilobytes) is left.
    ::close(ConnectionNumber(display_));
  } else {
    XCloseDisplay(display_);
  }
  std::lock_guard lock(registryMutex());
  registry().erase(display_);
}

bool X11Display::isBroken() const {
  std::lock_guard lock(registryMutex());
  auto it = registry().find(display_);
  return it == registry().end() || it->second.broken;
}

Display* X11Display::get() const {
  if (isBroken()) throw X11Error("The connection to the X server was lost");
  return display_;
}

X11Display::ErrorTrap::ErrorTrap(const X11Display& display) : display_(display) {
  std::lock_guard lock(registryMutex());
  auto& state = registry()[display_.display_];
  state.trapping = true;
  state.firstError.reset();
}

X11Display::ErrorTrap::~ErrorTrap() {
  std::lock_guard lock(registryMutex());
  auto it = registry().find(display_.display_);
  if (it != registry().end()) {
    it->second.trapping = false;
    it->second.firstError.reset();
  }
}

std::optional<std::string> X11Display::ErrorTrap::sync() {
  if (!display_.isBroken()) XSync(display_.display_, False);
  std::lock_guard lock(registryMutex());
  auto it = registry().find(display_.display_);
  if (it == registry().end()) return std::nullopt;
  if (it->second.broken && !it->second.firstError) return std::string("The connection to the X server was lost");
  return it->second.firstError;
}

void X11Display::ErrorTrap::check(const std::string& what) {
  if (auto error = sync()) throw X11Error(what + ": " + *error);
}

}  // namespace pellimor
