/*
 * Keeps one span of stale columns per row for each image key and turns the spans into a short list
 * of rectangles to read. startFrame adds the new changes to the spans of every known image, then
 * converts and empties those of the image being filled, so an image unused for several frames
 * gathers the changes of them all. markDrawn and forget make rows stale again, so for the same
 * frame they come after startFrame.
 */
#include "Pellimor/platform/x11/CaptureRowTracker.hpp"

#include <algorithm>

namespace pellimor {

using zanvo::FrameRect;

CaptureRowTracker::CaptureRowTracker(int64_t width, int64_t height)
    : width_(std::max<int64_t>(width, 1)), height_(std::max<int64_t>(height, 1)) {}

CaptureRowTracker::Entry& CaptureRowTracker::entryOf(const void* image) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.image == image; });
  if (it != entries_.end()) return *it;
  // Never read: all of it is stale.
  entries_.push_back({image, std::vector<Span>(static_cast<size_t>(height_), Span{0, width_})});
  return entries_.back();
}

void CaptureRowTracker::markAll(std::vector<Span>& rows) const { std::fill(rows.begin(), rows.end(), Span{0, width_}); }

void CaptureRowTracker::mark(std::vector<Span>& rows, const FrameRect& area) const {
  if (area.width <= 0 || area.height <= 0) return;
  const int64_t left = std::clamp<int64_t>(area.x, 0, width_), right = std::clamp<int64_t>(area.maxX(), 0, width_);
  const int64_t top = std::clamp<int64_t>(area.y, 0, height_), bottom = std::clamp<int64_t>(area.maxY(), 0, height_);
  // An area wholly left of the image clamps to {0, 0}; merged below, it would stretch a span {50,
  // 60} to {0, 60}.
  if (left >= right) return;
  for (int64_t y = top; y < bottom; ++y) {
    Span& span = rows[size_t(y)];
    if (span.right <= span.left) {
      span = {left, right};
    } else {
      span = {std::min(span.left, left), std::max(span.right, right)};
    }
  }
}

std::vector<FrameRect> CaptureRowTracker::startFrame(const void* image, const std::vector<FrameRect>& changed,
                                                     bool everything) {
  // The reference stays valid because nothing below adds to entries_.
  Entry& target = entryOf(image);
  for (Entry& other : entries_) {
    if (other.image == image) continue;
    if (everything) {
      markAll(other.rows);
    } else {
      for (const FrameRect& area : changed) mark(other.rows, area);
    }
  }
  std::vector<Span>& rows = target.rows;
  if (everything) markAll(rows);
  for (const FrameRect& area : changed) mark(rows, area);

  // Runs of stale rows, merged across short gaps, each as wide as the
  // widest of its rows.
  std::vector<FrameRect> areas;
  for (int64_t y = 0; y < height_; ++y) {
    const Span span = rows[size_t(y)];
    if (span.right <= span.left) continue;
    FrameRect row{span.left, y, span.right - span.left, 1};
    // With rows 0 to 9 gathered, maxY() is 10: a stale row 25 still joins them, row 26 starts a
    // new area.
    if (!areas.empty() && y - areas.back().maxY() < mergeGap) {
      FrameRect& last = areas.back();
      const int64_t left = std::min(last.x, row.x), right = std::max(last.maxX(), row.maxX());
      last = {left, last.y, right - left, y + 1 - last.y};
    } else {
      areas.push_back(row);
    }
  }
  // Cleared before the caller has read anything, so a failed read must be followed by forget.
  std::fill(rows.begin(), rows.end(), Span{});
  int64_t area = 0;
  for (FrameRect& a : areas) {
    // Widened before the sum, so the added columns count towards the three-quarter limit below.
    if (4 * a.width >= 3 * width_) a = {0, a.y, width_, a.height};
    area += a.width * a.height;
  }
  if (areas.size() > maxAreas || 4 * area > 3 * width_ * height_) return {FrameRect{0, 0, width_, height_}};
  return areas;
}

void CaptureRowTracker::markDrawn(const void* image, const FrameRect& area) { mark(entryOf(image).rows, area); }

void CaptureRowTracker::forget(const void* image) { markAll(entryOf(image).rows); }

}  // namespace pellimor
