#include "Pellimor/ui/viewer/RemoteCanvasWidget.hpp"

#include <QVBoxLayout>

namespace pellimor {

RemoteCanvasWidget::RemoteCanvasWidget(boost::asio::any_io_executor main, boost::asio::any_io_executor background,
                                       QWidget* parent)
    : CanvasInputWidget(parent),
      view_(new RemoteCanvasView),
      surface_(QWidget::createWindowContainer(view_, this)),
      presenter_(view_, std::move(main), std::move(background)) {
  setObjectName(QStringLiteral("remoteCanvas"));
  // The drawing window takes no input (it is transparent for it on the
  // screen too), so pointer and keys reach this widget.
  surface_->setObjectName(QStringLiteral("remoteCanvasSurface"));
  surface_->setAttribute(Qt::WA_TransparentForMouseEvents);
  surface_->setFocusPolicy(Qt::NoFocus);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(surface_);
  translator().framebufferPoint = [this](CanvasPoint p) { return view_->framebufferPoint(p); };
  view_->onGraphicsReady = [this](bool usable) {
    if (!usable || !lastContent_) return;
    presenter_.present(lastContent_->framebuffer, lastContent_->videoFrame, lastContent_->revision,
                       lastContent_->dirtyRectsSince, lastContent_->onRenderingError);
  };
}

RemoteCanvasWidget::~RemoteCanvasWidget() {
  releaseHeldInput();
  translator().onPointerEvent = nullptr;
  translator().onKeyEvent = nullptr;
}

void RemoteCanvasWidget::apply(const CanvasContent& content) {
  auto& t = translator();
  if (!content.allowInput) releaseHeldInput();
  static_cast<CanvasInputCallbacks&>(t) = content.input;
  if (!content.allowInput) {
    t.onPointerEvent = nullptr;
    t.onKeyEvent = nullptr;
  }
  updateRemoteCursor(content.remoteCursor, content.allowInput);
  view_->setZoomAndPan(content.zoomScale, content.panOffset);
  lastContent_ = content;
  // The canvas redraws only when the picture, the zoom or the pan changed:
  // an update of the HUD's figures applies the same content again.
  presenter_.present(content.framebuffer, content.videoFrame, content.revision, content.dirtyRectsSince,
                     content.onRenderingError);
}

}  // namespace pellimor
