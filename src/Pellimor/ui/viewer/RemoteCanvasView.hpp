#pragma once

#include "Pellimor/models/canvas/CanvasRenderer.hpp"
#include "Pellimor/models/canvas/RemoteCanvasRenderer.hpp"
#include "Pellimor/ui/viewer/GLCanvasGPU.hpp"
#include "Pellimor/ui/viewer/GLXSubBufferCopy.hpp"

#include <QImage>
#include <QOpenGLContext>
#include <QTimer>
#include <QWindow>

#include <functional>
#include <memory>

namespace pellimor {

/// The canvas's drawing surface: a window of its own (OpenGL 3.3 core, or
/// OpenGL ES 3 where that is what the platform gives) that holds the canvas
/// renderer and draws its picture straight into its own surface on demand.
/// Being its own window, a new picture repaints only the canvas: the widgets
/// around it (the HUD) are not composed again with it, which on a software
/// renderer costs more than drawing the picture itself. It is embedded in the
/// input surface with `QWidget::createWindowContainer` and is transparent for
/// input, so every pointer and key event goes to the widget around it.
///
/// Where the platform can show a part of the back buffer (GLX with
/// GLX_MESA_copy_sub_buffer), the back buffer is never swapped: it keeps the
/// whole picture, a change of some rectangles is drawn within them alone and
/// only that part is put on the screen. Elsewhere every redraw is whole and
/// swapped.
///
/// It is the presenter's `CanvasRenderer`: uploads make the window's context
/// current first, and while uploads are in flight a short timer asks the
/// renderer to collect the finished ones (which uploads a parked frame).
class RemoteCanvasView final : public QWindow, public CanvasRenderer {
 public:
  explicit RemoteCanvasView(QWindow* parent = nullptr);
  ~RemoteCanvasView() override;

  bool upload(const zanvo::FrameBuffer& framebuffer, const std::vector<zanvo::FrameRect>& dirtyRects) override;
  bool uploadVideoFrame(const std::shared_ptr<zanvo::PixelBuffer>& pixelBuffer, int64_t targetWidth,
                        int64_t targetHeight) override;
  void setRenderingErrorHandler(RenderingErrorHandler handler) override;
  void setNeedsDisplay() override { update(); }

  /// Asks for a whole redraw on the next turn of the event loop; many
  /// requests before it are one redraw.
  void update();

  RemoteCanvasRenderer& renderer() { return *renderer_; }
  const RemoteCanvasRenderer& renderer() const { return *renderer_; }
  GLCanvasGPU& gpu() { return *gpu_; }
  /// The framebuffer pixel under a point of this window (in its coordinates).
  std::optional<FramebufferPoint> framebufferPoint(CanvasPoint point) const;
  /// Sets the zoom and pan, and asks for a redraw when either changed.
  void setZoomAndPan(double zoomScale, CanvasSize panOffset);

  /// The GL context: null until the window is first exposed (or grabbed).
  QOpenGLContext* context() const { return context_.get(); }
  /// Makes the context current on this window; false without one.
  bool makeCurrent();
  void doneCurrent();
  /// The framebuffer that drawing goes to: the window's own.
  GLuint defaultFramebufferObject() const;
  /// Draws the current picture and reads it back before it is shown (a null
  /// image while the window has no surface). Sets the context up when the
  /// window exists but was not drawn yet.
  QImage grabFramebuffer();
  /// Pictures drawn to the screen so far.
  uint64_t framesDrawn() const { return framesDrawn_; }
  /// Those of them drawn only where the picture changed.
  uint64_t partialFramesDrawn() const { return partialFramesDrawn_; }

  /// Called once the GL context is set up (the presenter may then present
  /// again what it could not upload before); and with false when the context
  /// cannot draw the canvas.
  std::function<void(bool usable)> onGraphicsReady;

 protected:
  bool event(QEvent* event) override;
  void exposeEvent(QExposeEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  /// Creates the context and the GPU objects once; false when there is no
  /// usable context (or no surface yet).
  bool ensureContext();
  /// Draws the picture into the window's back buffer, with the context current.
  void drawPicture();
  void render();
  /// Posts one redraw request (many before it are one).
  void scheduleRender();
  void watchUploads();
  CanvasSize viewSize() const { return {double(width()), double(height())}; }

  std::unique_ptr<QOpenGLContext> context_;
  bool contextFailed_ = false;
  std::optional<GLXSubBufferCopy> subBufferCopy_;
  bool updatePending_ = false;
  /// Something changed since the last drawing (a posted request finding
  /// nothing to do draws nothing).
  bool renderWanted_ = false;
  /// The window itself needs drawing whole (shown, resized, asked to).
  bool wholeWindow_ = true;
  uint64_t framesDrawn_ = 0;
  uint64_t partialFramesDrawn_ = 0;
  std::shared_ptr<GLCanvasGPU> gpu_;
  std::unique_ptr<RemoteCanvasRenderer> renderer_;
  QTimer uploadWatch_;
};

}  // namespace pellimor
