#include <gtest/gtest.h>

#include "Pellimor/models/canvas/CanvasRenderMath.hpp"

namespace pellimor {
namespace {

using zanvo::FrameRect;

TEST(CanvasRenderMath, RectanglesArePackedAtSixteenByteOffsets) {
  struct Case {
    std::vector<FrameRect> rects;
    std::vector<size_t> offsets;
    size_t length;
  } cases[] = {
      {{{0, 0, 10, 10}, {50, 50, 5, 3}}, {0, 400}, 460},
      {{{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 3, 1}}, {0, 16, 32}, 44},
      {{{0, 0, 4, 1}, {0, 0, 1, 1}}, {0, 16}, 20},  // 16 is already aligned
      {{}, {}, 0},
  };
  for (const auto& c : cases) {
    const auto layout = CanvasRenderMath::stagingLayout(c.rects);
    EXPECT_EQ(layout.offsets, c.offsets);
    EXPECT_EQ(layout.length, c.length);
  }
}

TEST(CanvasRenderMath, RectanglesReachingOutsideTheFrameAreDroppedNotClipped) {
  const std::vector<FrameRect> none;
  struct Case {
    std::vector<FrameRect> given;
    bool wholeFrame;
    std::vector<FrameRect> kept;
  } cases[] = {
      {{{95, 0, 10, 10}}, false, none},
      {{{95, 0, 5, 10}, {95, 0, 6, 10}}, false, {{95, 0, 5, 10}}},
      {{{-1, 0, 5, 5}, {0, -1, 5, 5}, {0, 0, 0, 5}, {0, 0, 5, -2}, {0, 99, 1, 2}}, false, none},
      {{{0, 0, 100, 100}}, false, {{0, 0, 100, 100}}},
      {{{INT64_MAX, 0, INT64_MAX, 1}}, false, none},  // no overflow past the edge
      {{}, false, {{0, 0, 100, 100}}},                // an empty list is the whole frame
      {{{1, 1, 2, 2}}, true, {{0, 0, 100, 100}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanvasRenderMath::uploadRects(100, 100, c.given, c.wholeFrame), c.kept);
  }
}

TEST(CanvasRenderMath, VideoPictureShowsOnlyItsTargetPartOfTheBuffer) {
  const auto cropped = CanvasRenderMath::videoGeometry(64, 48, 64, 40);
  ASSERT_TRUE(cropped);
  EXPECT_EQ(cropped->framebufferSize, (CanvasSize{64, 40}));
  EXPECT_FLOAT_EQ(cropped->uvScale[0], 1);
  EXPECT_FLOAT_EQ(cropped->uvScale[1], 40.0f / 48.0f);

  const auto larger = CanvasRenderMath::videoGeometry(64, 48, 100, 100);
  ASSERT_TRUE(larger);
  EXPECT_EQ(larger->framebufferSize, (CanvasSize{64, 48})) << "a target larger than the buffer is cut to it";
  EXPECT_FLOAT_EQ(larger->uvScale[1], 1);

  const auto empty = CanvasRenderMath::videoGeometry(64, 48, 0, -5);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->framebufferSize, (CanvasSize{1, 1}));
  EXPECT_FALSE(CanvasRenderMath::videoGeometry(0, 48, 64, 48));
}

TEST(CanvasRenderMath, FittedRectIsCentredZoomedAndPanned) {
  // 200 × 100 in 400 × 400: fitted 400 × 200, centred vertically.
  EXPECT_EQ(CanvasRenderMath::fittedRect({200, 100}, {400, 400}, 1, {}), (CanvasRect{0, 100, 400, 200}));
  EXPECT_EQ(CanvasRenderMath::fittedRect({200, 100}, {400, 400}, 2, {}), (CanvasRect{-200, 0, 800, 400}));
  EXPECT_EQ(CanvasRenderMath::fittedRect({200, 100}, {400, 400}, 2, {10, -5}), (CanvasRect{-190, -5, 800, 400}));
  EXPECT_EQ(CanvasRenderMath::fittedRect({0, 100}, {400, 400}, 1, {}), (CanvasRect{}));
  EXPECT_EQ(CanvasRenderMath::fittedRect({200, 100}, {400, 0}, 1, {}), (CanvasRect{}));
}

TEST(CanvasRenderMath, FramebufferPointIsClampedAndRoundedHalfAwayFromZero) {
  // A 3 × 3 picture fills a 4 × 4 view: pixel = round(point / 4 × 2).
  const CanvasSize picture{3, 3};
  const CanvasSize view{4, 4};
  struct Case {
    CanvasPoint point;
    FramebufferPoint expected;
  } cases[] = {
      {{1, 3}, {1, 2}},         // 0.5 and 1.5 both round away from zero
      {{0.99, 2.99}, {0, 1}},   // just below the halves
      {{-50, 2}, {0, 1}},       // left of the picture: x = 0
      {{2, 500}, {1, 2}},       // below it: y = height - 1
      {{4, 0}, {2, 0}},         // the far right edge
      {{500, -500}, {2, 0}},
  };
  for (const auto& c : cases) {
    const auto p = CanvasRenderMath::framebufferPoint(c.point, view, picture, 1, {});
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, c.expected) << c.point.x << ", " << c.point.y;
  }
  // Zoomed and panned: the fitted rect is (-1, -2, 8, 8) at zoom 2 with pan (1, 0).
  const auto zoomed = CanvasRenderMath::framebufferPoint({1, 2}, view, picture, 2, {1, 0});
  ASSERT_TRUE(zoomed);
  EXPECT_EQ(*zoomed, (FramebufferPoint{1, 1}));
  EXPECT_FALSE(CanvasRenderMath::framebufferPoint({1, 1}, view, {0, 0}, 1, {})) << "no picture";
  EXPECT_FALSE(CanvasRenderMath::framebufferPoint({1, 1}, {0, 10}, picture, 1, {})) << "no view";
  // A picture wider than 65536 pixels is limited to the RFB range.
  const auto wide = CanvasRenderMath::framebufferPoint({10, 0}, {10, 10}, {70000, 10}, 1, {});
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->x, 65535);
}

TEST(CanvasRenderMath, UniformsPlaceTheFittedRectInClipSpace) {
  const float uv[2] = {1, 0.5f};
  struct Case {
    CanvasRect rect;
    CanvasSize view;
    CanvasUniforms expected;
  } cases[] = {
      {{0, 0, 400, 300}, {400, 300}, {{1, 1}, {0, 0}, {1, 0.5f}}},
      {{0, 100, 400, 200}, {400, 400}, {{1, 0.5f}, {0, 0}, {1, 0.5f}}},
      {{-190, -5, 800, 400}, {400, 400}, {{2, 1}, {0.05f, 0.025f}, {1, 0.5f}}},  // pan (10, -5): right and up
      {{0, 0, 0.5, 0.5}, {0, 0}, {{0.5f, 0.5f}, {-0.5f, 0.5f}, {1, 0.5f}}},    // sides below 1 count as 1
  };
  for (const auto& c : cases) {
    const auto u = CanvasRenderMath::uniforms(c.rect, c.view, uv);
    for (int i = 0; i < 2; ++i) {
      EXPECT_FLOAT_EQ(u.scale[i], c.expected.scale[i]);
      EXPECT_FLOAT_EQ(u.offset[i], c.expected.offset[i]);
      EXPECT_FLOAT_EQ(u.uvScale[i], c.expected.uvScale[i]);
    }
  }
}

TEST(CanvasRenderMath, ShownPixelsBoundTheChangedRectanglesWithTheFiltersReach) {
  using zanvo::FrameRect;
  struct Case {
    std::vector<FrameRect> rects;
    CanvasSize picture;
    CanvasRect fitted;
    double ratio;
    std::optional<CanvasPixelRect> expected;
  } cases[] = {
      // 1:1, one rectangle: two pixels more on each side.
      {{{10, 20, 30, 40}}, {100, 100}, {0, 0, 100, 100}, 1, CanvasPixelRect{8, 18, 34, 44}},
      // Halved and moved down by 25 points (a 200 × 100 picture in a 100 × 100 view).
      {{{10, 20, 30, 40}}, {200, 100}, {0, 25, 100, 50}, 1, CanvasPixelRect{3, 33, 19, 24}},
      // Two device pixels a point.
      {{{10, 20, 30, 40}}, {100, 100}, {0, 0, 100, 100}, 2, CanvasPixelRect{18, 38, 64, 84}},
      // Two rectangles: one box around both.
      {{{0, 0, 4, 4}, {90, 90, 10, 10}}, {100, 100}, {0, 0, 100, 100}, 1, CanvasPixelRect{0, 0, 100, 100}},
      // Cut to the view, and none when it lies outside (zoomed and panned away).
      {{{90, 90, 20, 20}}, {100, 100}, {0, 0, 100, 100}, 1, CanvasPixelRect{88, 88, 12, 12}},
      {{{0, 0, 10, 10}}, {100, 100}, {-400, -400, 400, 400}, 1, std::nullopt},
      // Nothing to show without rectangles, a picture or a fit.
      {{}, {100, 100}, {0, 0, 100, 100}, 1, std::nullopt},
      {{{0, 0, 10, 10}}, {0, 100}, {0, 0, 100, 100}, 1, std::nullopt},
      {{{0, 0, 10, 10}}, {100, 100}, {}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto shown = CanvasRenderMath::shownPixels(c.rects, c.picture, c.fitted, c.ratio, 100 * int(c.ratio),
                                                     100 * int(c.ratio));
    EXPECT_EQ(shown, c.expected) << c.rects.size() << " rects, picture " << c.picture.width << ", ratio " << c.ratio;
  }
}

}  // namespace
}  // namespace pellimor
