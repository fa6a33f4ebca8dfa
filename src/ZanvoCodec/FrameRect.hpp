#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace zanvo {

/// An integer rectangle in framebuffer pixels. Negative origins are
/// representable; nothing here normalises them.
struct FrameRect {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;

  int64_t maxX() const { return x + width; }
  int64_t maxY() const { return y + height; }
  /// Width or height below 1.
  bool isEmpty() const { return width < 1 || height < 1; }

  /// The overlap of the two rectangles; absent when it has no area.
  std::optional<FrameRect> intersection(const FrameRect& other) const;
  /// The bounding rectangle (`union` is a keyword, hence the name); an empty
  /// side yields the other one unchanged.
  FrameRect unionWith(const FrameRect& other) const;
  /// The parts of this rectangle outside `other` (at most four, in the order
  /// top, bottom, left, right; never overlapping).
  std::vector<FrameRect> subtracting(const FrameRect& other) const;

  bool operator==(const FrameRect&) const = default;
};

}  // namespace zanvo

template <>
struct std::hash<zanvo::FrameRect> {
  size_t operator()(const zanvo::FrameRect& r) const noexcept {
    size_t h = std::hash<int64_t>{}(r.x);
    for (int64_t v : {r.y, r.width, r.height}) h = h * 1000003u ^ std::hash<int64_t>{}(v);
    return h;
  }
};
