#pragma once

#include "Pellimor/models/canvas/CanvasRenderer.hpp"
#include "Pellimor/models/canvas/RemoteCanvasRenderer.hpp"
#include "Pellimor/ui/viewer/GLCanvasGPU.hpp"

#include <QOpenGLWidget>
#include <QTimer>

#include <functional>
#include <memory>

namespace pellimor {

/// The canvas's drawing surface: a `QOpenGLWidget` (OpenGL 3.3 core, or
/// OpenGL ES 3 where that is what the platform gives) that holds the canvas
/// renderer and draws its picture on demand. It is the presenter's
/// `CanvasRenderer`: uploads make the widget's context current first, and
/// while uploads are in flight a short timer asks the renderer to collect
/// the finished ones (which uploads a parked frame). Takes no input.
class RemoteCanvasView final : public QOpenGLWidget, public CanvasRenderer {
 public:
  explicit RemoteCanvasView(QWidget* parent = nullptr);
  ~RemoteCanvasView() override;

  bool upload(const zanvo::FrameBuffer& framebuffer, const std::vector<zanvo::FrameRect>& dirtyRects) override;
  bool uploadVideoFrame(const std::shared_ptr<zanvo::PixelBuffer>& pixelBuffer, int64_t targetWidth,
                        int64_t targetHeight) override;
  void setRenderingErrorHandler(RenderingErrorHandler handler) override;
  void setNeedsDisplay() override { update(); }

  RemoteCanvasRenderer& renderer() { return *renderer_; }
  const RemoteCanvasRenderer& renderer() const { return *renderer_; }
  GLCanvasGPU& gpu() { return *gpu_; }
  /// The framebuffer pixel under a point of this widget (in its coordinates).
  std::optional<FramebufferPoint> framebufferPoint(CanvasPoint point) const;
  void setZoomAndPan(double zoomScale, CanvasSize panOffset);

  /// Called once the GL context is set up (the presenter may then present
  /// again what it could not upload before); and with false when the context
  /// cannot draw the canvas.
  std::function<void(bool usable)> onGraphicsReady;

 protected:
  void initializeGL() override;
  void paintGL() override;

 private:
  void watchUploads();
  CanvasSize viewSize() const { return {double(width()), double(height())}; }

  std::shared_ptr<GLCanvasGPU> gpu_;
  std::unique_ptr<RemoteCanvasRenderer> renderer_;
  QTimer uploadWatch_;
};

}  // namespace pellimor
