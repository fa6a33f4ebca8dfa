#pragma once

#include "Pellimor/models/canvas/CanvasFramePresenter.hpp"
#include "Pellimor/ui/viewer/CanvasInputWidget.hpp"
#include "Pellimor/ui/viewer/RemoteCanvasView.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <optional>

namespace pellimor {

/// Everything the canvas shows and where its input goes, handed over on
/// every update (by the viewer window, from the viewer model and the viewport).
struct CanvasContent {
  std::optional<zanvo::FrameBuffer> framebuffer;
  std::optional<zanvo::DecodedVideoFrame> videoFrame;
  /// The model's picture revision; grows with every new picture.
  uint64_t revision = 0;
  CanvasFramePresenter::DirtyRectsSince dirtyRectsSince;
  std::optional<zanvo::CursorImage> remoteCursor;
  double zoomScale = 1;
  CanvasSize panOffset;
  bool allowInput = false;
  /// The pointer and key callbacks are used only while input is allowed.
  CanvasInputCallbacks input;
  CanvasRenderer::RenderingErrorHandler onRenderingError;
};

/// The remote desktop canvas: the input surface with the GL drawing window
/// embedded in it (which lets every event through), and the frame presenter
/// that feeds the drawing surface. Created once per session view, updated
/// many times with `apply`.
class RemoteCanvasWidget final : public CanvasInputWidget {
 public:
  /// Video conversions that the drawing surface cannot take run on
  /// `background`; their results come back on `main` (the GUI thread's executor).
  RemoteCanvasWidget(boost::asio::any_io_executor main, boost::asio::any_io_executor background,
                     QWidget* parent = nullptr);
  /// Releases whatever the user still holds and forgets the pointer and key callbacks.
  ~RemoteCanvasWidget() override;

  /// Input first: with input allowed the callbacks are set, otherwise held
  /// input is released and the pointer and key callbacks cleared (the gesture
  /// callbacks are set either way); then the cursor, zoom and pan, and the
  /// picture, with a redraw when any of these changed what is drawn. A
  /// picture applied before the GL context exists is presented again as soon
  /// as it does.
  void apply(const CanvasContent& content);

  RemoteCanvasView& view() { return *view_; }
  CanvasFramePresenter& presenter() { return presenter_; }

 private:
  RemoteCanvasView* view_;  // owned by `surface_`
  QWidget* surface_;        // the container that embeds `view_`
  CanvasFramePresenter presenter_;
  /// The picture last applied, presented again once the GL context is up.
  std::optional<CanvasContent> lastContent_;
};

}  // namespace pellimor
