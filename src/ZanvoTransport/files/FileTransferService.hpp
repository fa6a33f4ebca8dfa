#pragma once

#include "ZanvoRelayProtocol/FileTransferMetadata.hpp"
#include "ZanvoRelayProtocol/FileTransferPolicy.hpp"
#include "ZanvoRelayProtocol/RemoteFileEntry.hpp"
#include "ZanvoSupport/Bytes.hpp"
#include "ZanvoSupport/StrandActor.hpp"
#include "ZanvoTransport/files/DirectoryListing.hpp"
#include "ZanvoTransport/files/FileDigest.hpp"
#include "ZanvoTransport/files/FileTransferError.hpp"
#include "ZanvoTransport/files/SharedFolderRoot.hpp"
#include "ZanvoTransport/files/UniqueFd.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zanvo {

/// The answer to an upload step: `completed` once the file is verified and
/// committed, with the path (relative to the shared folder) it was stored
/// under; that path differs from the requested one when keepBoth chose a new
/// name.
struct UploadCommitResult {
  bool completed = false;
  std::optional<std::string> resolvedRelativePath;

  bool operator==(const UploadCommitResult&) const = default;
};

/// A download ready to be served: the record for `downloadStart` and where
/// the file was found.
struct PreparedDownload {
  FileDownloadMetadata metadata;
  std::filesystem::path fileURL;
};

/// The host's only gate to its shared folder: paged listings, uploads
/// committed after their SHA-256 matches, and downloads, all confined to the
/// root. One instance per sharing run, shared by every session.
///
/// An actor on a strand of the blocking executor it is given (a thread pool
/// for disk work, not the I/O threads): every operation below runs serialized,
/// from start to end without suspending, except that a download's digest runs
/// on the blocking executor outside the serialization while other requests
/// proceed. Everything a viewer owns (uploads, downloads, listing snapshots)
/// is tagged with its connection's UUID.
///
/// Inside the root no link is ever followed: items are reached by descriptors
/// walked from the root (see `SharedFolderRoot`), staging files are created
/// exclusively beside their destination (".pellimor-upload-<ID>.tmp", mode
/// 0600, never through a planted file or link), commits never overwrite a
/// file the upload did not mean to replace, and downloads refuse anything
/// that is not a regular file without waiting on it.
///
/// Every failure is a `FileTransferError`; cancellation passes through.
class FileTransferService : public StrandActor {
 public:
  using Date = std::chrono::system_clock::time_point;

  static constexpr int64_t defaultMaxFileSizeBytes = 268435456;
  static constexpr int64_t defaultChunkSizeBytes = 65536;
  static constexpr int64_t minChunkSizeBytes = 1024;
  static constexpr int64_t maxChunkSizeBytes = 131072;
  /// Uploads in progress one viewer connection may hold.
  static constexpr std::size_t maxUploadsPerOwner = 8;
  /// The payload budget the host dispatch passes for one listing page.
  static constexpr std::size_t listingPayloadBudget = 258048;

  /// Never fails and touches the disk only to resolve the root's links; the
  /// chunk size is clamped to 1024...131072. The host creates the shared
  /// folder before it makes the service.
  FileTransferService(const boost::asio::any_io_executor& blockingExecutor, std::filesystem::path rootDirectoryURL,
                      FileTransferPolicy policy, int64_t maxFileSizeBytes = defaultMaxFileSizeBytes,
                      int64_t chunkSizeBytes = defaultChunkSizeBytes);
  /// Closes every descriptor and deletes the staging files of unfinished uploads.
  ~FileTransferService();
  FileTransferService(const FileTransferService&) = delete;
  FileTransferService& operator=(const FileTransferService&) = delete;

  // Fixed at construction; read from any thread.
  const std::filesystem::path& rootDirectoryURL() const { return rootDirectoryURL_; }
  FileTransferPolicy policy() const { return policy_; }
  int64_t maxFileSizeBytes() const { return maxFileSizeBytes_; }
  int64_t chunkSizeBytes() const { return chunkSizeBytes_; }
  const std::filesystem::path& canonicalRootURL() const { return root_.canonicalRootURL(); }

  // ---- Paths -------------------------------------------------------------

  /// The one way from a viewer's relative path to a location inside the
  /// shared folder (see `SharedFolderRoot::resolve`). Plain and thread-safe.
  SharedFolderRoot::Resolved resolvePath(std::string_view relativePath, bool mustExist) const {
    return root_.resolve(relativePath, mustExist);
  }

  // ---- Listings ----------------------------------------------------------

  /// One page of the folder `relativePath`. Without a cursor the folder is
  /// enumerated and kept as a snapshot for 60 s from `now`; with one, the page
  /// is cut from that snapshot. At most max(1, `limit`) entries (all when
  /// none) whose `directoryListing` message for `requestID` encodes within
  /// `maxPayloadBytes`. Throws `policyDenied("Directory listing is disabled")`,
  /// the path errors, `fileNotFound` (not a folder), `ioFailed` with "Folder
  /// contains too many entries to list." (over 100,000), "Folder listing
  /// expired. Refresh the folder." (a cursor that is malformed, unknown,
  /// expired, for another path or owner, or past the end) or "Directory entry
  /// exceeds the listing payload limit".
  boost::asio::awaitable<DirectoryListingPage> listDirectory(boost::uuids::uuid requestID, std::string relativePath,
                                                             std::optional<std::string> cursor,
                                                             std::optional<int64_t> limit, std::size_t maxPayloadBytes,
                                                             std::optional<boost::uuids::uuid> ownerID, Date now);

  /// Every visible child of the folder: no hidden names (leading dot), no
  /// links, none whose status cannot be read, none whose name is not UTF-8
  /// (the wire cannot carry it); folders first, then in `NaturalNameOrder`.
  /// Stops reading past 100,001 entries. Throws as `listDirectory` for the
  /// policy and the path, `ioFailed` when the folder cannot be read.
  boost::asio::awaitable<std::vector<RemoteFileEntry>> listDirectoryEntries(std::string relativePath);

  // ---- Uploads -----------------------------------------------------------

  /// Announces an upload and creates its staging file. Checks in order: policy
  /// (`policyDenied("File uploads are disabled")`), the owner's 8 uploads
  /// (`policyDenied("Too many active uploads")`), the size (`fileTooLarge`),
  /// the transfer ID and then the destination already in use
  /// (`concurrentUploadConflict`), the path (the empty path is
  /// `pathTraversalBlocked`; a last name of the staging form
  /// ".pellimor-upload-….tmp", in any letter case, is `policyDenied("Upload
  /// destination name is reserved for staging files")`), the parent folder (`fileNotFound`; uploads never
  /// create folders), failIfExists with something there (`fileAlreadyExists`),
  /// replace onto a folder (`directoryNotSupportedAsFile`). An upload of zero
  /// chunks is committed here and returned completed.
  boost::asio::awaitable<UploadCommitResult> beginUpload(FileUploadMetadata metadata, boost::uuids::uuid ownerID);

  /// Appends chunk `chunkIndex` (only the next index is accepted; at most
  /// twice the chunk size; never past the announced size). After the last
  /// chunk the content's SHA-256 is compared and the file committed under its
  /// conflict policy. Every refusal ends the upload and deletes its staging
  /// file: `transferNotFound` (unknown upload: nothing changes),
  /// `invalidChunkSequence`, `fileTooLarge`, `ioFailed`, and the commit's
  /// `ioFailed("Upload ended early (n / total bytes)")`, `checksumMismatch`,
  /// `symlinkBlocked`, `fileAlreadyExists`, `directoryNotSupportedAsFile`.
  boost::asio::awaitable<UploadCommitResult> appendUploadChunk(boost::uuids::uuid transferID, uint32_t chunkIndex,
                                                               Bytes data);

  /// Ends an upload without committing and deletes its staging file; an
  /// unknown ID does nothing. Never fails.
  boost::asio::awaitable<void> abortUpload(boost::uuids::uuid transferID);

  // ---- Downloads ---------------------------------------------------------

  /// Opens the file (no links, never waiting on a pipe or device), checks it
  /// is a regular file within the size limit, hashes it through the open
  /// descriptor off the service's serialization and registers the download
  /// (not for an empty file). Throws `policyDenied("File downloads are
  /// disabled")`, the path errors, `fileNotFound`, `symlinkBlocked`,
  /// `directoryNotSupportedAsFile`, `policyDenied("Only regular files may be
  /// downloaded")`, `fileTooLarge`, the digest's `ioFailed`, or the caller's
  /// cancellation; a failure leaves no descriptor open.
  boost::asio::awaitable<PreparedDownload> prepareDownload(boost::uuids::uuid ownerID, boost::uuids::uuid requestID,
                                                           std::string relativePath);

  /// Chunk `chunkIndex` of a prepared download, read from the descriptor
  /// opened at preparation and never beyond the prepared size. Reading the
  /// last chunk ends the download. Throws `transferNotFound`, and ends the
  /// download with `invalidChunkSequence` (index past the end), `ioFailed`
  /// ("Source file changed size during download" or the C library's text).
  boost::asio::awaitable<Bytes> readDownloadChunk(boost::uuids::uuid transferID, uint32_t chunkIndex);

  /// Ends a download and closes its descriptor; an unknown ID does nothing.
  boost::asio::awaitable<void> closeDownload(boost::uuids::uuid transferID);

  // ---- Clean-up ----------------------------------------------------------

  /// Forgets everything `ownerID` owns: its snapshots, its uploads (staging
  /// files deleted) and its downloads (descriptors closed). Never fails.
  boost::asio::awaitable<void> removeTransfers(boost::uuids::uuid ownerID);
  /// The same for every owner; called when sharing stops.
  boost::asio::awaitable<void> cancelAllTransfers();

  /// The SHA-256 of a whole local file, for the viewer's uploads; runs on the
  /// caller's executor (blocking reads: call it on a blocking pool). Throws
  /// `ioFailed` or the caller's cancellation.
  static boost::asio::awaitable<std::string> sha256Hex(std::filesystem::path fileURL);

  /// How many of each the service holds (for tests and diagnostics).
  struct Counts {
    std::size_t uploads = 0;
    std::size_t downloads = 0;
    std::size_t snapshots = 0;
  };
  boost::asio::awaitable<Counts> counts();

  /// Test seam: called during a commit after the destination was examined and
  /// just before the file is moved, so a test can make a target appear there.
  void setBeforePlacingHookForTesting(std::function<void()> hook) { beforePlacingHook_ = std::move(hook); }

 private:
  struct ActiveUploadState {
    boost::uuids::uuid ownerID{};
    FileUploadMetadata metadata;
    SharedFolderPath destination;
    std::filesystem::path destinationURL;
    /// The folder that holds the staging file, kept open so clean-up deletes
    /// it there whatever has been renamed since.
    UniqueFd stagingFolder;
    std::string stagingName;
    UniqueFd handle;
    Sha256 hasher;
    uint32_t nextChunkIndex = 0;
    int64_t bytesWritten = 0;
  };

  struct ActiveDownloadState {
    boost::uuids::uuid ownerID{};
    FileDownloadMetadata metadata;
    UniqueFd fileDescriptor;
    int64_t totalSize = 0;
  };

  boost::asio::awaitable<DirectoryListingPage> listDirectoryBody(boost::uuids::uuid requestID, std::string relativePath,
                                                                 std::optional<std::string> cursor,
                                                                 std::optional<int64_t> limit,
                                                                 std::size_t maxPayloadBytes,
                                                                 std::optional<boost::uuids::uuid> ownerID, Date now);
  boost::asio::awaitable<std::vector<RemoteFileEntry>> listDirectoryEntriesBody(std::string relativePath);
  boost::asio::awaitable<UploadCommitResult> beginUploadBody(FileUploadMetadata metadata, boost::uuids::uuid ownerID);
  boost::asio::awaitable<UploadCommitResult> appendUploadChunkBody(boost::uuids::uuid transferID, uint32_t chunkIndex,
                                                                   Bytes data);
  boost::asio::awaitable<void> abortUploadBody(boost::uuids::uuid transferID);
  boost::asio::awaitable<PreparedDownload> prepareDownloadBody(boost::uuids::uuid ownerID, boost::uuids::uuid requestID,
                                                               std::string relativePath);
  boost::asio::awaitable<Bytes> readDownloadChunkBody(boost::uuids::uuid transferID, uint32_t chunkIndex);
  boost::asio::awaitable<void> closeDownloadBody(boost::uuids::uuid transferID);
  boost::asio::awaitable<void> removeTransfersBody(boost::uuids::uuid ownerID);
  boost::asio::awaitable<void> cancelAllTransfersBody();
  boost::asio::awaitable<Counts> countsBody();

  std::vector<RemoteFileEntry> enumerateFolder(const std::string& relativePath) const;
  /// Opens a download's file and checks its kind and size (steps before the digest).
  UniqueFd openDownloadSource(const SharedFolderRoot::Resolved& resolved, const std::string& relativePath,
                              int64_t& size) const;
  std::string commitUpload(const boost::uuids::uuid& transferID);
  std::string placeUploadedFile(ActiveUploadState& upload, int folder, bool& staged);
  std::string moveToUniqueName(ActiveUploadState& upload, int folder, bool& staged);
  static void discardStaging(ActiveUploadState& upload, bool staged);
  void abortUploadNow(const boost::uuids::uuid& transferID);

  /// Chunk `chunkIndex` of any local file, with no policy, path or size check
  /// of its own. Never reachable from anything a viewer sends: the service
  /// keeps it private, and serves viewers only through prepared downloads.
  Bytes readChunk(const std::filesystem::path& fileURL, uint32_t chunkIndex) const;
  friend struct FileTransferServiceTestAccess;

  boost::asio::any_io_executor blockingExecutor_;
  std::filesystem::path rootDirectoryURL_;
  FileTransferPolicy policy_;
  int64_t maxFileSizeBytes_;
  int64_t chunkSizeBytes_;
  SharedFolderRoot root_;

  std::map<boost::uuids::uuid, ActiveUploadState> activeUploads_;
  std::map<boost::uuids::uuid, ActiveDownloadState> activeDownloads_;
  DirectorySnapshotStore directorySnapshots_;
  boost::uuids::random_generator randomUUID_;
  std::function<void()> beforePlacingHook_;
};

}  // namespace zanvo
