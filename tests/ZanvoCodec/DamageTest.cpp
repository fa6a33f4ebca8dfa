/*
 * Checks how hints about changed areas are merged and how a tile comparison turns two successive
 * frames into dirty rectangles. FrameDamageHints says unchanged, unknown or a list of rectangles;
 * DamageHintAccumulator folds several of these into one, and TileDamageDetector uses a hint to
 * limit which tiles it compares with the frame it remembers. The detector keeps that frame between
 * calls, so most tests first feed a base frame whose result they ignore.
 */
#include <gtest/gtest.h>

#include "ZanvoCodec/FrameDamageHints.hpp"
#include "ZanvoCodec/TileDamageDetector.hpp"

namespace zanvo {
namespace {

using Rects = std::vector<FrameRect>;

// A list with nothing left after dropping empty rectangles means no change, while a missing list
// means no information and leads to a full comparison.
TEST(FrameDamageHints, LegacyRectsDropEmptyOnes) {
  EXPECT_EQ(FrameDamageHints::fromLegacyRects(Rects{{0, 0, 0, 5}, {1, 1, 2, 2}}), FrameDamageHints::rects({{1, 1, 2, 2}}));
  EXPECT_EQ(FrameDamageHints::fromLegacyRects(Rects{{0, 0, 0, 5}}), FrameDamageHints::unchanged());
  EXPECT_EQ(FrameDamageHints::fromLegacyRects(std::nullopt), FrameDamageHints::unknown());
}

// Builds one-pixel rectangles side by side. The merge limit counts rectangles and not area, and
// the offset keeps two lists from sharing positions.
Rects manyRects(int n, int offset) {
  Rects r;
  for (int i = 0; i < n; ++i) r.push_back({i + offset, 0, 1, 1});
  return r;
}

// The limit is 64 rectangles: 40 + 24 still fits, 40 + 25 turns into unknown. Once unknown has
// been reached, neither rectangles nor unchanged lead back from it until take().
TEST(DamageHintAccumulator, MergeTable) {
  const auto rects40 = FrameDamageHints::rects(manyRects(40, 0));
  const auto rects24 = FrameDamageHints::rects(manyRects(24, 100));
  const auto rects25 = FrameDamageHints::rects(manyRects(25, 100));
  const auto emptyRects = FrameDamageHints::rects({{0, 0, 0, 0}});
  // Merged rectangles keep the order in which they arrived, the 40 first and then the 24.
  Rects all64 = manyRects(40, 0);
  for (const auto& r : manyRects(24, 100)) all64.push_back(r);
  struct Case {
    const char* name;
    std::vector<FrameDamageHints> inputs;
    FrameDamageHints expected;
  } cases[] = {
      {"fresh", {}, FrameDamageHints::unknown()},
      {"unchanged", {FrameDamageHints::unchanged(), FrameDamageHints::unchanged()}, FrameDamageHints::unchanged()},
      {"empty rects count as unchanged", {emptyRects}, FrameDamageHints::unchanged()},
      {"unknown", {FrameDamageHints::unknown()}, FrameDamageHints::unknown()},
      {"unchanged then rects", {FrameDamageHints::unchanged(), rects40}, rects40},
      {"rects then unchanged keeps them", {rects40, FrameDamageHints::unchanged(), emptyRects}, rects40},
      {"64 in total fits", {rects40, rects24}, FrameDamageHints::rects(all64)},
      {"65 in total is full comparison", {rects40, rects25}, FrameDamageHints::unknown()},
      {"unknown after rects", {rects40, FrameDamageHints::unknown()}, FrameDamageHints::unknown()},
      {"full comparison sticks", {FrameDamageHints::unknown(), rects24, FrameDamageHints::unchanged()},
       FrameDamageHints::unknown()},
      {"too many at once", {FrameDamageHints::rects(manyRects(65, 0))}, FrameDamageHints::unknown()},
  };
  for (const auto& c : cases) {
    DamageHintAccumulator accumulator;
    for (const auto& h : c.inputs) accumulator.accumulate(h);
    // Being empty depends on whether something was accumulated, not on what it said: a single
    // unchanged hint already makes it non-empty. take() resets it, and a second take() answers
    // unknown as a fresh accumulator does.
    EXPECT_EQ(accumulator.isEmpty(), c.inputs.empty()) << c.name;
    EXPECT_EQ(accumulator.take(), c.expected) << c.name;
    EXPECT_TRUE(accumulator.isEmpty()) << c.name;
    EXPECT_EQ(accumulator.take(), FrameDamageHints::unknown()) << c.name;
  }
  DamageHintAccumulator forced;
  forced.accumulate(rects24);
  forced.forceFullComparison();
  // Rectangles added after the forced comparison must not narrow it again.
  forced.accumulate(rects24);
  EXPECT_EQ(forced.take(), FrameDamageHints::unknown());
}

// With tiles of 64 a 100 × 100 frame has two columns and two rows, the last of them cut to 36
// pixels. The detector is new for each test, so no remembered frame leaks between them.
class TileDamageDetectorTest : public ::testing::Test {
 protected:
  FrameBuffer base = FrameBuffer(100, 100, 10, 20, 30);
  TileDamageDetector detector{64};

  FrameBuffer changedAt(std::initializer_list<std::pair<int, int>> points, const FrameBuffer& from) {
    FrameBuffer f = from;
    for (auto [x, y] : points) f.setPixel(x, y, 1, 1, 1, 255);
    return f;
  }
};

TEST_F(TileDamageDetectorTest, FirstFrameThenIdenticalThenOnePixel) {
  EXPECT_EQ(detector.detectDirtyRects(base, FrameDamageHints::unknown()), (Rects{{0, 0, 100, 100}}));
  EXPECT_EQ(detector.detectDirtyRects(base, FrameDamageHints::unknown()), Rects{});
  EXPECT_EQ(detector.detectDirtyRects(changedAt({{70, 70}}, base), FrameDamageHints::unknown()),
            (Rects{{64, 64, 36, 36}}));
}

// Only the fourth byte differs, 0 against the 255 that the fill wrote, and the tile is still
// reported.
TEST_F(TileDamageDetectorTest, FourthByteCountsAsAChange) {
  detector.detectDirtyRects(base, FrameDamageHints::unknown());
  FrameBuffer f = base;
  f.setPixel(3, 3, 10, 20, 30, 0);
  EXPECT_EQ(detector.detectDirtyRects(f, FrameDamageHints::unknown()), (Rects{{0, 0, 64, 64}}));
}

TEST_F(TileDamageDetectorTest, UnchangedKeepsPreviousFrameAndHintsAreTrusted) {
  detector.detectDirtyRects(base, FrameDamageHints::unknown());
  const auto changed = changedAt({{5, 5}}, base);
  // An unchanged hint skips the comparison and leaves the remembered frame alone, so the missed
  // change can still be found by a later comparison.
  EXPECT_EQ(detector.detectDirtyRects(changed, FrameDamageHints::unchanged()), Rects{});
  EXPECT_EQ(*detector.previousFrame(), base);
  // A hint elsewhere misses the change but the frame is remembered anyway.
  EXPECT_EQ(detector.detectDirtyRects(changed, FrameDamageHints::rects({{80, 80, 5, 5}})), Rects{});
  EXPECT_EQ(*detector.previousFrame(), changed);
  // A list holding just an empty rectangle acts like unchanged: base differs from the remembered
  // frame, yet nothing is reported or stored.
  EXPECT_EQ(detector.detectDirtyRects(base, FrameDamageHints::rects({{0, 0, 0, 0}})), Rects{});
  EXPECT_EQ(*detector.previousFrame(), changed);
}

TEST_F(TileDamageDetectorTest, HintOutsideFrameMarksNearestEdgeTile) {
  detector.detectDirtyRects(base, FrameDamageHints::unknown());
  const auto changed = changedAt({{99, 99}, {1, 1}}, base);
  // The hint is clamped to the last tile, where (99, 99) differs. The change at (1, 1) lies in a
  // tile the hint does not reach and goes unreported.
  EXPECT_EQ(detector.detectDirtyRects(changed, FrameDamageHints::rects({{500, 500, 10, 10}})),
            (Rects{{64, 64, 36, 36}}));
}

TEST_F(TileDamageDetectorTest, NewSizeIsWhollyDirtyEvenWhenUnchanged) {
  detector.detectDirtyRects(base, FrameDamageHints::unknown());
  // A new size outranks the hint, since there is no old frame of that size to compare with.
  EXPECT_EQ(detector.detectDirtyRects(FrameBuffer(50, 40, 0, 0, 0), FrameDamageHints::unchanged()),
            (Rects{{0, 0, 50, 40}}));
  EXPECT_EQ(detector.detectDirtyRects(FrameBuffer(0, 40, 0, 0, 0), FrameDamageHints::unknown()), Rects{});
  detector.reset();
  EXPECT_EQ(detector.detectDirtyRects(FrameBuffer(50, 40, 0, 0, 0), FrameDamageHints::unchanged()),
            (Rects{{0, 0, 50, 40}}));
}

TEST(TileDamageDetector, CoalescesRunsVerticallyAndCapsCount) {
  const FrameBuffer square(128, 128, 0, 0, 0);
  // Takes tiles as row and column, and changes one pixel inside each, which is enough to mark the
  // whole tile.
  auto changed = [&](std::initializer_list<std::pair<int, int>> tiles) {
    FrameBuffer f = square;
    for (auto [row, column] : tiles) f.setPixel(column * 64 + 3, row * 64 + 3, 9, 9, 9, 255);
    return f;
  };
  // Neighbouring dirty tiles in a row first join into a run; a run then extends the one above if
  // both span the same columns. In the fourth case the upper run is 128 wide and the lower one 64,
  // so they stay apart. When the count exceeds the cap, as with two rectangles and a cap of 1, one
  // bounding rectangle replaces them.
  struct Case {
    std::initializer_list<std::pair<int, int>> tiles;
    int64_t cap;
    Rects expected;
  } cases[] = {
      {{{0, 0}, {0, 1}, {1, 0}, {1, 1}}, 512, {{0, 0, 128, 128}}},
      {{{0, 0}, {1, 1}}, 512, {{0, 0, 64, 64}, {64, 64, 64, 64}}},
      {{{0, 0}, {1, 0}}, 512, {{0, 0, 64, 128}}},
      {{{0, 0}, {0, 1}, {1, 1}}, 512, {{0, 0, 128, 64}, {64, 64, 64, 64}}},
      {{{0, 1}, {1, 1}}, 512, {{64, 0, 64, 128}}},
      {{{0, 0}, {1, 1}}, 1, {{0, 0, 128, 128}}},
  };
  for (const auto& c : cases) {
    TileDamageDetector detector(64, c.cap);
    detector.detectDirtyRects(square, FrameDamageHints::unknown());
    EXPECT_EQ(detector.detectDirtyRects(changed(c.tiles), std::optional<Rects>{}), c.expected);
  }
  EXPECT_THROW(TileDamageDetector(0), std::invalid_argument);
  EXPECT_THROW(TileDamageDetector(64, 0), std::invalid_argument);
}

TEST(TileDamageDetector, VerticalMergeSearchesBackwardsForMatchingColumn) {
  // Rows 0 and 1 both have runs at column 0 and column 2; each lower run must
  // extend the entry above it, not the most recent one.
  const FrameBuffer frame(5 * 4, 2 * 4, 0, 0, 0);
  TileDamageDetector detector(4);
  detector.detectDirtyRects(frame, FrameDamageHints::unknown());
  FrameBuffer f = frame;
  // Marks tiles 0, 2 and 4 in both rows. When the lower run at x = 0 is handled, the newest entry
  // is the one at x = 16, so the search has to go back past two entries.
  for (int y : {0, 4})
    for (int x : {0, 8, 16}) f.setPixel(x, y, 1, 0, 0, 255);
  EXPECT_EQ(detector.detectDirtyRects(f, FrameDamageHints::unknown()),
            (Rects{{0, 0, 4, 8}, {8, 0, 4, 8}, {16, 0, 4, 8}}));
}

}  // namespace
}  // namespace zanvo
