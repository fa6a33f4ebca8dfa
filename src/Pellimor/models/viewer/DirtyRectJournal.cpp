/*
 * Stores damage per revision and joins it into one list for a reader that is some revisions
 * behind. The range check trusts the front entry to be the oldest, so revisions must be appended
 * in rising order.
 */
#include "Pellimor/models/viewer/DirtyRectJournal.hpp"

namespace pellimor {

void DirtyRectJournal::append(uint64_t revision, std::vector<zanvo::FrameRect> rects) {
  entries_.push_back(Entry{revision, std::move(rects)});
  while (entries_.size() > capacity) entries_.pop_front();
}

// With revisions 5 to 8 held and 8 current, `since` 6 joins the rectangles of 7 and 8, `since` 4
// still works because 5 is held, and `since` 3 gives nothing.
std::optional<std::vector<zanvo::FrameRect>> DirtyRectJournal::rects(uint64_t since, uint64_t currentRevision) const {
  if (since == 0 || since >= currentRevision || entries_.empty()) return std::nullopt;
  // since + 1 cannot wrap: since < currentRevision.
  if (since + 1 < entries_.front().revision) return std::nullopt;
  std::vector<zanvo::FrameRect> out;
  for (const Entry& entry : entries_) {
    if (entry.revision <= since) continue;
    if (entry.rects.empty()) return std::nullopt;
    out.insert(out.end(), entry.rects.begin(), entry.rects.end());
    if (out.size() > maxRectangles) return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace pellimor
