// The remote file browser state as a value: stale answers, paging, the
// order of a failure's effects, the ended-transfer set and staged downloads.
#include "Pellimor/models/viewer/RemoteFileBrowserState.hpp"

#include "support/TestEnvironment.hpp"

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace pellimor {
namespace {

using zanvo::RemoteFileEntry;
using Field = RemoteFileBrowserState::Field;
using Entries = std::vector<RemoteFileEntry>;

// Ids are random, so a fresh one serves below as an id the browser has never been told about.
boost::uuids::uuid newID() { return boost::uuids::random_generator()(); }

// Builds an entry the way a listing would carry it. A name in the top folder gets no leading
// slash: file("Docs", "a") has the path "Docs/a", while file("", "a") has just "a".
RemoteFileEntry file(const std::string& folder, const std::string& name, bool isDirectory = false) {
  RemoteFileEntry entry;
  entry.name = name;
  entry.relativePath = folder.empty() ? name : folder + "/" + name;
  entry.isDirectory = isDirectory;
  return entry;
}

// A transfer part of the way through, 10 of 100 bytes, so applying it can never be mistaken for a
// completion. Only the id, the direction and the name vary.
zanvo::FileTransferProgress progress(boost::uuids::uuid id, bool upload, const std::string& name = "a.bin") {
  zanvo::FileTransferProgress p;
  p.id = id;
  p.fileName = name;
  p.isUpload = upload;
  p.bytesTransferred = 10;
  p.totalBytes = 100;
  return p;
}

class RemoteFileBrowserStateTest : public ::testing::Test {
 protected:
  RemoteFileBrowserStateTest() {
    // Records each notified field in order. Tests clear the list just before the step they
    // examine, so an empty list then proves that the step announced nothing.
    subscription = browser.observers().subscribe([this](Field field) { notified.push_back(field); });
  }
  int count(Field field) const { return static_cast<int>(std::count(notified.begin(), notified.end(), field)); }

  // Lists `path` with `entries` and a cursor for more.
  void listed(const std::string& path, Entries entries, std::optional<std::string> cursor = std::nullopt) {
    // The same id must go to both calls: an answer whose id is not the one being waited for is
    // dropped.
    const auto id = newID();
    browser.beginListing(path, id, false);
    browser.applyDirectoryListing(id, path, std::move(entries), std::move(cursor));
  }

  // Writes a real file, so that tests can check whether the browser later removes it or leaves it.
  // The content is the name itself, which keeps the stated size true: "one.txt" gives 7 bytes.
  zanvo::CompletedFileDownload staged(const std::string& name) {
    const auto path = scratch.path() / (name + ".tmp");
    std::ofstream(path) << name;
    return zanvo::CompletedFileDownload{newID(), name, name, path, static_cast<int64_t>(name.size()), "00"};
  }

  RemoteFileBrowserState browser;
  std::vector<Field> notified;
  // Declared after the browser and the list, so it is destroyed before both and the handler cannot
  // run on a list that is gone.
  ObserverHook<Field>::Subscription subscription;
  zanvo::testing::TemporaryDirectory scratch;
};

TEST_F(RemoteFileBrowserStateTest, AStaleListingChangesNothing) {
  listed("", {file("", "a")}, "c1");
  const auto current = newID();
  // The last argument asks for a further page, so the listing already shown stays while this
  // request is pending.
  browser.beginListing("", current, true);
  notified.clear();
  // The id belongs to no request. The entry "b" must not appear, and the pending page must still
  // count as loading, since its real answer may yet come.
  browser.applyDirectoryListing(newID(), "", {file("", "b")}, std::nullopt);
  EXPECT_TRUE(notified.empty());
  EXPECT_TRUE(browser.isLoadingMoreEntries());
  EXPECT_EQ(browser.entries(), Entries{file("", "a")});
  // After a reset, an answer to a request sent before it is stale too.
  browser.reset();
  // This id was the awaited one until the reset, so only the forgetting of it can make the answer
  // stale.
  browser.applyDirectoryListing(current, "", {file("", "b")}, std::nullopt);
  EXPECT_TRUE(browser.entries().empty());
  EXPECT_TRUE(browser.directoryState().is<DirectoryLoadState::Idle>());
}

TEST_F(RemoteFileBrowserStateTest, FurtherPagesAppendOnlyNewPaths) {
  listed("Docs", {file("Docs", "a"), file("Docs", "b")}, "c1");
  const auto id = newID();
  browser.beginListing("Docs", id, true);
  // Waiting for a further page leaves the state at loaded. Only a fresh listing puts it into
  // loading.
  EXPECT_TRUE(browser.directoryState().is<DirectoryLoadState::Loaded>());
  // "b" again (the folder changed between pages), and "Docs/e\u0301" arrives
  // once composed and once decomposed: the same name for a person.
  browser.applyDirectoryListing(id, "Docs", {file("Docs", "b"), file("Docs", "\xC3\xA9"), file("Docs", "e\xCC\x81")},
                                std::nullopt);
  // Of the three names that arrived one is added. "b" is already listed, and the decomposed form
  // equals the composed one that came just before it, so the first spelling is the one kept.
  EXPECT_EQ(browser.entries(), (Entries{file("Docs", "a"), file("Docs", "b"), file("Docs", "\xC3\xA9")}));
  const auto* loaded = browser.directoryState().as<DirectoryLoadState::Loaded>();
  ASSERT_TRUE(loaded);
  // The loaded state carries its own list, which must grow together with the browser's.
  EXPECT_EQ(loaded->entries, browser.entries());
  EXPECT_FALSE(browser.nextDirectoryCursor());
  EXPECT_FALSE(browser.isLoadingMoreEntries());
}

TEST_F(RemoteFileBrowserStateTest, APageOfAnotherFolderReplacesTheList) {
  listed("Docs", {file("Docs", "a")}, "c1");
  const auto id = newID();
  browser.beginListing("Docs", id, true);
  // The request asked for more of "Docs", but the answer names "Music". The path in the answer
  // decides, so nothing is appended and the path, entries and cursor all become those of "Music".
  browser.applyDirectoryListing(id, "Music", {file("Music", "song")}, "m2");
  EXPECT_EQ(browser.entries(), Entries{file("Music", "song")});
  EXPECT_EQ(browser.confirmedPath(), "Music");
  EXPECT_EQ(browser.nextDirectoryCursor(), "m2");
}

TEST_F(RemoteFileBrowserStateTest, AFreshListingKeepsTheOldFolderUntilItsAnswerAndFailsOnIt) {
  listed("Docs", {file("Docs", "a")}, "c1");
  const auto id = newID();
  browser.beginListing("Music", id, false);
  EXPECT_TRUE(browser.isLoadingDirectory());
  EXPECT_EQ(browser.confirmedPath(), "Docs");
  EXPECT_EQ(browser.entries(), Entries{file("Docs", "a")});
  // The cursor goes as soon as a fresh listing begins, unlike the path and entries, so no further
  // page of the old folder can be asked for in between.
  EXPECT_FALSE(browser.nextDirectoryCursor());
  browser.applyTransferFailure(id, std::nullopt, "File not found: Music");
  const auto* failed = browser.directoryState().as<DirectoryLoadState::Failed>();
  ASSERT_TRUE(failed);
  // The failure is filed under "Docs", the folder still on show, and not under the "Music" that
  // was asked for. The message alone tells which folder could not be opened.
  EXPECT_EQ(failed->path, "Docs");
  EXPECT_EQ(browser.errorMessage(), "File not found: Music");
  EXPECT_EQ(browser.entries(), Entries{file("Docs", "a")});
  EXPECT_FALSE(browser.activeListRequestID());
}

TEST_F(RemoteFileBrowserStateTest, ProgressOfAnEndedTransferIsIgnoredAndTheFirstClearsTheRequest) {
  const auto request = newID();
  browser.beginDownload(request, "report.pdf");
  EXPECT_EQ(browser.transferStatusText(), "Preparing report.pdf\u2026");
  // Until the host reports progress, the request's own id stands for the transfer.
  EXPECT_EQ(browser.activeTransferID(), request);
  const auto hostID = newID();
  // The host uses an id of its own, which matches nothing known so far. The first download
  // progress is therefore taken as the answer to the pending request, and its id replaces the
  // request's.
  browser.applyProgress(progress(hostID, false, "report.pdf"));
  EXPECT_FALSE(browser.activeDownloadRequestID());
  EXPECT_FALSE(browser.activeDownloadFileName());
  EXPECT_EQ(browser.transferStatusText(), "Downloading report.pdf\u2026");
  EXPECT_EQ(browser.activeTransferID(), hostID);
  browser.clearCancelledTransfer(hostID);
  // A late report of the cancelled transfer. Without the ended set it would look like a new
  // download and bring the transfer back.
  browser.applyProgress(progress(hostID, false, "report.pdf"));
  EXPECT_FALSE(browser.activeTransfer());
  EXPECT_FALSE(browser.hasActiveTransfer());
}

// What a failure changes, by what it names and what runs.
struct FailureCase {
  std::string name;
  // Sets up the browser and returns the failure's identifiers.
  std::function<std::pair<std::optional<boost::uuids::uuid>, std::optional<boost::uuids::uuid>>(
      RemoteFileBrowserState&)>
      setUp;
  // Whether the failure's text must end up as the browser's error message. A failure that is not
  // current must leave it unset.
  bool showsMessage;
  // When true, no transfer may remain and a transfer named by the failure must join the ended set.
  // When false, both must be exactly as they were before the failure.
  bool transferCleared;
};

// Each case sets up a browser and returns the failure's ids, the request first and the transfer
// second. A failure naming neither shows its message but ends nothing. One naming something must
// match what is running, or it has no effect at all.
TEST_F(RemoteFileBrowserStateTest, FailuresApplyInOrderAndOnlyWhenCurrent) {
  const std::vector<FailureCase> cases = {
      {"general failure, nothing named",
       [](RemoteFileBrowserState&) { return std::pair{std::optional<boost::uuids::uuid>{}, std::optional<boost::uuids::uuid>{}}; },
       true, false},
      {"the download request",
       [](RemoteFileBrowserState& b) {
         const auto r = newID();
         b.beginDownload(r, "x");
         return std::pair{std::optional{r}, std::optional<boost::uuids::uuid>{}};
       },
       true, true},
      {"a stale request",
       [](RemoteFileBrowserState& b) {
         b.beginDownload(newID(), "x");
         return std::pair{std::optional{newID()}, std::optional<boost::uuids::uuid>{}};
       },
       false, false},
      {"the running download by its host id",
       [](RemoteFileBrowserState& b) {
         const auto t = newID();
         b.applyProgress(progress(t, false));
         return std::pair{std::optional<boost::uuids::uuid>{}, std::optional{t}};
       },
       true, true},
      {"the upload by its transfer id",
       [](RemoteFileBrowserState& b) {
         const auto t = newID();
         // An upload is known by its transfer id from the start, so unlike a download it can be
         // failed before any progress has arrived.
         b.beginUpload(t, "up.bin", 5);
         return std::pair{std::optional<boost::uuids::uuid>{}, std::optional{t}};
       },
       true, true},
      {"the download request, naming a transfer that already ended",
       [](RemoteFileBrowserState& b) {
         const auto t = newID();
         b.applyProgress(progress(t, false));
         b.clearCancelledTransfer(t);
         const auto r = newID();
         b.beginDownload(r, "next");
         // The request is current, yet the transfer named beside it has already ended. The ended
         // transfer wins: the whole failure is dropped and the request for "next" goes on.
         return std::pair{std::optional{r}, std::optional{t}};
       },
       false, false},
      {"another transfer than the running one",
       [](RemoteFileBrowserState& b) {
         b.applyProgress(progress(newID(), false));
         return std::pair{std::optional<boost::uuids::uuid>{}, std::optional{newID()}};
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new browser for each case, so no message or ended id carries over from the one before.
    RemoteFileBrowserState b;
    const auto [requestID, transferID] = c.setUp(b);
    const bool wasActive = b.hasActiveTransfer();
    // Taken after the set-up, because one case has already ended a transfer there and its id must
    // neither vanish nor be joined by another.
    const auto terminalBefore = b.terminalTransferIDs();
    b.applyTransferFailure(requestID, transferID, "Refused");
    EXPECT_EQ(b.errorMessage().has_value(), c.showsMessage);
    if (c.transferCleared) {
      EXPECT_FALSE(b.hasActiveTransfer());
      if (transferID) {
        EXPECT_TRUE(b.terminalTransferIDs().contains(*transferID));
      }
    } else {
      EXPECT_EQ(b.hasActiveTransfer(), wasActive);
      EXPECT_EQ(b.terminalTransferIDs(), terminalBefore);
    }
  }
}

TEST_F(RemoteFileBrowserStateTest, TheEndedSetEmptiesItselfPastItsBound) {
  std::vector<boost::uuids::uuid> ids;
  for (int i = 0; i < 258; ++i) ids.push_back(newID());
  for (int i = 0; i < 257; ++i) {
    browser.beginUpload(ids[i], "f", 1);
    browser.applyUploadCompleted(ids[i], "f");
  }
  // All 257 are still held. The bound is tested when the next id is added, so the 258th completion
  // empties the set first and then stands in it alone.
  EXPECT_EQ(browser.terminalTransferIDs().size(), 257u);
  browser.beginUpload(ids[257], "f", 1);
  browser.applyUploadCompleted(ids[257], "f");
  EXPECT_EQ(browser.terminalTransferIDs(), std::set<boost::uuids::uuid>{ids[257]});
}

TEST_F(RemoteFileBrowserStateTest, CompletionsApplyEvenAfterACancelAndStageOnce) {
  const auto download = staged("data.csv");
  browser.applyProgress(progress(download.transferID, false, "data.csv"));
  browser.clearCancelledTransfer(download.transferID);
  // The cancel has put this id in the ended set, which silences progress but not a completion: the
  // file has arrived in full and must be offered for saving.
  browser.applyDownloadCompleted(download);
  browser.clearMessages();
  // The same completion delivered again must not stage the file a second time.
  browser.applyDownloadCompleted(download);
  EXPECT_EQ(browser.downloadsAwaitingExport().size(), 1u);
  EXPECT_EQ(browser.completedStatus(), "Downloaded data.csv");
  // An upload with another id is left running by a download's completion.
  const auto upload = newID();
  browser.beginUpload(upload, "up.bin", 3);
  browser.applyDownloadCompleted(staged("other.csv"));
  EXPECT_EQ(browser.activeUploadTransferID(), upload);
  ASSERT_TRUE(browser.activeTransfer());
  // Still the text from the start of the upload: it has had no progress, and the download's
  // completion must not alter it.
  EXPECT_EQ(browser.transferStatusText(), "Preparing up.bin\u2026");
  browser.applyUploadCompleted(upload, "up.bin");
  EXPECT_EQ(browser.completedStatus(), "Uploaded up.bin");
  EXPECT_FALSE(browser.hasActiveTransfer());
}

TEST_F(RemoteFileBrowserStateTest, AResetKeepsStagedDownloadsAsTheOnlyEndedTransfers) {
  const auto first = staged("one.txt");
  const auto second = staged("two.txt");
  browser.applyDownloadCompleted(first);
  browser.applyDownloadCompleted(second);
  // Running when the reset comes. Its id must not appear in the ended set afterwards, which the
  // exact comparison below checks.
  browser.beginUpload(newID(), "x", 1);
  browser.reset();
  EXPECT_EQ(browser.downloadsAwaitingExport().size(), 2u);
  // The ids of staged downloads stay in the set after a reset, so that a late progress report
  // cannot start them anew.
  EXPECT_EQ(browser.terminalTransferIDs(), (std::set<boost::uuids::uuid>{first.transferID, second.transferID}));
  EXPECT_FALSE(browser.hasActiveTransfer());
  EXPECT_TRUE(std::filesystem::exists(first.fileURL));
}

TEST_F(RemoteFileBrowserStateTest, SavingAndDiscardingRemoveTheStagingFile) {
  const auto saved = staged("saved.txt");
  const auto thrown = staged("thrown.txt");
  browser.applyDownloadCompleted(saved);
  browser.applyDownloadCompleted(thrown);
  // Set beforehand so that the save has an error to clear. The discard further down must leave its
  // own error in place.
  browser.setErrorMessage("Could not open the folder");
  browser.markDownloadExported(saved.transferID);
  EXPECT_EQ(browser.completedStatus(), "Saved saved.txt");
  EXPECT_FALSE(browser.errorMessage());
  EXPECT_FALSE(std::filesystem::exists(saved.fileURL));

  browser.setErrorMessage("kept");
  browser.discardDownload(thrown.transferID);
  // The text "Saved saved.txt" from the step before is cleared: a discard reports nothing of its
  // own.
  EXPECT_FALSE(browser.completedStatus());
  EXPECT_EQ(browser.errorMessage(), "kept");
  EXPECT_FALSE(std::filesystem::exists(thrown.fileURL));
  EXPECT_TRUE(browser.downloadsAwaitingExport().empty());

  // Unknown ids change nothing; a staging file already gone is no error.
  notified.clear();
  browser.markDownloadExported(newID());
  browser.discardDownload(newID());
  EXPECT_TRUE(notified.empty());
  const auto gone = staged("gone.txt");
  browser.applyDownloadCompleted(gone);
  // Removed behind the browser's back. The discard must still drop the entry, or it would wait for
  // export with no file behind it.
  std::filesystem::remove(gone.fileURL);
  browser.discardDownload(gone.transferID);
  EXPECT_TRUE(browser.downloadsAwaitingExport().empty());
}

TEST_F(RemoteFileBrowserStateTest, ACancelOfAnotherIdChangesNothing) {
  const auto upload = newID();
  browser.beginUpload(upload, "up.bin", 3);
  notified.clear();
  browser.clearCancelledTransfer(newID());
  EXPECT_TRUE(notified.empty());
  browser.clearCancelledTransfer(upload);
  EXPECT_FALSE(browser.hasActiveTransfer());
  // A cancelled upload is remembered as ended although it never had any progress.
  EXPECT_TRUE(browser.terminalTransferIDs().contains(upload));
}

}  // namespace
}  // namespace pellimor
