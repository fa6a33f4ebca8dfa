#pragma once

#include "ZanvoCodec/FrameRect.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace zanvo {

/// The most rectangles damage is kept as; beyond it, the whole bounds.
inline constexpr std::size_t maxNormalizedDamageRects = 512;

/// Clips `rects` to `bounds` and makes them disjoint, keeping their order
/// (each rectangle loses what earlier ones already cover). More than 512
/// pieces collapse into `bounds` alone.
std::vector<FrameRect> normalizeDamage(const std::vector<FrameRect>& rects, const FrameRect& bounds);

/// Splits damage into what lies inside `targetRegion` (delivered now) and
/// what lies outside (kept for later). No region, or one without area,
/// delivers everything.
std::pair<std::vector<FrameRect>, std::vector<FrameRect>> splitDamage(const std::vector<FrameRect>& rects,
                                                                      const std::optional<FrameRect>& targetRegion);

/// How many frame fences may be unanswered at a smoothed round-trip time:
/// one per 33 ms frame time in flight plus one, 2 to 8; 2 for a time that
/// is not finite.
int framesInFlightBudget(double rttMs);

}  // namespace zanvo
