// The remote files sheet as a person uses it, over the real model with a
// scripted host: listing and walking folders with the old rows kept while
// the next loads, progress, the conflict dialog from the listing and from
// the host, and saving staged downloads through the save panel (prompted
// once, cancelled silently, failing visibly, saved byte for byte).
#include "SessionWindowFixture.hpp"

#include "ZanvoTransport/files/FileTransferError.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <fstream>
#include <sstream>

namespace pellimor::testing {
namespace {

using Event = zanvo::ZanvoClientSessionEvent;
namespace fs = std::filesystem;

// Plays the person and the host in turn around the remote files sheet. The sheet's requests reach
// a scripted session that records them as text; lastListing parses the newest listing request and
// hostLists answers it under the same identifier. Downloads arrive as events that point at real
// files written by stage, and are then saved through the panel or discarded from their row. Checks
// cover the widgets, the model's file browser, the recorded calls and the disk. Entries carry a
// path from the shared root: folder docs and name inner give docs/inner, while an empty folder
// gives the bare name.
zanvo::RemoteFileEntry entry(const std::string& folder, const std::string& name, bool isDirectory, int64_t size = 0) {
  zanvo::RemoteFileEntry e;
  e.name = name;
  e.relativePath = folder.empty() ? name : folder + "/" + name;
  e.isDirectory = isDirectory;
  e.sizeBytes = size;
  return e;
}

// Read in binary so that bytes compare exactly. A file that cannot be opened yields an empty
// string, which fails against any non-empty expectation.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RemoteFilesSheetTest : public SessionWindowFixture {
 protected:
  // The sheet is not opened here, so a test can first let a download arrive or end the session.
  void SetUp() override {
    makeModel();
    connectAndAccept();
  }
  /// The request identifier of the last listing the host was asked for, and its path.
  std::pair<boost::uuids::uuid, std::string> lastListing() {
    const auto lists = lastSession().callsStartingWith("list ");
    EXPECT_FALSE(lists.empty());
    // EXPECT_FALSE does not stop the function, and calling back() on an empty list is undefined.
    if (lists.empty()) return {};
    std::istringstream line(lists.back());
    std::string word, id, path;
    // Extraction stops at whitespace, so folder paths in these tests must not contain spaces.
    line >> word >> id >> path;
    // The first five characters of the third word come before the path. For the root folder
    // nothing follows them, which gives an empty string.
    return {boost::uuids::string_generator()(id), path.substr(5)};
  }
  // Answers the latest request with its own identifier and path, so the sheet must have asked
  // before this is called. A cursor tells the sheet that more entries follow.
  void hostLists(std::vector<zanvo::RemoteFileEntry> entries, std::optional<std::string> cursor = std::nullopt) {
    const auto [id, path] = lastListing();
    hostSends(Event::DirectoryListed{id, path, std::move(entries), std::move(cursor)});
  }
  QString title() { return sheet->findChild<QLabel*>(QStringLiteral("filesTitle"))->text(); }
  // A widget that does not exist counts as not visible, so these checks accept both hiding and
  // leaving out.
  bool visible(const char* name) {
    auto* w = sheet->findChild<QWidget*>(QString::fromLatin1(name));
    return w && w->isVisibleTo(sheet);
  }
  QStringList rowNames() {
    QStringList out;
    for (auto* label : sheet->findChildren<QLabel*>(QStringLiteral("entryName"))) out << label->text();
    return out;
  }
  zanvo::CompletedFileDownload stage(const std::string& name, const std::string& bytes) {
    // The prefix keeps the staged file apart from files of the same name that a test puts into the
    // scratch folder.
    const auto path = scratch.path() / ("staged-" + name);
    // The temporary stream is closed when the statement ends, so the bytes are on disk before the
    // download is announced.
    std::ofstream(path, std::ios::binary) << bytes;
    return {boost::uuids::random_generator()(), name, name, path, int64_t(bytes.size()), "00"};
  }
  /// Types `path` into the open panel and presses its Save or Open button;
  /// `overwrite` stands for the person confirming the replacement.
  void choose(QFileDialog* panel, const fs::path& path, bool overwrite = false) {
    // A failed ASSERT in a helper leaves the helper alone, and the calling test runs on.
    ASSERT_TRUE(panel);
    // Turns off the panel's own question about replacing a file, which would otherwise stand
    // between the click and the save.
    if (overwrite) panel->setOption(QFileDialog::DontConfirmOverwrite);
    // This reaches into the children of Qt's own file dialog. A native panel would have no line
    // edit to find.
    panel->findChild<QLineEdit*>()->setText(QString::fromStdString(path.string()));
    auto* buttons = panel->findChild<QDialogButtonBox*>();
    ASSERT_TRUE(buttons);
    // A saving panel has a Save button and an opening one has Open, so trying both lets one helper
    // serve downloads and uploads.
    QPushButton* go = buttons->button(QDialogButtonBox::Save);
    if (!go) go = buttons->button(QDialogButtonBox::Open);
    ASSERT_TRUE(go);
    go->click();
    pump();
  }
  void saveAs(const fs::path& path, bool overwrite = false) { choose(sheet->savePanel(), path, overwrite); }
};

TEST_F(RemoteFilesSheetTest, BrowsesFoldersKeepingOldRowsUntilTheNextListingArrives) {
  openFilesSheet();
  EXPECT_EQ(lastListing().second, "") << "showing the sheet lists the folder";
  EXPECT_EQ(title(), QStringLiteral("Shared Files"));
  EXPECT_TRUE(visible("filesRefresh"));
  EXPECT_TRUE(visible("filesUpload"));
  // The host has not answered the first request yet.
  EXPECT_TRUE(visible("filesLoading"));
  EXPECT_FALSE(visible("filesEnclosingFolder"));

  hostLists({entry("", "docs", true), entry("", "notes.txt", false, 1500)}, "more");
  EXPECT_EQ(rowNames(), (QStringList{QStringLiteral("docs"), QStringLiteral("notes.txt")}));
  // The cursor passed with the listing is what brings Load More up.
  ASSERT_TRUE(button(*sheet, QStringLiteral("filesLoadMore")));
  screenshot(*sheet, "files-sheet.png");

  button(*sheet, QStringLiteral("Open docs"))->click();
  pump();
  EXPECT_EQ(lastListing().second, "docs");
  // Still the old rows, with Open and Refresh off and no Load More.
  EXPECT_EQ(rowNames().size(), 2);
  // The rows shown still belong to the folder being left, so opening or refreshing from them is
  // held back until the answer arrives.
  EXPECT_FALSE(button(*sheet, QStringLiteral("Open docs"))->isEnabled());
  EXPECT_FALSE(button(*sheet, QStringLiteral("filesRefresh"))->isEnabled());
  EXPECT_FALSE(button(*sheet, QStringLiteral("filesLoadMore")));
  // The title changes together with the rows, so it does not name docs above the root folder's
  // entries.
  EXPECT_EQ(title(), QStringLiteral("Shared Files"));

  hostLists({entry("docs", "inner", true)});
  EXPECT_EQ(title(), QStringLiteral("docs"));
  EXPECT_EQ(rowNames(), QStringList{QStringLiteral("inner")});
  ASSERT_TRUE(visible("filesEnclosingFolder"));
  button(*sheet, QStringLiteral("filesEnclosingFolder"))->click();
  pump();
  // The folder enclosing docs is the root, requested as an empty path.
  EXPECT_EQ(lastListing().second, "");
}

TEST_F(RemoteFilesSheetTest, AFailedFolderShowsOnceAndTryAgainAsksAgain) {
  openFilesSheet();
  const auto [id, path] = lastListing();
  // The failure carries the listing's identifier, which ties it to the folder being loaded, so it
  // belongs in the folder's place and not in the banner.
  hostSends(Event::FileTransferFailed{id, std::nullopt, "Folder not found", std::nullopt});
  EXPECT_TRUE(visible("filesFailed"));
  EXPECT_FALSE(visible("filesBanner")) << "the message shows twice";
  // Counted just before the click, so the check is on the one request the button adds.
  const auto before = lastSession().callsStartingWith("list ").size();
  button(*sheet, QStringLiteral("Try Again"))->click();
  pump();
  EXPECT_EQ(lastSession().callsStartingWith("list ").size(), before + 1);
}

TEST_F(RemoteFilesSheetTest, ProgressShowsItsPercentAndCancelEndsTheTransfer) {
  openFilesSheet();
  hostLists({entry("", "big.iso", false, 1000)});
  button(*sheet, QStringLiteral("Download big.iso"))->click();
  pump();
  EXPECT_TRUE(visible("filesTransfer"));
  EXPECT_FALSE(visible("filesTransferPercent")) << "no percent before the first progress";
  EXPECT_FALSE(button(*sheet, QStringLiteral("Download big.iso"))->isEnabled());
  const auto id = boost::uuids::random_generator()();
  // 999 of 1000 bytes is 99.9 percent and has to read 99%: rounding to nearest would show 100%
  // with a byte still to come.
  hostSends(Event::FileTransferProgressed{{id, "big.iso", false, 999, 1000, false, false}});
  EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("filesTransferStatus"))->text(),
            QStringLiteral("Downloading big.iso\u2026"));
  EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("filesTransferPercent"))->text(), QStringLiteral("99%"));
  button(*sheet, QStringLiteral("Cancel transfer"))->click();
  pump();
  EXPECT_FALSE(visible("filesTransfer"));
  // Hiding the row is not enough; the host must be told as well, and told once.
  EXPECT_EQ(lastSession().callsStartingWith("cancel ").size(), 1u);
}

TEST_F(RemoteFilesSheetTest, AListedFileNameOpensFileExistsAndAFolderNameDoesNot) {
  openFilesSheet();
  hostLists({entry("", "report.txt", false, 3), entry("", "photos", true)});
  std::ofstream(scratch.path() / "report.txt") << "new";
  // The second file sits in its own folder. Its name equals that of a listed folder, which must
  // not count as an existing file.
  fs::create_directories(scratch.path() / "pick");
  std::ofstream(scratch.path() / "pick" / "photos") << "a file named like the folder";

  // A file named like a listed folder goes up at once.
  button(*sheet, QStringLiteral("filesUpload"))->click();
  pump();
  choose(sheet->uploadPanel(), scratch.path() / "pick" / "photos");
  ASSERT_EQ(lastSession().callsStartingWith("upload ").size(), 1u);
  // Even without a known conflict the upload asks the host to refuse an existing name, so nothing
  // is replaced unasked.
  EXPECT_NE(lastSession().callsStartingWith("upload ")[0].find("to=photos policy=failIfExists"), std::string::npos);
  EXPECT_FALSE(sheet->conflictDialog());
  EXPECT_FALSE(button(*sheet, QStringLiteral("filesUpload"))->isEnabled()) << "a second upload while one runs";
  ASSERT_TRUE(model->fileBrowser().activeUploadTransferID());
  // The event must carry the identifier of the running upload. Finishing it frees the upload
  // button for the second half of the test.
  hostSends(Event::FileUploadCompleted{*model->fileBrowser().activeUploadTransferID(), "photos", std::nullopt});
  EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("filesBannerText"))->text(), QStringLiteral("Uploaded photos"));
  // The listing is given again so that report.txt is a known name when the next upload is compared
  // with it.
  hostLists({entry("", "report.txt", false, 3), entry("", "photos", true)});

  // A listed file's name asks first.
  button(*sheet, QStringLiteral("filesUpload"))->click();
  pump();
  ASSERT_TRUE(sheet->uploadPanel());
  choose(sheet->uploadPanel(), scratch.path() / "report.txt");
  ASSERT_TRUE(pumpUntil([&] { return sheet->conflictDialog() != nullptr; }));
  QMessageBox* dialog = sheet->conflictDialog();
  EXPECT_EQ(dialog->text(), QStringLiteral("File Exists"));
  EXPECT_EQ(dialog->informativeText(), QStringLiteral("\u201Creport.txt\u201D"));
  // Still the one upload from before: nothing is sent until the person has chosen.
  EXPECT_EQ(lastSession().callsStartingWith("upload ").size(), 1u);
  dialog->findChild<QPushButton*>(QStringLiteral("conflictKeepBoth"))->click();
  pump();
  ASSERT_EQ(lastSession().callsStartingWith("upload ").size(), 2u);
  // The requested name stays report.txt and the policy alone changes, so finding a free name is
  // left to the host.
  EXPECT_NE(lastSession().callsStartingWith("upload ")[1].find("report.txt to=report.txt policy=keepBoth"),
            std::string::npos);
  EXPECT_FALSE(model->fileBrowser().pendingUploadConflict());
}

TEST_F(RemoteFilesSheetTest, TheHostRefusingAnUnlistedFileOpensFileExistsAndCancelStartsNothing) {
  openFilesSheet();
  // With an empty listing the sheet has no name to compare, so the conflict can come from the host
  // alone.
  hostLists({});
  EXPECT_TRUE(visible("filesEmpty"));
  std::ofstream(scratch.path() / "later.txt") << "x";
  // The name is taken on a page not loaded: the host refuses the first attempt.
  lastSession().uploadFailure = std::make_exception_ptr(zanvo::FileTransferError::fileAlreadyExists("later.txt"));
  model->uploadFile(scratch.path() / "later.txt", std::nullopt);
  pump();
  // Unlike a conflict found in the listing, this attempt does reach the host before the dialog
  // opens.
  ASSERT_EQ(lastSession().callsStartingWith("upload ").size(), 1u);
  ASSERT_TRUE(pumpUntil([&] { return sheet->conflictDialog() != nullptr; }));
  EXPECT_FALSE(visible("filesBanner")) << "a refusal for an existing name is no error";
  sheet->conflictDialog()->findChild<QPushButton*>(QStringLiteral("conflictCancel"))->click();
  pump();
  EXPECT_FALSE(model->fileBrowser().pendingUploadConflict());
  // The count stays at the refused attempt, so cancelling did not try again under another policy.
  EXPECT_EQ(lastSession().callsStartingWith("upload ").size(), 1u);
}

TEST_F(RemoteFilesSheetTest, ANewDownloadOpensTheSavePanelOnceAndSavesItsBytes) {
  openFilesSheet();
  hostLists({});
  // The line break and the two control bytes would expose a save that treats the content as text.
  const std::string bytes = "the report's bytes\n\x01\x02";
  const auto first = stage("report.pdf", bytes);
  hostSends(Event::FileDownloadCompleted{first});
  ASSERT_TRUE(sheet->savePanel()) << "the save panel did not open by itself";
  EXPECT_EQ(sheet->savePanel()->findChild<QLineEdit*>()->text(), QStringLiteral("report.pdf"));
  screenshot(*sheet, "files-sheet-staged.png");

  // Cancelled: silent, staged, not offered again while the sheet is open.
  sheet->savePanel()->reject();
  pump();
  EXPECT_FALSE(model->fileBrowser().errorMessage());
  // Cancelling the panel keeps the download waiting, so its row can still save it.
  EXPECT_EQ(model->fileBrowser().downloadsAwaitingExport().size(), 1u);
  EXPECT_FALSE(sheet->savePanel());

  // Save on the row: the panel again; saved there with identical bytes.
  button(*sheet, QStringLiteral("Save report.pdf"))->click();
  pump();
  const auto destination = scratch.path() / "saved" / "report.pdf";
  fs::create_directories(destination.parent_path());
  // The older text is 41 characters long and the download 21 bytes, so a save that did not
  // truncate the file would leave a tail behind and fail the comparison.
  std::ofstream(destination) << "an older file the person chose to replace";
  saveAs(destination, true);
  // The wait ends when the download leaves the waiting list, and the checks on the two files come
  // after that.
  ASSERT_TRUE(pumpUntil([&] { return model->fileBrowser().downloadsAwaitingExport().empty(); }));
  EXPECT_EQ(readFile(destination), bytes);
  EXPECT_FALSE(fs::exists(first.fileURL)) << "the staging file stays after a save";
  EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("filesBannerText"))->text(), QStringLiteral("Saved report.pdf"));
}

TEST_F(RemoteFilesSheetTest, AFailedSaveSaysSoAndKeepsTheDownload) {
  openFilesSheet();
  hostLists({});
  const auto download = stage("a.bin", "abc");
  hostSends(Event::FileDownloadCompleted{download});
  ASSERT_TRUE(sheet->savePanel());
  // The parent folder does not exist, so the write fails after the panel has accepted the path.
  saveAs(scratch.path() / "no such folder" / "a.bin");
  ASSERT_TRUE(pumpUntil([&] { return model->fileBrowser().errorMessage().has_value(); }));
  EXPECT_EQ(*model->fileBrowser().errorMessage(), "Save failed: No such file or directory");
  EXPECT_EQ(model->fileBrowser().downloadsAwaitingExport().size(), 1u);
  // The staged file has to survive a failed save, since it is what a second attempt would copy
  // from.
  EXPECT_TRUE(fs::exists(download.fileURL));
  ASSERT_TRUE(visible("filesBanner"));
  button(*sheet, QStringLiteral("Dismiss"))->click();
  pump();
  // Dismissing clears the message alone. The download is still there for Discard below.
  EXPECT_FALSE(model->fileBrowser().errorMessage());

  // Discard: the row and the staging file go.
  button(*sheet, QStringLiteral("Discard a.bin"))->click();
  pump();
  EXPECT_TRUE(model->fileBrowser().downloadsAwaitingExport().empty());
  EXPECT_FALSE(fs::exists(download.fileURL));
}

TEST_F(RemoteFilesSheetTest, AfterTheSessionOnlyDownloadsRemainAndNothingIsListed) {
  const auto download = stage("kept.txt", "kept");
  // The download arrives while no sheet is open, so there is nothing yet to prompt for it.
  hostSends(Event::FileDownloadCompleted{download});
  run(model->disconnect());
  pump();
  // Counted after the disconnect and before the sheet opens, so any listing caused by opening it
  // would show.
  const auto lists = lastSession().callsStartingWith("list ").size();
  openFilesSheet();
  EXPECT_EQ(lastSession().callsStartingWith("list ").size(), lists) << "a disabled sheet listed";
  EXPECT_EQ(title(), QStringLiteral("Downloads"));
  EXPECT_FALSE(visible("filesRefresh"));
  EXPECT_FALSE(visible("filesUpload"));
  EXPECT_TRUE(sheet->savePanel()) << "the staged download is offered again on opening";
  sheet->savePanel()->reject();
  pump();
  // Rejecting the panel leaves the row in place, so the file can still be saved although the
  // session is over.
  EXPECT_TRUE(button(*sheet, QStringLiteral("Save kept.txt")));
}

}  // namespace
}  // namespace pellimor::testing
