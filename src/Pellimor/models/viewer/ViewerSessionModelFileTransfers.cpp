// The remote files sheet's commands: listing, paging, upload with its name
// conflict, download and cancel. Each records its start in the browser state
// and sends in a task; answers come back as session events.
#include "Pellimor/models/viewer/CanonicalText.hpp"
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"

#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/files/FileTransferError.hpp"
#include "ZanvoTransport/files/FileTransferProgress.hpp"

#include <boost/uuid/random_generator.hpp>

#include <algorithm>
#include <system_error>

namespace asio = boost::asio;

namespace pellimor {

namespace {

// Random, so a late answer to an older request is not mistaken for the answer to a newer one.
boost::uuids::uuid newIdentifier() { return boost::uuids::random_generator()(); }

}  // namespace

// Requests one page of a folder. The answer comes back as a `DirectoryListed` event with the same
// request ID; only a failed send is reported by the task.
void ViewerSessionModel::listRemoteDirectory(const std::string& path, std::optional<std::string> cursor) {
  if (!activeSession_) return;
  const boost::uuids::uuid requestID = newIdentifier();
  // A page is appended only if it continues the folder on show. With "Docs" confirmed, "Docs" with
  // a cursor appends; "Docs" without a cursor or "Music" with one begins a new listing.
  const bool appending = cursor.has_value() && canonicallyEqual(path, fileBrowser_.confirmedPath());
  // Recorded before the task starts, so the browser state already knows the request ID when an
  // answer or a failure arrives.
  fileBrowser_.beginListing(path, requestID, appending);
  keep(zanvo::Task::start(hop_->strand(),
                          listTask(alive_, activeSession_, requestID, path, std::move(cursor), activeAttemptID_)));
}

asio::awaitable<void> ViewerSessionModel::listTask(Alive alive, std::shared_ptr<ViewerClientSession> session,
                                                   boost::uuids::uuid requestID, std::string path,
                                                   std::optional<std::string> cursor,
                                                   std::optional<boost::uuids::uuid> attemptID) {
  std::exception_ptr failure;
  try {
    co_await session->listDirectory(requestID, std::move(path), std::move(cursor), std::nullopt);
  } catch (...) {
    failure = std::current_exception();
  }
  // Success needs nothing here, as the entries come as an event.
  if (failure) applyRequestFailure(alive, requestID, attemptID, failure);
}

// Shared by `listTask` and `downloadTask`. It is given `alive` and not a model pointer, because
// the caller has just been suspended.
void ViewerSessionModel::applyRequestFailure(const Alive& alive, const boost::uuids::uuid& requestID,
                                             const std::optional<boost::uuids::uuid>& attemptID,
                                             const std::exception_ptr& failure) {
  ViewerSessionModel* model = lock(alive);
  if (!model || model->activeAttemptID_ != attemptID) return;
  // The browser turns it into a listing or download failure when the
  // request is still the one in flight, and ignores it otherwise.
  model->fileBrowser_.applyTransferFailure(requestID, std::nullopt, zanvo::describeFailure(failure));
}

// Stops only the local task. The browser state still shows the transfer until somebody clears it,
// as `cancelFileTransfer` does.
void ViewerSessionModel::cancelUploadTask() {
  if (!activeUploadTask_) return;
  activeUploadTask_->cancel();
  activeUploadTask_.reset();
  observers_.notify(Field::activeUploadTask);
}

void ViewerSessionModel::loadMoreRemoteEntries() {
  const auto& cursor = fileBrowser_.nextDirectoryCursor();
  // While a page is loading the same cursor is still the next one, and asking again would request
  // that page twice.
  if (!cursor || fileBrowser_.isLoadingMoreEntries()) return;
  // The cursor is copied into the parameter, so it stays valid when `beginListing` changes the
  // browser state it came from.
  listRemoteDirectory(fileBrowser_.confirmedPath(), *cursor);
}

// Checks for a name conflict before anything is sent. An explicit policy skips the check, since
// the question has then been answered.
void ViewerSessionModel::uploadFile(const std::filesystem::path& fileURL,
                                    std::optional<zanvo::UploadConflictPolicy> conflictPolicy) {
  // One transfer at a time: while another upload or download is active, the call does nothing.
  if (!activeSession_ || fileBrowser_.hasActiveTransfer()) return;
  const std::string fileName = fileURL.filename().string();
  const std::string& folder = fileBrowser_.confirmedPath();
  // The top folder is the empty path and gets no leading slash: "a.txt" stays "a.txt" there and
  // becomes "Docs/a.txt" in "Docs".
  const std::string remotePath = folder.empty() ? fileName : folder + "/" + fileName;
  if (!conflictPolicy) {
    // Only a file of the same name is a conflict the user can settle; the
    // host never replaces a folder, whatever the policy.
    const auto& entries = fileBrowser_.entries();
    // Sees only the entries loaded so far. A clash on a later page is found by the host and comes
    // back to `uploadTask` as `fileAlreadyExists`.
    const bool clash = std::any_of(entries.begin(), entries.end(), [&](const zanvo::RemoteFileEntry& entry) {
      return !entry.isDirectory && canonicallyEqual(entry.name, fileName);
    });
    if (clash) {
      // Nothing is sent yet; `resolveUploadConflict` continues with the path and name stored here.
      fileBrowser_.presentUploadConflict(PendingUploadConflict{newIdentifier(), fileURL, remotePath});
      return;
    }
  }
  // Without a decision from the user the host is asked to refuse a taken name, not to replace the
  // file.
  startUpload(fileURL, remotePath, conflictPolicy.value_or(zanvo::UploadConflictPolicy::failIfExists));
}

void ViewerSessionModel::resolveUploadConflict(zanvo::UploadConflictPolicy policy) {
  const auto& conflict = fileBrowser_.pendingUploadConflict();
  if (!conflict) return;
  // Copied because `conflict` can refer into the browser state, which `startUpload` changes while
  // it still needs both paths.
  const PendingUploadConflict pending = *conflict;
  startUpload(pending.fileURL, pending.remoteRelativePath, policy);
}

// Registers the upload with the browser state and starts its task. Both the direct way and the
// answered conflict end here.
void ViewerSessionModel::startUpload(const std::filesystem::path& fileURL, const std::string& remotePath,
                                     zanvo::UploadConflictPolicy conflictPolicy) {
  // Checked again because `resolveUploadConflict` comes here directly, and the session may have
  // ended or another transfer begun while the question was open.
  if (!activeSession_ || fileBrowser_.hasActiveTransfer()) return;
  const std::string fileName = fileURL.filename().string();
  const boost::uuids::uuid transferID = newIdentifier();
  // Only the first progress shows it; the session measures the file itself.
  std::error_code ec;
  const auto size = std::filesystem::file_size(fileURL, ec);
  // With an error code `file_size` does not throw. A file whose size cannot be read starts with a
  // total of 0, and the upload is still attempted.
  const int64_t totalBytes = ec ? 0 : static_cast<int64_t>(size);
  fileBrowser_.beginUpload(transferID, fileName, totalBytes);
  // `uploadTask` leaves the handle set when it ends, so one from an earlier upload can still be
  // here.
  if (activeUploadTask_) activeUploadTask_->cancel();
  activeUploadTask_ = zanvo::Task::start(
      hop_->strand(), uploadTask(alive_, activeSession_, fileURL, remotePath, transferID, conflictPolicy, activeAttemptID_));
  observers_.notify(Field::activeUploadTask);
}

// Sorts a failed upload into three outcomes: a cancellation is cleared without a message, a taken
// name becomes a question to the user, and anything else is shown as a failure.
asio::awaitable<void> ViewerSessionModel::uploadTask(Alive alive, std::shared_ptr<ViewerClientSession> session,
                                                     std::filesystem::path fileURL, std::string remotePath,
                                                     boost::uuids::uuid transferID,
                                                     zanvo::UploadConflictPolicy conflictPolicy,
                                                     std::optional<boost::uuids::uuid> attemptID) {
  std::exception_ptr failure;
  try {
    co_await session->uploadFile(fileURL, remotePath, transferID, conflictPolicy);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;  // `fileUploadCompleted` completes the browser state
  ViewerSessionModel* model = lock(alive);
  if (!model || model->activeAttemptID_ != attemptID) co_return;
  RemoteFileBrowserState& browser = model->fileBrowser_;
  // Cancelling is a wish of the user or part of a disconnect, so it must not appear as an error.
  if (zanvo::Task::isCancellation(failure)) {
    browser.clearCancelledTransfer(transferID);
    co_return;
  }
  try {
    // Thrown again only to find out its type. Other kinds of `FileTransferError` and other
    // exceptions leave the try block without effect and are reported below it.
    std::rethrow_exception(failure);
  } catch (const zanvo::FileTransferError& e) {
    if (e.kind() == zanvo::FileTransferError::Kind::fileAlreadyExists) {
      // The host found the name taken: ask as if it had been seen here.
      if (browser.isActiveUpload(transferID)) {
        // The upload is cleared before the question is put; while it counted as active,
        // `startUpload` would turn the user's answer away.
        browser.clearCancelledTransfer(transferID);
        browser.presentUploadConflict(PendingUploadConflict{newIdentifier(), fileURL, remotePath});
      }
      co_return;
    }
  } catch (...) {
  }
  browser.applyTransferFailure(std::nullopt, transferID, zanvo::describeFailure(failure));
}

// A download is registered under its request ID, by which `downloadTask` reports a failed send.
void ViewerSessionModel::downloadFile(const zanvo::RemoteFileEntry& entry) {
  if (!activeSession_ || fileBrowser_.hasActiveTransfer()) return;
  const boost::uuids::uuid requestID = newIdentifier();
  fileBrowser_.beginDownload(requestID, entry.name);
  keep(zanvo::Task::start(hop_->strand(),
                          downloadTask(alive_, activeSession_, requestID, entry.relativePath, activeAttemptID_)));
}

asio::awaitable<void> ViewerSessionModel::downloadTask(Alive alive, std::shared_ptr<ViewerClientSession> session,
                                                       boost::uuids::uuid requestID, std::string relativePath,
                                                       std::optional<boost::uuids::uuid> attemptID) {
  std::exception_ptr failure;
  try {
    co_await session->downloadFile(requestID, std::move(relativePath));
  } catch (...) {
    failure = std::current_exception();
  }
  // A completed download arrives as `FileDownloadCompleted` and is not handled here.
  if (failure) applyRequestFailure(alive, requestID, attemptID, failure);
}

// Ends the active transfer on this side at once and tells the host in the background. Without a
// transfer ID there is nothing to name to the host, and the call does nothing.
void ViewerSessionModel::cancelFileTransfer() {
  // Held as a copy, because the ID is still needed when the browser state is cleared at the end.
  const std::optional<boost::uuids::uuid> transferID = fileBrowser_.activeTransferID();
  if (!transferID) return;
  cancelUploadTask();
  if (activeSession_) keep(zanvo::Task::start(hop_->strand(), cancelTask(activeSession_, *transferID)));
  // Does not wait for the host's answer. A cancelled `uploadTask` may clear the same transfer
  // again later, which is why the call names the ID.
  fileBrowser_.clearCancelledTransfer(*transferID);
}

asio::awaitable<void> ViewerSessionModel::cancelTask(std::shared_ptr<ViewerClientSession> session,
                                                     boost::uuids::uuid transferID) {
  // Needs neither the model nor the attempt ID, since the browser state is cleared without waiting
  // for it.
  co_await session->cancelTransfer(transferID);
}

}  // namespace pellimor
