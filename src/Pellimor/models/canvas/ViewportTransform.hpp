#pragma once

#include "Pellimor/models/canvas/CanvasGeometry.hpp"

namespace pellimor {

/// The canvas's zoom and pan: scale 1 (the picture fitted to the view) to 4,
/// the pan limited so that a zoomed picture never leaves a gap at the view's
/// edge. A value; every operation is pure arithmetic. Lengths are view
/// points; the content size is the remote picture's size in pixels.
struct ViewportTransform {
  static constexpr double minimumScale = 1;
  static constexpr double maximumScale = 4;
  /// A finished zoom at or below this returns to exactly 1 with no pan.
  static constexpr double snapThreshold = 1.01;
  /// The smallest committed scale used as a divisor.
  static constexpr double smallestDivisor = 0.001;

  double committedScale = 1;
  double gestureScale = 1;
  CanvasSize committedPan;
  CanvasSize gesturePan;
  /// Keeps the point under the fingers fixed during a magnification.
  CanvasSize focalPan;
  bool magnificationActive = false;
  bool panActive = false;

  bool operator==(const ViewportTransform&) const = default;

  void reset() { *this = ViewportTransform{}; }

  /// The content's aspect-fit size in the view; zero when any length is not positive.
  static CanvasSize fittedSize(CanvasSize contentSize, CanvasSize viewSize);
  /// Per axis max((fitted × scale − view) / 2, 0).
  static CanvasSize panLimit(double scale, CanvasSize viewSize, CanvasSize contentSize);

  /// min(max(committed × gesture, 1), 4): the scale the canvas draws with.
  double effectiveScale() const;
  bool isZoomed() const { return effectiveScale() > snapThreshold; }

  /// The pan to draw with now.
  CanvasSize clampedPan(CanvasSize viewSize, CanvasSize contentSize) const;

  /// A magnification changed: `factor` is cumulative since the gesture began
  /// (1 = unchanged), `location` the gesture's point in the view.
  void updateMagnification(double factor, CanvasPoint location, CanvasSize viewSize, CanvasSize contentSize);
  void endMagnification(CanvasSize viewSize, CanvasSize contentSize);
  /// A pan changed; `translation` is its total since it began (clamped only
  /// when drawing).
  void updatePan(CanvasSize translation);
  void endPan(CanvasSize viewSize, CanvasSize contentSize);
  /// The canvas size changed: clamps the committed state to the new view and
  /// abandons any gesture in progress.
  void normalize(CanvasSize viewSize, CanvasSize contentSize);

 private:
  void commit(CanvasSize viewSize, CanvasSize contentSize);
};

}  // namespace pellimor
