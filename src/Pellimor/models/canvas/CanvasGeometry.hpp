#pragma once

#include <cstdint>

namespace pellimor {

/// Canvas geometry in view points, y growing downwards. A pan is the
/// displacement of the picture's centre from the view's centre.
struct CanvasSize {
  double width = 0;
  double height = 0;
  bool operator==(const CanvasSize&) const = default;
};

struct CanvasPoint {
  double x = 0;
  double y = 0;
  bool operator==(const CanvasPoint&) const = default;
};

struct CanvasRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  bool isEmpty() const { return !(width > 0) || !(height > 0); }
  bool operator==(const CanvasRect&) const = default;
};

/// A framebuffer pixel, (0, 0) at the top-left, as RFB pointer events carry it.
struct FramebufferPoint {
  uint16_t x = 0;
  uint16_t y = 0;
  bool operator==(const FramebufferPoint&) const = default;
};

}  // namespace pellimor
