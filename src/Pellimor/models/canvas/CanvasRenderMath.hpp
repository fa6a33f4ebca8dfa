#pragma once

#include "Pellimor/models/canvas/CanvasGeometry.hpp"
#include "ZanvoCodec/FrameRect.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace pellimor {

/// The vertex stage's inputs: the unit quad's corners (−1, −1) … (1, 1) are
/// multiplied by `scale` and moved by `offset` in clip space; texture
/// coordinates (0, 1) … (1, 0) are multiplied by `uvScale`, so texture row 0
/// is at the top of the picture.
struct CanvasUniforms {
  float scale[2] = {0, 0};
  float offset[2] = {0, 0};
  float uvScale[2] = {1, 1};
  bool operator==(const CanvasUniforms&) const = default;
};

/// Where the rectangles of one upload lie in its staging buffer: rectangle i
/// at `offsets[i]`, rows tightly packed (width × 4 bytes), each offset a
/// multiple of 16; `length` bytes in all.
struct CanvasStagingLayout {
  std::vector<size_t> offsets;
  size_t length = 0;
  bool operator==(const CanvasStagingLayout&) const = default;
};

/// A rectangle of a view's device pixels, origin at the top left.
struct CanvasPixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const CanvasPixelRect&) const = default;
};

/// The part of a decoded video buffer that is shown.
struct CanvasVideoGeometry {
  /// The picture's size in pixels: the target cut to the buffer, at least 1.
  CanvasSize framebufferSize;
  /// The fraction of the buffer holding the picture, per axis.
  float uvScale[2] = {1, 1};
};

/// The canvas renderer's arithmetic, apart from any graphics API.
namespace CanvasRenderMath {

/// Where a picture of `framebufferSize` pixels lies in a view: aspect-fitted,
/// scaled by `zoomScale` about the view's centre and moved by `panOffset`.
/// The zero rectangle when a side of either size (or of the fit) is not positive.
CanvasRect fittedRect(CanvasSize framebufferSize, CanvasSize viewSize, double zoomScale, CanvasSize panOffset);

/// The framebuffer pixel under a view point; a point outside the picture maps
/// to the nearest edge pixel (rounding halves away from zero, each axis
/// limited to 0…65535). None without a picture or with an empty fit.
std::optional<FramebufferPoint> framebufferPoint(CanvasPoint viewPoint, CanvasSize viewSize,
                                                 CanvasSize framebufferSize, double zoomScale, CanvasSize panOffset);

/// The uniforms that draw `fitted` in a view of `viewSize` (sides below 1 count as 1).
CanvasUniforms uniforms(CanvasRect fitted, CanvasSize viewSize, const float uvScale[2]);

/// The rectangles of a frame to copy: those inside the frame (x, y ≥ 0,
/// positive sizes, not reaching past the right or bottom edge), in order; a
/// rectangle reaching outside is dropped whole, not clipped. With
/// `wholeFrame`, or an empty list, one rectangle covering the frame.
std::vector<zanvo::FrameRect> uploadRects(int64_t frameWidth, int64_t frameHeight,
                                          const std::vector<zanvo::FrameRect>& dirtyRects, bool wholeFrame);

/// The device pixels of a view of `deviceWidth` × `deviceHeight` that show
/// the framebuffer rectangles `rects` of a picture of `framebufferSize`
/// drawn at `fitted` (view points, `pixelRatio` device pixels a point): one
/// box around them all, grown by two pixels on every side for the reach of
/// the linear filter, cut to the view. None when none of it is in view.
std::optional<CanvasPixelRect> shownPixels(const std::vector<zanvo::FrameRect>& rects, CanvasSize framebufferSize,
                                           CanvasRect fitted, double pixelRatio, int deviceWidth, int deviceHeight);

/// Packs the rectangles one after another at 16-byte aligned offsets.
CanvasStagingLayout stagingLayout(const std::vector<zanvo::FrameRect>& rects);

/// The shown part of a `bufferWidth` × `bufferHeight` video buffer for a
/// picture of `targetWidth` × `targetHeight`; none for a buffer side below 1.
std::optional<CanvasVideoGeometry> videoGeometry(int64_t bufferWidth, int64_t bufferHeight, int64_t targetWidth,
                                                 int64_t targetHeight);

}  // namespace CanvasRenderMath

}  // namespace pellimor
