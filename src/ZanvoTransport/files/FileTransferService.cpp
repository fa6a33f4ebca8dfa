/*
 * Serves folder listings, drops transfers by owner or all at once, and hashes local files. Public
 * operations that touch shared state wrap a private body coroutine in shielded and run it through
 * onStrand, so the maps and the snapshot store need no lock. A listing without a cursor reads the
 * folder and stores a snapshot; a later call with a cursor cuts its page from that snapshot, so
 * paging does not shift when the folder changes. sha256Hex uses neither the strand nor any member.
 */
#include "ZanvoTransport/files/FileTransferService.hpp"

#include "ZanvoRelayProtocol/InternetDate.hpp"
#include "ZanvoTransport/files/CancellationShield.hpp"
#include "ZanvoTransport/files/NaturalNameOrder.hpp"

#include <boost/asio/this_coro.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

namespace asio = boost::asio;
using boost::asio::awaitable;
using boost::uuids::uuid;

namespace zanvo {

namespace {

struct DirCloser {
  // Closing the stream also closes the descriptor that fdopendir took over.
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Strips slashes at both ends and keeps inner ones: "//docs/a/" has begin 2 and end 7, giving
// "docs/a". A path of slashes alone gives the empty string, which enumerateFolder treats as the
// root.
std::string trimmedFolderPath(const std::string& relativePath) {
  std::size_t begin = relativePath.find_first_not_of('/');
  if (begin == std::string::npos) return {};
  std::size_t end = relativePath.find_last_not_of('/');
  return relativePath.substr(begin, end - begin + 1);
}

// Reads tv_sec alone, so fractions of a second are dropped; the fallback is the current time
// floored to the same precision.
WholeSecondDate modificationDate(const struct stat& st) {
  auto since = std::chrono::seconds(st.st_mtim.tv_sec);
  WholeSecondDate date{since};
  // A date the wire cannot carry counts as one the platform did not report.
  if (!formatInternetDate(date)) {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  }
  return date;
}

/// Folders first, then the natural order of names; names that compare equal
/// fall back to their bytes so the order is the same on every run.
void sortEntries(std::vector<RemoteFileEntry>& entries) {
  // Keys are built once per entry, not again in each comparison.
  NaturalNameOrder order;
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& entry : entries) keys.push_back(order.sortKey(entry.name));
  std::vector<std::size_t> indexes(entries.size());
  std::iota(indexes.begin(), indexes.end(), std::size_t{0});
  // Indexes are sorted instead of entries, because moving entries during the sort would break the
  // pairing of keys[i] with entries[i].
  std::sort(indexes.begin(), indexes.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].isDirectory != entries[b].isDirectory) return entries[a].isDirectory;
    int byName = keys[a].compare(keys[b]);
    if (byName != 0) return byName < 0;
    return entries[a].name < entries[b].name;
  });
  std::vector<RemoteFileEntry> sorted;
  sorted.reserve(entries.size());
  // Each index occurs once, so no entry is moved from twice.
  for (std::size_t index : indexes) sorted.push_back(std::move(entries[index]));
  entries = std::move(sorted);
}

}  // namespace

// root_ is built from the member rootDirectoryURL_, since the parameter has already been moved
// from. This relies on that member being declared before root_ in the class.
FileTransferService::FileTransferService(const asio::any_io_executor& blockingExecutor,
                                         std::filesystem::path rootDirectoryURL, FileTransferPolicy policy,
                                         int64_t maxFileSizeBytes, int64_t chunkSizeBytes)
    : StrandActor(blockingExecutor),
      blockingExecutor_(blockingExecutor),
      rootDirectoryURL_(std::move(rootDirectoryURL)),
      policy_(policy),
      maxFileSizeBytes_(maxFileSizeBytes),
      chunkSizeBytes_(std::clamp(chunkSizeBytes, minChunkSizeBytes, maxChunkSizeBytes)),
      root_(rootDirectoryURL_) {}

FileTransferService::~FileTransferService() {
  // Staging files would stay on disk if the map were merely destroyed. This runs outside the
  // strand, so no operation may still be in progress.
  for (auto& [id, upload] : activeUploads_) discardStaging(upload, true);
}

// ---- Listings ---------------------------------------------------------------

awaitable<DirectoryListingPage> FileTransferService::listDirectory(uuid requestID, std::string relativePath,
                                                                   std::optional<std::string> cursor,
                                                                   std::optional<int64_t> limit,
                                                                   std::size_t maxPayloadBytes,
                                                                   std::optional<uuid> ownerID, Date now) {
  // Arguments travel by value into the body because it may start after the caller's own variables
  // are gone.
  return onStrand(shielded(
      listDirectoryBody(requestID, std::move(relativePath), std::move(cursor), limit, maxPayloadBytes, ownerID, now)));
}

awaitable<std::vector<RemoteFileEntry>> FileTransferService::listDirectoryEntries(std::string relativePath) {
  return onStrand(shielded(listDirectoryEntriesBody(std::move(relativePath))));
}

awaitable<DirectoryListingPage> FileTransferService::listDirectoryBody(uuid requestID, std::string relativePath,
                                                                       std::optional<std::string> cursor,
                                                                       std::optional<int64_t> limit,
                                                                       std::size_t maxPayloadBytes,
                                                                       std::optional<uuid> ownerID, Date now) {
  // Pruning comes before the lookup, so a cursor cannot revive a snapshot that has expired by
  // `now`.
  directorySnapshots_.prune(now);
  uuid snapshotID{};
  // Points into the store. The body does not suspend before the page is cut, so no other operation
  // can remove the snapshot in between.
  const DirectorySnapshot* snapshot = nullptr;
  std::size_t offset = 0;
  if (cursor) {
    auto found = directorySnapshots_.find(*cursor, relativePath, ownerID);
    if (!found) throw FileTransferError::ioFailed("Folder listing expired. Refresh the folder.");
    snapshotID = found->first.snapshotID;
    offset = found->first.offset;
    snapshot = found->second;
  } else {
    auto entries = enumerateFolder(relativePath);
    // enumerateFolder stops one entry past the limit, so this test can tell a full folder from one
    // that is too large.
    if (entries.size() > DirectorySnapshotStore::maxTotalEntries) {
      throw FileTransferError::ioFailed("Folder contains too many entries to list.");
    }
    snapshotID = randomUUID_();
    // The entries are moved into the store, so the page must be cut from the stored snapshot and
    // not from the local vector.
    snapshot = &directorySnapshots_.store(snapshotID, relativePath, ownerID, now, std::move(entries));
  }
  co_return cutListingPage(requestID, relativePath, snapshotID, snapshot->entries, offset, limit, maxPayloadBytes);
}

// Raises no error for an oversized folder: the result is then the limit plus one entries, those
// readdir returned first, sorted afterwards.
awaitable<std::vector<RemoteFileEntry>> FileTransferService::listDirectoryEntriesBody(std::string relativePath) {
  co_return enumerateFolder(relativePath);
}

std::vector<RemoteFileEntry> FileTransferService::enumerateFolder(const std::string& relativePath) const {
  // Listing has no permission of its own; it follows the download permission.
  if (!allowsDownload(policy_)) throw FileTransferError::policyDenied("Directory listing is disabled");
  auto resolved = root_.resolve(relativePath, true);
  UniqueFd folder = root_.openFolder(resolved.path, resolved.path.pieces.size(), relativePath);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(folder.get()));
  if (!dir) throw FileTransferError::ioFailed(errorText(errno));
  // fdopendir owns the descriptor only on success. Releasing it earlier would leak it when the
  // throw above happens, and not releasing it would close it twice.
  folder.release();

  const std::string prefix = trimmedFolderPath(relativePath);
  std::vector<RemoteFileEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart. A failed
    // fstatat in the previous round may have left it set.
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (item == nullptr) {
      if (errno != 0) throw FileTransferError::ioFailed(errorText(errno));
      break;
    }
    std::string_view name(item->d_name);
    // The leading dot test also drops "." and "..", as well as the staging files of running
    // uploads.
    if (name.empty() || name.front() == '.' || !isValidUTF8(name)) continue;
    struct stat st {};
    // Looks the name up in the open folder, so a rename of the path does not matter. An item
    // deleted since readdir is skipped. Without AT_SYMLINK_NOFOLLOW, st would describe a link's
    // target and the link test below would never match.
    if (::fstatat(::dirfd(dir.get()), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    RemoteFileEntry entry;
    entry.name = std::string(name);
    // In folder "/docs/" the file "a.txt" becomes "docs/a.txt"; in the root it stays "a.txt", with
    // no leading slash.
    entry.relativePath = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    entry.isDirectory = S_ISDIR(st.st_mode);
    entry.sizeBytes = entry.isDirectory ? 0 : static_cast<int64_t>(st.st_size);
    entry.modifiedAt = modificationDate(st);
    entries.push_back(std::move(entry));
    // One past the limit is enough to refuse the folder; reading on would
    // only cost memory.
    if (entries.size() > DirectorySnapshotStore::maxTotalEntries) break;
  }
  sortEntries(entries);
  return entries;
}

// ---- Clean-up ---------------------------------------------------------------

awaitable<void> FileTransferService::removeTransfers(uuid ownerID) {
  return onStrand(shielded(removeTransfersBody(ownerID)));
}
awaitable<void> FileTransferService::cancelAllTransfers() { return onStrand(shielded(cancelAllTransfersBody())); }
awaitable<FileTransferService::Counts> FileTransferService::counts() { return onStrand(shielded(countsBody())); }

awaitable<void> FileTransferService::removeTransfersBody(uuid ownerID) {
  directorySnapshots_.removeOwner(ownerID);
  for (auto it = activeUploads_.begin(); it != activeUploads_.end();) {
    if (it->second.ownerID == ownerID) {
      // Must come before the erase, since the entry holds the folder descriptor and the name
      // needed to delete the file.
      discardStaging(it->second, true);
      it = activeUploads_.erase(it);
    } else {
      ++it;
    }
  }
  // Downloads have no staging file, so erasing the entry is enough; its descriptor goes with it.
  std::erase_if(activeDownloads_, [&](const auto& item) { return item.second.ownerID == ownerID; });
  co_return;
}

awaitable<void> FileTransferService::cancelAllTransfersBody() {
  directorySnapshots_.clear();
  // Staging files are deleted while the entries still exist; clearing the map first would lose
  // their names.
  for (auto& [id, upload] : activeUploads_) discardStaging(upload, true);
  activeUploads_.clear();
  activeDownloads_.clear();
  co_return;
}

awaitable<FileTransferService::Counts> FileTransferService::countsBody() {
  // The three numbers are read in one turn on the strand, so they describe the same moment.
  co_return Counts{activeUploads_.size(), activeDownloads_.size(), directorySnapshots_.count()};
}

awaitable<std::string> FileTransferService::sha256Hex(std::filesystem::path fileURL) {
  auto state = co_await asio::this_coro::cancellation_state;
  // Hashing does not suspend, so cancellation cannot interrupt it by itself; the callback lets the
  // digest ask for it. Capturing state by reference works because this frame outlives the call.
  co_return sha256HexOfFile(fileURL, [&state] { return state.cancelled() != asio::cancellation_type::none; });
}

}  // namespace zanvo
