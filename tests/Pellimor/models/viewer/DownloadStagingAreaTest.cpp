// The run's staging folder: what a start may remove of earlier runs, what it
// must leave, and what a quit removes.
#include "Pellimor/models/viewer/DownloadStagingArea.hpp"

#include "ScriptedViewerSession.hpp"

#include <boost/uuid/random_generator.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace pellimor::testing {
namespace {

namespace fs = std::filesystem;

class DownloadStagingAreaTest : public ::testing::Test {
 protected:
  fs::path parent() const { return scratch.path() / "cache"; }
  // An earlier run's folder left behind by a copy that ended without
  // cleaning up: its lock file exists and nobody holds it.
  fs::path abandoned(const std::string& name, fs::perms perms = fs::perms::owner_all, bool withLock = true) {
    fs::create_directories(parent());
    fs::permissions(parent(), fs::perms::owner_all);
    const fs::path folder = parent() / name;
    fs::create_directory(folder);
    fs::permissions(folder, perms);
    if (withLock) std::ofstream(folder / DownloadStagingArea::lockFileName) << "";
    fs::create_directory(folder / "downloads-abcdef");
    std::ofstream(folder / "downloads-abcdef" / "pellimor-download-x.tmp") << "left over";
    return folder;
  }
  zanvo::testing::TemporaryDirectory scratch;
};

TEST_F(DownloadStagingAreaTest, AStartRemovesOnlyWhatIsProvablyAnAbandonedRunsOwn) {
  const auto gone = abandoned("viewer-Ab12Cd");
  const auto wrongName = abandoned("downloads-Ab12Cd");
  const auto shortName = abandoned("viewer-Ab1");
  const auto noLock = abandoned("viewer-NoLock", fs::perms::owner_all, false);
  const auto shared = abandoned("viewer-Shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // A link with the right name leads elsewhere: never followed.
  const auto elsewhere = abandoned("elsewhere");
  fs::create_directory_symlink(elsewhere, parent() / "viewer-Linked");

  auto area = DownloadStagingArea::open(parent());
  ASSERT_TRUE(area);
  EXPECT_FALSE(fs::exists(gone));
  for (const auto& kept : {wrongName, shortName, noLock, shared, elsewhere}) {
    EXPECT_TRUE(fs::exists(kept / "downloads-abcdef" / "pellimor-download-x.tmp")) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(parent() / "viewer-Linked"));
  // This run's own folder: private, locked, below the parent.
  struct stat status {};
  ASSERT_EQ(::lstat(area->folder().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(area->folder().parent_path(), parent());
}

TEST_F(DownloadStagingAreaTest, ARunningCopysFolderIsNeverRemoved) {
  auto running = DownloadStagingArea::open(parent());
  ASSERT_TRUE(running);
  std::ofstream(running->folder() / "waiting.tmp") << "not yet saved";
  // Another copy starts: the first still holds its lock.
  auto second = DownloadStagingArea::open(parent());
  ASSERT_TRUE(second);
  EXPECT_NE(second->folder(), running->folder());
  EXPECT_TRUE(fs::exists(running->folder() / "waiting.tmp"));
  // Once the first has ended, what it left goes at the next start.
  const auto left = running->folder();
  running.reset();
  EXPECT_TRUE(fs::exists(left / "waiting.tmp"));
  EXPECT_EQ(DownloadStagingArea::removeAbandoned(parent()), 1u);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(second->folder()));
}

TEST_F(DownloadStagingAreaTest, AnEmptyFolderGoesWithItsRunAndAQuitEmptiesIt) {
  auto area = DownloadStagingArea::open(parent());
  ASSERT_TRUE(area);
  fs::create_directory(area->folder() / "downloads-123456");
  std::ofstream(area->folder() / "downloads-123456" / "a.tmp") << "x";
  area->removeContents();
  EXPECT_TRUE(fs::exists(area->folder() / DownloadStagingArea::lockFileName));
  EXPECT_FALSE(fs::exists(area->folder() / "downloads-123456"));
  const auto folder = area->folder();
  area.reset();
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(DownloadStagingAreaTest, AParentOthersCanWriteIsRefused) {
  fs::create_directories(parent());
  fs::permissions(parent(), fs::perms::owner_all | fs::perms::others_all);
  EXPECT_FALSE(DownloadStagingArea::open(parent()));
}

// The model: stages below its run's folder; a reset keeps staged downloads;
// the quit removes what was not saved.
class StagingModelTest : public ScriptedModelFixture {};

TEST_F(StagingModelTest, SessionsStageBelowTheRunAndTheQuitDiscardsWhatWasNotSaved) {
  const auto left = [this] {
    fs::create_directories(scratch.path() / "cache");
    fs::permissions(scratch.path() / "cache", fs::perms::owner_all);
    const auto folder = scratch.path() / "cache" / "viewer-Earlie";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    std::ofstream(folder / DownloadStagingArea::lockFileName) << "";
    return folder;
  }();
  makeModel();
  EXPECT_FALSE(fs::exists(left));
  auto& s = connectAndAccept();
  ASSERT_TRUE(model->downloadStagingFolder());
  EXPECT_EQ(s.parameters.downloadStagingParent, model->downloadStagingFolder());

  const auto stagedFile = *model->downloadStagingFolder() / "downloads-abcdef" / "report.tmp";
  fs::create_directory(stagedFile.parent_path());
  std::ofstream(stagedFile) << "report";
  const zanvo::CompletedFileDownload download{boost::uuids::random_generator()(), "report.pdf", "report.pdf", stagedFile, 6, "00"};
  deliver(s, zanvo::ZanvoClientSessionEvent::FileDownloadCompleted{download});
  ASSERT_EQ(model->fileBrowser().downloadsAwaitingExport().size(), 1u);
  // A reset within the run keeps it.
  connectAndAccept();
  EXPECT_EQ(model->fileBrowser().downloadsAwaitingExport().size(), 1u);
  EXPECT_TRUE(fs::exists(stagedFile));

  run(model->prepareForQuit());
  EXPECT_TRUE(model->fileBrowser().downloadsAwaitingExport().empty());
  EXPECT_FALSE(fs::exists(stagedFile));
  EXPECT_FALSE(fs::exists(stagedFile.parent_path()));
  EXPECT_EQ(model->state(), ViewerConnectionState::disconnected());
}

}  // namespace
}  // namespace pellimor::testing
