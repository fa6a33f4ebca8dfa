/*
 * Brings the renderer to the requested revision by the cheapest route that works: the planes of a
 * video picture, a background conversion of that picture, or the changed rectangles of a CPU
 * framebuffer. The requested revision, the last uploaded one and the one being converted decide
 * whether work is needed and whether a late result still counts. Conversions run on the background
 * executor, but presenter state is touched only in present and in the results posted to the main
 * executor.
 */
#include "Pellimor/models/canvas/CanvasFramePresenter.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <exception>
#include <string>

namespace pellimor {

namespace asio = boost::asio;

/// One background conversion; cancelling only marks it, and its result is
/// then dropped on the main actor.
struct CanvasFramePresenter::Conversion {
  std::atomic<bool> cancelled{false};
};

CanvasFramePresenter::CanvasFramePresenter(CanvasRenderer* renderer, asio::any_io_executor main,
                                           asio::any_io_executor background, ConvertVideoFrame convert)
    : renderer_(renderer),
      main_(std::move(main)),
      background_(std::move(background)),
      convert_(convert ? std::move(convert)
                       : ConvertVideoFrame([](const zanvo::DecodedVideoFrame& f) { return f.materializeFrameBuffer(); })),
      self_(std::make_shared<CanvasFramePresenter*>(this)) {}

// Posted results hold only a weak reference to this cell, so they do not keep the presenter alive;
// afterwards they find no cell or a null pointer.
CanvasFramePresenter::~CanvasFramePresenter() { *self_ = nullptr; }

// The job holds its own reference to the flag, so it can still read it after the reset.
// fallbackRevision_ is left for the caller to clear or replace.
void CanvasFramePresenter::cancelConversion() {
  if (fallback_) fallback_->cancelled = true;
  fallback_.reset();
}

void CanvasFramePresenter::present(const std::optional<zanvo::FrameBuffer>& framebuffer,
                                   const std::optional<zanvo::DecodedVideoFrame>& videoFrame, uint64_t revision,
                                   const DirtyRectsSince& dirtyRectsSince,
                                   CanvasRenderer::RenderingErrorHandler onRenderingError) {
  // Recorded before the early returns, so a conversion result for an older revision is dropped
  // even when nothing is uploaded now.
  requestedRevision_ = revision;
  if (!renderer_) return;
  renderer_->setRenderingErrorHandler(onRenderingError);
  // Both counters start at 0, so revision 0 counts as already shown on a new presenter.
  if (revision == lastUploadedRevision_) return;

  if (videoFrame) {
    if (renderer_->uploadVideoFrame(videoFrame->pixelBuffer.pixelBuffer(), videoFrame->targetWidth,
                                    videoFrame->targetHeight)) {
      cancelConversion();
      fallbackRevision_.reset();
      lastUploadedRevision_ = revision;
      return;
    }
    // Presenting the same revision again neither restarts a running conversion nor repeats a
    // failed one.
    if (fallbackRevision_ != revision) {
      cancelConversion();
      fallbackRevision_ = revision;
      startConversion(*videoFrame, revision, std::move(onRenderingError));
    }
    return;
  }

  // A video conversion finishing later must not paint over the framebuffer.
  cancelConversion();
  fallbackRevision_.reset();
  if (!framebuffer) return;
  std::optional<std::vector<zanvo::FrameRect>> rects;
  // Asks from the last uploaded revision, not the last requested one, so changes from skipped or
  // refused uploads are included. No answer means the whole picture is sent.
  if (dirtyRectsSince) rects = dirtyRectsSince(lastUploadedRevision_);
  if (!rects) rects = std::vector<zanvo::FrameRect>{framebuffer->bounds()};
  if (renderer_->upload(*framebuffer, *rects)) lastUploadedRevision_ = revision;
}

void CanvasFramePresenter::startConversion(const zanvo::DecodedVideoFrame& frame, uint64_t revision,
                                           CanvasRenderer::RenderingErrorHandler onRenderingError) {
  auto conversion = std::make_shared<Conversion>();
  fallback_ = conversion;
  // A one-shot job, owned through `conversion`: it converts off the main
  // actor and hands the result back, where it is applied only while the
  // presenter lives, the conversion was not cancelled and the revision is
  // still the one asked for.
  asio::post(background_, [frame, revision, conversion, convert = convert_, main = main_,
                           self = std::weak_ptr<CanvasFramePresenter*>(self_),
                           onRenderingError = std::move(onRenderingError)]() mutable {
    std::optional<zanvo::FrameBuffer> converted;
    std::string failure;
    // Spares the work when the job was cancelled while queued; a later cancellation is caught on
    // the main executor.
    if (!conversion->cancelled) {
      try {
        converted = convert(frame);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    asio::post(main, [revision, conversion, self, onRenderingError = std::move(onRenderingError),
                      converted = std::move(converted), failure = std::move(failure)] {
      auto holder = self.lock();
      CanvasFramePresenter* presenter = holder ? *holder : nullptr;
      if (!presenter || conversion->cancelled || presenter->requestedRevision_ != revision) return;
      // Cancelled jobs have already returned, so an empty result here means that the conversion
      // threw.
      if (!converted) {
        if (onRenderingError) onRenderingError("Can\u2019t display video: " + failure);
        return;
      }
      if (presenter->renderer_->upload(*converted, {converted->bounds()})) presenter->lastUploadedRevision_ = revision;
      // The present call that asked for this picture returned long ago, so the redraw has to be
      // requested here.
      presenter->renderer_->setNeedsDisplay();
    });
  });
}

}  // namespace pellimor
