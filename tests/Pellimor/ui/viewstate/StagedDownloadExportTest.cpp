// Saving staged downloads: the automatic prompt once per download and sheet,
// the results of the save panel over a real browser state, and the writing
// of the saved file on a scratch folder (whole or not at all, replacing a
// confirmed destination, the staging file kept until the save succeeded).
#include "Pellimor/ui/viewer/StagedDownloadExport.hpp"

#include "support/TestEnvironment.hpp"

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace pellimor {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StagedDownloadExportTest : public ::testing::Test {
 protected:
  zanvo::CompletedFileDownload stage(const std::string& name, const std::string& bytes) {
    const auto path = scratch.path() / ("staged-" + std::to_string(++count) + ".tmp");
    std::ofstream(path, std::ios::binary) << bytes;
    auto download = zanvo::CompletedFileDownload{boost::uuids::random_generator()(), name, name, path,
                                                 int64_t(bytes.size()), "00"};
    browser.applyDownloadCompleted(download);
    return download;
  }
  std::optional<zanvo::CompletedFileDownload> newest() const {
    const auto& list = browser.downloadsAwaitingExport();
    if (list.empty()) return std::nullopt;
    return list.back();
  }
  zanvo::testing::TemporaryDirectory scratch;
  RemoteFileBrowserState browser;
  int count = 0;
};

TEST_F(StagedDownloadExportTest, TheNewestDownloadIsOfferedOncePerSheetAndNotWhileThePanelIsOpen) {
  StagedDownloadExport sheet(browser);
  EXPECT_EQ(sheet.exportFilename(), "download.bin");
  EXPECT_FALSE(sheet.autoPromptExportIfNeeded(newest())) << "nothing staged";

  const auto first = stage("first.txt", "1");
  EXPECT_TRUE(sheet.autoPromptExportIfNeeded(newest()));
  EXPECT_TRUE(sheet.showDownloadExporter());
  EXPECT_EQ(sheet.exportFilename(), "first.txt");
  EXPECT_EQ(sheet.exportingTransferID(), first.transferID);

  // A second one finishes while the panel is open: not now.
  const auto second = stage("second.txt", "2");
  EXPECT_FALSE(sheet.autoPromptExportIfNeeded(newest()));
  EXPECT_EQ(sheet.exportingTransferID(), first.transferID);

  // Cancel: silent, the download stays, and the next change prompts the newer one.
  sheet.handleExportResult({ExportResult::Cancelled{}});
  EXPECT_FALSE(sheet.showDownloadExporter());
  EXPECT_FALSE(browser.errorMessage());
  EXPECT_EQ(browser.downloadsAwaitingExport().size(), 2u);
  EXPECT_TRUE(sheet.autoPromptExportIfNeeded(newest()));
  EXPECT_EQ(sheet.exportingTransferID(), second.transferID);
  sheet.handleExportResult({ExportResult::Cancelled{}});
  EXPECT_FALSE(sheet.autoPromptExportIfNeeded(newest())) << "a cancelled download is not offered again";

  // Save on its row opens the panel at any time, without marking it prompted.
  sheet.beginExport(first);
  EXPECT_TRUE(sheet.showDownloadExporter());
  EXPECT_EQ(sheet.exportFilename(), "first.txt");
  sheet.handleExportResult({ExportResult::Cancelled{}});

  // A new sheet prompts the newest again.
  StagedDownloadExport reopened(browser);
  EXPECT_TRUE(reopened.autoPromptExportIfNeeded(newest()));
  EXPECT_EQ(reopened.exportingTransferID(), second.transferID);
}

TEST_F(StagedDownloadExportTest, FailureSuccessAndDiscardReachTheBrowser) {
  StagedDownloadExport sheet(browser);
  const auto download = stage("report.pdf", "pdf bytes");
  ASSERT_TRUE(sheet.autoPromptExportIfNeeded(newest()));
  sheet.handleExportResult({ExportResult::Failed{"Permission denied"}});
  EXPECT_EQ(browser.errorMessage(), "Save failed: Permission denied");
  EXPECT_EQ(browser.downloadsAwaitingExport().size(), 1u);
  EXPECT_TRUE(fs::exists(download.fileURL)) << "a failed save keeps the staged file";

  sheet.beginExport(download);
  sheet.handleExportResult({ExportResult::Saved{scratch.path() / "out.pdf"}});
  EXPECT_TRUE(browser.downloadsAwaitingExport().empty());
  EXPECT_EQ(browser.completedStatus(), "Saved report.pdf");
  EXPECT_FALSE(browser.errorMessage());
  EXPECT_FALSE(fs::exists(download.fileURL)) << "the staging file goes once saved";

  // A late success for a download no longer listed changes nothing.
  sheet.beginExport(download);
  browser.clearMessages();
  sheet.handleExportResult({ExportResult::Saved{scratch.path() / "out.pdf"}});
  EXPECT_FALSE(browser.completedStatus());

  // Discard forgets the prompt, so a new sheet… and this one may offer it.
  const auto other = stage("other.bin", "x");
  ASSERT_TRUE(sheet.autoPromptExportIfNeeded(newest()));
  sheet.handleExportResult({ExportResult::Cancelled{}});
  sheet.discardStagedDownload(other);
  EXPECT_FALSE(sheet.autoPromptedTransferIDs().contains(other.transferID));
  EXPECT_TRUE(browser.downloadsAwaitingExport().empty());
  EXPECT_FALSE(fs::exists(other.fileURL));
}

TEST_F(StagedDownloadExportTest, TheProposedNameIsNeverAPath) {
  StagedDownloadExport sheet(browser);
  // The model already hands a safe name; the proposal stays safe whatever it holds.
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"}, {"../../.bashrc", ".bashrc"}, {"a/b\nc", "bc"}, {"..", "download"}};
  for (const auto& [name, proposed] : cases) {
    sheet.beginExport(zanvo::CompletedFileDownload{boost::uuids::random_generator()(), name, name, "/x", 0, "00"});
    EXPECT_EQ(sheet.exportFilename(), proposed) << name;
    EXPECT_EQ(fs::path(sheet.exportFilename()).filename().string(), sheet.exportFilename());
    sheet.handleExportResult({ExportResult::Cancelled{}});
  }
}

TEST_F(StagedDownloadExportTest, WritingReplacesAConfirmedDestinationWithEveryByte) {
  std::string bytes(3 * 65536 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 31 + 7);
  const auto download = stage("big.bin", bytes);
  const auto target = scratch.path() / "chosen" / "big.bin";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "the person chose to overwrite this";
  StagedFileExportDocument{download.transferID, download.fileURL}.writeTo(target);
  EXPECT_EQ(readFile(target), bytes);
  EXPECT_EQ(readFile(download.fileURL), bytes) << "the staging file is not touched";
  // Nothing but the target is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(StagedDownloadExportTest, AFailedWriteLeavesTheDestinationAsItWas) {
  const auto download = stage("a.txt", "new bytes");
  const auto folder = scratch.path() / "locked";
  fs::create_directories(folder);
  const auto target = folder / "a.txt";
  std::ofstream(target) << "old bytes";

  // The staging file vanished: the destination keeps its bytes, no leftover.
  StagedFileExportDocument gone{download.transferID, scratch.path() / "missing.tmp"};
  EXPECT_THROW(gone.writeTo(target), fs::filesystem_error);
  EXPECT_EQ(readFile(target), "old bytes");

  // A folder that cannot be written: refused, the old file stands.
  if (::geteuid() != 0) {
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    try {
      StagedFileExportDocument{download.transferID, download.fileURL}.writeTo(target);
      ADD_FAILURE() << "a write into a read-only folder succeeded";
    } catch (const fs::filesystem_error& e) {
      EXPECT_NE(std::string(e.what()).find("Cannot write the saved file"), std::string::npos) << e.what();
    }
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(readFile(target), "old bytes");
  }

  // A destination that is a folder: refused, and the partial file is gone.
  const auto dirTarget = folder / "sub";
  fs::create_directories(dirTarget / "inside");
  EXPECT_THROW(StagedFileExportDocument({download.transferID, download.fileURL}).writeTo(dirTarget),
               fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(dirTarget));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2) << "a .part file was left";
  EXPECT_TRUE(fs::exists(download.fileURL));
}

TEST_F(StagedDownloadExportTest, ASaveReplacesALinkRatherThanWritingThroughIt) {
  const auto download = stage("a.txt", "saved");
  const auto elsewhere = scratch.path() / "elsewhere.txt";
  std::ofstream(elsewhere) << "must not change";
  const auto target = scratch.path() / "link.txt";
  fs::create_symlink(elsewhere, target);
  StagedFileExportDocument{download.transferID, download.fileURL}.writeTo(target);
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(readFile(target), "saved");
  EXPECT_EQ(readFile(elsewhere), "must not change");
}

}  // namespace
}  // namespace pellimor
