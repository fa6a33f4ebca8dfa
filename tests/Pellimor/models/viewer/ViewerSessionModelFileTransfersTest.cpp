// The file-transfer commands: what they send, when they do nothing, the
// name conflict before and after the host, and failures of old attempts.
#include "ScriptedViewerSession.hpp"

#include "ZanvoRelayProtocol/UUIDText.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/files/FileTransferError.hpp"

#include <fstream>

namespace pellimor::testing {
namespace {

using E = zanvo::ZanvoClientSessionEvent;
using Strings = std::vector<std::string>;

// The path has no leading slash in the root: entry("", "a", false) gives "a", while entry("Docs",
// "a", false) gives "Docs/a". The upload cases compare their destinations with paths of this form.
zanvo::RemoteFileEntry entry(const std::string& folder, const std::string& name, bool isDirectory) {
  zanvo::RemoteFileEntry e;
  e.name = name;
  e.relativePath = folder.empty() ? name : folder + "/" + name;
  e.isDirectory = isDirectory;
  e.sizeBytes = 4;
  return e;
}

class ViewerFileCommandsTest : public ScriptedModelFixture {
 protected:
  // session_ is the session of the first connection only. A test that connects again has to point
  // it at the new one before it calls show().
  void SetUp() override {
    makeModel();
    session_ = &connectAndAccept();
  }
  RemoteFileBrowserState& browser() { return model->fileBrowser(); }

  // Lists `path` and answers with `entries` (and a cursor for more).
  void show(const std::string& path, std::vector<zanvo::RemoteFileEntry> entries,
            std::optional<std::string> cursor = std::nullopt) {
    // The request has to be made and settled first, because the answer must carry the ID the
    // browser is waiting for. That ID is dereferenced unchecked, so show() needs a connected
    // session.
    model->listRemoteDirectory(path, std::nullopt);
    settle();
    deliver(*session_, E::DirectoryListed{*browser().activeListRequestID(), path, std::move(entries), cursor});
  }
  // The temporary stream is closed at the end of its statement, so the content is on disk before
  // the path is handed to the model.
  std::filesystem::path localFile(const std::string& name, const std::string& content = "data") {
    const auto path = scratch.path() / name;
    std::ofstream(path) << content;
    return path;
  }
  ScriptedViewerSession* session_ = nullptr;
};

TEST_F(ViewerFileCommandsTest, ListingsAndPages) {
  // Leaves the browser in Docs with cursor c1, so that the same cursor sent with Music belongs to
  // another folder.
  show("Docs", {entry("Docs", "a", false)}, "c1");
  // A cursor for another folder starts a fresh listing that still sends it.
  model->listRemoteDirectory("Music", "c1");
  settle();
  EXPECT_FALSE(browser().isAppendingPage());
  EXPECT_TRUE(browser().isLoadingDirectory());
  EXPECT_NE(session_->calls.back().find("path=Music cursor=c1 limit=none"), std::string::npos);

  // The Music listing above was never answered; showing Docs again gives the browser a loaded
  // folder and a cursor to continue from.
  show("Docs", {entry("Docs", "a", false)}, "c1");
  model->loadMoreRemoteEntries();
  settle();
  EXPECT_TRUE(browser().isLoadingMoreEntries());
  EXPECT_NE(session_->calls.back().find("path=Docs cursor=c1"), std::string::npos);
  // While a page is loading, and without a cursor, nothing more is asked.
  const auto sent = session_->callsStartingWith("list").size();
  model->loadMoreRemoteEntries();
  // This answer has no cursor, so it is the last page. Its entry is appended: "a" from the first
  // page and "b" from this one make the two entries checked below.
  deliver(*session_, E::DirectoryListed{*browser().activeListRequestID(), "Docs", {entry("Docs", "b", false)},
                                        std::nullopt});
  model->loadMoreRemoteEntries();
  settle();
  // The count was taken after the page request went out. Neither the call during loading nor the
  // one after the last page may add to it.
  EXPECT_EQ(session_->callsStartingWith("list").size(), sent);
  EXPECT_EQ(browser().entries().size(), 2u);
}

// One upload into a folder that is already listed. `entries` is what the clash check sees, and
// `destination` is the remote path expected both in a conflict and in the upload call.
struct UploadCase {
  std::string name;
  std::string folder;
  std::vector<zanvo::RemoteFileEntry> entries;
  std::string localName;
  bool conflict;
  std::string destination;
};

TEST_F(ViewerFileCommandsTest, UploadsGoBesideTheFolderShownAndClashOnlyWithFiles) {
  // The last case lists the name with combining accents (e followed by U+0301) and uploads it with
  // the single character U+00E9. Both must count as one name, and the destination keeps the local
  // spelling.
  const std::vector<UploadCase> cases = {
      {"into the root", "", {}, "notes.txt", false, "notes.txt"},
      {"into a folder", "Docs", {}, "notes.txt", false, "Docs/notes.txt"},
      {"beside a folder of that name", "", {entry("", "notes.txt", true)}, "notes.txt", false, "notes.txt"},
      {"onto a file of that name", "Docs", {entry("Docs", "notes.txt", false)}, "notes.txt", true, "Docs/notes.txt"},
      {"onto the same name decomposed", "", {entry("", "re\xCC\x81sume\xCC\x81.txt", false)}, "r\xC3\xA9sum\xC3\xA9.txt",
       true, "r\xC3\xA9sum\xC3\xA9.txt"},
  };
  // All cases share one session and browser. Each one therefore has to finish its upload, or the
  // next upload would be ignored as a second transfer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    show(c.folder, c.entries);
    // Calls of earlier cases stay recorded, so a conflict is checked against this baseline and not
    // against zero.
    const auto uploads = session_->callsStartingWith("upload").size();
    model->uploadFile(localFile(c.localName), std::nullopt);
    settle();
    if (c.conflict) {
      // ASSERT, since the next line dereferences the conflict.
      ASSERT_TRUE(browser().pendingUploadConflict());
      EXPECT_EQ(browser().pendingUploadConflict()->remoteRelativePath, c.destination);
      EXPECT_EQ(session_->callsStartingWith("upload").size(), uploads);
      EXPECT_FALSE(browser().hasActiveTransfer());
      // "Replace" sends it with that policy and clears the conflict.
      model->resolveUploadConflict(zanvo::UploadConflictPolicy::replace);
      settle();
      EXPECT_FALSE(browser().pendingUploadConflict());
      EXPECT_NE(session_->calls.back().find("to=" + c.destination + " policy=replace"), std::string::npos);
    } else {
      EXPECT_NE(session_->calls.back().find("to=" + c.destination + " policy=failIfExists"), std::string::npos);
    }
    ASSERT_TRUE(browser().activeUploadTransferID());
    // Completion is reported by the session's event and must name the active transfer. It sets the
    // status text and also starts the new listing checked below.
    deliver(*session_, E::FileUploadCompleted{*browser().activeUploadTransferID(), c.localName, std::nullopt});
    EXPECT_EQ(browser().completedStatus(), "Uploaded " + c.localName);
    // The folder is listed again from its first page.
    EXPECT_NE(session_->calls.back().find("path=" + c.folder + " cursor=none"), std::string::npos);
  }
}

TEST_F(ViewerFileCommandsTest, TheHostsRefusalOfAnExistingNameRaisesTheConflict) {
  show("", {});
  // The folder was listed as empty, so the model's own clash check passes and the conflict can
  // come only from the session's refusal.
  session_->uploadFailure =
      std::make_exception_ptr(zanvo::FileTransferError::fileAlreadyExists("notes.txt"));
  model->uploadFile(localFile("notes.txt"), std::nullopt);
  settle();
  ASSERT_TRUE(browser().pendingUploadConflict());
  EXPECT_EQ(browser().pendingUploadConflict()->remoteRelativePath, "notes.txt");
  // A name conflict is a question to the user: the transfer ends and no error is shown.
  EXPECT_FALSE(browser().hasActiveTransfer());
  EXPECT_FALSE(browser().errorMessage());
  // uploadFailure is still set, so this second try is refused in the same way, even with keepBoth.
  model->resolveUploadConflict(zanvo::UploadConflictPolicy::keepBoth);
  settle();
  EXPECT_NE(session_->calls.back().find("policy=keepBoth"), std::string::npos);
  // Refused again: asked again.
  EXPECT_TRUE(browser().pendingUploadConflict());
  browser().dismissUploadConflict();
  EXPECT_FALSE(browser().pendingUploadConflict());
}

TEST_F(ViewerFileCommandsTest, AnUploadThatFailsOtherwiseShowsItsErrorOnce) {
  show("", {});
  // The gate keeps the upload in flight, so the host's failure event below arrives while the
  // transfer is still active. Opening it later lets the upload throw its own failure.
  const auto gate = std::make_shared<Gate>(loop.get_executor());
  session_->uploadGate = gate;
  session_->uploadFailure = std::make_exception_ptr(zanvo::FileTransferError::checksumMismatch("aa", "bb"));
  // The size of an unreadable file is shown as 0.
  model->uploadFile(scratch.path() / "missing.bin", std::nullopt);
  settle();
  ASSERT_TRUE(browser().activeTransfer());
  EXPECT_EQ(browser().activeTransfer()->totalBytes, 0);
  EXPECT_TRUE(browser().activeTransfer()->isPreparing);
  // The host's failure event for the active upload is left to the upload task.
  const auto transferID = *browser().activeUploadTransferID();
  deliver(*session_, E::FileTransferFailed{std::nullopt, transferID, "host text", std::nullopt});
  EXPECT_FALSE(browser().errorMessage());
  gate->open();
  settle();
  // The text shown is that of the exception, not the "host text" of the event delivered earlier.
  EXPECT_EQ(browser().errorMessage(), zanvo::FileTransferError::checksumMismatch("aa", "bb").what());
  EXPECT_FALSE(browser().hasActiveTransfer());
}

TEST_F(ViewerFileCommandsTest, NoSecondTransferAndNothingWithoutASession) {
  const auto file = entry("", "big.iso", false);
  // This download is never answered, so it stays the active transfer for the calls that follow.
  model->downloadFile(file);
  settle();
  const auto before = session_->calls.size();
  model->downloadFile(file);
  model->uploadFile(localFile("x.txt"), std::nullopt);
  settle();
  // Compares all calls, not only transfers: the ignored commands must not send anything else
  // either.
  EXPECT_EQ(session_->calls.size(), before);
  EXPECT_FALSE(browser().errorMessage());

  run(model->disconnect());
  model->downloadFile(file);
  model->listRemoteDirectory("", std::nullopt);
  model->uploadFile(localFile("x.txt"), std::nullopt);
  settle();
  EXPECT_FALSE(browser().hasActiveTransfer());
  // Idle and not loading: a listing asked for without a session must not leave the sheet waiting
  // for an answer.
  EXPECT_TRUE(browser().directoryState().is<DirectoryLoadState::Idle>());
}

TEST_F(ViewerFileCommandsTest, CancelBeforeTheFirstProgressSendsTheRequestID) {
  // With no transfer active there is no ID to send, so a cancel does nothing.
  model->cancelFileTransfer();
  settle();
  EXPECT_TRUE(session_->callsStartingWith("cancel").empty());
  model->downloadFile(entry("", "big.iso", false));
  settle();
  // Read before the cancel, because the cancel ends the transfer. Before any progress the request
  // ID is the one that goes to the host.
  const auto requestID = *browser().activeDownloadRequestID();
  model->cancelFileTransfer();
  settle();
  EXPECT_EQ(session_->callsStartingWith("cancel"), Strings{"cancel " + zanvo::uuidText(requestID)});
  EXPECT_FALSE(browser().hasActiveTransfer());
  EXPECT_FALSE(browser().errorMessage());
}

TEST_F(ViewerFileCommandsTest, CancellingAnUploadEndsItQuietly) {
  // This gate is never opened, so nothing but the cancel can end the upload.
  session_->uploadGate = std::make_shared<Gate>(loop.get_executor());
  model->uploadFile(localFile("slow.bin"), std::nullopt);
  settle();
  // An upload is cancelled by its transfer ID, unlike the download above, which goes by its
  // request ID.
  const auto transferID = *browser().activeUploadTransferID();
  model->cancelFileTransfer();
  settle();
  EXPECT_EQ(session_->callsStartingWith("cancel"), Strings{"cancel " + zanvo::uuidText(transferID)});
  EXPECT_FALSE(browser().hasActiveTransfer());
  EXPECT_FALSE(browser().errorMessage());
  // The task handle has to be cleared as well as the browser's transfer, or an upload would still
  // seem to be running.
  EXPECT_FALSE(model->activeUploadTask());
}

TEST_F(ViewerFileCommandsTest, RequestsThatFailAfterAReconnectLeaveTheNewBrowserAlone) {
  session_->requestFailure = std::make_exception_ptr(zanvo::TransportError::connectionClosed());
  model->downloadFile(entry("", "a", false));
  // The same failure for the current attempt is shown.
  settle();
  EXPECT_EQ(browser().errorMessage(), zanvo::TransportError::connectionClosed().what());
  EXPECT_FALSE(browser().hasActiveTransfer());

  auto* old = session_;
  // Only the upload is meant to fail from here on, through uploadFailure, and only once its gate
  // opens.
  old->requestFailure = nullptr;
  old->connectGate = nullptr;
  auto gate = std::make_shared<Gate>(loop.get_executor());
  old->uploadGate = gate;
  old->uploadFailure = std::make_exception_ptr(zanvo::TransportError::connectionClosed());
  model->uploadFile(localFile("late.bin"), std::nullopt);
  settle();
  // Reconnects while the old upload still waits at its gate. `old` keeps pointing to the first
  // session.
  session_ = &connectAndAccept();
  // Gives the new browser a loaded listing, so that any damage done by the old failure would show.
  show("", {});
  // Only now does the old upload get to fail. Its attempt is no longer the current one, so neither
  // an error nor a changed listing may appear.
  gate->open();
  settle();
  EXPECT_FALSE(browser().errorMessage());
  EXPECT_TRUE(browser().directoryState().is<DirectoryLoadState::Loaded>());
}

}  // namespace
}  // namespace pellimor::testing
