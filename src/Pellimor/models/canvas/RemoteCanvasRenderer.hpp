#pragma once

#include "Pellimor/models/canvas/CanvasGPU.hpp"
#include "Pellimor/models/canvas/CanvasGeometry.hpp"
#include "Pellimor/models/canvas/CanvasRenderMath.hpp"
#include "Pellimor/models/canvas/CanvasRenderer.hpp"
#include "Pellimor/models/canvas/CanvasStagingPool.hpp"
#include "ZanvoSupport/Log.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace pellimor {

/// The canvas renderer's decisions over a `CanvasGPU`: which rectangles of a
/// CPU frame to copy and where they go in a staging buffer, when a frame must
/// be copied whole, parking a frame while every staging slot is in flight,
/// which picture is drawn and with what uniforms, and the mapping of view
/// points to framebuffer pixels. Main thread only.
///
/// A failed upload is never reported as success: a device error found after
/// the copies marks the texture as needing a whole-frame upload, returns
/// false (so the presenter keeps its last uploaded revision) and asks for a
/// redraw.
class RemoteCanvasRenderer final : public CanvasRenderer {
 public:
  static constexpr size_t stagingSlotCount = 3;

  /// What changed in the picture since the last `takeChanges()`: the frame
  /// rectangles copied, or everything (a whole frame, a video picture, a new
  /// zoom or pan, a failure's redraw). A canvas whose earlier picture is
  /// still on screen needs to draw only these.
  struct PictureChanges {
    bool everything = false;
    std::vector<zanvo::FrameRect> rects;
    bool isEmpty() const { return !everything && rects.empty(); }
    bool operator==(const PictureChanges&) const = default;
  };

  /// What a redraw shows.
  struct DrawState {
    /// A video picture rather than the CPU frame texture.
    bool video = false;
    CanvasUniforms uniforms;
  };

  explicit RemoteCanvasRenderer(std::shared_ptr<CanvasGPU> gpu);

  /// Frees the staging slots whose uploads have finished first, so a frame
  /// parks only while every slot is really in flight.
  bool upload(const zanvo::FrameBuffer& framebuffer, const std::vector<zanvo::FrameRect>& dirtyRects) override;
  bool uploadVideoFrame(const std::shared_ptr<zanvo::PixelBuffer>& pixelBuffer, int64_t targetWidth,
                        int64_t targetHeight) override;
  void setRenderingErrorHandler(RenderingErrorHandler handler) override { onRenderingError_ = std::move(handler); }
  void setNeedsDisplay() override {
    changes_.everything = true;
    if (onNeedsDisplay_) onNeedsDisplay_();
  }
  /// The changes since the last call, which starts the next round.
  PictureChanges takeChanges() { return std::exchange(changes_, PictureChanges{}); }

  /// Releases the staging slots whose uploads the device has finished; when
  /// one was released and a frame is parked, uploads it whole and asks for a
  /// redraw. The canvas calls it before each redraw and while
  /// `hasUploadsInFlight()`.
  void pollCompletedUploads();
  bool hasUploadsInFlight() const { return stagingPool_.hasLeasedSlot(); }
  bool hasParkedFrame() const { return pendingUpload_.has_value(); }

  /// What to draw in a view of `viewSize` points; none before the first picture.
  std::optional<DrawState> drawState(CanvasSize viewSize) const;
  CanvasRect fittedRect(CanvasSize viewSize) const;
  std::optional<FramebufferPoint> framebufferPoint(CanvasPoint viewPoint, CanvasSize viewSize) const;

  void setOnNeedsDisplay(std::function<void()> handler) { onNeedsDisplay_ = std::move(handler); }
  void setZoomScale(double scale) {
    if (scale != zoomScale_) changes_.everything = true;
    zoomScale_ = scale;
  }
  void setPanOffset(CanvasSize pan) {
    if (pan != panOffset_) changes_.everything = true;
    panOffset_ = pan;
  }
  double zoomScale() const { return zoomScale_; }
  CanvasSize panOffset() const { return panOffset_; }
  CanvasSize framebufferSize() const { return framebufferSize_; }
  const float* uvScale() const { return uvScale_; }
  bool showsVideo() const { return videoActive_; }

  CanvasStagingPool& stagingPool() { return stagingPool_; }

 private:
  void report(const char* message) const;
  /// Frees the slots whose uploads the device has finished; true when any was.
  bool releaseFinishedSlots();

  std::shared_ptr<CanvasGPU> gpu_;
  zanvo::Logger logger_;
  CanvasStagingPool stagingPool_{stagingSlotCount};
  std::optional<zanvo::FrameBuffer> pendingUpload_;
  std::function<void()> onNeedsDisplay_;
  RenderingErrorHandler onRenderingError_;
  CanvasSize framebufferSize_;
  double zoomScale_ = 1;
  CanvasSize panOffset_;
  float uvScale_[2] = {1, 1};
  bool videoActive_ = false;
  PictureChanges changes_{true, {}};
  /// False when the frame texture's content no longer matches any uploaded
  /// frame (it was just made, or an upload into it failed).
  bool frameTextureValid_ = false;
  /// False from the moment the frame texture was made until a frame reached
  /// it: such a texture is not drawn (only the clear colour shows).
  bool frameTextureDefined_ = false;
};

}  // namespace pellimor
