/*
 * Compares each frame with a retained one and reports the changed areas as rectangles. The hints
 * select candidate tiles in a byte grid, the comparison promotes those whose pixels differ, and
 * `coalesce` joins the dirty tiles into rectangles. The retained frame is replaced on a first
 * frame, a size change or a completed comparison; the other exits keep the old one, so later
 * frames are still measured against it. That state has no lock, so calls on one detector must not
 * overlap.
 */
#include "ZanvoCodec/TileDamageDetector.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zanvo {

TileDamageDetector::TileDamageDetector(int64_t tileSize, int64_t maxCoalescedRectangles)
    : tileSize_(tileSize), maxCoalescedRectangles_(maxCoalescedRectangles) {
  // A tile size of 0 would divide by zero in the grid arithmetic, and `coalesce` relies on the cap
  // being at least 1.
  if (tileSize < 1 || maxCoalescedRectangles < 1) {
    throw std::invalid_argument("TileDamageDetector needs a tile size and a rectangle cap of at least 1");
  }
}

std::vector<FrameRect> TileDamageDetector::detectDirtyRects(
    const FrameBuffer& frame, const std::optional<std::vector<FrameRect>>& osDirtyHints) {
  if (!osDirtyHints || osDirtyHints->empty()) return detectDirtyRects(frame, FrameDamageHints::unknown());
  return detectDirtyRects(frame, FrameDamageHints::rects(*osDirtyHints));
}

std::vector<FrameRect> TileDamageDetector::detectDirtyRects(const FrameBuffer& frame,
                                                            const FrameDamageHints& damageHints) {
  const int64_t width = frame.width();
  const int64_t height = frame.height();
  if (width <= 0 || height <= 0) return {};
  if (!previousFrame_ || previousFrame_->width() != width || previousFrame_->height() != height) {
    previousFrame_ = frame;
    return {FrameRect{0, 0, width, height}};
  }
  if (damageHints.kind() == FrameDamageHints::Kind::unchanged) return {};

  const int64_t t = tileSize_;
  // Rounds up so that a partial tile at the edge gets its own column: width 100 with tile size 32
  // gives 131 / 32 = 4 columns, the last only 4 pixels wide.
  const int64_t columns = (width + t - 1) / t;
  const int64_t rows = (height + t - 1) / t;
  // 0: not a candidate, 1: candidate still clean, 2: dirty.
  std::vector<uint8_t> tiles(size_t(columns * rows), 0);
  if (damageHints.kind() == FrameDamageHints::Kind::unknown) {
    std::fill(tiles.begin(), tiles.end(), 1);
  } else {
    bool any = false;
    for (const auto& r : damageHints.rectangles()) {
      if (r.width <= 0 || r.height <= 0) continue;
      any = true;
      // Clamping keeps the tile indices inside the grid. Using `firstX` as the lower bound for
      // `lastX` keeps the range non-empty, so a hint beyond the right edge still selects the edge
      // tile: with width 100 and x = 200 both become 99.
      const int64_t firstX = std::clamp<int64_t>(r.x, 0, width - 1);
      const int64_t lastX = std::clamp<int64_t>(r.x + r.width - 1, firstX, width - 1);
      const int64_t firstY = std::clamp<int64_t>(r.y, 0, height - 1);
      const int64_t lastY = std::clamp<int64_t>(r.y + r.height - 1, firstY, height - 1);
      for (int64_t i = firstY / t; i <= std::min(lastY / t, rows - 1); ++i)
        for (int64_t j = firstX / t; j <= std::min(lastX / t, columns - 1); ++j) tiles[size_t(i * columns + j)] = 1;
    }
    if (!any) return {};
  }

  // Rows of a band are walked in memory order, each compared only in the
  // tiles that are candidates and not yet found dirty, so both frames stream
  // through the cache once.
  const uint8_t* current = frame.data();
  const uint8_t* previous = previousFrame_->data();
  // Offsets built from this one stride index both frames, so frames of equal size must also have
  // equal row lengths.
  const int64_t stride = frame.bytesPerRow();
  for (int64_t i = 0; i < rows; ++i) {
    uint8_t* band = tiles.data() + i * columns;
    const int64_t top = i * t;
    const int64_t bottom = std::min(height, top + t);
    for (int64_t y = top; y < bottom; ++y) {
      bool open = false;
      const int64_t rowOffset = y * stride;
      for (int64_t j = 0; j < columns; ++j) {
        if (band[j] != 1) continue;
        const int64_t left = j * t;
        const size_t bytes = size_t(4 * (std::min(width, left + t) - left));
        // All four bytes of a pixel are compared, so a difference in the fourth byte alone also
        // makes the tile dirty.
        if (std::memcmp(current + rowOffset + 4 * left, previous + rowOffset + 4 * left, bytes) != 0) {
          band[j] = 2;
        } else {
          open = true;
        }
      }
      // No candidate in this band is still clean, so its remaining rows cannot change the outcome.
      // A band without candidates stops here after its first row.
      if (!open) break;
    }
  }
  previousFrame_ = frame;
  return coalesce(tiles, columns, rows, width, height);
}

std::vector<FrameRect> TileDamageDetector::coalesce(const std::vector<uint8_t>& dirty, int64_t columns, int64_t rows,
                                                    int64_t width, int64_t height) const {
  const int64_t t = tileSize_;
  std::vector<FrameRect> merged;
  for (int64_t i = 0; i < rows; ++i) {
    int64_t j = 0;
    while (j < columns) {
      if (dirty[size_t(i * columns + j)] != 2) {
        ++j;
        continue;
      }
      const int64_t start = j;
      while (j < columns && dirty[size_t(i * columns + j)] == 2) ++j;
      // The last tile is cut to the frame: with tile size 32 and width 100, dirty columns 2 and 3
      // give x = 64 and width min(100, 128) - 64 = 36.
      const FrameRect run{start * t, i * t, std::min(width, j * t) - start * t, std::min(height, (i + 1) * t) - i * t};
      // A rectangle grows downwards only when its bottom edge meets this band's top and both x and
      // width agree. Runs of another width start a new rectangle, so the results never overlap.
      // The search goes backwards because the most recent bands are at the end.
      auto match = std::find_if(merged.rbegin(), merged.rend(), [&](const FrameRect& r) {
        return r.x == run.x && r.width == run.width && r.maxY() == run.y;
      });
      if (match != merged.rend()) {
        match->height += run.height;
      } else {
        merged.push_back(run);
      }
    }
  }
  if (int64_t(merged.size()) > maxCoalescedRectangles_) {
    // The cap is at least 1, so `merged` holds two or more entries here and `front()` exists.
    FrameRect bounds = merged.front();
    for (const auto& r : merged) bounds = bounds.unionWith(r);
    return {bounds};
  }
  return merged;
}

}  // namespace zanvo
