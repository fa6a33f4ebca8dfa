#include "Pellimor/ui/viewer/RemoteCanvasWidget.hpp"

#include <QVBoxLayout>

namespace pellimor {

RemoteCanvasWidget::RemoteCanvasWidget(boost::asio::any_io_executor main, boost::asio::any_io_executor background,
                                       QWidget* parent)
    : CanvasInputWidget(parent),
      view_(new RemoteCanvasView(this)),
      presenter_(view_, std::move(main), std::move(background)) {
  setObjectName(QStringLiteral("remoteCanvas"));
  view_->setAttribute(Qt::WA_TransparentForMouseEvents);
  view_->setFocusPolicy(Qt::NoFocus);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  translator().framebufferPoint = [this](CanvasPoint p) { return view_->framebufferPoint(p); };
  view_->onGraphicsReady = [this](bool usable) {
    if (!usable || !lastContent_) return;
    presenter_.present(lastContent_->framebuffer, lastContent_->videoFrame, lastContent_->revision,
                       lastContent_->dirtyRectsSince, lastContent_->onRenderingError);
    view_->update();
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
  presenter_.present(content.framebuffer, content.videoFrame, content.revision, content.dirtyRectsSince,
                     content.onRenderingError);
  view_->update();
}

}  // namespace pellimor
