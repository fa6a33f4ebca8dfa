/*
 * Looks up the partial back-buffer copy at run time, giving up as soon as the GLX context, the X11
 * display, the extension's name or its function is missing, and later calls it through the stored
 * pointer with the same display.
 */
#include "Pellimor/ui/viewer/GLXSubBufferCopy.hpp"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QtGui/qopenglcontext_platform.h>

#include <cstring>

// Last: Xlib's macros clash with Qt's headers.
#include <X11/Xlib.h>

namespace pellimor {

namespace {

// Matches whole space-separated names only: in "GLX_foo_bar GLX_foo", a search for "GLX_foo"
// passes over the first hit, which is followed by '_', and accepts the second.
bool listed(const char* extensions, const char* name) {
  if (!extensions) return false;
  const size_t length = std::strlen(name);
  for (const char* at = std::strstr(extensions, name); at; at = std::strstr(at + 1, name)) {
    const bool starts = at == extensions || at[-1] == ' ';
    const bool ends = at[length] == ' ' || at[length] == '\0';
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

std::optional<GLXSubBufferCopy> GLXSubBufferCopy::find(QOpenGLContext& context) {
  if (!context.nativeInterface<QNativeInterface::QGLXContext>()) return std::nullopt;
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  Display* display = x11 ? x11->display() : nullptr;
  if (!display) return std::nullopt;
  using QueryExtensions = const char* (*)(Display*, int);
  auto query = reinterpret_cast<QueryExtensions>(context.getProcAddress("glXQueryExtensionsString"));
  // The list decides, not the pointer: GLX may return a non-null address for a function that the
  // display does not support.
  if (!query || !listed(query(display, XDefaultScreen(display)), "GLX_MESA_copy_sub_buffer")) return std::nullopt;
  auto copy = reinterpret_cast<CopyFunction>(context.getProcAddress("glXCopySubBufferMESA"));
  if (!copy) return std::nullopt;
  return GLXSubBufferCopy(display, copy);
}

void GLXSubBufferCopy::copy(QWindow& window, int x, int y, int width, int height) const {
  copy_(display_, static_cast<unsigned long>(window.winId()), x, y, width, height);
}

}  // namespace pellimor
