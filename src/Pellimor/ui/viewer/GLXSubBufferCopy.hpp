#pragma once

#include <QOpenGLContext>
#include <QWindow>

#include <optional>

namespace pellimor {

/// Shows one rectangle of a window's back buffer on the screen
/// (GLX_MESA_copy_sub_buffer), leaving the back buffer as it is. A canvas
/// that draws only what changed into a back buffer it never swaps sends the
/// X server that rectangle alone instead of the whole window. Found only on
/// the X11 platform with a GLX context that has the extension.
class GLXSubBufferCopy {
 public:
  /// The copy for windows drawn with `context`, or none.
  static std::optional<GLXSubBufferCopy> find(QOpenGLContext& context);

  /// Copies `width` × `height` device pixels at (`x`, `y`), counted from the
  /// window's bottom left as OpenGL does, to the screen.
  void copy(QWindow& window, int x, int y, int width, int height) const;

 private:
  using CopyFunction = void (*)(void* display, unsigned long drawable, int x, int y, int width, int height);
  GLXSubBufferCopy(void* display, CopyFunction copy) : display_(display), copy_(copy) {}

  void* display_;
  CopyFunction copy_;
};

}  // namespace pellimor
