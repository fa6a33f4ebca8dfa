/*
 * Overlap, bounding box and difference of rectangles whose right and bottom edges are exclusive.
 * The difference is built on the overlap.
 */
#include "ZanvoCodec/FrameRect.hpp"

#include <algorithm>

namespace zanvo {

std::optional<FrameRect> FrameRect::intersection(const FrameRect& other) const {
  const int64_t left = std::max(x, other.x);
  const int64_t right = std::min(maxX(), other.maxX());
  // Touching edges do not overlap: spans 0 to 10 and 10 to 20 give left 10 and right 10.
  if (left >= right) return std::nullopt;
  const int64_t top = std::max(y, other.y);
  const int64_t bottom = std::min(maxY(), other.maxY());
  if (top >= bottom) return std::nullopt;
  return FrameRect{left, top, right - left, bottom - top};
}

FrameRect FrameRect::unionWith(const FrameRect& other) const {
  // Otherwise the origin of an empty rectangle would stretch the box.
  if (isEmpty()) return other;
  if (other.isEmpty()) return *this;
  const int64_t minX = std::min(x, other.x);
  const int64_t minY = std::min(y, other.y);
  return FrameRect{minX, minY, std::max(maxX(), other.maxX()) - minX, std::max(maxY(), other.maxY()) - minY};
}

std::vector<FrameRect> FrameRect::subtracting(const FrameRect& other) const {
  if (isEmpty()) return {};
  const auto overlap = intersection(other);
  if (!overlap) return {*this};
  const FrameRect& i = *overlap;
  std::vector<FrameRect> pieces;
  // Top and bottom take the full width, left and right only the overlap's height. Cutting 4 × 4 at
  // (3, 3) from 10 × 10 at (0, 0) leaves 30 + 30 + 12 + 12 = 84 pixels.
  if (y < i.y) pieces.push_back({x, y, width, i.y - y});
  if (i.maxY() < maxY()) pieces.push_back({x, i.maxY(), width, maxY() - i.maxY()});
  if (x < i.x) pieces.push_back({x, i.y, i.x - x, i.height});
  if (i.maxX() < maxX()) pieces.push_back({i.maxX(), i.y, maxX() - i.maxX(), i.height});
  return pieces;
}

}  // namespace zanvo
