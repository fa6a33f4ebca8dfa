/*
 * Folds the change hints of successive frames into one. Rectangles add up, an unknown hint or too
 * many rectangles turns the result into a full comparison, and take hands the result out and
 * starts afresh.
 */
#include "ZanvoCodec/FrameDamageHints.hpp"

namespace zanvo {

namespace {
std::vector<FrameRect> withArea(const std::vector<FrameRect>& rects) {
  std::vector<FrameRect> kept;
  for (const auto& r : rects)
    if (r.width > 0 && r.height > 0) kept.push_back(r);
  return kept;
}
}  // namespace

FrameDamageHints FrameDamageHints::fromLegacyRects(const std::optional<std::vector<FrameRect>>& legacyRects) {
  if (!legacyRects) return unknown();
  auto kept = withArea(*legacyRects);
  if (kept.empty()) return unchanged();
  return rects(std::move(kept));
}

void DamageHintAccumulator::accumulate(const FrameDamageHints& hints) {
  // Full comparison is final until take or reset: later hints cannot narrow it.
  if (state_ == State::fullComparison) return;
  if (hints.kind() == FrameDamageHints::Kind::unknown) {
    forceFullComparison();
    return;
  }
  const auto incoming = withArea(hints.rectangles());
  if (incoming.empty()) {
    // unchanged, or rectangles that were all empty: nothing new changed.
    if (state_ == State::none) state_ = State::unchanged;
    return;
  }
  const size_t kept = state_ == State::rects ? rects_.size() : 0;
  // 60 kept plus 4 new still fit, 60 plus 5 do not. Duplicates and overlaps count separately.
  if (kept + incoming.size() > maxAccumulatedRects) {
    forceFullComparison();
    return;
  }
  if (state_ != State::rects) rects_.clear();
  rects_.insert(rects_.end(), incoming.begin(), incoming.end());
  state_ = State::rects;
}

FrameDamageHints DamageHintAccumulator::take() {
  // Also the answer when nothing was accumulated.
  FrameDamageHints result = FrameDamageHints::unknown();
  switch (state_) {
    case State::none:
    case State::fullComparison:
      break;
    case State::unchanged:
      result = FrameDamageHints::unchanged();
      break;
    case State::rects:
      result = rects_.empty() ? FrameDamageHints::unchanged() : FrameDamageHints::rects(rects_);
      break;
  }
  reset();
  return result;
}

}  // namespace zanvo
