#pragma once

#include "Pellimor/models/canvas/ViewportTransform.hpp"
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"
#include "Pellimor/ui/viewer/DesktopAccessibility.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <QWidget>

#include <functional>
#include <memory>

namespace pellimor {

class MacClipboardBridge;
class Pasteboard;
class RemoteCanvasWidget;
class SessionHUD;

/// What the session view is built on besides the model.
struct SessionViewEnvironment {
  DesktopAccessibility accessibility;
  /// The local clipboard (`QtPasteboard` in the application).
  std::shared_ptr<Pasteboard> pasteboard;
  /// Where the canvas converts video pictures it cannot draw directly.
  boost::asio::any_io_executor background;
};

/// The whole window content while the viewer is connected: the heads-up
/// display along the top and the remote desktop below it, fed from the
/// viewer model with a zoom-and-pan viewport. It hands the canvas's pointer
/// and key events to the model, keeps the viewport in step with pinches,
/// Alt-scrolls and resizes, and bridges the local clipboard with the host's
/// under the session's clipboard policy. It holds no connection logic: it
/// reads the model on the GUI thread (the model's main actor) as its
/// observers report changes. Must not outlive the model.
class MacSessionView final : public QWidget {
 public:
  /// `onShowFiles` opens the remote files sheet; without it the HUD offers
  /// no Files control.
  MacSessionView(ViewerSessionModel& viewer, std::function<void()> onShowFiles, SessionViewEnvironment environment,
                 QWidget* parent = nullptr);
  ~MacSessionView() override;

  const ViewportTransform& viewport() const { return viewport_; }
  bool isHUDCollapsed() const { return isHUDCollapsed_; }
  SessionHUD& hud() { return *hud_; }
  RemoteCanvasWidget& canvas() { return *canvas_; }
  MacClipboardBridge& clipboardBridge() { return *clipboardBridge_; }

  /// Sends the local clipboard's text to the host, when there is some.
  void sendLocalClipboard();
  /// Ends the session; the model leaves `connected` at once.
  void disconnectSession();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void observe(ViewerSessionModel::Field field);
  void scheduleRender();
  void render();
  void renderCanvas();
  void renderHUD();
  void syncClipboardBridge();
  void applyReceivedClipboard();
  CanvasSize canvasSize() const;
  CanvasSize contentSize() const;
  /// Applies one viewport operation and redraws what depends on it.
  void updateViewport(const std::function<void(ViewportTransform&)>& change);

  ViewerSessionModel& viewer_;
  std::function<void()> onShowFiles_;
  SessionViewEnvironment environment_;
  ViewportTransform viewport_;
  bool isHUDCollapsed_ = false;
  std::unique_ptr<MacClipboardBridge> clipboardBridge_;
  SessionHUD* hud_;
  RemoteCanvasWidget* canvas_;
  bool renderScheduled_ = false;
  bool canvasAppeared_ = false;
  ObserverHook<ViewerSessionModel::Field>::Subscription modelSubscription_;
  ObserverHook<RemoteFileBrowserState::Field>::Subscription browserSubscription_;
  std::shared_ptr<MacSessionView*> alive_;
};

}  // namespace pellimor
