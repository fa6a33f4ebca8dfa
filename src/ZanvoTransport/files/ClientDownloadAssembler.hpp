#pragma once

#include "ZanvoRelayProtocol/FileTransferMetadata.hpp"
#include "ZanvoSupport/StrandActor.hpp"
#include "ZanvoTransport/files/FileDigest.hpp"
#include "ZanvoTransport/files/FileTransferProgress.hpp"
#include "ZanvoTransport/files/UniqueFd.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zanvo {

/// Turns the chunks of the viewer's downloads into verified local files:
/// each chunk is decoded, written to the download's staging file and hashed
/// as it is written; after the last one the size and the SHA-256 the host
/// announced are checked. Any failure deletes the staging file. Progress
/// and the completed record carry the host's file name reduced to a safe
/// base name; the record keeps the host's own text apart, for display.
///
/// Staging files live in a folder of this assembler's own, made with
/// `mkdtemp` (mode 0700) inside the user's private cache folder, and each is
/// created exclusively under a locally made unique name (never the host's
/// transfer ID alone): a transfer ID the host sends again cannot reach, let
/// alone replace, a verified download that is still waiting to be saved, and
/// no other local user can plant a file or link in its way.
///
/// A plain value: its owner serializes every call. Every failure is a
/// `FileTransferError`.
class ClientDownloadAssembler {
 public:
  static constexpr std::size_t maxActiveDownloads = 8;
  static constexpr int64_t maxFileSizeBytes = 268435456;

  /// Staging goes below `stagingParent` (created 0700 when missing); none
  /// given: `$XDG_CACHE_HOME/Pellimor`, `~/.cache/Pellimor`, or else the
  /// runtime folder's `Pellimor`. Nothing is created before the first
  /// download.
  explicit ClientDownloadAssembler(std::optional<std::filesystem::path> stagingParent = std::nullopt);
  /// Drops the active downloads (their staging files deleted) and removes
  /// the staging folder when nothing is left in it.
  ~ClientDownloadAssembler();
  ClientDownloadAssembler(const ClientDownloadAssembler&) = delete;
  ClientDownloadAssembler& operator=(const ClientDownloadAssembler&) = delete;

  /// Starts a download; a download of no chunks completes at once.
  std::optional<CompletedFileDownload> begin(const FileDownloadMetadata& metadata);

  struct Appended {
    FileTransferProgress progress;
    /// After the last chunk.
    std::optional<CompletedFileDownload> completed;
  };
  /// Appends the next chunk, given as its Base64 text.
  Appended append(const boost::uuids::uuid& transferID, uint32_t chunkIndex, std::string_view dataBase64);
  /// Appends the next chunk, its text already decoded: nothing when the text
  /// was not Base64 (the download then fails as for a corrupt text).
  Appended append(const boost::uuids::uuid& transferID, uint32_t chunkIndex, const std::optional<Bytes>& data);

  /// Drops one download and its staging file; an unknown ID does nothing.
  void cancel(const boost::uuids::uuid& transferID);
  void cancelAll();

  std::size_t activeCount() const { return active_.size(); }
  /// The folder staging files go to, once made.
  const std::optional<std::filesystem::path>& stagingFolder() const { return stagingFolder_; }

 private:
  struct ActiveDownload {
    FileDownloadMetadata metadata;
    /// The host's name made safe (`safeDownloadFileName`).
    std::string fileName;
    std::filesystem::path stagingURL;
    UniqueFd handle;
    Sha256 hasher;
    uint32_t expectedChunkIndex = 0;
    int64_t bytesWritten = 0;
  };

  /// Creates a new empty staging file; throws `ioFailed("Unable to create
  /// local download staging file")`.
  std::pair<std::filesystem::path, UniqueFd> createStagingFile(const boost::uuids::uuid& transferID);
  const std::filesystem::path& ensureStagingFolder();
  static void discard(ActiveDownload& download);

  std::optional<std::filesystem::path> stagingParent_;
  std::optional<std::filesystem::path> stagingFolder_;
  std::map<boost::uuids::uuid, ActiveDownload> active_;
};

/// Runs the viewer's download assembly off the client session, one step at
/// a time (an actor; give it a blocking pool's executor: it writes files).
class ClientDownloadWorker : public StrandActor {
 public:
  ClientDownloadWorker(const boost::asio::any_io_executor& executor,
                       std::optional<std::filesystem::path> stagingParent = std::nullopt);

  boost::asio::awaitable<std::optional<CompletedFileDownload>> begin(FileDownloadMetadata metadata);
  /// `data` as the assembler's `append` takes it.
  boost::asio::awaitable<ClientDownloadAssembler::Appended> append(boost::uuids::uuid transferID, uint32_t chunkIndex,
                                                                   std::optional<Bytes> data);
  boost::asio::awaitable<void> cancel(boost::uuids::uuid transferID);
  boost::asio::awaitable<void> cancelAll();
  boost::asio::awaitable<std::size_t> activeCount();

 private:
  boost::asio::awaitable<std::optional<CompletedFileDownload>> beginBody(FileDownloadMetadata metadata);
  boost::asio::awaitable<ClientDownloadAssembler::Appended> appendBody(boost::uuids::uuid transferID,
                                                                       uint32_t chunkIndex, std::optional<Bytes> data);
  boost::asio::awaitable<void> cancelBody(boost::uuids::uuid transferID);
  boost::asio::awaitable<void> cancelAllBody();
  boost::asio::awaitable<std::size_t> activeCountBody();

  ClientDownloadAssembler assembler_;
};

}  // namespace zanvo
