/*
 * Draws the canvas picture into a native window, on demand rather than at a fixed rate. Uploads
 * and expose events call `render` directly, while other requests are merged into one posted event.
 * `render` creates the context on first use, takes the renderer's list of changes and redraws
 * either those rectangles or the whole window. `wholeWindow_`, `renderWanted_` and
 * `updatePending_` carry the requests between these paths, all on the window's own thread.
 */
#include "Pellimor/ui/viewer/RemoteCanvasView.hpp"

#include <QCoreApplication>
#include <QExposeEvent>
#include <QOpenGLFunctions>
#include <QResizeEvent>
#include <QSurfaceFormat>

namespace pellimor {

namespace {

// Starts from the application's default format and overrides only what the canvas depends on:
// OpenGL ES 3.0 where Qt runs on the ES library, otherwise a 3.3 core profile.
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
  // Opaque: the picture covers the whole surface, and an alpha channel
  // would make a compositing desktop blend the window with what is behind it.
  format.setAlphaBufferSize(0);
  format.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
  return format;
}

}  // namespace

RemoteCanvasView::RemoteCanvasView(QWindow* parent) : QWindow(parent) {
  // The surface type and format have to be set before the platform window is created, which is
  // when they take effect.
  setSurfaceType(QSurface::OpenGLSurface);
  setFormat(canvasFormat());
  // Input belongs to the widget this window is embedded in.
  setFlags(flags() | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
  setObjectName(QStringLiteral("remoteCanvasView"));
  // The GPU object is given a way to make the context current itself; it gets false until
  // `ensureContext` has succeeded.
  gpu_ = std::make_shared<GLCanvasGPU>([this] { return makeCurrent(); });
  renderer_ = std::make_unique<RemoteCanvasRenderer>(gpu_);
  // The renderer marks what changed itself (everything, for its own requests).
  renderer_->setOnNeedsDisplay([this] { scheduleRender(); });
  uploadWatch_.setInterval(2);
  QObject::connect(&uploadWatch_, &QTimer::timeout, this, [this] {
    // Stops itself once the last upload is collected, so an idle canvas has no 2 ms timer running;
    // `watchUploads` starts it again.
    renderer_->pollCompletedUploads();
    if (!renderer_->hasUploadsInFlight()) uploadWatch_.stop();
  });
}

RemoteCanvasView::~RemoteCanvasView() {
  uploadWatch_.stop();
  // Deleting GL objects needs their context current. If that fails, the GL cleanup below is
  // skipped.
  const bool current = makeCurrent();
  renderer_.reset();  // drops the staging buffers first, so their names are deleted below
  if (current) {
    gpu_->releaseResources();
    doneCurrent();
  }
}

bool RemoteCanvasView::makeCurrent() {
  if (!context_ || !handle()) return false;
  return context_->makeCurrent(this);
}

void RemoteCanvasView::doneCurrent() {
  if (context_) context_->doneCurrent();
}

GLuint RemoteCanvasView::defaultFramebufferObject() const {
  return context_ ? context_->defaultFramebufferObject() : 0;
}

// Needs the platform window, so it is called when drawing and not from the constructor. A missing
// handle can be retried later, but a failed creation is remembered and reported once.
bool RemoteCanvasView::ensureContext() {
  if (context_) return true;
  if (contextFailed_ || !handle()) return false;
  auto context = std::make_unique<QOpenGLContext>();
  context->setFormat(requestedFormat());
  if (!context->create() || !context->makeCurrent(this)) {
    contextFailed_ = true;
    if (onGraphicsReady) onGraphicsReady(false);
    return false;
  }
  // Stored before `onGraphicsReady` runs, because that callback may present a picture and so come
  // back into `upload` and `render`.
  context_ = std::move(context);
  subBufferCopy_ = GLXSubBufferCopy::find(*context_);
  // An unusable GPU setup still keeps the context and returns true; only the callback's argument
  // tells the difference.
  const bool usable = gpu_->initialize(context_->isOpenGLES());
  if (onGraphicsReady) onGraphicsReady(usable);
  return true;
}

// Needs `context_` set and current. The layout is computed in logical units and the target in
// device pixels: 800 × 600 at a ratio of 1.5 draws into 1200 × 900.
void RemoteCanvasView::drawPicture() {
  const qreal ratio = devicePixelRatio();
  context_->functions()->glBindFramebuffer(GL_FRAMEBUFFER, context_->defaultFramebufferObject());
  gpu_->draw(renderer_->drawState(viewSize()), int(width() * ratio), int(height() * ratio));
}

void RemoteCanvasView::render() {
  // Returning here leaves `renderWanted_` and the renderer's changes untouched; the next expose
  // event draws them.
  if (!isExposed() || !ensureContext() || !makeCurrent()) return;
  renderWanted_ = false;
  // Polled before the changes are taken, so an upload that finishes now is part of this drawing.
  renderer_->pollCompletedUploads();
  const auto changes = renderer_->takeChanges();
  const qreal ratio = devicePixelRatio();
  const int w = int(width() * ratio), h = int(height() * ratio);
  // Drawing in part relies on the back buffer still holding the previous picture. After a swap its
  // contents are undefined, so without the sub-buffer copy each redraw is whole.
  if (subBufferCopy_ && !wholeWindow_ && !changes.everything) {
    if (changes.rects.empty()) return;
    const auto shown = CanvasRenderMath::shownPixels(changes.rects, renderer_->framebufferSize(),
                                                     renderer_->fittedRect(viewSize()), ratio, w, h);
    // None of the change falls on visible pixels, for example when it is panned out of sight.
    if (!shown) return;
    // OpenGL counts rows from the bottom.
    const int glY = h - shown->y - shown->height;
    auto* gl = context_->functions();
    gl->glEnable(GL_SCISSOR_TEST);
    gl->glScissor(shown->x, glY, shown->width, shown->height);
    drawPicture();
    // Left on, it would clip the next whole redraw to this rectangle.
    gl->glDisable(GL_SCISSOR_TEST);
    gl->glFlush();
    subBufferCopy_->copy(*this, shown->x, glY, shown->width, shown->height);
    ++partialFramesDrawn_;
  } else {
    drawPicture();
    if (subBufferCopy_) {
      context_->functions()->glFlush();
      subBufferCopy_->copy(*this, 0, 0, w, h);
    } else {
      context_->swapBuffers(this);
    }
  }
  wholeWindow_ = false;
  ++framesDrawn_;
}

// Neither takes the renderer's changes nor clears `wholeWindow_`, so a redraw that was due still
// happens afterwards.
QImage RemoteCanvasView::grabFramebuffer() {
  if (!handle()) create();
  if (!ensureContext() || !makeCurrent()) return {};
  renderer_->pollCompletedUploads();
  drawPicture();
  const qreal ratio = devicePixelRatio();
  const int w = int(width() * ratio), h = int(height() * ratio);
  QImage image(w, h, QImage::Format_RGBA8888);
  auto* gl = context_->functions();
  gl->glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl->glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
  // `glReadPixels` delivers the bottom row first, while a QImage starts at the top.
  return image.mirrored();
}

void RemoteCanvasView::update() {
  wholeWindow_ = true;
  scheduleRender();
}

// Two flags, because an upload may draw between the posting and the delivery: it clears
// `renderWanted_`, and the event still under way then finds nothing to do.
void RemoteCanvasView::scheduleRender() {
  // A posted request rather than `requestUpdate()`, which waits for the
  // platform's frame timer: a picture that has arrived is drawn at once.
  renderWanted_ = true;
  if (updatePending_) return;
  updatePending_ = true;
  QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest));
}

bool RemoteCanvasView::event(QEvent* event) {
  if (event->type() == QEvent::UpdateRequest) {
    // Cleared before drawing, so a request made during `render` posts a new event.
    updatePending_ = false;
    if (renderWanted_) render();
    return true;
  }
  return QWindow::event(event);
}

// What the window showed before may be lost, so the whole of it is drawn, and at once.
void RemoteCanvasView::exposeEvent(QExposeEvent*) {
  if (!isExposed()) return;
  wholeWindow_ = true;
  render();
}

void RemoteCanvasView::resizeEvent(QResizeEvent*) { update(); }

void RemoteCanvasView::watchUploads() {
  if (renderer_->hasUploadsInFlight() && !uploadWatch_.isActive()) uploadWatch_.start();
}

// The watch starts whatever the result, since an upload may be in flight even when no new picture
// is ready to draw.
bool RemoteCanvasView::upload(const zanvo::FrameBuffer& framebuffer, const std::vector<zanvo::FrameRect>& dirtyRects) {
  const bool uploaded = renderer_->upload(framebuffer, dirtyRects);
  watchUploads();
  // A new picture is drawn at once rather than on the next turn of the
  // event loop: it arrives in its own event already.
  if (uploaded) render();
  return uploaded;
}

bool RemoteCanvasView::uploadVideoFrame(const std::shared_ptr<zanvo::PixelBuffer>& pixelBuffer, int64_t targetWidth,
                                        int64_t targetHeight) {
  const bool shown = renderer_->uploadVideoFrame(pixelBuffer, targetWidth, targetHeight);
  if (shown) render();
  return shown;
}

void RemoteCanvasView::setRenderingErrorHandler(RenderingErrorHandler handler) {
  renderer_->setRenderingErrorHandler(std::move(handler));
}

std::optional<FramebufferPoint> RemoteCanvasView::framebufferPoint(CanvasPoint point) const {
  return renderer_->framebufferPoint(point, viewSize());
}

// Unchanged values return early, as the same content is applied again on many updates. Both values
// are set before the single request, so no drawing mixes the new zoom with the old pan.
void RemoteCanvasView::setZoomAndPan(double zoomScale, CanvasSize panOffset) {
  if (renderer_->zoomScale() == zoomScale && renderer_->panOffset() == panOffset) return;
  renderer_->setZoomScale(zoomScale);
  renderer_->setPanOffset(panOffset);
  scheduleRender();
}

}  // namespace pellimor
