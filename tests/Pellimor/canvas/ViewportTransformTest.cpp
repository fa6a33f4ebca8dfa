#include <gtest/gtest.h>

#include "Pellimor/models/canvas/ViewportTransform.hpp"

namespace pellimor {
namespace {

constexpr CanvasSize kView{400, 300};
constexpr CanvasSize kContent{800, 600};  // fits the view exactly at scale 1

TEST(ViewportTransform, FittedSizeAndPanLimitFollowTheAspect) {
  struct Case {
    CanvasSize content, view;
    double scale;
    CanvasSize fitted, limit;
  } cases[] = {
      {{200, 100}, {100, 100}, 2, {100, 50}, {50, 0}},   // wide picture: sideways only
      {{100, 200}, {100, 100}, 2, {50, 100}, {0, 50}},   // tall picture: vertically only
      {{800, 600}, {400, 300}, 1, {400, 300}, {0, 0}},   // fitted exactly
      {{800, 600}, {400, 300}, 4, {400, 300}, {600, 450}},
      {{0, 600}, {400, 300}, 2, {0, 0}, {0, 0}},         // no picture
      {{800, 600}, {400, 0}, 2, {0, 0}, {0, 0}},         // no view
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ViewportTransform::fittedSize(c.content, c.view), c.fitted);
    EXPECT_EQ(ViewportTransform::panLimit(c.scale, c.view, c.content), c.limit);
  }
}

TEST(ViewportTransform, PinchKeepsThePointUnderTheFingers) {
  // Centred on the view's centre: no pan.
  ViewportTransform centred;
  centred.updateMagnification(2, {200, 150}, kView, kContent);
  EXPECT_DOUBLE_EQ(centred.effectiveScale(), 2);
  EXPECT_EQ(centred.clampedPan(kView, kContent), (CanvasSize{0, 0}));

  // 100 points right of the centre: the picture moves 100 points left, which
  // the limit at scale 2 (200, 150) allows.
  ViewportTransform right;
  right.updateMagnification(2, {300, 150}, kView, kContent);
  EXPECT_EQ(right.clampedPan(kView, kContent), (CanvasSize{-100, 0}));
  // The picture point under the fingers is still under them: at scale 1 the
  // point 100 right of centre is picture x 0.75; at scale 2 with pan -100 the
  // fitted rect starts at (400 - 800) / 2 - 100 = -300, and 300 maps to 600/800.
  const double rectX = (kView.width - kView.width * 2) / 2 - 100;
  EXPECT_DOUBLE_EQ((300 - rectX) / (kView.width * 2), 0.75);

  // Near the edge the pan is held at the limit.
  ViewportTransform far;
  far.updateMagnification(2, {400, 0}, CanvasSize{100, 100}, CanvasSize{200, 100});
  EXPECT_EQ(far.clampedPan({100, 100}, {200, 100}), (CanvasSize{-50, 0}));
}

TEST(ViewportTransform, ScaleStaysWithinOneToFourAndSnapsBackAtOnePointZeroOne) {
  ViewportTransform t;
  t.updateMagnification(9, {200, 150}, kView, kContent);
  EXPECT_DOUBLE_EQ(t.effectiveScale(), 4);
  t.endMagnification(kView, kContent);
  EXPECT_DOUBLE_EQ(t.committedScale, 4);

  struct Case {
    double factor;
    double committed;
    bool zoomed;
  } ends[] = {{1.005, 1, false}, {1.01, 1, false}, {1.02, 1.02, true}, {0.5, 1, false}};
  for (const auto& c : ends) {
    ViewportTransform v;
    v.updateMagnification(c.factor, {300, 200}, kView, kContent);
    v.endMagnification(kView, kContent);
    EXPECT_DOUBLE_EQ(v.committedScale, c.committed) << c.factor;
    EXPECT_EQ(v.isZoomed(), c.zoomed) << c.factor;
    if (!c.zoomed) {
      EXPECT_EQ(v.committedPan, (CanvasSize{0, 0})) << c.factor;
    }
  }
}

TEST(ViewportTransform, ZoomingOutBelowOneRecentresWhileTheGestureLasts) {
  ViewportTransform t;
  t.committedScale = 2;
  t.committedPan = {-100, 50};
  t.updateMagnification(0.25, {10, 10}, kView, kContent);
  EXPECT_DOUBLE_EQ(t.gestureScale, 0.5);
  EXPECT_EQ(t.focalPan, (CanvasSize{100, -50}));
  EXPECT_EQ(t.clampedPan(kView, kContent), (CanvasSize{0, 0}));
}

TEST(ViewportTransform, ZoomOutFromFourToTwoKeepsThePictureWhereTheGestureLeftIt) {
  ViewportTransform t;
  t.committedScale = 4;
  t.committedPan = {500, 0};  // within the limit at 4 (600), beyond the one at 2 (200)
  t.updateMagnification(0.5, {200, 150}, kView, kContent);
  const CanvasSize shown = t.clampedPan(kView, kContent);
  t.endMagnification(kView, kContent);
  EXPECT_DOUBLE_EQ(t.committedScale, 2);
  EXPECT_EQ(t.committedPan, shown);
  EXPECT_EQ(t.committedPan, (CanvasSize{200, 0}));
}

TEST(ViewportTransform, MagnificationEndingDuringAPanCommitsWhenThePanEnds) {
  ViewportTransform t;
  t.updateMagnification(2, {200, 150}, kView, kContent);
  t.updatePan({30, -20});
  t.endMagnification(kView, kContent);
  EXPECT_DOUBLE_EQ(t.committedScale, 1) << "nothing committed while the pan goes on";
  EXPECT_DOUBLE_EQ(t.effectiveScale(), 2);
  t.endPan(kView, kContent);
  EXPECT_DOUBLE_EQ(t.committedScale, 2);
  EXPECT_EQ(t.committedPan, (CanvasSize{30, -20}));
  EXPECT_DOUBLE_EQ(t.gestureScale, 1);
  EXPECT_EQ(t.gesturePan, (CanvasSize{}));
}

TEST(ViewportTransform, PanIsClampedWhenDrawnNotWhenSet) {
  ViewportTransform t;
  t.committedScale = 2;
  t.updatePan({1000, -1000});
  EXPECT_EQ(t.gesturePan, (CanvasSize{1000, -1000}));
  EXPECT_EQ(t.clampedPan(kView, kContent), (CanvasSize{200, -150}));
}

TEST(ViewportTransform, NormalizeAfterAResizeFitsThePanToTheNewLimit) {
  ViewportTransform t;
  t.committedScale = 2;
  t.committedPan = {200, 150};
  t.updateMagnification(1.5, {0, 0}, kView, kContent);
  // The view grows wider: the picture still fits as 400 × 300, so at scale 2
  // the limit shrinks to (100, 150); the gesture in progress is abandoned.
  t.normalize({600, 300}, kContent);
  EXPECT_EQ(t.committedPan, (CanvasSize{100, 150}));
  EXPECT_DOUBLE_EQ(t.committedScale, 2);
  EXPECT_DOUBLE_EQ(t.gestureScale, 1);
  EXPECT_FALSE(t.magnificationActive);

  ViewportTransform one;
  one.committedPan = {5, 5};
  one.normalize(kView, kContent);
  EXPECT_EQ(one.committedPan, (CanvasSize{0, 0}));

  one.updatePan({3, 3});
  one.reset();
  EXPECT_EQ(one, ViewportTransform{});
}

}  // namespace
}  // namespace pellimor
