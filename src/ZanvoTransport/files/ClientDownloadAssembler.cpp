/*
 * Rebuilds downloads from ordered chunks into staging files and hands a file over only once its
 * size and SHA-256 match what was announced. `begin` checks the metadata and puts an entry in
 * `active_`; `append` takes that entry out, writes and hashes the chunk, and puts it back only if
 * more chunks are due, so a failed download leaves no entry behind. The assembler does no locking,
 * so its calls must be serialized; the worker at the end does this by running each call as a body
 * on its strand. Once completed, a file is no longer tracked here and nothing in the assembler
 * deletes it.
 */
#include "ZanvoTransport/files/ClientDownloadAssembler.hpp"

#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoRelayProtocol/UUIDText.hpp"
#include "ZanvoTransport/files/CancellationShield.hpp"
#include "ZanvoTransport/files/DownloadFileName.hpp"

#include <boost/uuid/random_generator.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zanvo {

namespace {

constexpr const char* cannotStage = "Unable to create local download staging file";

/// The parent of the per-assembler staging folders, when none was given.
std::filesystem::path defaultStagingParent() {
  // Only absolute paths count. With XDG_CACHE_HOME set to "cache" the test fails and HOME is tried
  // next, so staging never depends on the working directory.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') {
    return std::filesystem::path(cache) / "Pellimor";
  }
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    return std::filesystem::path(home) / ".cache" / "Pellimor";
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    return std::filesystem::path(runtime) / "Pellimor";
  }
  throw FileTransferError::ioFailed(cannotStage);
}

/// `folder` exists as a real folder of ours that nobody else may write to
/// (made 0700 when missing; the parents of a missing one as well).
void ensurePrivateFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  // The error is ignored on purpose: if a parent could not be made, the `mkdir` below fails and
  // reports it.
  std::filesystem::create_directories(folder.parent_path(), ec);
  // EEXIST is normal after an earlier run, but it says nothing about what exists there, so the
  // `lstat` check has to follow.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw FileTransferError::ioFailed(cannotStage);
  struct stat status {};
  // `lstat` does not follow links, so a symlink to a folder fails S_ISDIR. The mask 0022 covers
  // the write bits of group and others: mode 0755 passes, 0775 leaves 0020 and is refused.
  if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & 0022) != 0) {
    throw FileTransferError::ioFailed(cannotStage);
  }
}

// `write` may take fewer bytes than asked, so the loop goes on from `done`: of 10 bytes, a first
// call may take 6 and the next gets the remaining 4. Empty data makes no call at all.
void writeAll(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal arrived before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      throw FileTransferError::ioFailed(std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

ClientDownloadAssembler::ClientDownloadAssembler(std::optional<std::filesystem::path> stagingParent)
    : stagingParent_(std::move(stagingParent)) {}

ClientDownloadAssembler::~ClientDownloadAssembler() {
  // Has to come before `rmdir`, which removes only an empty folder. Completed downloads are no
  // longer in `active_`, so their files stay and keep the folder alive.
  cancelAll();
  if (stagingFolder_) ::rmdir(stagingFolder_->c_str());  // fails, as it should, while downloads wait there
}

const std::filesystem::path& ClientDownloadAssembler::ensureStagingFolder() {
  // The folder is checked again each time because it may have been deleted since the last
  // download; a new one is then made under a new name.
  if (stagingFolder_ && std::filesystem::is_directory(*stagingFolder_)) return *stagingFolder_;
  const std::filesystem::path parent = stagingParent_ ? *stagingParent_ : defaultStagingParent();
  ensurePrivateFolder(parent);
  std::string pattern = (parent / "downloads-XXXXXX").string();
  // `mkdtemp` overwrites the six X's in place and needs a writable, NUL-terminated buffer. The
  // iterators copy the text without its terminator, so it is added by hand.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw FileTransferError::ioFailed(cannotStage);
  stagingFolder_ = std::filesystem::path(buffer.data());
  return *stagingFolder_;
}

std::pair<std::filesystem::path, UniqueFd> ClientDownloadAssembler::createStagingFile(
    const boost::uuids::uuid& transferID) {
  const std::filesystem::path& folder = ensureStagingFolder();
  boost::uuids::random_generator random;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The host's ID names the file for a person looking at the folder; the
    // local part makes it unique.
    const std::string name = "pellimor-download-" + uuidText(transferID) + "-" + uuidText(random()).substr(0, 8) + ".tmp";
    const std::filesystem::path url = folder / name;
    // O_EXCL makes the call fail when the name is taken, even by a link, so an existing file is
    // never opened or truncated.
    const int fd = ::open(url.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return {url, UniqueFd(fd)};
    // Only a name collision is worth another try with a new random part; a full disk or a missing
    // folder would fail the same way again.
    if (errno != EEXIST) break;
  }
  throw FileTransferError::ioFailed(cannotStage);
}

// Closes and deletes the file but leaves `active_` alone; removing the entry is the caller's job.
// The deletion error is swallowed so that it cannot replace the failure being reported.
void ClientDownloadAssembler::discard(ActiveDownload& download) {
  download.handle.reset();
  std::error_code ec;
  std::filesystem::remove(download.stagingURL, ec);
}

std::optional<CompletedFileDownload> ClientDownloadAssembler::begin(const FileDownloadMetadata& metadata) {
  // With 8 downloads active the next one is refused. An ID counts as a duplicate only while its
  // download is active.
  if (!active_.empty() && (active_.contains(metadata.transferID) || active_.size() >= maxActiveDownloads)) {
    throw FileTransferError::policyDenied("Too many active downloads or duplicate transfer ID");
  }
  // A negative size counts as too large.
  if (static_cast<uint64_t>(metadata.totalSize) > static_cast<uint64_t>(maxFileSizeBytes)) {
    throw FileTransferError::fileTooLarge(metadata.totalSize, maxFileSizeBytes);
  }
  // Bytes and chunks must be both zero or both non-zero. These checks run before the staging file
  // is made, so refused metadata leaves nothing on disk.
  if (metadata.totalChunks != 0 && metadata.totalSize == 0) {
    throw FileTransferError::ioFailed("Download advertised zero bytes with " + std::to_string(metadata.totalChunks) +
                                      " chunks");
  }
  // Zero chunks completes at once below, so 500 announced bytes would never get a chance to
  // arrive.
  if (metadata.totalChunks == 0 && metadata.totalSize != 0) {
    throw FileTransferError::ioFailed("Download advertised " + std::to_string(metadata.totalSize) +
                                      " bytes with zero chunks");
  }
  auto [url, handle] = createStagingFile(metadata.transferID);
  // No `append` will follow to finish an empty download, so it is verified here against the hash
  // of no input and never enters `active_`.
  if (metadata.totalChunks == 0) {
    handle.reset();
    const std::string digest = Sha256().finishHex();
    const std::string expected = lowercasedDigest(metadata.sha256Hex);
    if (digest != expected) {
      std::error_code ec;
      std::filesystem::remove(url, ec);
      throw FileTransferError::checksumMismatch(expected, digest);
    }
    return CompletedFileDownload{metadata.transferID, safeDownloadFileName(metadata.fileName), metadata.fileName, url,
                                 0, digest};
  }
  ActiveDownload download{metadata, safeDownloadFileName(metadata.fileName), std::move(url), std::move(handle),
                          Sha256(), 0, 0};
  active_.emplace(metadata.transferID, std::move(download));
  return std::nullopt;
}

ClientDownloadAssembler::Appended ClientDownloadAssembler::append(const boost::uuids::uuid& transferID,
                                                                  uint32_t chunkIndex, std::string_view dataBase64) {
  // Text that does not decode is passed on as none rather than thrown here, so the other overload
  // can also drop the download.
  return append(transferID, chunkIndex, StrictBase64::decode(dataBase64));
}

ClientDownloadAssembler::Appended ClientDownloadAssembler::append(const boost::uuids::uuid& transferID,
                                                                  uint32_t chunkIndex, const std::optional<Bytes>& data) {
  auto found = active_.find(transferID);
  if (found == active_.end()) throw FileTransferError::transferNotFound(transferID);
  // Taking the entry out first means each failure below needs only `discard`; later chunks for
  // this ID then get `transferNotFound`.
  ActiveDownload download = std::move(found->second);
  active_.erase(found);
  // The hash runs in file order, so a repeat and a gap both end the download: when 3 is expected,
  // 2 and 4 fail alike.
  if (chunkIndex != download.expectedChunkIndex) {
    discard(download);
    throw FileTransferError::invalidChunkSequence(download.expectedChunkIndex, chunkIndex);
  }
  if (!data) {
    discard(download);
    throw FileTransferError::ioFailed("Corrupt base64 chunk in download");
  }
  // Checked before writing, so excess bytes never reach the disk: with 1000 announced and 900
  // written, a chunk of 150 gives 1050 and is refused.
  const int64_t total = download.bytesWritten + static_cast<int64_t>(data->size());
  if (total > maxFileSizeBytes || total > download.metadata.totalSize) {
    discard(download);
    throw FileTransferError::fileTooLarge(total, download.metadata.totalSize);
  }
  try {
    writeAll(download.handle.get(), *data);
  } catch (...) {
    discard(download);
    throw;
  }
  download.hasher.update(*data);
  download.bytesWritten = total;
  download.expectedChunkIndex = chunkIndex + 1;
  // Of 3 chunks, index 2 is the last, since 2 + 1 >= 3. Widening before the addition keeps index
  // 4294967295 from wrapping to 0.
  const bool last = uint64_t(chunkIndex) + 1 >= download.metadata.totalChunks;
  Appended result;
  result.progress = FileTransferProgress{transferID, download.fileName, false, total,
                                         download.metadata.totalSize, last, false};
  if (!last) {
    active_.emplace(transferID, std::move(download));
    return result;
  }
  // Closed before the record is handed out, so its receiver gets a file that is no longer open
  // here.
  download.handle.reset();
  // Only a shortfall can show up here, because each chunk was already checked against the
  // announced size.
  if (download.bytesWritten != download.metadata.totalSize) {
    discard(download);
    throw FileTransferError::ioFailed("Download ended early (" + std::to_string(download.bytesWritten) + " / " +
                                      std::to_string(download.metadata.totalSize) + " bytes)");
  }
  const std::string digest = download.hasher.finishHex();
  // Lowercased so that a digest announced in capitals still matches.
  const std::string expected = lowercasedDigest(download.metadata.sha256Hex);
  if (digest != expected) {
    discard(download);
    throw FileTransferError::checksumMismatch(expected, digest);
  }
  result.completed = CompletedFileDownload{transferID, download.fileName, download.metadata.fileName,
                                           download.stagingURL, download.bytesWritten, digest};
  return result;
}

// A download that has completed counts as unknown here, so a late cancel leaves its file in place.
void ClientDownloadAssembler::cancel(const boost::uuids::uuid& transferID) {
  auto found = active_.find(transferID);
  if (found == active_.end()) return;
  discard(found->second);
  active_.erase(found);
}

void ClientDownloadAssembler::cancelAll() {
  // `discard` does not change the map, so it can run inside the loop; the entries go afterwards in
  // one step.
  for (auto& [id, download] : active_) discard(download);
  active_.clear();
}

// ---------------------------------------------------------------------------

ClientDownloadWorker::ClientDownloadWorker(const boost::asio::any_io_executor& executor,
                                           std::optional<std::filesystem::path> stagingParent)
    : StrandActor(executor), assembler_(std::move(stagingParent)) {}

boost::asio::awaitable<std::optional<CompletedFileDownload>> ClientDownloadWorker::begin(FileDownloadMetadata metadata) {
  // The body takes its metadata by value because it runs after this plain function has returned,
  // when a reference to the parameter would dangle.
  return onStrand(shielded(beginBody(std::move(metadata))));
}
boost::asio::awaitable<std::optional<CompletedFileDownload>> ClientDownloadWorker::beginBody(
    FileDownloadMetadata metadata) {
  // The worker's bodies await nothing, so each runs to its end on the strand and a cancel lands
  // between two chunks, never within one.
  co_return assembler_.begin(metadata);
}

boost::asio::awaitable<ClientDownloadAssembler::Appended> ClientDownloadWorker::append(boost::uuids::uuid transferID,
                                                                                       uint32_t chunkIndex,
                                                                                       std::optional<Bytes> data) {
  // The chunk comes already decoded, so the strand only has to write and hash it.
  return onStrand(shielded(appendBody(transferID, chunkIndex, std::move(data))));
}
boost::asio::awaitable<ClientDownloadAssembler::Appended> ClientDownloadWorker::appendBody(
    boost::uuids::uuid transferID, uint32_t chunkIndex, std::optional<Bytes> data) {
  co_return assembler_.append(transferID, chunkIndex, data);
}

boost::asio::awaitable<void> ClientDownloadWorker::cancel(boost::uuids::uuid transferID) {
  return onStrand(shielded(cancelBody(transferID)));
}
boost::asio::awaitable<void> ClientDownloadWorker::cancelBody(boost::uuids::uuid transferID) {
  assembler_.cancel(transferID);
  // Makes this function a coroutine, as nothing else in it would.
  co_return;
}

boost::asio::awaitable<void> ClientDownloadWorker::cancelAll() { return onStrand(shielded(cancelAllBody())); }
boost::asio::awaitable<void> ClientDownloadWorker::cancelAllBody() {
  assembler_.cancelAll();
  co_return;
}

boost::asio::awaitable<std::size_t> ClientDownloadWorker::activeCount() { return onStrand(shielded(activeCountBody())); }
boost::asio::awaitable<std::size_t> ClientDownloadWorker::activeCountBody() { co_return assembler_.activeCount(); }

}  // namespace zanvo
