/*
 * Ties the viewer model to the HUD and the canvas. Model changes arrive in `observe`, which mostly
 * asks for one deferred `render`; that reads the model afresh and pushes complete snapshots into
 * both children. Input goes the other way, through callbacks that call the model directly or
 * change `viewport_` by way of `updateViewport`. The clipboard bridge runs beside this, restarted
 * when the view is shown or the policy changes and stopped when the view is hidden.
 */
#include "Pellimor/ui/viewer/MacSessionView.hpp"

#include "Pellimor/models/host/MacClipboardBridge.hpp"
#include "Pellimor/ui/viewer/RemoteCanvasWidget.hpp"
#include "Pellimor/ui/viewer/SessionHUD.hpp"
#include "Pellimor/ui/viewer/SessionViewState.hpp"

#include <boost/asio/post.hpp>

#include <QEvent>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace pellimor {

using Field = ViewerSessionModel::Field;

// The initialisers of the bridge and the canvas read `environment_`, not the moved-from argument,
// so `environment_` has to stay declared before them. `alive_` holds the only strong reference to
// its token, which is how posted work can tell that the view is gone.
MacSessionView::MacSessionView(ViewerSessionModel& viewer, std::function<void()> onShowFiles,
                               SessionViewEnvironment environment, QWidget* parent)
    : QWidget(parent),
      viewer_(viewer),
      onShowFiles_(std::move(onShowFiles)),
      environment_(std::move(environment)),
      clipboardBridge_(std::make_unique<MacClipboardBridge>(viewer.mainActor(), environment_.pasteboard)),
      hud_(new SessionHUD(this)),
      canvas_(new RemoteCanvasWidget(viewer.mainActor(), environment_.background, this)),
      alive_(std::make_shared<MacSessionView*>(this)) {
  setObjectName(QStringLiteral("sessionView"));
  setAutoFillBackground(true);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  auto* hudArea = new QVBoxLayout;
  hudArea->setContentsMargins(16, 12, 16, 12);
  hudArea->addWidget(hud_);
  stack->addLayout(hudArea);
  stack->addWidget(canvas_, 1);
  // The canvas is resized by the layout, so its size changes are caught by a filter here rather
  // than in a resize handler of this view.
  canvas_->installEventFilter(this);
  canvas_->setFocusPolicy(Qt::StrongFocus);
  // Focus given to the session view as a whole lands on the canvas, where the keys are handled.
  setFocusProxy(canvas_);

  hud_->onExpand = [this] {
    isHUDCollapsed_ = false;
    renderHUD();
  };
  hud_->onCollapse = [this] {
    isHUDCollapsed_ = true;
    renderHUD();
  };
  // Goes through `updateViewport` like the gestures do, so the HUD's zoom figure and the picture
  // follow the reset together.
  hud_->onFitToWindow = [this] { updateViewport([](ViewportTransform& v) { v.reset(); }); };
  hud_->onSendClipboard = [this] { sendLocalClipboard(); };
  hud_->onShowFiles = [this] {
    if (onShowFiles_) onShowFiles_();
  };
  hud_->onDisconnect = [this] { disconnectSession(); };
  hud_->onDismissWarning = [this] { viewer_.dismissControlError(); };
  hud_->onSelectDisplay = [this](uint32_t id) { viewer_.selectRemoteDisplay(id); };
  hud_->onSetVideoPreference = [this](zanvo::VideoCodecPreference p) { viewer_.setVideoPreference(p); };

  // Subscribed only once the HUD and the canvas exist, because a notification may draw into either
  // of them.
  modelSubscription_ = viewer_.observers().subscribe([this](Field field) { observe(field); });
  // The policy is the only field of the file browser that the HUD shows, so its other changes
  // cause no redraw.
  browserSubscription_ = viewer_.fileBrowser().observers().subscribe([this](RemoteFileBrowserState::Field field) {
    if (field == RemoteFileBrowserState::Field::policy) scheduleRender();
  });
  // Observers report changes only, so the state the model already has must be drawn once here.
  render();
}

// Notifications are cut off first, so that none can restart the bridge or draw while the view is
// being taken apart. Clipboard text already posted to the main actor finds `alive_` expired and is
// dropped.
MacSessionView::~MacSessionView() {
  modelSubscription_.reset();
  browserSubscription_.reset();
  clipboardBridge_->stop();
}

void MacSessionView::observe(Field field) {
  switch (field) {
    case Field::effectiveClipboardPolicy:
      // A hidden view keeps its bridge stopped; `showEvent` picks up the policy in force by then.
      if (isVisible()) syncClipboardBridge();
      scheduleRender();
      break;
    case Field::clipboardReceiveRevision:
      // Written straight away rather than with the next render, since nothing drawn depends on it.
      applyReceivedClipboard();
      break;
    case Field::frameRevision:
      // The picture at once; the rest of the view with everything else that
      // changes with it.
      renderCanvas();
      scheduleRender();
      break;
    case Field::state:
    case Field::framebuffer:
    case Field::latestVideoFrame:
    case Field::metrics:
    case Field::remoteCursor:
    case Field::supportsVideoCodecControl:
    case Field::remoteDisplays:
    case Field::activeDisplayID:
    case Field::pendingDisplayID:
    case Field::controlError:
    case Field::videoPreference:
      scheduleRender();
      break;
    default:
      break;
  }
}

void MacSessionView::scheduleRender() {
  // Many fields change together (a frame brings its revision and metrics):
  // drawn once, on the next turn of the event loop.
  if (renderScheduled_) return;
  // If three fields change in one turn, the first starts the timer and the other two return above,
  // giving one render. The timer is bound to `this`, so it does not fire once the view is
  // destroyed.
  renderScheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before drawing, so a change reported during `render` schedules another pass instead
    // of being lost.
    renderScheduled_ = false;
    render();
  });
}

void MacSessionView::render() {
  renderHUD();
  renderCanvas();
}

CanvasSize MacSessionView::canvasSize() const { return {double(canvas_->width()), double(canvas_->height())}; }

CanvasSize MacSessionView::contentSize() const {
  return SessionViewState::remoteContentSize(viewer_.framebuffer(), viewer_.latestVideoFrame(), viewer_.metrics());
}

// Builds the full content each time, callbacks included, and leaves it to the canvas to find out
// whether anything needs redrawing. The viewport itself is not altered: `canvasViewport` derives
// the zoom and pan to show from it and the current sizes.
void MacSessionView::renderCanvas() {
  const auto placement = SessionViewState::canvasViewport(viewport_, canvasSize(), contentSize());
  CanvasContent content;
  content.framebuffer = viewer_.framebuffer();
  content.videoFrame = viewer_.latestVideoFrame();
  content.revision = viewer_.frameRevision();
  // The callbacks that need only the model capture this pointer instead of the view. The canvas
  // keeps a copy of the content, so they rely on the model outliving the view.
  ViewerSessionModel* model = &viewer_;
  content.dirtyRectsSince = [model](uint64_t revision) { return model->dirtyRects(revision); };
  content.remoteCursor = viewer_.remoteCursor();
  content.zoomScale = placement.zoomScale;
  content.panOffset = placement.panOffset;
  // The canvas drops the pointer and key callbacks while this is false; the zoom and pan callbacks
  // below stay in use, as they touch only the local viewport.
  content.allowInput = SessionViewState::remoteInputAllowed(viewer_.state());
  content.input.onPointerEvent = [model](uint8_t mask, uint16_t x, uint16_t y) { model->enqueuePointer(mask, x, y); };
  content.input.onKeyEvent = [model](bool down, uint32_t keysym) { model->enqueueKey(down, keysym); };
  content.input.onMagnifyDelta = [this](double scale, CanvasPoint anchor) {
    // Both sizes are read when the gesture arrives, not when the content was built, so a resize in
    // between is taken into account.
    updateViewport([&](ViewportTransform& v) { v.updateMagnification(scale, anchor, canvasSize(), contentSize()); });
  };
  content.input.onMagnifyEnded = [this] {
    updateViewport([&](ViewportTransform& v) { v.endMagnification(canvasSize(), contentSize()); });
  };
  content.input.onViewportPan = [this](CanvasSize delta) {
    updateViewport([&](ViewportTransform& v) { v.updatePan(delta); });
  };
  content.input.onViewportPanEnded = [this] {
    updateViewport([&](ViewportTransform& v) { v.endPan(canvasSize(), contentSize()); });
  };
  content.onRenderingError = [model](const std::string& message) { model->setControlError(message); };
  canvas_->apply(content);
}

// Collects the model's values into plain inputs and lets `HUDState::make` decide what is shown.
// The display menu is rebuilt on each call, so it never keeps a display that the model has
// dropped.
void MacSessionView::renderHUD() {
  HUDInputs in;
  in.collapsed = isHUDCollapsed_;
  in.viewport = viewport_;
  in.hostName = SessionViewState::hostName(viewer_.state());
  in.remoteInputAllowed = SessionViewState::remoteInputAllowed(viewer_.state());
  in.canShowFiles = bool(onShowFiles_);
  in.remoteDisplayCount = viewer_.remoteDisplays().size();
  in.displaySwitchPending = viewer_.pendingDisplayID().has_value();
  in.supportsVideoCodecControl = viewer_.supportsVideoCodecControl();
  in.clipboardPolicy = viewer_.effectiveClipboardPolicy();
  in.filePolicy = viewer_.fileBrowser().policy();
  in.metrics = viewer_.metrics();
  in.controlError = viewer_.controlError();
  in.reduceMotion = environment_.accessibility.reduceMotion;
  in.reduceTransparency = environment_.accessibility.reduceTransparency;
  HUDDisplayMenus menus;
  menus.pendingDisplayID = viewer_.pendingDisplayID();
  menus.activeDisplayID = viewer_.activeDisplayID();
  for (const auto& display : viewer_.remoteDisplays()) menus.displays.push_back({display.id, display.name});
  menus.videoPreference = viewer_.videoPreference();
  hud_->render(HUDState::make(in), menus);
}

// Every change to the viewport except the resize in `eventFilter` comes through here. The canvas
// is drawn at once, without `scheduleRender`, so that it keeps up with the gesture.
void MacSessionView::updateViewport(const std::function<void(ViewportTransform&)>& change) {
  // Remembered from before the change, because the step that ends the zoom leaves `isZoomed` false
  // and still has to update the label. A change that is unzoomed on both sides skips the HUD.
  const bool wasZoomed = viewport_.isZoomed();
  change(viewport_);
  // The zoom label changes with every step of a pinch.
  if (wasZoomed || viewport_.isZoomed()) renderHUD();
  renderCanvas();
}

// Watches the canvas without consuming anything: the event is passed to the base class and goes on
// to the canvas.
bool MacSessionView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == canvas_ && event->type() == QEvent::Resize) {
    const auto* resize = static_cast<QResizeEvent*>(event);
    // The first real size is the canvas appearing, not a resize.
    if (canvasAppeared_ && resize->size() != resize->oldSize()) {
      const CanvasSize size{double(resize->size().width()), double(resize->size().height())};
      // Fits the stored viewport to the new size, which is taken from the event.
      viewport_.normalize(size, contentSize());
      // The filter runs before the canvas's own handler, so drawing waits until the resize has
      // been delivered.
      QTimer::singleShot(0, this, [this] { renderCanvas(); });
    }
    // Set after the check above: going from empty to 800 × 600 only sets the flag, and a later
    // change to 1000 × 600 normalizes the viewport.
    if (!resize->size().isEmpty()) canvasAppeared_ = true;
  }
  return QWidget::eventFilter(watched, event);
}

void MacSessionView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  syncClipboardBridge();
}

void MacSessionView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  clipboardBridge_->stop();
}

// Stops before anything else, so calling it again replaces the watch rather than adding one, and a
// policy that forbids watching leaves the bridge stopped.
void MacSessionView::syncClipboardBridge() {
  clipboardBridge_->stop();
  if (!SessionViewState::shouldWatchLocalClipboard(viewer_.effectiveClipboardPolicy())) return;
  ViewerSessionModel* model = &viewer_;
  // Held weakly, since a strong reference in the callback would keep the token alive after the
  // view is gone.
  std::weak_ptr<MacSessionView*> alive = alive_;
  const auto main = viewer_.mainActor();
  clipboardBridge_->start([model, alive, main](const std::string& text) {
    // Deferred to its own turn of the main actor, as every view action is.
    boost::asio::post(main, [model, alive, text] {
      if (alive.lock()) model->enqueueClipboard(text);
    });
  });
}

// Judged by the policy in force when the text arrives, and done even while the view is hidden,
// unlike watching the local clipboard.
void MacSessionView::applyReceivedClipboard() {
  const auto& received = viewer_.lastClipboardReceived();
  if (!SessionViewState::shouldWriteReceivedClipboard(viewer_.effectiveClipboardPolicy(), received)) return;
  // The bridge records the write, so its next poll does not send it back.
  clipboardBridge_->writeText(*received);
}

// Reads the pasteboard directly, so it works without the bridge running. Without a pasteboard, or
// with no text or an empty one, nothing is sent.
void MacSessionView::sendLocalClipboard() {
  if (!environment_.pasteboard) return;
  auto text = environment_.pasteboard->plainText();
  if (text && !text->empty()) viewer_.enqueueClipboard(std::move(*text));
}

void MacSessionView::disconnectSession() { viewer_.startDisconnect(); }

}  // namespace pellimor
