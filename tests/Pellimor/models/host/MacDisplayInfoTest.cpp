/*
 * Checks the geometry behind screen sharing with fixed inputs: the capture size made from a
 * display's size, the title, scale and origin of a display, and the whole-pixel damage hints made
 * from fractional dirty rectangles. Sizes and hints are tables run through parameterized tests,
 * while display details have tests of their own. No state passes from one case to the next.
 */
#include "Pellimor/models/host/MacDisplayInfo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pellimor {
namespace {

using zanvo::FrameDamageHints;
using zanvo::FrameRect;

struct SizeCase {
  int64_t w, h;
  CaptureSize expected;
};

class CaptureSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(CaptureSizeTest, SidesAreEvenAtLeastSixteenAndNoneAbove16384) {
  EXPECT_EQ(captureSize(GetParam().w, GetParam().h), GetParam().expected);
}

// In 32768 × 1001 the factor is one half, so 1001 becomes 500.5, rounds to 501 and drops to the
// even 500. In 16385 × 3 the short side stays near 3, becomes 2 and is raised to 16. The largest
// case shows why rounding comes before evening: its short side is a hair under 8192, and cutting
// it off would give 8191 and then 8190.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureSizeTest,
    ::testing::Values(SizeCase{1920, 1080, {1920, 1080}}, SizeCase{1921, 1081, {1920, 1080}},
                      SizeCase{15, 17, {16, 16}}, SizeCase{16, 18, {16, 18}}, SizeCase{0, -5, {16, 16}},
                      SizeCase{16384, 16384, {16384, 16384}},
                      // Larger side to 16384, the other by the same factor, rounded, then even.
                      SizeCase{32768, 1001, {16384, 500}}, SizeCase{20000, 10000, {16384, 8192}},
                      SizeCase{16385, 3, {16384, 16}},
                      // Sizes whose products overflow 32 or even 64 bits stay exact.
                      SizeCase{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() / 2,
                               {16384, 8192}}));

TEST(MacDisplayInfo, TitlesNameTheMainDisplayWhereverItStandsAndTheOthersByPosition) {
  // 2560 pixels over 1280 points give the scale of 2.0 expected below.
  PlatformDisplay first{7, 2560, 1440, 1280, 720, {0, 0, 1280, 720}};
  PlatformDisplay second{9, std::nullopt, std::nullopt, 1023, 767, {-1023, 0, 1023, 767}};
  const auto a = makeDisplayInfo(first, 0, 9);
  const auto b = makeDisplayInfo(second, 1, 9);
  EXPECT_EQ(a.title, "Display 1 (2560\u00D71440)");
  EXPECT_DOUBLE_EQ(a.backingScaleFactor, 2.0);
  EXPECT_EQ(b.title, "Main Display (1022\u00D7766)");  // no mode: the point size, made even
  EXPECT_EQ(b.descriptor(9).originX, -1023);
  EXPECT_TRUE(b.descriptor(9).isPrimary);
  EXPECT_FALSE(a.descriptor(9).isPrimary);
  // The expected 16.0 is the 16-pixel minimum side over a width of 1, so a display that reports no
  // width still gets a finite scale.
  PlatformDisplay zeroWide{3, 0, 0, 0, 0, {0, 0, 0, 0}};
  EXPECT_DOUBLE_EQ(makeDisplayInfo(zeroWide, 2, 9).backingScaleFactor, 16.0);
}

TEST(MacDisplayInfo, NonFiniteOriginsBecomeZeroInTheDescriptor) {
  MacDisplayInfo info;
  info.pointBounds = {std::nan(""), std::numeric_limits<double>::infinity(), 10, 10};
  EXPECT_EQ(info.descriptor(0).originX, 0);
  EXPECT_EQ(info.descriptor(0).originY, 0);
  // 1e300 is finite but fits no integer coordinate, so it becomes 0 as well. -12.9 is cut towards
  // zero to -12, where rounding down would give -13.
  info.pointBounds = {1e300, -12.9, 10, 10};
  EXPECT_EQ(info.descriptor(0).originX, 0);
  EXPECT_EQ(info.descriptor(0).originY, -12);
}

struct HintCase {
  const char* name;
  // No list and an empty list mean different things: the first gives unknown damage, the second
  // says that nothing changed.
  std::optional<std::vector<PointRect>> rects;
  FrameDamageHints expected;
};

class DirtyRectHints : public ::testing::TestWithParam<HintCase> {};

TEST_P(DirtyRectHints, RoundOutwardsClipAndRefuseWhatIsNotANumber) {
  EXPECT_EQ(dirtyRectHints(GetParam().rects, 100, 100), GetParam().expected);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Left and top edges round down, right and bottom edges round up. In the first case x runs from
// 10.4 to 15.6, which becomes 10 to 16 and so a width of 6. In the clipped case x runs from -5 to
// 15 and y from 90 to 140, leaving 15 × 10 inside the frame. One unusable rectangle makes the
// whole answer unknown, even after a good one.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirtyRectHints,
    ::testing::Values(
        HintCase{"roundsOutwards", std::vector<PointRect>{{10.4, 20.6, 5.2, 0.3}},
                 FrameDamageHints::rects({FrameRect{10, 20, 6, 1}})},
        HintCase{"outsideIsDropped", std::vector<PointRect>{{200, 200, 5, 5}, {-10, -10, 5, 5}},
                 FrameDamageHints::unchanged()},
        HintCase{"clippedToTheFrame", std::vector<PointRect>{{-5, 90, 20, 50}},
                 FrameDamageHints::rects({FrameRect{0, 90, 15, 10}})},
        HintCase{"emptyListIsUnchanged", std::vector<PointRect>{}, FrameDamageHints::unchanged()},
        HintCase{"noListIsUnknown", std::nullopt, FrameDamageHints::unknown()},
        HintCase{"emptyRectsAreSkipped", std::vector<PointRect>{{1, 1, 0, 4}, {2, 2, 3, 3}},
                 FrameDamageHints::rects({FrameRect{2, 2, 3, 3}})},
        HintCase{"notANumberMakesItUnknown", std::vector<PointRect>{{2, 2, 3, 3}, {kNaN, 0, 1, 1}},
                 FrameDamageHints::unknown()},
        HintCase{"infiniteWidthMakesItUnknown", std::vector<PointRect>{{0, 0, kInf, 1}}, FrameDamageHints::unknown()},
        HintCase{"edgesThatOverflowMakeItUnknown", std::vector<PointRect>{{1e308, 0, 1e308, 1}},
                 FrameDamageHints::unknown()},
        HintCase{"hugeButFiniteIsClipped", std::vector<PointRect>{{-1e300, -1e300, 2e300, 2e300}},
                 FrameDamageHints::rects({FrameRect{0, 0, 100, 100}})}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellimor
