#pragma once

#include "Pellimor/models/common/ObserverHook.hpp"
#include "ZanvoRelayProtocol/FileTransferPolicy.hpp"
#include "ZanvoRelayProtocol/RemoteFileEntry.hpp"
#include "ZanvoSupport/Log.hpp"
#include "ZanvoTransport/files/FileTransferProgress.hpp"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

namespace pellimor {

/// Where the listing of the remote files sheet stands.
struct DirectoryLoadState {
  /// Nothing asked for since the last reset.
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  /// A fresh listing of `targetPath` is in flight.
  struct Loading {
    std::string targetPath;
    boost::uuids::uuid requestID{};
    bool operator==(const Loading&) const = default;
  };
  /// The listing of `path` arrived; `entries` is everything loaded so far.
  struct Loaded {
    std::string path;
    std::vector<zanvo::RemoteFileEntry> entries;
    bool operator==(const Loaded&) const = default;
  };
  /// The listing failed; `path` is the folder still shown.
  struct Failed {
    std::string path;
    std::string message;
    bool operator==(const Failed&) const = default;
  };

  std::variant<Idle, Loading, Loaded, Failed> value = Idle{};

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  const T* as() const { return std::get_if<T>(&value); }

  bool operator==(const DirectoryLoadState&) const = default;
};

/// An upload held back until the user answers a name conflict.
struct PendingUploadConflict {
  boost::uuids::uuid id{};
  std::filesystem::path fileURL;
  std::string remoteRelativePath;
  bool operator==(const PendingUploadConflict&) const = default;
};

/// The viewer's model of the host's shared folder as the user browses it and
/// of the one transfer that may run at a time: the listing (page by page),
/// the request in flight, the running transfer's progress, a conflict waiting
/// for an answer, the downloads staged until the user saves or discards them,
/// and the sheet's status and error texts.
///
/// Answers are matched by identity: a listing or failure that carries another
/// request identifier than the one in flight is stale, and transfers that
/// ended are remembered (`terminalTransferIDs`, at most 257) so that late
/// progress cannot bring them back. Staged downloads survive `reset()`; their
/// files are deleted when the user saves or discards them, or by
/// `discardAllDownloads()` when the application quits.
///
/// Confined to the main actor. Every field notifies `observers()` only when a
/// write changes it; appending to the lists and the set always notifies.
class RemoteFileBrowserState {
 public:
  enum class Field {
    policy,
    directoryState,
    confirmedPath,
    entries,
    nextDirectoryCursor,
    isLoadingMoreEntries,
    activeTransfer,
    downloadsAwaitingExport,
    pendingUploadConflict,
    completedStatus,
    errorMessage,
    activeListRequestID,
    isAppendingPage,
    activeDownloadRequestID,
    activeDownloadFileName,
    activeUploadTransferID,
    terminalTransferIDs,
  };

  /// More than this many ended transfers empties the set before the next.
  static constexpr std::size_t terminalTransferLimit = 256;

  RemoteFileBrowserState();
  RemoteFileBrowserState(const RemoteFileBrowserState&) = delete;
  RemoteFileBrowserState& operator=(const RemoteFileBrowserState&) = delete;

  ObserverHook<Field>& observers() { return observers_; }

  // Fields
  zanvo::FileTransferPolicy policy() const { return policy_; }
  const DirectoryLoadState& directoryState() const { return directoryState_; }
  const std::string& confirmedPath() const { return confirmedPath_; }
  const std::vector<zanvo::RemoteFileEntry>& entries() const { return entries_; }
  const std::optional<std::string>& nextDirectoryCursor() const { return nextDirectoryCursor_; }
  bool isLoadingMoreEntries() const { return isLoadingMoreEntries_; }
  const std::optional<zanvo::FileTransferProgress>& activeTransfer() const { return activeTransfer_; }
  const std::vector<zanvo::CompletedFileDownload>& downloadsAwaitingExport() const { return downloadsAwaitingExport_; }
  const std::optional<PendingUploadConflict>& pendingUploadConflict() const { return pendingUploadConflict_; }
  const std::optional<std::string>& completedStatus() const { return completedStatus_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  const std::optional<boost::uuids::uuid>& activeListRequestID() const { return activeListRequestID_; }
  bool isAppendingPage() const { return isAppendingPage_; }
  const std::optional<boost::uuids::uuid>& activeDownloadRequestID() const { return activeDownloadRequestID_; }
  const std::optional<std::string>& activeDownloadFileName() const { return activeDownloadFileName_; }
  const std::optional<boost::uuids::uuid>& activeUploadTransferID() const { return activeUploadTransferID_; }
  const std::set<boost::uuids::uuid>& terminalTransferIDs() const { return terminalTransferIDs_; }

  /// Set by the session when it connects (the host's policy).
  void setPolicy(zanvo::FileTransferPolicy policy);
  /// The sheet's own failures (opening a file to upload, saving a download).
  void setErrorMessage(std::optional<std::string> message);

  // Computed values
  /// A transfer runs or has been asked for: no other may start.
  bool hasActiveTransfer() const;
  /// "Preparing <name>…", "Uploading <name>…", "Downloading <name>…", or none.
  std::optional<std::string> transferStatusText() const;
  bool isLoadingDirectory() const { return directoryState_.is<DirectoryLoadState::Loading>(); }
  /// What a cancel sends to the host: the progress's id, else the running
  /// upload's, else the download request's.
  std::optional<boost::uuids::uuid> activeTransferID() const;
  bool isActiveUpload(const boost::uuids::uuid& transferID) const;

  // Starting requests and transfers
  void beginListing(const std::string& path, const boost::uuids::uuid& requestID, bool appending);
  void beginDownload(const boost::uuids::uuid& requestID, const std::string& fileName);
  void beginUpload(const boost::uuids::uuid& transferID, const std::string& fileName, int64_t totalBytes);
  void presentUploadConflict(PendingUploadConflict conflict);
  /// Ends the transfer the user cancelled, when `transferID` is `activeTransferID()`.
  void clearCancelledTransfer(const boost::uuids::uuid& transferID);

  // The session's answers
  void applyDirectoryListing(const boost::uuids::uuid& requestID, const std::string& relativePath,
                             std::vector<zanvo::RemoteFileEntry> entries, std::optional<std::string> nextCursor);
  void applyProgress(const zanvo::FileTransferProgress& progress);
  void applyDownloadCompleted(const zanvo::CompletedFileDownload& download);
  void applyUploadCompleted(const boost::uuids::uuid& transferID, const std::string& fileName);
  /// A failure of a listing, a download request, a transfer, or (both
  /// identifiers none) a general one; stale ones change nothing.
  void applyTransferFailure(const std::optional<boost::uuids::uuid>& requestID,
                            const std::optional<boost::uuids::uuid>& transferID, const std::string& message);

  // Life cycle and the user's operations
  /// Back to idle at a session boundary; staged downloads stay, and their
  /// identifiers become the only ended transfers remembered.
  void reset();
  void clearMessages();
  void dismissUploadConflict();
  /// The user saved the staged download: it leaves the list, its staging file
  /// is deleted, and the status says "Saved <name>".
  void markDownloadExported(const boost::uuids::uuid& transferID);
  /// The user threw the staged download away: it leaves the list and its
  /// staging file is deleted.
  void discardDownload(const boost::uuids::uuid& transferID);
  /// Deletes every staged download's file and empties the list (the
  /// application quits: what was not saved is not kept).
  void discardAllDownloads();

 private:
  void markTerminal(const boost::uuids::uuid& transferID);
  /// Removes a staged download from the list and deletes its file.
  std::optional<zanvo::CompletedFileDownload> takeStagedDownload(const boost::uuids::uuid& transferID);
  /// Deletes a staging file; a failure is logged, never reported.
  void removeStagedFile(const zanvo::CompletedFileDownload& download) const;
  void replaceEntries(std::vector<zanvo::RemoteFileEntry> entries);
  template <class T, class U>
  bool assign(T& storage, U&& value, Field field) {
    return observers_.assign(storage, std::forward<U>(value), field);
  }

  zanvo::Logger logger_;
  ObserverHook<Field> observers_;
  zanvo::FileTransferPolicy policy_ = zanvo::FileTransferPolicy::disabled;
  DirectoryLoadState directoryState_;
  std::string confirmedPath_;
  std::vector<zanvo::RemoteFileEntry> entries_;
  // The canonical forms of the entries' paths, for the duplicate check of
  // further pages.
  std::unordered_set<std::string> entryKeys_;
  std::optional<std::string> nextDirectoryCursor_;
  bool isLoadingMoreEntries_ = false;
  std::optional<zanvo::FileTransferProgress> activeTransfer_;
  std::vector<zanvo::CompletedFileDownload> downloadsAwaitingExport_;
  std::optional<PendingUploadConflict> pendingUploadConflict_;
  std::optional<std::string> completedStatus_;
  std::optional<std::string> errorMessage_;
  std::optional<boost::uuids::uuid> activeListRequestID_;
  bool isAppendingPage_ = false;
  std::optional<boost::uuids::uuid> activeDownloadRequestID_;
  std::optional<std::string> activeDownloadFileName_;
  std::optional<boost::uuids::uuid> activeUploadTransferID_;
  std::set<boost::uuids::uuid> terminalTransferIDs_;
};

}  // namespace pellimor
