#include "Pellimor/ui/viewer/RemoteCanvasView.hpp"

#include <QOpenGLContext>
#include <QSurfaceFormat>

namespace pellimor {

namespace {

QSurfaceFormat canvasFormat() {
  QSurfaceFormat format = QSurfaceFormat::defaultFormat();
  if (QOpenGLContext::openGLModuleType() == QOpenGLContext::LibGLES) {
    format.setRenderableType(QSurfaceFormat::OpenGLES);
    format.setVersion(3, 0);
  } else {
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
  }
  format.setAlphaBufferSize(8);
  return format;
}

}  // namespace

RemoteCanvasView::RemoteCanvasView(QWidget* parent) : QOpenGLWidget(parent) {
  setFormat(canvasFormat());
  setObjectName(QStringLiteral("remoteCanvasView"));
  gpu_ = std::make_shared<GLCanvasGPU>([this] {
    if (!context()) return false;
    makeCurrent();
    return true;
  });
  renderer_ = std::make_unique<RemoteCanvasRenderer>(gpu_);
  renderer_->setOnNeedsDisplay([this] { update(); });
  uploadWatch_.setInterval(2);
  connect(&uploadWatch_, &QTimer::timeout, this, [this] {
    renderer_->pollCompletedUploads();
    if (!renderer_->hasUploadsInFlight()) uploadWatch_.stop();
  });
}

RemoteCanvasView::~RemoteCanvasView() {
  uploadWatch_.stop();
  if (context()) makeCurrent();
  renderer_.reset();  // drops the staging buffers first, so their names are deleted below
  if (context()) {
    gpu_->releaseResources();
    doneCurrent();
  }
}

void RemoteCanvasView::initializeGL() {
  const bool usable = gpu_->initialize(context()->isOpenGLES());
  if (onGraphicsReady) onGraphicsReady(usable);
}

void RemoteCanvasView::paintGL() {
  renderer_->pollCompletedUploads();
  const qreal ratio = devicePixelRatioF();
  gpu_->draw(renderer_->drawState(viewSize()), int(width() * ratio), int(height() * ratio));
}

void RemoteCanvasView::watchUploads() {
  if (renderer_->hasUploadsInFlight() && !uploadWatch_.isActive()) uploadWatch_.start();
}

bool RemoteCanvasView::upload(const zanvo::FrameBuffer& framebuffer, const std::vector<zanvo::FrameRect>& dirtyRects) {
  const bool uploaded = renderer_->upload(framebuffer, dirtyRects);
  watchUploads();
  if (uploaded) update();
  return uploaded;
}

bool RemoteCanvasView::uploadVideoFrame(const std::shared_ptr<zanvo::PixelBuffer>& pixelBuffer, int64_t targetWidth,
                                        int64_t targetHeight) {
  const bool shown = renderer_->uploadVideoFrame(pixelBuffer, targetWidth, targetHeight);
  if (shown) update();
  return shown;
}

void RemoteCanvasView::setRenderingErrorHandler(RenderingErrorHandler handler) {
  renderer_->setRenderingErrorHandler(std::move(handler));
}

std::optional<FramebufferPoint> RemoteCanvasView::framebufferPoint(CanvasPoint point) const {
  return renderer_->framebufferPoint(point, viewSize());
}

void RemoteCanvasView::setZoomAndPan(double zoomScale, CanvasSize panOffset) {
  renderer_->setZoomScale(zoomScale);
  renderer_->setPanOffset(panOffset);
  update();
}

}  // namespace pellimor
