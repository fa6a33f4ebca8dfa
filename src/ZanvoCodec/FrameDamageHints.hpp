#pragma once

#include <optional>
#include <vector>

#include "ZanvoCodec/FrameRect.hpp"

namespace zanvo {

/// What the capture side knows about the changed areas of a frame.
class FrameDamageHints {
 public:
  enum class Kind {
    rects,      // only these areas may have changed (each with positive size)
    unknown,    // nothing is known: compare the whole frame
    unchanged,  // the frame equals the previous one
  };

  static FrameDamageHints rects(std::vector<FrameRect> rects) { return FrameDamageHints(Kind::rects, std::move(rects)); }
  static FrameDamageHints unknown() { return FrameDamageHints(Kind::unknown, {}); }
  static FrameDamageHints unchanged() { return FrameDamageHints(Kind::unchanged, {}); }

  /// No list → unknown; else the rectangles with positive width and height in
  /// their order, or unchanged when none is left.
  static FrameDamageHints fromLegacyRects(const std::optional<std::vector<FrameRect>>& legacyRects);

  Kind kind() const { return kind_; }
  /// The rectangles of a `rects` hint; empty otherwise.
  const std::vector<FrameRect>& rectangles() const { return rects_; }

  bool operator==(const FrameDamageHints&) const = default;

 private:
  FrameDamageHints(Kind kind, std::vector<FrameRect> rects) : kind_(kind), rects_(std::move(rects)) {}
  Kind kind_;
  std::vector<FrameRect> rects_;
};

/// Merges the hints of frames that replace one another while waiting to be
/// encoded, so that no change is lost. A value; not thread-safe (its holder
/// serialises access).
class DamageHintAccumulator {
 public:
  static constexpr size_t maxAccumulatedRects = 64;

  /// Merges one frame's hints (empty rectangles are dropped first).
  void accumulate(const FrameDamageHints& hints);
  /// Everything must be compared (the frame size changed).
  void forceFullComparison() { state_ = State::fullComparison; rects_.clear(); }
  /// The merged hints; the accumulator is then empty again.
  FrameDamageHints take();
  void reset() { state_ = State::none; rects_.clear(); }
  bool isEmpty() const { return state_ == State::none; }

  bool operator==(const DamageHintAccumulator&) const = default;

 private:
  enum class State { none, unchanged, fullComparison, rects };
  State state_ = State::none;
  std::vector<FrameRect> rects_;
};

}  // namespace zanvo
