// The remote files sheet's rules over a real browser state driven the way
// the model drives it: title and toolbar per policy, the enclosing folder,
// progress, the banner against the failure panel, the listing cases while a
// folder loads, and host names that must not pass for paths.
#include "Pellimor/ui/viewer/RemoteFilesSheetState.hpp"

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

namespace pellimor {
namespace {

using zanvo::FileTransferPolicy;
using zanvo::RemoteFileEntry;
using Kind = FilesListingState::Kind;
namespace Sheet = RemoteFilesSheetState;

// Every call gives a fresh random id, so a begin call and the result that answers it must share
// one saved value, as the fixture helpers do. Calling this twice would produce an answer to a
// request that was never made.
boost::uuids::uuid newID() { return boost::uuids::random_generator()(); }

// Builds the relative path the way a folder listing needs it: entry("docs", "inner", true) gives
// "docs/inner", while an empty folder means the root and gives the bare name, without a leading
// slash.
RemoteFileEntry entry(const std::string& folder, const std::string& name, bool isDirectory, int64_t size = 0) {
  RemoteFileEntry e;
  e.name = name;
  e.relativePath = folder.empty() ? name : folder + "/" + name;
  e.isDirectory = isDirectory;
  e.sizeBytes = size;
  return e;
}

class RemoteFilesSheetStateTest : public ::testing::Test {
 protected:
  // Runs one listing from request to answer under a single id, so the browser ends with the path
  // confirmed and the entries in place. A cursor says that more pages follow, which is what makes
  // Load More appear.
  void listed(const std::string& path, std::vector<RemoteFileEntry> entries,
              std::optional<std::string> cursor = std::nullopt) {
    const auto id = newID();
    browser.beginListing(path, id, false);
    browser.applyDirectoryListing(id, path, std::move(entries), std::move(cursor));
  }
  // Starts a listing and answers it with a failure under the same id. Entries from an earlier
  // listed call stay in the browser, and the failure test relies on this to compare the panel with
  // the banner.
  void failedListing(const std::string& path, const std::string& message) {
    const auto id = newID();
    browser.beginListing(path, id, false);
    browser.applyTransferFailure(id, std::nullopt, message);
  }
  // GoogleTest builds a new fixture object for each test, so this starts untouched every time.
  // Tests that loop over cases make their own local state instead, because rows of one table would
  // otherwise share this one.
  RemoteFileBrowserState browser;
};

// The policy decides the title before the path does: under disabled it is "Downloads" even inside
// "a/b". Under the other policies the root reads "Shared Files" and a deeper folder shows its
// path.
TEST_F(RemoteFilesSheetStateTest, TitleAndToolbarFollowThePolicy) {
  struct Case {
    FileTransferPolicy policy;
    std::string path;
    std::string title;
    // The rows below fill these flags by position, so a change to the member order of
    // FilesToolbarState would change their meaning without a compile error.
    FilesToolbarState toolbar;
  };
  const Case cases[] = {
      {FileTransferPolicy::disabled, "", "Downloads", {false, false, false, false, false}},
      {FileTransferPolicy::disabled, "a/b", "Downloads", {false, false, false, false, false}},
      {FileTransferPolicy::downloadOnly, "", "Shared Files", {true, true, false, false, false}},
      {FileTransferPolicy::readWrite, "", "Shared Files", {true, true, true, true, true}},
      {FileTransferPolicy::readWrite, "a/b/c", "a/b/c", {true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    RemoteFileBrowserState state;
    state.setPolicy(c.policy);
    // Rows with an empty path skip the listing, so they check the title and toolbar before any
    // folder has been confirmed.
    if (!c.path.empty()) {
      const auto id = newID();
      state.beginListing(c.path, id, false);
      // The title reads the confirmed path, which moves only when the result is applied. With
      // beginListing alone, the "a/b/c" row would still be titled as the root.
      state.applyDirectoryListing(id, c.path, {}, std::nullopt);
    }
    EXPECT_EQ(Sheet::title(state.policy(), state.confirmedPath()), c.title) << c.path;
    EXPECT_EQ(Sheet::toolbar(state), c.toolbar) << c.title;
  }
}

TEST_F(RemoteFilesSheetStateTest, RefreshWaitsForTheListingAndUploadForTheTransfer) {
  browser.setPolicy(FileTransferPolicy::readWrite);
  // No result is applied for this id, so the listing stays in flight for the rest of the test.
  // That shows Upload does not depend on it.
  browser.beginListing("", newID(), false);
  EXPECT_FALSE(Sheet::toolbar(browser).refreshEnabled);
  EXPECT_TRUE(Sheet::toolbar(browser).uploadEnabled);
  browser.beginDownload(newID(), "a.bin");
  EXPECT_FALSE(Sheet::toolbar(browser).uploadEnabled);
}

// The last slash and what follows it are cut, and a path without a slash goes to the root, the
// empty string. "a//b" gives "a/" because doubled slashes are not merged, while "./x" gives the
// root rather than ".".
TEST(RemoteFilesSheetStatePaths, EnclosingFolderDropsTheLastComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/c", "a/b"}, {"a/b", "a"}, {"a", ""}, {"./x", ""}, {"a//b", "a/"}, {"", ""},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(Sheet::enclosingPath(path), parent) << path;
}

// A total of zero or less counts as finished, and a count past the total is held at 1, so 1500 of
// 1000 reads "100%". The percentage is cut, not rounded: 999 of 1000 is 99.9 and shows "99%", so a
// transfer with bytes still to come does not claim to be complete.
TEST(RemoteFilesSheetStatePaths, ProgressFractionAndPercent) {
  struct Case {
    int64_t done, total;
    double fraction;
    const char* percent;
  };
  const Case cases[] = {
      {0, 0, 1, "100%"}, {5, 0, 1, "100%"}, {0, -1, 1, "100%"}, {1500, 1000, 1, "100%"},
      {999, 1000, 0.999, "99%"}, {0, 1000, 0, "0%"}, {1, 3, 1.0 / 3, "33%"},
  };
  for (const auto& c : cases) {
    RemoteFileBrowserState browser;
    const auto id = newID();
    browser.beginUpload(id, "a.bin", c.total);
    // The update carries the id given to beginUpload, so it belongs to the transfer already
    // started and moves it from "Preparing" to "Uploading".
    zanvo::FileTransferProgress progress{id, "a.bin", true, c.done, c.total, false, false};
    browser.applyProgress(progress);
    const auto section = Sheet::transferSection(browser);
    // ASSERT leaves the test here if the section is missing. An EXPECT would go on and dereference
    // an empty optional below.
    ASSERT_TRUE(section);
    EXPECT_EQ(section->statusText, "Uploading a.bin\u2026");
    EXPECT_TRUE(section->determinate);
    EXPECT_DOUBLE_EQ(section->fraction, c.fraction) << c.done << "/" << c.total;
    EXPECT_EQ(section->percentText, c.percent) << c.done << "/" << c.total;
  }
}

// With no transfer there is no section at all. Once one is requested, the section appears with a
// "Preparing" text and no percentage until the first progress update arrives.
TEST_F(RemoteFilesSheetStateTest, PreparingAndRequestedTransfersAreIndeterminate) {
  EXPECT_FALSE(Sheet::transferSection(browser));
  const auto request = newID();
  browser.beginDownload(request, "report.pdf");
  auto section = Sheet::transferSection(browser);
  ASSERT_TRUE(section);
  EXPECT_EQ(section->statusText, "Preparing report.pdf\u2026");
  EXPECT_FALSE(section->determinate);
  EXPECT_FALSE(section->percentText);

  RemoteFileBrowserState upload;
  // The size of 4000 is known from the start, yet the bar stays indeterminate: progress has to be
  // reported, a known total is not enough.
  upload.beginUpload(newID(), "big.iso", 4000);
  section = Sheet::transferSection(upload);
  ASSERT_TRUE(section);
  EXPECT_EQ(section->statusText, "Preparing big.iso\u2026");
  EXPECT_FALSE(section->determinate);
}

// The same failure has two possible places. With no entries the panel takes the whole listing area
// and carries the text, so the banner stays away. With entries the rows stay visible and the
// banner carries it.
TEST_F(RemoteFilesSheetStateTest, AFailureShowsInThePanelWithoutEntriesAndInTheBannerWithThem) {
  browser.setPolicy(FileTransferPolicy::readWrite);
  failedListing("", "The folder is gone");
  auto listing = Sheet::listing(browser);
  EXPECT_EQ(listing.kind, Kind::failed);
  EXPECT_EQ(listing.failureMessage, "The folder is gone");
  // The message is still stored in the browser. Only its display in the banner is held back.
  EXPECT_EQ(browser.errorMessage(), "The folder is gone");
  EXPECT_FALSE(Sheet::banner(browser)) << "the text is shown twice";

  listed("", {entry("", "a.txt", false, 3)});
  failedListing("", "The folder is gone");
  EXPECT_EQ(Sheet::listing(browser).kind, Kind::listing);
  // The parentheses around the braced value are required: without them the preprocessor would take
  // its comma as the start of another macro argument.
  EXPECT_EQ(Sheet::banner(browser), (FilesBanner{FilesBanner::Kind::error, "The folder is gone"}));
}

// An error set after a success replaces it in the banner. Clearing must remove both, or the older
// "Uploaded a.txt" would come back once the error had gone.
TEST_F(RemoteFilesSheetStateTest, TheErrorBannerWinsOverSuccess) {
  const auto id = newID();
  browser.beginUpload(id, "a.txt", 3);
  browser.applyUploadCompleted(id, "a.txt");
  EXPECT_EQ(Sheet::banner(browser), (FilesBanner{FilesBanner::Kind::success, "Uploaded a.txt"}));
  browser.setErrorMessage("Save failed: disk full");
  EXPECT_EQ(Sheet::banner(browser), (FilesBanner{FilesBanner::Kind::error, "Save failed: disk full"}));
  browser.clearMessages();
  EXPECT_FALSE(Sheet::banner(browser));
}

// Follows one browser through its listing states in order: empty before any request, loading while
// there are no rows to keep, then listing, which it stays in while the next folder loads. Each
// step builds on the state left by the one before.
TEST_F(RemoteFilesSheetStateTest, OldRowsStayWhileTheNextFolderLoadsWithOpenDisabled) {
  EXPECT_EQ(Sheet::listing(browser).kind, Kind::empty);
  browser.beginListing("", newID(), false);
  EXPECT_EQ(Sheet::listing(browser).kind, Kind::loading);

  listed("", {entry("", "docs", true), entry("", "empty.txt", false, 0), entry("", "a.bin", false, 1500)}, "next");
  auto shown = Sheet::listing(browser);
  ASSERT_EQ(shown.kind, Kind::listing);
  // The row count is asserted because the lines below index the vector, which is undefined past
  // its end.
  ASSERT_EQ(shown.rows.size(), 3u);
  EXPECT_EQ(shown.rows[0], (FilesEntryRow{"docs", "docs", true, std::nullopt, "Open", "Open docs", true}));
  EXPECT_EQ(shown.rows[1].sizeLine, "Zero KB") << "a file of 0 bytes still shows its size";
  // Sizes use steps of 1000, and kilobytes are rounded to whole numbers: 1500 bytes is 1.5 KB and
  // shows "2 KB".
  EXPECT_EQ(shown.rows[2], (FilesEntryRow{"a.bin", "a.bin", false, "2 KB", "Download", "Download a.bin", true}));
  EXPECT_TRUE(shown.showLoadMore);
  EXPECT_FALSE(Sheet::showsEnclosingFolder(browser));

  // Into "docs": the old rows stay, Open is off, Load More gone, title unchanged.
  browser.beginListing("docs", newID(), false);
  shown = Sheet::listing(browser);
  ASSERT_EQ(shown.kind, Kind::listing);
  EXPECT_EQ(shown.rows.size(), 3u);
  // Open is off because a second folder request would compete with the one in flight. The download
  // button in the last row depends on transfers only and stays on.
  EXPECT_FALSE(shown.rows[0].buttonEnabled);
  EXPECT_TRUE(shown.rows[2].buttonEnabled) << "downloads wait for transfers, not listings";
  EXPECT_FALSE(shown.showLoadMore);
  EXPECT_FALSE(Sheet::toolbar(browser).refreshEnabled);
  // The policy is passed in directly because this test never sets one on the browser. The path is
  // still the root, since "docs" has not been answered yet.
  EXPECT_EQ(Sheet::title(FileTransferPolicy::readWrite, browser.confirmedPath()), "Shared Files");

  // This begins "docs" again under a new id and answers that request. The one begun above is never
  // answered, and the newer result must still be accepted.
  listed("docs", {entry("docs", "inner", true)});
  shown = Sheet::listing(browser);
  ASSERT_EQ(shown.rows.size(), 1u);
  EXPECT_FALSE(shown.rows[0].sizeLine) << "folders show no size";
  EXPECT_TRUE(Sheet::showsEnclosingFolder(browser));
  EXPECT_EQ(Sheet::title(FileTransferPolicy::readWrite, browser.confirmedPath()), "docs");
}

// The last argument of beginListing is true here, which marks a further page of the same folder
// rather than a new listing. The button then spins and refuses a second press until the page
// arrives.
TEST_F(RemoteFilesSheetStateTest, LoadMoreSpinsWhileAPageIsFetched) {
  listed("", {entry("", "a", false, 1)}, "c1");
  browser.beginListing("", newID(), true);
  auto shown = Sheet::listing(browser);
  EXPECT_TRUE(shown.loadMoreSpinning);
  EXPECT_FALSE(shown.loadMoreEnabled);
}

// The button goes off as soon as the transfer is requested, before any progress is reported.
TEST_F(RemoteFilesSheetStateTest, DownloadsDisableWhileATransferRuns) {
  listed("", {entry("", "a.bin", false, 10)});
  browser.beginDownload(newID(), "a.bin");
  EXPECT_FALSE(Sheet::listing(browser).rows[0].buttonEnabled);
}

// Staged downloads alone are enough to make the kind listing, although there are no remote rows.
// Otherwise the sheet would claim to be empty beside a file waiting to be saved.
TEST_F(RemoteFilesSheetStateTest, OnlyStagedDownloadsListWithoutAnEmptyPanel) {
  // The staged path does not have to exist, since the rows are built from the record alone. Its
  // 2,500,000 bytes give "2.5 MB", so megabytes keep one decimal.
  browser.applyDownloadCompleted(
      zanvo::CompletedFileDownload{newID(), "report.pdf", "report.pdf", "/nonexistent/staged", 2'500'000, "00"});
  const auto shown = Sheet::listing(browser);
  EXPECT_EQ(shown.kind, Kind::listing);
  EXPECT_TRUE(shown.rows.empty());
  const auto staged = Sheet::stagedRows(browser);
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].displayName, "report.pdf");
  EXPECT_EQ(staged[0].sizeLine, "2.5 MB");
  EXPECT_EQ(staged[0].saveAccessibleName, "Save report.pdf");
  EXPECT_EQ(staged[0].discardAccessibleName, "Discard report.pdf");
}

TEST_F(RemoteFilesSheetStateTest, TheConflictDialogQuotesTheRemotePath) {
  EXPECT_FALSE(Sheet::conflictDialog(browser));
  // The second value is the local file and the third the remote path. Only the remote one appears
  // in the message, between curly quotes.
  browser.presentUploadConflict({newID(), "/tmp/a.txt", "docs/a.txt"});
  const auto dialog = Sheet::conflictDialog(browser);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->title, "File Exists");
  EXPECT_EQ(dialog->message, "\u201Cdocs/a.txt\u201D");
}

TEST(RemoteFilesSheetStateNames, HostNamesAreShownEscapedNeverAsPaths) {
  // The name with a zero byte needs an explicit length of 5, because a plain literal would end at
  // that byte and the case would test only "nul".
  const std::pair<std::string, std::string> cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"caf\u00E9 \u20AC.txt", "caf\u00E9 \u20AC.txt"},
      {"../../etc/passwd", "..\\/..\\/etc\\/passwd"},
      {"a\\b", "a\\\\b"},
      {"line\nbreak\r", "line\\x0Abreak\\x0D"},
      {"bell\x07\x1b[31mred", "bell\\x07\\x1B[31mred"},
      {"del\x7f", "del\\x7F"},
      {"c1\u0085", "c1\\u{0085}"},
      {"invoice\u202Efdp.exe", "invoice\\u{202E}fdp.exe"},
      {"zero\u200Bwidth", "zero\\u{200B}width"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"bad\xff\xc3", "bad\\xFF\\xC3"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(Sheet::displayName(name), shown) << shown;

  // Paths keep their separators, each component escaped; messages keep theirs.
  EXPECT_EQ(Sheet::displayPath("docs/a\nb/c"), "docs/a\\x0Ab/c");
  // The slashes of a message are left alone, since it may quote a real path. Only the control byte
  // is escaped.
  EXPECT_EQ(Sheet::displayText("Save failed: /home/x\x1b"), "Save failed: /home/x\\x1B");
}

TEST_F(RemoteFilesSheetStateTest, HostSuppliedTextIsEscapedInEveryPlaceItShows) {
  listed("", {entry("", "evil/\x1b[2J.txt", false, 1)});
  EXPECT_EQ(Sheet::listing(browser).rows[0].displayName, "evil\\/\\x1B[2J.txt");
  EXPECT_EQ(Sheet::listing(browser).rows[0].buttonAccessibleName, "Download evil\\/\\x1B[2J.txt");
  // The two names differ so that the test can tell them apart: the staged row shows the raw remote
  // name, escaped, and not the cleaned "evil_.txt".
  browser.applyDownloadCompleted(
      zanvo::CompletedFileDownload{newID(), "evil_.txt", "../evil\n.txt", "/nonexistent/staged", 1, "00"});
  EXPECT_EQ(Sheet::stagedRows(browser)[0].displayName, "..\\/evil\\x0A.txt");
  browser.setErrorMessage("host said \x1b[31m");
  EXPECT_EQ(Sheet::banner(browser)->text, "host said \\x1B[31m");
}

}  // namespace
}  // namespace pellimor
