#pragma once

#include "XvfbServer.hpp"

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace pellimor::testing {

/// An X client with one focused window over the whole screen that keeps the
/// text its key presses type, as an application reads it: through an input
/// context and Xutf8LookupString, in a UTF-8 locale. Each press's keysym is
/// kept too, so a failure can say what arrived instead.
class X11TextRecorder {
 public:
  /// Throws std::runtime_error when the server, the locale or the input
  /// method cannot be had.
  X11TextRecorder(const std::string& display, int width, int height);
  ~X11TextRecorder();
  X11TextRecorder(const X11TextRecorder&) = delete;
  X11TextRecorder& operator=(const X11TextRecorder&) = delete;

  /// Reads what has arrived, without waiting.
  void pump();
  /// Reads until `done(text)` holds or `limit` passes; false at the limit.
  bool waitFor(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit);

  /// UTF-8 typed so far.
  std::string text;
  /// The keysym of every key press, in order.
  std::vector<unsigned long> pressedKeysyms;

 private:
  void handle(XEvent& event);

  TestXClient client_;
  Window window_ = 0;
  XIM inputMethod_ = nullptr;
  XIC inputContext_ = nullptr;
};

}  // namespace pellimor::testing
