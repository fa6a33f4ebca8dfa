// GoogleTest comes before Xlib, whose macros (None, Bool) it would trip over.
#include <gtest/gtest.h>

#include "X11TextRecorder.hpp"

#include <X11/Xutil.h>
#include <poll.h>

#include <clocale>
#include <stdexcept>

namespace pellimor::testing {

X11TextRecorder::X11TextRecorder(const std::string& display, int width, int height) : client_(display) {
  // Xlib decodes key presses into the locale's encoding: UTF-8, whatever the
  // test was started with. No input-method server is reached: Xlib's own.
  if (!std::setlocale(LC_CTYPE, "C.UTF-8") || !XSupportsLocale()) throw std::runtime_error("no UTF-8 locale for Xlib");
  // This has to come before XOpenIM, which takes the locale and these modifiers as they stand when
  // it is called.
  XSetLocaleModifiers("@im=none");
  Display* d = client_.get();
  XSetWindowAttributes attributes{};
  // Override-redirect keeps a window manager out of it, so the window is mapped at 0,0 in the size
  // asked for.
  attributes.override_redirect = True;
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ExposureMask;
  window_ = XCreateWindow(d, client_.root(), 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  inputMethod_ = XOpenIM(d, nullptr, nullptr, nullptr);
  if (!inputMethod_) throw std::runtime_error("XOpenIM failed");
  inputContext_ = XCreateIC(inputMethod_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window_,
                            XNFocusWindow, window_, nullptr);
  if (!inputContext_) throw std::runtime_error("XCreateIC failed");
  XMapRaised(d, window_);
  XEvent e;
  // XSetInputFocus fails with BadMatch on a window that is not yet viewable; the first Expose
  // shows that this one is.
  XWindowEvent(d, window_, ExposureMask, &e);
  XSetInputFocus(d, window_, RevertToParent, CurrentTime);
  XSetICFocus(inputContext_);
  // The round trip ensures the server has handled the focus request, so keys another client types
  // after construction reach this window.
  XSync(d, False);
}

X11TextRecorder::~X11TextRecorder() {
  // The context belongs to the input method and goes first; both need the display, which client_
  // still holds during this body.
  if (inputContext_) XDestroyIC(inputContext_);
  if (inputMethod_) XCloseIM(inputMethod_);
}

void X11TextRecorder::handle(XEvent& event) {
  // The input method sees every event first and may keep it, as with a key that only starts a
  // composed character.
  if (XFilterEvent(&event, None)) return;
  if (event.type == MappingNotify) {
    // Xlib caches the keyboard mapping. Without the refresh, presses after a key is remapped would
    // be decoded by the old layout.
    XRefreshKeyboardMapping(&event.xmapping);
    return;
  }
  if (event.type != KeyPress) return;
  char buffer[64];
  KeySym keysym = NoSymbol;
  Status status = 0;
  const int length = Xutf8LookupString(inputContext_, &event.xkey, buffer, sizeof buffer, &keysym, &status);
  // Kept even when the press yields no text, so this list can be longer than the text.
  pressedKeysyms.push_back(keysym);
  if ((status == XLookupChars || status == XLookupBoth) && length > 0) text.append(buffer, static_cast<size_t>(length));
}

void X11TextRecorder::pump() {
  Display* d = client_.get();
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    handle(event);
  }
}

bool X11TextRecorder::waitFor(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Events may already sit in Xlib's queue, where poll on the socket would not see them, so the
  // queue is emptied before any wait.
  pump();
  while (!done(text)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(client_.get()), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    pump();
  }
  return true;
}

}  // namespace pellimor::testing
