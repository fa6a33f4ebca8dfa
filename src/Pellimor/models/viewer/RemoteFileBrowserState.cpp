/*
 * Keeps the browser's state in step with three kinds of call: begin methods record what was asked
 * for, apply methods take in the answers, and the rest serve the user and the session boundary. An
 * answer counts only while its identifier is still current, so a begin call must come before the
 * listing or failure that refers to it. A download is known first by its request identifier and
 * then by its progress record, while an upload has both a record and an identifier from the start.
 * Ended transfers go through `markTerminal`, which is what makes `applyProgress` refuse late
 * reports. Single values are written with `assign`; code that changes a list or set in place has
 * to notify by itself.
 */
#include "Pellimor/models/viewer/RemoteFileBrowserState.hpp"

#include "Pellimor/models/viewer/CanonicalText.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"

#include <algorithm>
#include <exception>

namespace pellimor {

using zanvo::logPrivate;

RemoteFileBrowserState::RemoteFileBrowserState()
    : logger_(std::string(zanvo::ZanvoCoreConstants::subsystem), "RemoteFiles") {}

void RemoteFileBrowserState::setPolicy(zanvo::FileTransferPolicy policy) { assign(policy_, policy, Field::policy); }

void RemoteFileBrowserState::setErrorMessage(std::optional<std::string> message) {
  assign(errorMessage_, std::move(message), Field::errorMessage);
}

// All three are needed: between `beginDownload` and the first progress a download exists only as
// its request identifier, with no `activeTransfer_` yet.
bool RemoteFileBrowserState::hasActiveTransfer() const {
  return activeTransfer_ || activeDownloadRequestID_ || activeUploadTransferID_;
}

std::optional<std::string> RemoteFileBrowserState::transferStatusText() const {
  if (!activeTransfer_) {
    // The download's name lives apart from `activeTransfer_` until progress arrives. After
    // `beginDownload` for "a.txt" this gives "Preparing a.txt…"; the first progress clears the
    // name, and the lines below take over.
    if (activeDownloadFileName_ && activeDownloadRequestID_) return "Preparing " + *activeDownloadFileName_ + "\u2026";
    return std::nullopt;
  }
  if (activeTransfer_->isPreparing) return "Preparing " + activeTransfer_->fileName + "\u2026";
  return (activeTransfer_->isUpload ? "Uploading " : "Downloading ") + activeTransfer_->fileName + "\u2026";
}

std::optional<boost::uuids::uuid> RemoteFileBrowserState::activeTransferID() const {
  if (activeTransfer_) return activeTransfer_->id;
  if (activeUploadTransferID_) return activeUploadTransferID_;
  return activeDownloadRequestID_;
}

bool RemoteFileBrowserState::isActiveUpload(const boost::uuids::uuid& transferID) const {
  // An empty optional equals no identifier, so this is false when no upload runs.
  return activeUploadTransferID_ == transferID;
}

void RemoteFileBrowserState::beginListing(const std::string& path, const boost::uuids::uuid& requestID,
                                          bool appending) {
  // Storing the new identifier makes an earlier listing still in flight stale: its answer will no
  // longer match.
  assign(activeListRequestID_, requestID, Field::activeListRequestID);
  assign(isAppendingPage_, appending, Field::isAppendingPage);
  assign(errorMessage_, std::nullopt, Field::errorMessage);
  // Loading a further page leaves `directoryState_` alone, so `isLoadingDirectory()` does not turn
  // true and the rows already loaded stay in place.
  if (appending) {
    assign(isLoadingMoreEntries_, true, Field::isLoadingMoreEntries);
  } else {
    // The old cursor continues the previous listing and must not be used with a new one.
    // `confirmedPath_` and `entries_` change only when the answer arrives, so a failure can still
    // name the folder shown.
    assign(nextDirectoryCursor_, std::nullopt, Field::nextDirectoryCursor);
    assign(directoryState_, DirectoryLoadState{DirectoryLoadState::Loading{path, requestID}}, Field::directoryState);
  }
}

void RemoteFileBrowserState::beginDownload(const boost::uuids::uuid& requestID, const std::string& fileName) {
  assign(activeDownloadRequestID_, requestID, Field::activeDownloadRequestID);
  assign(activeDownloadFileName_, fileName, Field::activeDownloadFileName);
  assign(errorMessage_, std::nullopt, Field::errorMessage);
  assign(completedStatus_, std::nullopt, Field::completedStatus);
}

void RemoteFileBrowserState::beginUpload(const boost::uuids::uuid& transferID, const std::string& fileName,
                                         int64_t totalBytes) {
  assign(activeUploadTransferID_, transferID, Field::activeUploadTransferID);
  // Starting an upload also settles a conflict that was waiting for an answer.
  assign(pendingUploadConflict_, std::nullopt, Field::pendingUploadConflict);
  assign(errorMessage_, std::nullopt, Field::errorMessage);
  assign(completedStatus_, std::nullopt, Field::completedStatus);
  // A provisional record makes the upload visible before the host reports anything. It carries the
  // same identifier as `activeUploadTransferID_`, and the first real progress overwrites it.
  zanvo::FileTransferProgress preparing;
  preparing.id = transferID;
  preparing.fileName = fileName;
  preparing.isUpload = true;
  preparing.totalBytes = totalBytes;
  preparing.isPreparing = true;
  assign(activeTransfer_, preparing, Field::activeTransfer);
}

void RemoteFileBrowserState::presentUploadConflict(PendingUploadConflict conflict) {
  assign(pendingUploadConflict_, std::move(conflict), Field::pendingUploadConflict);
}

void RemoteFileBrowserState::clearCancelledTransfer(const boost::uuids::uuid& transferID) {
  // A cancel that names a transfer no longer current changes nothing, so it cannot end a newer
  // one.
  if (activeTransferID() != transferID) return;
  // Remembered as ended first, so that progress still on its way is dropped by `applyProgress`.
  // Both directions are then cleared, since only one transfer may run at a time.
  markTerminal(transferID);
  assign(activeDownloadRequestID_, std::nullopt, Field::activeDownloadRequestID);
  assign(activeDownloadFileName_, std::nullopt, Field::activeDownloadFileName);
  assign(activeUploadTransferID_, std::nullopt, Field::activeUploadTransferID);
  assign(activeTransfer_, std::nullopt, Field::activeTransfer);
  assign(completedStatus_, std::nullopt, Field::completedStatus);
}

void RemoteFileBrowserState::replaceEntries(std::vector<zanvo::RemoteFileEntry> entries) {
  // The keys must be rebuilt before `entries` is moved from. They have to mirror `entries_`
  // exactly, or the duplicate check of the next page would drop or repeat rows.
  entryKeys_.clear();
  for (const auto& entry : entries) entryKeys_.insert(canonicalText(entry.relativePath));
  assign(entries_, std::move(entries), Field::entries);
}

void RemoteFileBrowserState::applyDirectoryListing(const boost::uuids::uuid& requestID,
                                                   const std::string& relativePath,
                                                   std::vector<zanvo::RemoteFileEntry> entries,
                                                   std::optional<std::string> nextCursor) {
  // This also rejects an answer when no listing is in flight, because an empty optional differs
  // from every identifier.
  if (activeListRequestID_ != requestID) return;
  // Must be worked out before the flag and `confirmedPath_` are overwritten below. An answer for a
  // folder other than the one shown replaces the rows even if a further page was asked for.
  const bool appending = isAppendingPage_ && canonicallyEqual(confirmedPath_, relativePath);
  assign(activeListRequestID_, std::nullopt, Field::activeListRequestID);
  assign(isAppendingPage_, false, Field::isAppendingPage);
  assign(isLoadingMoreEntries_, false, Field::isLoadingMoreEntries);
  assign(confirmedPath_, relativePath, Field::confirmedPath);
  assign(nextDirectoryCursor_, std::move(nextCursor), Field::nextDirectoryCursor);
  if (appending) {
    bool appended = false;
    for (auto& entry : entries) {
      // A page may repeat rows of the one before it (the folder changed
      // between the pages): each path is shown once.
      if (!entryKeys_.insert(canonicalText(entry.relativePath)).second) continue;
      // With a and b loaded, a page holding b and c leaves a, b, c. `push_back` bypasses `assign`,
      // so one notification for the whole page follows the loop.
      entries_.push_back(std::move(entry));
      appended = true;
    }
    if (appended) observers_.notify(Field::entries);
  } else {
    replaceEntries(std::move(entries));
  }
  // Built after the merge, because `Loaded` takes a copy of all rows loaded so far and not just of
  // this page.
  assign(directoryState_, DirectoryLoadState{DirectoryLoadState::Loaded{relativePath, entries_}},
         Field::directoryState);
}

void RemoteFileBrowserState::applyProgress(const zanvo::FileTransferProgress& progress) {
  if (terminalTransferIDs_.contains(progress.id)) return;
  // The first progress of a download retires its request identifier and name; from here
  // `activeTransfer_` stands for it. An upload keeps its identifier until it ends.
  if (!progress.isUpload) {
    assign(activeDownloadRequestID_, std::nullopt, Field::activeDownloadRequestID);
    assign(activeDownloadFileName_, std::nullopt, Field::activeDownloadFileName);
  }
  assign(activeTransfer_, progress, Field::activeTransfer);
}

void RemoteFileBrowserState::applyDownloadCompleted(const zanvo::CompletedFileDownload& download) {
  markTerminal(download.transferID);
  assign(activeDownloadRequestID_, std::nullopt, Field::activeDownloadRequestID);
  assign(activeDownloadFileName_, std::nullopt, Field::activeDownloadFileName);
  // Any download record is cleared, even under another identifier, but a running upload with a
  // different identifier is left alone.
  if (activeTransfer_ && (activeTransfer_->id == download.transferID || !activeTransfer_->isUpload)) {
    assign(activeTransfer_, std::nullopt, Field::activeTransfer);
  }
  // A repeated completion must not list the same staged file twice.
  const bool staged = std::any_of(downloadsAwaitingExport_.begin(), downloadsAwaitingExport_.end(),
                                  [&](const auto& d) { return d.transferID == download.transferID; });
  if (!staged) {
    downloadsAwaitingExport_.push_back(download);
    observers_.notify(Field::downloadsAwaitingExport);
  }
  assign(completedStatus_, "Downloaded " + download.fileName, Field::completedStatus);
}

void RemoteFileBrowserState::applyUploadCompleted(const boost::uuids::uuid& transferID, const std::string& fileName) {
  markTerminal(transferID);
  // The identifier and the record are checked separately, so the completion of an older upload
  // does not clear the current one.
  if (activeUploadTransferID_ == transferID) {
    assign(activeUploadTransferID_, std::nullopt, Field::activeUploadTransferID);
  }
  if (activeTransfer_ && activeTransfer_->id == transferID) assign(activeTransfer_, std::nullopt, Field::activeTransfer);
  assign(completedStatus_, "Uploaded " + fileName, Field::completedStatus);
}

void RemoteFileBrowserState::applyTransferFailure(const std::optional<boost::uuids::uuid>& requestID,
                                                  const std::optional<boost::uuids::uuid>& transferID,
                                                  const std::string& message) {
  // 1. The listing in flight.
  if (requestID && requestID == activeListRequestID_) {
    assign(activeListRequestID_, std::nullopt, Field::activeListRequestID);
    assign(isAppendingPage_, false, Field::isAppendingPage);
    assign(isLoadingMoreEntries_, false, Field::isLoadingMoreEntries);
    // The failed state names the folder still shown: with "docs" open, a failed listing of
    // "docs/x" yields `Failed` with "docs". The rows stay, and after a failed further page so does
    // the cursor, so that page can be requested again.
    assign(directoryState_, DirectoryLoadState{DirectoryLoadState::Failed{confirmedPath_, message}},
           Field::directoryState);
    assign(errorMessage_, message, Field::errorMessage);
    return;
  }
  // 2. What else it concerns.
  const bool matchesDownload = requestID && requestID == activeDownloadRequestID_;
  // The leading test for `transferID` matters here: two empty optionals compare equal, so a
  // general failure would otherwise match whenever no upload runs.
  const bool matchesTransfer =
      transferID && ((activeTransfer_ && activeTransfer_->id == *transferID) || transferID == activeUploadTransferID_);
  // 3. A failure naming something that is no longer current is stale; one
  // naming nothing is a general one.
  if (!matchesDownload && !matchesTransfer && (requestID || transferID)) return;
  // 4. A transfer that already ended stays ended, without a second message.
  if (transferID) {
    if (terminalTransferIDs_.contains(*transferID)) return;
    markTerminal(*transferID);
  }
  // 5. The download request.
  if (matchesDownload) {
    assign(activeDownloadRequestID_, std::nullopt, Field::activeDownloadRequestID);
    assign(activeDownloadFileName_, std::nullopt, Field::activeDownloadFileName);
  }
  // 6. The transfer.
  if (transferID && transferID == activeUploadTransferID_) {
    assign(activeUploadTransferID_, std::nullopt, Field::activeUploadTransferID);
  }
  if (matchesTransfer && activeTransfer_ && activeTransfer_->id == *transferID) {
    assign(activeTransfer_, std::nullopt, Field::activeTransfer);
  }
  // 7. The message.
  assign(errorMessage_, message, Field::errorMessage);
}

void RemoteFileBrowserState::markTerminal(const boost::uuids::uuid& transferID) {
  // Checked before inserting: at 256 the new one is still added, making 257; at 257 the set is
  // emptied and then holds only the new one.
  if (terminalTransferIDs_.size() > terminalTransferLimit) terminalTransferIDs_.clear();
  terminalTransferIDs_.insert(transferID);
  observers_.notify(Field::terminalTransferIDs);
}

void RemoteFileBrowserState::reset() {
  assign(policy_, zanvo::FileTransferPolicy::disabled, Field::policy);
  assign(directoryState_, DirectoryLoadState{}, Field::directoryState);
  assign(confirmedPath_, std::string(), Field::confirmedPath);
  replaceEntries({});
  assign(nextDirectoryCursor_, std::nullopt, Field::nextDirectoryCursor);
  assign(isLoadingMoreEntries_, false, Field::isLoadingMoreEntries);
  assign(activeTransfer_, std::nullopt, Field::activeTransfer);
  assign(pendingUploadConflict_, std::nullopt, Field::pendingUploadConflict);
  assign(completedStatus_, std::nullopt, Field::completedStatus);
  assign(errorMessage_, std::nullopt, Field::errorMessage);
  assign(activeListRequestID_, std::nullopt, Field::activeListRequestID);
  assign(isAppendingPage_, false, Field::isAppendingPage);
  assign(activeDownloadRequestID_, std::nullopt, Field::activeDownloadRequestID);
  assign(activeDownloadFileName_, std::nullopt, Field::activeDownloadFileName);
  assign(activeUploadTransferID_, std::nullopt, Field::activeUploadTransferID);
  // Staged downloads outlive the reset, so their identifiers must stay ended, or late progress
  // could show a finished download as running. With 40 ended transfers and 2 still staged, 2
  // remain.
  std::set<boost::uuids::uuid> staged;
  for (const auto& download : downloadsAwaitingExport_) staged.insert(download.transferID);
  assign(terminalTransferIDs_, std::move(staged), Field::terminalTransferIDs);
}

void RemoteFileBrowserState::clearMessages() {
  assign(errorMessage_, std::nullopt, Field::errorMessage);
  assign(completedStatus_, std::nullopt, Field::completedStatus);
}

void RemoteFileBrowserState::dismissUploadConflict() {
  assign(pendingUploadConflict_, std::nullopt, Field::pendingUploadConflict);
}

std::optional<zanvo::CompletedFileDownload> RemoteFileBrowserState::takeStagedDownload(
    const boost::uuids::uuid& transferID) {
  auto it = std::find_if(downloadsAwaitingExport_.begin(), downloadsAwaitingExport_.end(),
                         [&](const auto& d) { return d.transferID == transferID; });
  if (it == downloadsAwaitingExport_.end()) return std::nullopt;
  // Copied before `erase` destroys the element. The file is deleted before the return, so callers
  // can use the name but must not expect the file to exist.
  zanvo::CompletedFileDownload download = *it;
  downloadsAwaitingExport_.erase(it);
  observers_.notify(Field::downloadsAwaitingExport);
  removeStagedFile(download);
  return download;
}

void RemoteFileBrowserState::markDownloadExported(const boost::uuids::uuid& transferID) {
  const auto download = takeStagedDownload(transferID);
  // A second call for the same download finds nothing and leaves the messages untouched.
  if (!download) return;
  assign(errorMessage_, std::nullopt, Field::errorMessage);
  assign(completedStatus_, "Saved " + download->fileName, Field::completedStatus);
}

void RemoteFileBrowserState::discardDownload(const boost::uuids::uuid& transferID) {
  if (!takeStagedDownload(transferID)) return;
  assign(completedStatus_, std::nullopt, Field::completedStatus);
}

void RemoteFileBrowserState::discardAllDownloads() {
  if (downloadsAwaitingExport_.empty()) return;
  // The list is emptied and announced before any file is deleted, so it never names files already
  // gone. One failed deletion does not stop the others, because `removeStagedFile` catches it.
  const auto staged = std::move(downloadsAwaitingExport_);
  downloadsAwaitingExport_.clear();
  observers_.notify(Field::downloadsAwaitingExport);
  for (const auto& download : staged) removeStagedFile(download);
}

void RemoteFileBrowserState::removeStagedFile(const zanvo::CompletedFileDownload& download) const {
  try {
    download.removeStagedFile();
  } catch (const std::exception& e) {
    // The path and the error text can both reveal file names, so both go through `logPrivate`.
    logger_.notice("Could not remove the staged download {}: {}", logPrivate(download.fileURL.string()),
                   logPrivate(std::string(e.what())));
  }
}

}  // namespace pellimor
