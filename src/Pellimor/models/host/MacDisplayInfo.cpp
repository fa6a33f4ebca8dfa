/*
 * Converts what the platform reports about displays and changed areas into the sizes, titles and
 * damage hints used by the host. makeDisplayInfo passes the pixel size through captureSize and
 * derives the title and scale from the result; descriptor then turns that record into the one
 * viewers receive. dirtyRectHints stands apart and maps fractional rectangles to whole pixels of a
 * frame.
 */
#include "Pellimor/models/host/MacDisplayInfo.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pellimor {

namespace {

constexpr int64_t kMaxCaptureSide = 16384;
constexpr int64_t kMinCaptureSide = 16;

// The minimum is itself even, so both paths return an even side: 17 gives 16, 1081 gives 1080.
int64_t evenCaptureSide(int64_t side) {
  if (side < kMinCaptureSide) return kMinCaptureSide;
  return side - (side % 2);
}

// Truncates towards zero; values that do not fit (or are not numbers) give 0.
int64_t truncatedOrZero(double value) {
  if (!std::isfinite(value)) return 0;
  // Just below 2^63 (about 9.22e18), because casting a double outside the range of int64_t is
  // undefined.
  constexpr double limit = 9.0e18;
  if (value >= limit || value <= -limit) return 0;
  return static_cast<int64_t>(value);
}

}  // namespace

zanvo::DisplayDescriptor MacDisplayInfo::descriptor(uint32_t mainDisplayID) const {
  zanvo::DisplayDescriptor d;
  d.id = displayID;
  d.name = title;
  d.width = pixelWidth;
  d.height = pixelHeight;
  d.originX = truncatedOrZero(pointBounds.x);
  d.originY = truncatedOrZero(pointBounds.y);
  d.isPrimary = displayID == mainDisplayID;
  d.backingScaleFactor = backingScaleFactor;
  return d;
}

CaptureSize captureSize(int64_t pixelWidth, int64_t pixelHeight) {
  // At least 1, so the division by the larger side below cannot be by zero.
  const int64_t w = std::max<int64_t>(pixelWidth, 1);
  const int64_t h = std::max<int64_t>(pixelHeight, 1);
  const int64_t larger = std::max(w, h);
  if (larger <= kMaxCaptureSide) return {evenCaptureSide(w), evenCaptureSide(h)};
  // Scaled in floating point: the products of two display sizes would not
  // fit 32 bits, and long double keeps every 64-bit side exact enough here.
  const long double scale = static_cast<long double>(kMaxCaptureSide) / static_cast<long double>(larger);
  // For 20000 × 10000 the scale is 0.8192, giving 16384 × 8192. A very thin display loses its
  // proportions: 32768 × 20 scales to 16384 × 10, and the short side is then raised to 16.
  const auto scaled = [scale](int64_t side) {
    return std::min<int64_t>(static_cast<int64_t>(std::llround(scale * static_cast<long double>(side))),
                             kMaxCaptureSide);
  };
  return {evenCaptureSide(scaled(w)), evenCaptureSide(scaled(h))};
}

MacDisplayInfo makeDisplayInfo(const PlatformDisplay& display, std::size_t index, uint32_t mainDisplayID) {
  // Without a mode the size in points stands in for the pixel size.
  const int64_t modeWidth = display.modePixelWidth.value_or(display.width);
  const int64_t modeHeight = display.modePixelHeight.value_or(display.height);
  const CaptureSize size = captureSize(modeWidth, modeHeight);
  MacDisplayInfo info;
  info.displayID = display.displayID;
  info.pixelWidth = size.width;
  info.pixelHeight = size.height;
  info.pointBounds = display.bounds;
  // Uses the size after scaling: 3840 captured pixels over 1920 points give 2, and a display
  // scaled down to fit gets a smaller factor.
  info.backingScaleFactor =
      static_cast<double>(size.width) / static_cast<double>(std::max<int64_t>(display.width, 1));
  const std::string resolution = std::to_string(size.width) + "\u00D7" + std::to_string(size.height);
  info.title = display.displayID == mainDisplayID ? "Main Display (" + resolution + ")"
                                                  : "Display " + std::to_string(index + 1) + " (" + resolution + ")";
  return info;
}

zanvo::FrameDamageHints dirtyRectHints(const std::optional<std::vector<PointRect>>& dirtyRects, int64_t width,
                                       int64_t height) {
  if (!dirtyRects) return zanvo::FrameDamageHints::unknown();
  std::vector<zanvo::FrameRect> kept;
  for (const PointRect& r : *dirtyRects) {
    const double minX = r.x, minY = r.y, maxX = r.x + r.width, maxY = r.y + r.height;
    // The far edges are tested too, since x + width can overflow to infinity even when both are
    // finite.
    if (!std::isfinite(minX) || !std::isfinite(minY) || !std::isfinite(maxX) || !std::isfinite(maxY)) {
      return zanvo::FrameDamageHints::unknown();
    }
    if (!(r.width > 0) || !(r.height > 0)) continue;  // null and empty rectangles
    // Clamping in double first keeps every conversion below in range.
    const double x0 = std::max(std::floor(minX), 0.0);
    const double y0 = std::max(std::floor(minY), 0.0);
    const double x1 = std::min(std::ceil(maxX), static_cast<double>(width));
    const double y1 = std::min(std::ceil(maxY), static_cast<double>(height));
    // A rectangle outside the frame ends up reversed: x = 120 in a frame 100 wide gives x0 = 120
    // and x1 = 100.
    if (!(x0 < x1) || !(y0 < y1)) continue;
    const auto ix0 = static_cast<int64_t>(x0), iy0 = static_cast<int64_t>(y0);
    // With x = 10.2 and width = 5.5 the edges become 10 and 16, so the width is 6.
    kept.push_back({ix0, iy0, static_cast<int64_t>(x1) - ix0, static_cast<int64_t>(y1) - iy0});
  }
  if (kept.empty()) return zanvo::FrameDamageHints::unchanged();
  return zanvo::FrameDamageHints::rects(std::move(kept));
}

}  // namespace pellimor
