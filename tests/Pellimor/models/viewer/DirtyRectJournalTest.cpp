// The journal's answers as values, and the model's frame revisions around it.
#include "Pellimor/models/viewer/DirtyRectJournal.hpp"

#include "ScriptedViewerSession.hpp"

#include "ZanvoCodec/PixelBuffer.hpp"

namespace pellimor::testing {
namespace {

using zanvo::FrameRect;
using Rects = std::vector<FrameRect>;
using E = zanvo::ZanvoClientSessionEvent;

// Different n give unequal rectangles, so a comparison shows which append an answer came from and
// in what order.
FrameRect rect(int64_t n) { return FrameRect{n, n, 1, 1}; }

// since is exclusive: an answer starts at revision since + 1. A nullopt is a refusal, not an empty
// list of changes.
struct QueryCase {
  uint64_t since;
  std::optional<Rects> expected;
};

TEST(DirtyRectJournalTest, AnswersOnlyWhatTheHistoryStillCovers) {
  DirtyRectJournal journal;
  journal.append(5, {rect(1)});
  journal.append(6, {rect(2)});
  journal.append(7, {rect(3)});
  // With 5, 6 and 7 stored, since 4 needs exactly those three and gets them oldest first. Asking
  // from 7, the current revision, or from 8 beyond it gives nullopt rather than an empty list.
  const std::vector<QueryCase> cases = {
      {0, std::nullopt},
      {3, std::nullopt},  // revision 4 is no longer in the journal
      {4, Rects{rect(1), rect(2), rect(3)}},
      {5, Rects{rect(2), rect(3)}},
      {6, Rects{rect(3)}},
      {7, std::nullopt},
      {8, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    EXPECT_EQ(journal.rects(c.since, 7), c.expected);
  }
  EXPECT_EQ(DirtyRectJournal().rects(1, 2), std::nullopt);
}

TEST(DirtyRectJournalTest, AFullFrameMarkerStopsQueriesThatReachIt) {
  DirtyRectJournal journal;
  journal.append(1, {rect(1)});
  // An empty list is the full-frame marker. Asking from 1 needs revisions 2 and 3 and meets it;
  // asking from 2 needs 3 alone and does not.
  journal.append(2, {});
  journal.append(3, {rect(3)});
  EXPECT_EQ(journal.rects(1, 3), std::nullopt);
  EXPECT_EQ(journal.rects(2, 3), Rects{rect(3)});
}

TEST(DirtyRectJournalTest, KeepsTwentyFourEntriesAndSixtyFourRectangles) {
  DirtyRectJournal journal;
  // Thirty appends leave the newest 24, revisions 7 to 30. From 6 that is 24 * 2 = 48 rectangles,
  // under the rectangle limit, so the nullopt from 5 comes from the dropped revision 6.
  for (uint64_t revision = 1; revision <= 30; ++revision) journal.append(revision, {rect(revision), rect(revision)});
  ASSERT_EQ(journal.entries().size(), 24u);
  EXPECT_EQ(journal.entries().front().revision, 7u);
  const auto all = journal.rects(6, 30);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 48u);
  EXPECT_EQ(journal.rects(5, 30), std::nullopt);

  DirtyRectJournal wide;
  wide.append(1, Rects(32, rect(1)));
  wide.append(2, Rects(32, rect(2)));
  wide.append(3, Rects(32, rect(3)));
  // 64 are returned, 65 are not.
  ASSERT_TRUE(wide.rects(1, 3));
  // Revision 1 is excluded, so the count is 32 + 32 from revisions 2 and 3. One more rectangle in
  // revision 4 makes 65.
  EXPECT_EQ(wide.rects(1, 3)->size(), 64u);
  wide.append(4, {rect(4)});
  EXPECT_EQ(wide.rects(1, 4), std::nullopt);
}

// session_ is a borrowed pointer set once in SetUp. A test that connects again and wants to
// deliver through that connection must use what connectAndAccept returns then.
class ModelFramesTest : public ScriptedModelFixture {
 protected:
  void SetUp() override {
    makeModel();
    session_ = &connectAndAccept();
  }
  void frame(int64_t width, int64_t height, Rects dirty) {
    deliver(*session_, E::FramebufferUpdated{zanvo::FrameBuffer(width, height, 1, 2, 3), std::move(dirty)});
  }
  void video() {
    // The size matches the tests' 64 by 64 frames, so a full frame after video cannot be put down
    // to a size change.
    auto buffer = zanvo::PixelBuffer::create(64, 64, zanvo::kPixelFormatBGRA);
    deliver(*session_, E::VideoFrameUpdated{zanvo::DecodedVideoFrame{zanvo::SendablePixelBuffer(buffer), 64, 64}});
  }
  ScriptedViewerSession* session_ = nullptr;
};

TEST_F(ModelFramesTest, RevisionsAndRectanglesFollowTheUpdates) {
  frame(64, 64, {rect(9)});
  // The first frame is a full frame whatever it reports.
  EXPECT_EQ(model->frameRevision(), 1u);
  frame(64, 64, {rect(1)});
  frame(64, 64, {rect(2), rect(2)});
  EXPECT_EQ(model->frameRevision(), 3u);
  EXPECT_EQ(model->dirtyRects(0), std::nullopt);
  // Revisions 2 and 3 are joined in order, and the repeated rect(2) is kept, not merged.
  EXPECT_EQ(model->dirtyRects(1), (Rects{rect(1), rect(2), rect(2)}));
  ASSERT_TRUE(model->framebuffer());
  EXPECT_EQ(model->framebuffer()->width(), 64);

  // A new size is a full frame: only later rectangles count from it.
  frame(32, 32, {rect(5)});
  frame(32, 32, {rect(6)});
  // The resized frame is revision 4 and its own rect(5) is dropped. From 3 the query meets that
  // full frame; from 4 it needs just revision 5.
  EXPECT_EQ(model->dirtyRects(3), std::nullopt);
  EXPECT_EQ(model->dirtyRects(4), Rects{rect(6)});
}

// The canvas draws a new picture from inside the notice of its revision:
// by then the picture and its rectangles must be in place.
TEST_F(ModelFramesTest, TheRevisionNoticeComesWithThePictureAndItsRectangles) {
  // Delivered before subscribing, so the recorded notices begin at revision 2 and the subtraction
  // in the callback cannot go below zero.
  frame(64, 64, {});
  std::vector<std::optional<Rects>> seen;
  std::vector<uint64_t> revisions;
  auto subscription = model->observers().subscribe([&](ViewerSessionModel::Field field) {
    if (field != ViewerSessionModel::Field::frameRevision) return;
    revisions.push_back(model->frameRevision());
    // Asking from the revision before gives just the newest update's rectangles. A notice sent
    // ahead of the journal entry would record nullopt here.
    seen.push_back(model->dirtyRects(model->frameRevision() - 1));
    EXPECT_TRUE(model->framebuffer() && model->framebuffer()->width() == 64);
  });
  frame(64, 64, {rect(1)});
  frame(64, 64, {rect(2), rect(3)});
  EXPECT_EQ(revisions, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(seen, (std::vector<std::optional<Rects>>{Rects{rect(1)}, Rects{rect(2), rect(3)}}));
}

TEST_F(ModelFramesTest, VideoEmptiesTheJournalAndTheNextUpdateIsWhole) {
  frame(64, 64, {});
  frame(64, 64, {rect(1)});
  video();
  EXPECT_EQ(model->frameRevision(), 3u);
  EXPECT_TRUE(model->latestVideoFrame());
  // Video took revision 3. Before it, asking from 1 would have returned rect(1).
  for (uint64_t since : {1u, 2u, 3u}) EXPECT_EQ(model->dirtyRects(since), std::nullopt);
  // Same size, yet the first update after video is a full frame.
  frame(64, 64, {rect(2)});
  EXPECT_FALSE(model->latestVideoFrame());
  frame(64, 64, {rect(3)});
  // The frame after video is revision 4 and counts as full, so its rect(2) is never reported;
  // rect(3) belongs to revision 5.
  EXPECT_EQ(model->dirtyRects(3), std::nullopt);
  EXPECT_EQ(model->dirtyRects(4), Rects{rect(3)});
}

TEST_F(ModelFramesTest, AResizeEmptiesTheJournalWithoutAMarker) {
  frame(64, 64, {});
  frame(64, 64, {rect(1)});
  deliver(*session_, E::DesktopResized{128, 96});
  // The resize event alone neither raises the revision nor removes the picture, but rect(1) can no
  // longer be asked for.
  EXPECT_EQ(model->frameRevision(), 2u);
  EXPECT_TRUE(model->framebuffer());
  EXPECT_EQ(model->dirtyRects(1), std::nullopt);
  EXPECT_TRUE(model->dirtyRectJournal().entries().empty());
}

TEST_F(ModelFramesTest, ANewAttemptStartsFromRevisionZero) {
  frame(64, 64, {});
  // Revision numbers start over here, so entries left from the earlier connection could be
  // mistaken for frames of the new one.
  connectAndAccept();
  EXPECT_EQ(model->frameRevision(), 0u);
  EXPECT_FALSE(model->framebuffer());
  EXPECT_TRUE(model->dirtyRectJournal().entries().empty());
}

}  // namespace
}  // namespace pellimor::testing
