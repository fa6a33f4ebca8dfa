#pragma once

#include "Pellimor/models/canvas/CanvasRenderer.hpp"
#include "ZanvoCodec/FrameBuffer.hpp"
#include "ZanvoCodec/FrameRect.hpp"
#include "ZanvoCodec/VideoToolboxDecoder.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pellimor {

/// Decides, per update of the canvas, whether there is anything new to show
/// and how: a decoded video picture directly when the renderer takes its
/// planes, else converted to a framebuffer on a background executor; a CPU
/// framebuffer as the rectangles changed since the last uploaded revision.
/// Lives on the main actor.
class CanvasFramePresenter {
 public:
  /// The rectangles changed since a revision, or none when that cannot be told.
  using DirtyRectsSince = std::function<std::optional<std::vector<zanvo::FrameRect>>(uint64_t)>;
  /// The CPU conversion of a video picture (cropped to its target); throws
  /// `CodecError`. Runs on the background executor.
  using ConvertVideoFrame = std::function<zanvo::FrameBuffer(const zanvo::DecodedVideoFrame&)>;

  /// `renderer` may be null (no graphics device: nothing is shown) and must
  /// outlive the presenter. Conversions run on `background`, their results
  /// are applied on `main`. The default conversion is the decoder's own.
  CanvasFramePresenter(CanvasRenderer* renderer, boost::asio::any_io_executor main,
                       boost::asio::any_io_executor background, ConvertVideoFrame convert = {});
  ~CanvasFramePresenter();
  CanvasFramePresenter(const CanvasFramePresenter&) = delete;
  CanvasFramePresenter& operator=(const CanvasFramePresenter&) = delete;

  /// Shows the model's picture of `revision` unless the renderer holds it
  /// already. A video picture wins over the framebuffer. A refused CPU
  /// upload leaves the last uploaded revision, so the next presentation asks
  /// again for the rectangles since the last picture that reached the renderer.
  void present(const std::optional<zanvo::FrameBuffer>& framebuffer,
               const std::optional<zanvo::DecodedVideoFrame>& videoFrame, uint64_t revision,
               const DirtyRectsSince& dirtyRectsSince, CanvasRenderer::RenderingErrorHandler onRenderingError);

  uint64_t lastUploadedRevision() const { return lastUploadedRevision_; }
  uint64_t requestedRevision() const { return requestedRevision_; }
  /// The revision a background conversion was started for.
  std::optional<uint64_t> fallbackRevision() const { return fallbackRevision_; }

 private:
  struct Conversion;
  void startConversion(const zanvo::DecodedVideoFrame& frame, uint64_t revision,
                       CanvasRenderer::RenderingErrorHandler onRenderingError);
  void cancelConversion();

  CanvasRenderer* renderer_;
  boost::asio::any_io_executor main_;
  boost::asio::any_io_executor background_;
  ConvertVideoFrame convert_;
  uint64_t lastUploadedRevision_ = 0;
  uint64_t requestedRevision_ = 0;
  std::optional<uint64_t> fallbackRevision_;
  std::shared_ptr<Conversion> fallback_;
  /// Results of conversions still running find the presenter through this.
  std::shared_ptr<CanvasFramePresenter*> self_;
};

}  // namespace pellimor
