#pragma once

#include <optional>
#include <vector>

#include "ZanvoCodec/FrameBuffer.hpp"
#include "ZanvoCodec/FrameDamageHints.hpp"

namespace zanvo {

/// Finds the changed areas of a frame by comparing it, tile by tile and only
/// where the hints allow, with the frame it saw last; returns coalesced dirty
/// rectangles. Hints are trusted: a change outside them is not detected.
class TileDamageDetector {
 public:
  static constexpr int64_t defaultMaxCoalescedRectangles = 512;

  /// Both arguments must be at least 1; a smaller one is a programming error
  /// (throws std::invalid_argument).
  explicit TileDamageDetector(int64_t tileSize, int64_t maxCoalescedRectangles = defaultMaxCoalescedRectangles);

  int64_t tileSize() const { return tileSize_; }
  int64_t maxCoalescedRectangles() const { return maxCoalescedRectangles_; }
  const std::optional<FrameBuffer>& previousFrame() const { return previousFrame_; }

  /// The dirty rectangles of `frame` against the previous frame, which the
  /// frame then replaces (except for an empty frame, an `unchanged` hint or a
  /// hint list with no area). A first frame or a new size is wholly dirty.
  /// More than `maxCoalescedRectangles` results collapse to their bounding box.
  std::vector<FrameRect> detectDirtyRects(const FrameBuffer& frame, const FrameDamageHints& damageHints);
  /// No list or an empty list means unknown, otherwise the rectangles.
  std::vector<FrameRect> detectDirtyRects(const FrameBuffer& frame,
                                          const std::optional<std::vector<FrameRect>>& osDirtyHints);
  /// Forgets the previous frame; the next frame counts as wholly dirty.
  void reset() { previousFrame_.reset(); }

 private:
  std::vector<FrameRect> coalesce(const std::vector<uint8_t>& dirty, int64_t columns, int64_t rows, int64_t width,
                                  int64_t height) const;

  int64_t tileSize_;
  int64_t maxCoalescedRectangles_;
  std::optional<FrameBuffer> previousFrame_;
};

}  // namespace zanvo
