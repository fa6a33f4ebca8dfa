// What each shared-memory image reads again, step by step.
#include "Pellimor/platform/x11/CaptureRowTracker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellimor {
namespace {

using zanvo::FrameRect;
using Rects = std::vector<FrameRect>;

std::string describe(const Rects& rects) {
  std::string text;
  for (const auto& r : rects) {
    text += "{" + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
            std::to_string(r.height) + "}";
  }
  return text.empty() ? "none" : text;
}

TEST(CaptureRowTracker, ReadsOnlyWhatChangedSinceEachImageWasFilled) {
  // Three images (A, B, C) of a 200 × 100 screen, used in turn as a pool
  // hands them out; each step: the image, what was reported changed, and
  // what it must read.
  const int a = 0, b = 0, c = 0;
  const void* A = &a;
  const void* B = &b;
  const void* C = &c;
  struct Step {
    const char* what;
    const void* image;
    Rects changed;
    bool everything;
    Rects reads;
  };
  const std::vector<Step> steps = {
      {"a new image is read whole", A, {{10, 10, 5, 5}}, false, {{0, 0, 200, 100}}},
      {"so is the second", B, {{10, 10, 5, 5}}, false, {{0, 0, 200, 100}}},
      {"the first again: only what changed since it was filled", A, {{50, 40, 20, 2}}, false,
       {{10, 10, 5, 5}, {50, 40, 20, 2}}},
      {"nothing new for the image just filled", A, {}, false, {}},
      {"the second catches up on both frames' changes", B, {{0, 60, 1, 1}}, false, {{50, 40, 20, 2}, {0, 60, 1, 1}}},
      {"a third image is read whole", C, {}, false, {{0, 0, 200, 100}}},
      {"rows closer than the gap are one area, as wide as its widest row", A, {{20, 20, 3, 3}, {100, 30, 10, 3}},
       false, {{20, 20, 90, 13}, {0, 60, 1, 1}}},
      {"changes beyond the image are clipped", B, {{-5, -5, 8, 8}, {190, 98, 20, 10}}, false,
       {{0, 0, 3, 3}, {20, 20, 90, 13}, {190, 98, 10, 2}}},
      {"an area three quarters wide is read in whole rows", C, {{0, 70, 150, 4}}, false,
       {{0, 0, 3, 3}, {20, 20, 90, 13}, {0, 70, 200, 4}, {190, 98, 10, 2}}},
      {"unknown changes read everything", C, {{50, 50, 1, 1}}, true, {{0, 0, 200, 100}}},
      {"and make every other image stale", A, {}, false, {{0, 0, 200, 100}}},
      {"", B, {}, false, {{0, 0, 200, 100}}},
      {"more than three quarters of the image is one whole read", B, {{0, 0, 200, 80}}, false, {{0, 0, 200, 100}}},
      {"three quarters or less is read as it is", B, {{0, 0, 200, 75}}, false, {{0, 0, 200, 75}}},
  };
  CaptureRowTracker tracker(200, 100);
  for (const auto& step : steps) {
    const Rects reads = tracker.startFrame(step.image, step.changed, step.everything);
    EXPECT_EQ(reads, step.reads) << step.what << ": reads " << describe(reads);
  }
}

TEST(CaptureRowTrackerEdges, DrawnAreasFailedReadsAndManyAreas) {
  const int a = 0, b = 0;
  CaptureRowTracker tracker(1000, 1000);
  tracker.startFrame(&a, {}, false);
  tracker.startFrame(&b, {}, false);
  // A cursor drawn into one image is read again there only.
  tracker.markDrawn(&a, {300, 500, 20, 20});
  EXPECT_EQ(tracker.startFrame(&b, {}, false), Rects{});
  EXPECT_EQ(tracker.startFrame(&a, {}, false), (Rects{{300, 500, 20, 20}}));
  // An image whose read failed holds nothing known.
  tracker.forget(&a);
  EXPECT_EQ(tracker.startFrame(&a, {}, false), (Rects{{0, 0, 1000, 1000}}));
  // Each area is a round trip: past the limit, one read of everything.
  Rects scattered;
  for (int64_t i = 0; i <= int64_t(CaptureRowTracker::maxAreas); ++i) scattered.push_back({10, i * 100, 5, 1});
  EXPECT_EQ(tracker.startFrame(&b, scattered, false), (Rects{{0, 0, 1000, 1000}}));
  scattered.pop_back();
  EXPECT_EQ(tracker.startFrame(&b, scattered, false), scattered);
  // Areas without size change nothing.
  EXPECT_EQ(tracker.startFrame(&b, {{5, 5, 0, 10}, {5, 5, 10, 0}}, false), Rects{});
}

}  // namespace
}  // namespace pellimor
