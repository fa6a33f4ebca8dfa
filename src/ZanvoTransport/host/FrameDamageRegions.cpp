/*
 * Rectangle arithmetic on frame damage, plus the budget of unanswered fences. The functions keep
 * no state: the caller holds the damage, normalizes it, then splits it by the region being served.
 */
#include "ZanvoTransport/host/FrameDamageRegions.hpp"

#include <algorithm>
#include <cmath>

namespace zanvo {

std::vector<FrameRect> normalizeDamage(const std::vector<FrameRect>& rects, const FrameRect& bounds) {
  std::vector<FrameRect> result;
  for (const FrameRect& rect : rects) {
    auto clipped = rect.intersection(bounds);
    if (!clipped) continue;
    // What is left of this rectangle after each earlier one: 10 wide from x 0, with x 0 to 4
    // already taken, leaves x 4 to 10.
    std::vector<FrameRect> pieces{*clipped};
    for (const FrameRect& taken : result) {
      std::vector<FrameRect> next;
      for (const FrameRect& piece : pieces) {
        auto rest = piece.subtracting(taken);
        next.insert(next.end(), rest.begin(), rest.end());
      }
      pieces = std::move(next);
      if (pieces.empty()) break;
    }
    result.insert(result.end(), pieces.begin(), pieces.end());
    if (result.size() > maxNormalizedDamageRects) return {bounds};
  }
  return result;
}

std::pair<std::vector<FrameRect>, std::vector<FrameRect>> splitDamage(const std::vector<FrameRect>& rects,
                                                                      const std::optional<FrameRect>& targetRegion) {
  if (!targetRegion || targetRegion->width <= 0 || targetRegion->height <= 0) return {rects, {}};
  std::vector<FrameRect> delivered, kept;
  for (const FrameRect& rect : rects) {
    if (auto inside = rect.intersection(*targetRegion)) delivered.push_back(*inside);
    for (const FrameRect& outside : rect.subtracting(*targetRegion)) {
      if (!outside.isEmpty()) kept.push_back(outside);
    }
  }
  return {std::move(delivered), std::move(kept)};
}

int framesInFlightBudget(double rttMs) {
  if (!std::isfinite(rttMs)) return 2;
  // 50 ms is 1.5 frame times, rounded up to 2, giving 3 frames; 0 ms is lifted to 1 and gives 2;
  // 300 ms is 9, held at 7, and gives 8.
  double k = std::ceil(std::max(rttMs, 0.0) / 33.333333333333336);
  k = std::clamp(k, 1.0, 7.0);
  return static_cast<int>(k) + 1;
}

}  // namespace zanvo
