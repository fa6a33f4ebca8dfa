/*
 * Brings CPU frames and video pictures to the GPU and records what the next redraw must cover. An
 * upload reclaims finished slots, prepares the texture, picks rectangles, leases a buffer and
 * copies, in that order; the shown size and the choice between video and frame texture change only
 * once the copy has succeeded. A frame that finds no buffer while uploads are in flight is parked,
 * and pollCompletedUploads() retries it after a slot comes free. drawState() combines the
 * resulting state with zoom and pan.
 */
#include "Pellimor/models/canvas/RemoteCanvasRenderer.hpp"

#include "ZanvoIdentity/ZanvoCoreConstants.hpp"

namespace pellimor {

RemoteCanvasRenderer::RemoteCanvasRenderer(std::shared_ptr<CanvasGPU> gpu)
    : gpu_(std::move(gpu)), logger_(std::string(zanvo::ZanvoCoreConstants::subsystem), "CanvasRenderer") {}

void RemoteCanvasRenderer::report(const char* message) const {
  if (onRenderingError_) onRenderingError_(message);
}

bool RemoteCanvasRenderer::upload(const zanvo::FrameBuffer& framebuffer,
                                  const std::vector<zanvo::FrameRect>& dirtyRects) {
  const int64_t width = framebuffer.width();
  const int64_t height = framebuffer.height();
  if (width < 1 || height < 1) return false;
  // Before the canvas has a context the presenter simply asks again later.
  if (!gpu_ || !gpu_->isReady()) return false;
  releaseFinishedSlots();

  const CanvasGPU::TextureResult texture = gpu_->prepareFrameTexture(width, height);
  if (texture == CanvasGPU::TextureResult::failed) {
    logger_.error("Failed to allocate canvas texture ({}x{})", zanvo::logPublic(width), zanvo::logPublic(height));
    report("Not enough graphics memory to display this desktop.");
    return false;
  }
  // A new texture holds no frame yet, so the next copy must be whole and drawState() must not
  // offer the texture until one lands.
  if (texture == CanvasGPU::TextureResult::created) frameTextureValid_ = frameTextureDefined_ = false;

  // The changes of a parked frame never reached the texture, so copying just the newer rectangles
  // would leave old pixels behind.
  const bool wholeFrame = !frameTextureValid_ || videoActive_ || pendingUpload_.has_value();
  const auto rects = CanvasRenderMath::uploadRects(width, height, dirtyRects, wholeFrame);
  // Reached when every listed rectangle lay partly or wholly outside the frame; no slot is taken.
  if (rects.empty()) return true;
  const CanvasStagingLayout layout = CanvasRenderMath::stagingLayout(rects);

  auto lease = stagingPool_.lease(layout.length, [this](size_t length) { return gpu_->makeStagingBuffer(length); });
  if (!lease) {
    // Parking makes sense only if some upload can still finish and trigger the retry; with no slot
    // leased, the buffer could not be made and nothing would wake the parked frame.
    if (stagingPool_.hasLeasedSlot()) {
      pendingUpload_ = framebuffer;  // the newest parked frame wins
    } else {
      report("Not enough graphics memory to upload this frame.");
    }
    return false;
  }

  if (!gpu_->encodeUpload(*lease->buffer, framebuffer, rects, layout)) {
    stagingPool_.release(lease->slot);
    // Part of the copies may have landed: only a whole frame repairs it.
    frameTextureValid_ = false;
    logger_.error("Canvas upload failed ({} rectangles)", zanvo::logPublic(rects.size()));
    report("The graphics device could not display this frame.");
    setNeedsDisplay();
    return false;
  }

  const CanvasSize size{double(width), double(height)};
  // Partial rectangles describe the change only if the same kind of picture at the same size was
  // shown before. They add up over several uploads until takeChanges() collects them.
  if (wholeFrame || videoActive_ || size != framebufferSize_) {
    changes_.everything = true;
  } else {
    changes_.rects.insert(changes_.rects.end(), rects.begin(), rects.end());
  }
  frameTextureValid_ = frameTextureDefined_ = true;
  videoActive_ = false;
  uvScale_[0] = uvScale_[1] = 1;
  framebufferSize_ = size;
  pendingUpload_.reset();
  return true;
}

bool RemoteCanvasRenderer::uploadVideoFrame(const std::shared_ptr<zanvo::PixelBuffer>& pixelBuffer,
                                            int64_t targetWidth, int64_t targetHeight) {
  if (!pixelBuffer || !gpu_ || !gpu_->isReady()) return false;
  const auto geometry =
      CanvasRenderMath::videoGeometry(pixelBuffer->width(), pixelBuffer->height(), targetWidth, targetHeight);
  if (!geometry) return false;
  // Asked before any state changes, so a refusal leaves the current picture and a parked frame as
  // they were.
  if (!gpu_->showVideoPicture(*pixelBuffer)) return false;
  // A parked CPU frame left here would be uploaded by a later poll and replace the video.
  pendingUpload_.reset();
  changes_.everything = true;
  videoActive_ = true;
  framebufferSize_ = geometry->framebufferSize;
  uvScale_[0] = geometry->uvScale[0];
  uvScale_[1] = geometry->uvScale[1];
  return true;
}

bool RemoteCanvasRenderer::releaseFinishedSlots() {
  bool released = false;
  // leasedSlots() returns a snapshot and gives up the pool's mutex, so release() can lock it again
  // inside the loop.
  for (const auto& lease : stagingPool_.leasedSlots()) {
    if (gpu_->uploadFinished(*lease.buffer)) {
      stagingPool_.release(lease.slot);
      released = true;
    }
  }
  return released;
}

void RemoteCanvasRenderer::pollCompletedUploads() {
  if (!gpu_ || !gpu_->isReady()) return;
  if (!releaseFinishedSlots() || !pendingUpload_) return;
  // Copied because upload() assigns or resets pendingUpload_ and would otherwise alter the very
  // frame it was passed by reference. If no buffer is available again, the frame is parked once
  // more.
  const zanvo::FrameBuffer parked = *pendingUpload_;
  upload(parked, {});
  setNeedsDisplay();
}

CanvasRect RemoteCanvasRenderer::fittedRect(CanvasSize viewSize) const {
  return CanvasRenderMath::fittedRect(framebufferSize_, viewSize, zoomScale_, panOffset_);
}

std::optional<FramebufferPoint> RemoteCanvasRenderer::framebufferPoint(CanvasPoint viewPoint,
                                                                       CanvasSize viewSize) const {
  return CanvasRenderMath::framebufferPoint(viewPoint, viewSize, framebufferSize_, zoomScale_, panOffset_);
}

std::optional<RemoteCanvasRenderer::DrawState> RemoteCanvasRenderer::drawState(CanvasSize viewSize) const {
  // Video needs no frame texture, while a texture that was made but never filled has nothing to
  // show.
  if (!videoActive_ && !frameTextureDefined_) return std::nullopt;
  DrawState state;
  state.video = videoActive_;
  state.uniforms = CanvasRenderMath::uniforms(fittedRect(viewSize), viewSize, uvScale_);
  return state;
}

}  // namespace pellimor
