#pragma once

#include "ZanvoCodec/FrameRect.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace pellimor {

/// Recent damage per frame revision, so that the canvas uploads only what
/// changed since the revision it last uploaded. An entry with no rectangles
/// marks a full frame. Bounded: at most `capacity` entries, oldest first, and
/// a query that would return more than `maxRectangles` rectangles answers
/// "everything" (nothing) instead, which costs one full upload.
class DirtyRectJournal {
 public:
  static constexpr std::size_t capacity = 24;
  static constexpr std::size_t maxRectangles = 64;

  struct Entry {
    uint64_t revision = 0;
    std::vector<zanvo::FrameRect> rects;
    bool operator==(const Entry&) const = default;
  };

  /// Appends `revision` with its rectangles (empty: a full-frame marker),
  /// dropping the oldest entries beyond `capacity`.
  void append(uint64_t revision, std::vector<zanvo::FrameRect> rects);
  void clear() { entries_.clear(); }

  /// The rectangles changed after `since` up to `currentRevision`, in
  /// journal order with duplicates and overlaps kept; nothing when the whole
  /// frame must be uploaded: `since` 0 or not older than `currentRevision`,
  /// an empty journal, a history that no longer reaches back to `since` + 1,
  /// a full-frame marker after `since`, or more than `maxRectangles`.
  std::optional<std::vector<zanvo::FrameRect>> rects(uint64_t since, uint64_t currentRevision) const;

  const std::deque<Entry>& entries() const { return entries_; }

 private:
  std::deque<Entry> entries_;
};

}  // namespace pellimor
