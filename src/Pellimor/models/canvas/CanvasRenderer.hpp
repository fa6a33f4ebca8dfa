#pragma once

#include "ZanvoCodec/FrameBuffer.hpp"
#include "ZanvoCodec/FrameRect.hpp"
#include "ZanvoCodec/PixelBuffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pellimor {

/// What the frame presenter needs of a canvas renderer. Main thread only.
class CanvasRenderer {
 public:
  using RenderingErrorHandler = std::function<void(const std::string&)>;

  virtual ~CanvasRenderer() = default;

  /// Copies the listed rectangles of `framebuffer` (all of it for an empty
  /// list) into the renderer's picture. True when the renderer holds the
  /// frame afterwards or nothing valid was to be copied; false when it does
  /// not (the frame may have been parked, or the upload failed).
  virtual bool upload(const zanvo::FrameBuffer& framebuffer, const std::vector<zanvo::FrameRect>& dirtyRects) = 0;

  /// Shows a decoded video picture directly from its planes; false when this
  /// buffer cannot be taken so (the presenter then converts it on the CPU).
  virtual bool uploadVideoFrame(const std::shared_ptr<zanvo::PixelBuffer>& pixelBuffer, int64_t targetWidth,
                                int64_t targetHeight) = 0;

  /// Where user-visible failures go; the presenter sets it on every presentation.
  virtual void setRenderingErrorHandler(RenderingErrorHandler handler) = 0;

  /// Asks the canvas for a redraw.
  virtual void setNeedsDisplay() = 0;
};

}  // namespace pellimor
