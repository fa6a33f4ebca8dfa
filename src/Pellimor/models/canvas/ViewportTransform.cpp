/*
 * Combines a committed zoom and pan with the changes of gestures in progress. Each update replaces
 * its gesture's part, since factor and translation are cumulative; drawing multiplies the two
 * scales, adds the three pans and clamps. The last gesture to end folds everything into the
 * committed state, while normalize clamps that state and drops the rest.
 */
#include "Pellimor/models/canvas/ViewportTransform.hpp"

#include <algorithm>

namespace pellimor {

namespace {

// std::clamp needs a limit that is not negative; panLimit yields 0 or more.
double clampAxis(double value, double limit) { return std::clamp(value, -limit, limit); }

CanvasSize clampToLimit(CanvasSize pan, CanvasSize limit) {
  return {clampAxis(pan.width, limit.width), clampAxis(pan.height, limit.height)};
}

CanvasSize sum(CanvasSize a, CanvasSize b) { return {a.width + b.width, a.height + b.height}; }

}  // namespace

CanvasSize ViewportTransform::fittedSize(CanvasSize contentSize, CanvasSize viewSize) {
  // The negated comparisons make NaN give the empty size too, and keep zero out of the divisions
  // below.
  if (!(contentSize.width > 0) || !(contentSize.height > 0) || !(viewSize.width > 0) || !(viewSize.height > 0)) {
    return {};
  }
  const double aspect = contentSize.width / contentSize.height;
  // For 1600 x 900 content in an 800 x 600 view, 1.33 < 1.78, so the width fills and the result is
  // 800 x 450.
  if (viewSize.width / viewSize.height < aspect) return {viewSize.width, viewSize.width / aspect};
  return {viewSize.height * aspect, viewSize.height};
}

CanvasSize ViewportTransform::panLimit(double scale, CanvasSize viewSize, CanvasSize contentSize) {
  const CanvasSize fitted = fittedSize(contentSize, viewSize);
  // That picture at scale 2 measures 1600 x 900, which allows a pan of 400 across and 150 down,
  // either way.
  return {std::max((fitted.width * scale - viewSize.width) / 2, 0.0),
          std::max((fitted.height * scale - viewSize.height) / 2, 0.0)};
}

double ViewportTransform::effectiveScale() const {
  return std::min(std::max(committedScale * gestureScale, minimumScale), maximumScale);
}

CanvasSize ViewportTransform::clampedPan(CanvasSize viewSize, CanvasSize contentSize) const {
  double scale = committedScale * gestureScale;
  if (!(scale > 1)) return {};
  scale = std::min(scale, maximumScale);
  const CanvasSize pan = sum(sum(committedPan, gesturePan), focalPan);
  return clampToLimit(pan, panLimit(scale, viewSize, contentSize));
}

void ViewportTransform::updateMagnification(double factor, CanvasPoint location, CanvasSize viewSize,
                                            CanvasSize contentSize) {
  magnificationActive = true;
  const double total = std::clamp(factor * committedScale, minimumScale, maximumScale);
  // Derived back from the clamped total: with 2 committed, a factor of 3 gives a total of 4 and a
  // gesture scale of 2, not 3.
  gestureScale = total / std::max(committedScale, smallestDivisor);
  CanvasSize target;
  if (total > 1) {
    // The picture point under `location` stays there: the pan moves by the
    // focal offset times the part of the scale change that is new.
    const CanvasSize focal{location.x - viewSize.width / 2, location.y - viewSize.height / 2};
    // From scale 1 to 2 with no pan, a focal offset of 100 gives 100 * (1 - 2) = -100: the point
    // doubles to 200 and shifts back to 100.
    target = {committedPan.width + (focal.width - committedPan.width) * (1 - gestureScale),
              committedPan.height + (focal.height - committedPan.height) * (1 - gestureScale)};
    target = clampToLimit(target, panLimit(total, viewSize, contentSize));
  }
  // Kept as a difference because drawing adds committedPan again; at a total of 1 the target is
  // zero, so this cancels the committed pan.
  focalPan = {target.width - committedPan.width, target.height - committedPan.height};
}

void ViewportTransform::endMagnification(CanvasSize viewSize, CanvasSize contentSize) {
  magnificationActive = false;
  // Committing now would clear the gesturePan of a pan still under way; endPan commits both
  // instead.
  if (panActive) return;
  commit(viewSize, contentSize);
}

void ViewportTransform::updatePan(CanvasSize translation) {
  panActive = true;
  gesturePan = translation;
}

void ViewportTransform::endPan(CanvasSize viewSize, CanvasSize contentSize) {
  panActive = false;
  if (magnificationActive) return;
  commit(viewSize, contentSize);
}

void ViewportTransform::commit(CanvasSize viewSize, CanvasSize contentSize) {
  const double scale = std::min(std::max(committedScale * gestureScale, minimumScale), maximumScale);
  const CanvasSize limit = scale > 1 ? panLimit(scale, viewSize, contentSize) : CanvasSize{};
  committedPan = clampToLimit(sum(sum(committedPan, gesturePan), focalPan), limit);
  committedScale = scale;
  gestureScale = 1;
  gesturePan = {};
  focalPan = {};
  if (scale <= snapThreshold) {
    committedScale = 1;
    committedPan = {};
  }
}

void ViewportTransform::normalize(CanvasSize viewSize, CanvasSize contentSize) {
  committedScale = std::min(std::max(committedScale, minimumScale), maximumScale);
  committedPan = committedScale > 1 ? clampToLimit(committedPan, panLimit(committedScale, viewSize, contentSize))
                                    : CanvasSize{};
  gestureScale = 1;
  gesturePan = {};
  focalPan = {};
  magnificationActive = false;
  panActive = false;
}

}  // namespace pellimor
