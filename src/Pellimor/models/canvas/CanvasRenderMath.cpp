/*
 * Stateless calculations that place a picture in a view, turn view points back into pixels and
 * plan which bytes of a frame are copied. The rectangle from fittedRect is the basis of
 * framebufferPoint and is what uniforms and shownPixels expect as `fitted`. For a copy, the list
 * from uploadRects goes on to stagingLayout, which casts sizes to size_t unchecked and so needs
 * them not to be negative.
 */
#include "Pellimor/models/canvas/CanvasRenderMath.hpp"

#include "Pellimor/models/canvas/ViewportTransform.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace pellimor::CanvasRenderMath {

namespace {

// A NaN side fails too, since comparing NaN gives false, so callers testing !positive() turn it
// away.
bool positive(CanvasSize size) { return size.width > 0 && size.height > 0; }

}  // namespace

CanvasRect fittedRect(CanvasSize framebufferSize, CanvasSize viewSize, double zoomScale, CanvasSize panOffset) {
  if (!positive(framebufferSize) || !positive(viewSize)) return {};
  const CanvasSize fitted = ViewportTransform::fittedSize(framebufferSize, viewSize);
  if (!positive(fitted)) return {};
  const double width = fitted.width * zoomScale;
  const double height = fitted.height * zoomScale;
  // The spare room is split evenly, which keeps zoom centred, and it goes negative once the
  // picture outgrows the view: a width of 1000 in a view of 800 without pan gives x = -100.
  return {(viewSize.width - width) / 2 + panOffset.width, (viewSize.height - height) / 2 + panOffset.height, width,
          height};
}

std::optional<FramebufferPoint> framebufferPoint(CanvasPoint viewPoint, CanvasSize viewSize,
                                                 CanvasSize framebufferSize, double zoomScale, CanvasSize panOffset) {
  if (!positive(framebufferSize) || !positive(viewSize)) return std::nullopt;
  const CanvasRect rect = fittedRect(framebufferSize, viewSize, zoomScale, panOffset);
  if (rect.isEmpty()) return std::nullopt;
  // Multiplying by size − 1 below makes 1.0 the last pixel, not one past it: for a width of 1920,
  // u = 0.5 gives 959.5, rounded to 960, and u = 1 gives 1919.
  const double u = std::clamp((viewPoint.x - rect.x) / rect.width, 0.0, 1.0);
  const double v = std::clamp((viewPoint.y - rect.y) / rect.height, 0.0, 1.0);
  // std::round rounds halves away from zero.
  const double x = std::clamp(std::round(u * (framebufferSize.width - 1)), 0.0, 65535.0);
  const double y = std::clamp(std::round(v * (framebufferSize.height - 1)), 0.0, 65535.0);
  // The limit of 65535 keeps both values within uint16_t; converting a larger double would be
  // undefined behaviour.
  return FramebufferPoint{uint16_t(x), uint16_t(y)};
}

std::optional<CanvasPixelRect> shownPixels(const std::vector<zanvo::FrameRect>& rects, CanvasSize framebufferSize,
                                           CanvasRect fitted, double pixelRatio, int deviceWidth, int deviceHeight) {
  if (rects.empty() || !positive(framebufferSize) || fitted.isEmpty() || deviceWidth < 1 || deviceHeight < 1) {
    return std::nullopt;
  }
  // Inverted extremes let the first rectangle set all four bounds; the check for an empty list
  // ensures there is one.
  int64_t minX = INT64_MAX, minY = INT64_MAX, maxX = INT64_MIN, maxY = INT64_MIN;
  for (const auto& r : rects) {
    minX = std::min(minX, r.x);
    minY = std::min(minY, r.y);
    maxX = std::max(maxX, r.x + r.width);
    maxY = std::max(maxY, r.y + r.height);
  }
  // Device pixels per framebuffer pixel: 1920 pixels fitted into 960 points at a ratio of 2 give
  // 1.
  const double sx = fitted.width / framebufferSize.width * pixelRatio;
  const double sy = fitted.height / framebufferSize.height * pixelRatio;
  constexpr double margin = 2;
  // Rounding goes outwards so that partly covered pixels count. With fitted.x = 0 and sx = 0.5,
  // columns 101 to 103 span 50.5 to 51.5, which becomes 50 to 52 and, with the margin, 48 to 54.
  const double left = std::max(std::floor(fitted.x * pixelRatio + double(minX) * sx) - margin, 0.0);
  const double top = std::max(std::floor(fitted.y * pixelRatio + double(minY) * sy) - margin, 0.0);
  const double right = std::min(std::ceil(fitted.x * pixelRatio + double(maxX) * sx) + margin, double(deviceWidth));
  const double bottom = std::min(std::ceil(fitted.y * pixelRatio + double(maxY) * sy) + margin, double(deviceHeight));
  // A box wholly outside the view ends up with crossed edges after the cuts above.
  if (!(right > left) || !(bottom > top)) return std::nullopt;
  return CanvasPixelRect{int(left), int(top), int(right - left), int(bottom - top)};
}

CanvasUniforms uniforms(CanvasRect fitted, CanvasSize viewSize, const float uvScale[2]) {
  const double width = std::max(viewSize.width, 1.0);
  const double height = std::max(viewSize.height, 1.0);
  CanvasUniforms u;
  u.scale[0] = float(fitted.width / width);
  u.scale[1] = float(fitted.height / height);
  // Clip space runs from −1 to 1 with y upwards, hence the swapped subtraction for y. A midY at a
  // quarter of the height gives (0.5 − 0.25) × 2 = 0.5, above the centre.
  u.offset[0] = float((fitted.midX() / width - 0.5) * 2);
  u.offset[1] = float((0.5 - fitted.midY() / height) * 2);
  u.uvScale[0] = uvScale[0];
  u.uvScale[1] = uvScale[1];
  return u;
}

std::vector<zanvo::FrameRect> uploadRects(int64_t frameWidth, int64_t frameHeight,
                                          const std::vector<zanvo::FrameRect>& dirtyRects, bool wholeFrame) {
  if (wholeFrame || dirtyRects.empty()) return {zanvo::FrameRect{0, 0, frameWidth, frameHeight}};
  std::vector<zanvo::FrameRect> kept;
  // The result can be empty when every rectangle is dropped, unlike an empty input, which means
  // the whole frame.
  for (const auto& r : dirtyRects) {
    // Overflow-safe form of x + width <= frame width.
    if (r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && r.x <= frameWidth && r.width <= frameWidth - r.x &&
        r.y <= frameHeight && r.height <= frameHeight - r.y) {
      kept.push_back(r);
    }
  }
  return kept;
}

CanvasStagingLayout stagingLayout(const std::vector<zanvo::FrameRect>& rects) {
  CanvasStagingLayout layout;
  size_t total = 0;
  for (const auto& r : rects) {
    // Rounds up to the next multiple of 16: after a 5 × 5 rectangle of 100 bytes the next one
    // starts at 112. The final length gets no such padding.
    const size_t offset = (total + 15) & ~size_t(15);
    layout.offsets.push_back(offset);
    total = offset + size_t(r.width) * size_t(r.height) * 4;
  }
  layout.length = total;
  return layout;
}

std::optional<CanvasVideoGeometry> videoGeometry(int64_t bufferWidth, int64_t bufferHeight, int64_t targetWidth,
                                                 int64_t targetHeight) {
  if (bufferWidth < 1 || bufferHeight < 1) return std::nullopt;
  // A target below 1 becomes 1. A buffer height of 1088 with a target of 1080 shows 1080 rows, so
  // uvScale[1] is about 0.993.
  const int64_t width = std::max<int64_t>(1, std::min(bufferWidth, targetWidth));
  const int64_t height = std::max<int64_t>(1, std::min(bufferHeight, targetHeight));
  CanvasVideoGeometry g;
  g.framebufferSize = {double(width), double(height)};
  g.uvScale[0] = float(double(width) / double(bufferWidth));
  g.uvScale[1] = float(double(height) / double(bufferHeight));
  return g;
}

}  // namespace pellimor::CanvasRenderMath
