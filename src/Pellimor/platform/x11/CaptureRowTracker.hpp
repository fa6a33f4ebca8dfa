#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ZanvoCodec/FrameRect.hpp"

namespace pellimor {

/// What of each shared-memory image still shows an older screen, so that a
/// capture reads only that again rather than the whole monitor.
///
/// Each image is known by a key (its address). An image read in full holds
/// the screen as it was then; every later change reported for the screen is
/// stale in every image but the one being read, and what an image had a
/// cursor drawn into is stale in that image. Images the tracker has not seen
/// are stale everywhere. Each row keeps the span of columns stale in it.
/// Not thread-safe (the capture's strand).
class CaptureRowTracker {
 public:
  /// Rows closer than this are read as one area, and more than `maxAreas`
  /// areas, or more than three quarters of the image, become one read of
  /// the whole image: each area costs a round trip. An area at least three
  /// quarters as wide as the image is read in whole rows.
  static constexpr int64_t mergeGap = 16;
  static constexpr std::size_t maxAreas = 8;

  /// Images of `width` × `height` (each at least 1; smaller counts as 1).
  CaptureRowTracker(int64_t width, int64_t height);

  /// Starts the next frame in `image`: `changed` holds what was reported
  /// changed since the last frame (clipped to the image), `everything` says
  /// the changes are not known. Returns the areas to read into `image` (top
  /// to bottom, not overlapping) and counts them as read; the changes become
  /// stale in every other image.
  std::vector<zanvo::FrameRect> startFrame(const void* image, const std::vector<zanvo::FrameRect>& changed,
                                           bool everything);

  /// `image` shows something other than the screen in `area` (a cursor drawn
  /// over it): it is read again next time.
  void markDrawn(const void* image, const zanvo::FrameRect& area);
  /// `image`'s content is unknown (a read failed): it is read whole next time.
  void forget(const void* image);

 private:
  struct Span {
    int64_t left = 0;
    int64_t right = 0;  // empty when right <= left
  };
  struct Entry {
    const void* image = nullptr;
    std::vector<Span> rows;
  };
  Entry& entryOf(const void* image);
  void mark(std::vector<Span>& rows, const zanvo::FrameRect& area) const;
  void markAll(std::vector<Span>& rows) const;

  int64_t width_;
  int64_t height_;
  std::vector<Entry> entries_;
};

}  // namespace pellimor
