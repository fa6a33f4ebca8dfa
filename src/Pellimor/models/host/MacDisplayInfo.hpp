#pragma once

#include "ZanvoCodec/FrameDamageHints.hpp"
#include "ZanvoRelayProtocol/DisplayDescriptor.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellimor {

/// A rectangle in global display points (or, for dirty rectangles, in frame
/// pixels before rounding).
struct PointRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const PointRect&) const = default;
};

/// One display as the platform reports it.
struct PlatformDisplay {
  uint32_t displayID = 0;
  /// The current mode's pixel size; absent when the platform has no mode.
  std::optional<int64_t> modePixelWidth;
  std::optional<int64_t> modePixelHeight;
  /// The display's size in points.
  int64_t width = 0;
  int64_t height = 0;
  /// The display's bounds in global points.
  PointRect bounds;
  bool operator==(const PlatformDisplay&) const = default;
};

/// One capturable display as the host sees it.
struct MacDisplayInfo {
  uint32_t displayID = 0;
  /// Capture size after scaling: even, at least 16, no side above 16384.
  int64_t pixelWidth = 0;
  int64_t pixelHeight = 0;
  PointRect pointBounds;
  /// `pixelWidth` over the display's width in points (at least 1 point).
  double backingScaleFactor = 1;
  /// "Main Display (W×H)" or "Display N (W×H)".
  std::string title;

  bool operator==(const MacDisplayInfo&) const = default;

  /// The record viewers receive; `isPrimary` when `displayID` is
  /// `mainDisplayID`. Origins are truncated towards zero (non-finite or
  /// out-of-range origins give 0).
  zanvo::DisplayDescriptor descriptor(uint32_t mainDisplayID) const;
};

/// The capture size of a display of w × h pixels: sides of at most 16384
/// are kept, a larger one is scaled down to 16384 with the other side by the
/// same factor (rounded half away from zero); then each side below 16 becomes
/// 16 and an odd side loses one pixel. Sizes below 1 count as 1.
struct CaptureSize {
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const CaptureSize&) const = default;
};
CaptureSize captureSize(int64_t pixelWidth, int64_t pixelHeight);

/// Describes `display`, at position `index` of the platform's list.
MacDisplayInfo makeDisplayInfo(const PlatformDisplay& display, std::size_t index, uint32_t mainDisplayID);

/// Damage hints from the platform's dirty rectangles for a frame of
/// width × height: no list gives unknown; each rectangle is rounded outwards
/// and clipped to the frame, and dropped when nothing is left; no rectangle
/// left gives unchanged. A rectangle with an edge that is not a finite number
/// makes the whole hint unknown: its area cannot be known.
zanvo::FrameDamageHints dirtyRectHints(const std::optional<std::vector<PointRect>>& dirtyRects, int64_t width,
                                       int64_t height);

}  // namespace pellimor
