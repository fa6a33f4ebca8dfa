// The upload half of the file-transfer service.
#include "ZanvoTransport/files/FileTransferService.hpp"

#include "ZanvoRelayProtocol/UUIDText.hpp"
#include "ZanvoTransport/files/CancellationShield.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>

using boost::asio::awaitable;
using boost::uuids::uuid;

namespace zanvo {

namespace {

/// Moves a file to a name that must still be free: the move fails with
/// EEXIST, never replaces. Returns 0 or the error number.
int moveNoReplace(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
  // Any other error is final, EEXIST above all: it is the answer that the name was taken.
  if (::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int error = errno;
  // EINVAL comes from a file system that does not know the flag and ENOSYS from a kernel without
  // the call; only these two lead to the hard link.
  if (error != EINVAL && error != ENOSYS) return error;
  // A file system without RENAME_NOREPLACE: a hard link is just as exclusive,
  // and plain rename() would silently replace.
  if (::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) != 0) return errno;
  ::unlinkat(fromFolder, from.c_str(), 0);
  return 0;
}

// Joins the first `count` pieces and `last` with "/": pieces {"a", "b", "c.txt"}, count 2 and last
// "c (2).txt" give "a/b/c (2).txt". Count 0 gives `last` alone.
std::string joinedPath(const std::vector<std::string>& pieces, std::size_t count, const std::string& last) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += pieces[i] + "/";
  return out + last;
}

// Looks at the entry itself and not at a link's target, so a dangling link still counts as
// present. False stands for any failure of the call, not just for a missing entry.
bool statAt(int folder, const std::string& name, struct stat& st) {
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

constexpr std::string_view stagingPrefix = ".pellimor-upload-";
constexpr std::string_view stagingSuffix = ".tmp";

// The transfer ID keeps the names of simultaneous uploads apart. `hasStagingForm` tests for the
// same prefix and suffix, so a name built in any other way would lose its reservation.
std::string stagingFileName(const uuid& transferID) {
  return std::string(stagingPrefix) + uuidText(transferID) + std::string(stagingSuffix);
}

// The four-iterator form of std::equal also compares the lengths, so a shorter `b` is never read
// past its end.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // The casts are needed because tolower is undefined for negative char values, which bytes
    // above 0x7F can be.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

/// Whether `name` could be another upload's staging file. Letter case is
/// ignored, since the shared folder may sit on a file system that ignores it.
bool hasStagingForm(std::string_view name) {
  // At least 17 + 4 = 21 characters, so prefix and suffix cannot overlap and the subtraction below
  // cannot wrap.
  return name.size() >= stagingPrefix.size() + stagingSuffix.size() &&
         equalIgnoringCase(name.substr(0, stagingPrefix.size()), stagingPrefix) &&
         equalIgnoringCase(name.substr(name.size() - stagingSuffix.size()), stagingSuffix);
}

}  // namespace

// The three public calls only wrap their bodies. The bodies use `activeUploads_` without a lock,
// relying on the strand, and contain no co_await, so each runs to its end or its throw without
// another one in between.
awaitable<UploadCommitResult> FileTransferService::beginUpload(FileUploadMetadata metadata, uuid ownerID) {
  return onStrand(shielded(beginUploadBody(std::move(metadata), ownerID)));
}

awaitable<UploadCommitResult> FileTransferService::appendUploadChunk(uuid transferID, uint32_t chunkIndex, Bytes data) {
  return onStrand(shielded(appendUploadChunkBody(transferID, chunkIndex, std::move(data))));
}

awaitable<void> FileTransferService::abortUpload(uuid transferID) {
  return onStrand(shielded(abortUploadBody(transferID)));
}

// Makes every check before it creates the staging file, so a refused upload leaves neither a file
// nor an entry in `activeUploads_`. The entry is added last, once the file is open.
awaitable<UploadCommitResult> FileTransferService::beginUploadBody(FileUploadMetadata metadata, uuid ownerID) {
  const std::string& relativePath = metadata.relativePath;
  if (!allowsUpload(policy_)) throw FileTransferError::policyDenied("File uploads are disabled");
  // Counted afresh from the map, so an owner's slot is free again as soon as a commit or an abort
  // removes the entry.
  auto owned = std::count_if(activeUploads_.begin(), activeUploads_.end(),
                             [&](const auto& item) { return item.second.ownerID == ownerID; });
  if (static_cast<std::size_t>(owned) >= maxUploadsPerOwner) {
    throw FileTransferError::policyDenied("Too many active uploads");
  }
  // The size is signed and comes from the metadata; zero and exactly the maximum pass. The chunk
  // checks later hold the upload to this figure.
  if (metadata.totalSize < 0 || metadata.totalSize > maxFileSizeBytes_) {
    throw FileTransferError::fileTooLarge(metadata.totalSize, maxFileSizeBytes_);
  }
  // The ID is both the map key and part of the staging name, so a second upload under it would
  // collide on both.
  if (activeUploads_.count(metadata.transferID)) throw FileTransferError::concurrentUploadConflict(relativePath);

  // The destination need not exist yet, hence false; links met on the way are refused by
  // `resolve`.
  auto resolved = root_.resolve(relativePath, false);
  // The empty path is the shared folder itself and has no last piece, which `back()` and the
  // subtraction below rely on.
  if (resolved.path.pieces.empty()) throw FileTransferError::pathTraversalBlocked(relativePath);
  // Committing onto such a name would swap out another upload's staging
  // file, which would then commit this upload's content in its place.
  if (hasStagingForm(resolved.path.pieces.back())) {
    throw FileTransferError::policyDenied("Upload destination name is reserved for staging files");
  }
  // Compared as joined pieces, so "docs//a.txt" and "docs/a.txt" count as the same destination.
  const std::string destination = resolved.path.standardized();
  for (const auto& [id, upload] : activeUploads_) {
    if (upload.destination.standardized() == destination) {
      throw FileTransferError::concurrentUploadConflict(relativePath);
    }
  }

  // The last piece is the file; the ones before it must already be folders, as nothing here
  // creates them. "docs/a.txt" has two pieces, so only "docs" is opened.
  const std::size_t parentCount = resolved.path.pieces.size() - 1;
  UniqueFd folder = root_.openFolder(resolved.path, parentCount, relativePath);
  const std::string& leaf = resolved.path.pieces.back();
  struct stat st {};
  // An early answer, before any data is sent. The destination can change until the commit, so
  // `placeUploadedFile` tests again. keepBoth passes here whatever exists, since its name is
  // chosen at the commit.
  if (statAt(folder.get(), leaf, st)) {
    if (metadata.conflictPolicy == UploadConflictPolicy::failIfExists) {
      throw FileTransferError::fileAlreadyExists(relativePath);
    }
    // Replacing must never put a file where a whole folder tree stood.
    if (metadata.conflictPolicy == UploadConflictPolicy::replace && S_ISDIR(st.st_mode)) {
      throw FileTransferError::directoryNotSupportedAsFile(relativePath);
    }
  }

  // Beside the destination, so committing is a rename on one volume; created
  // exclusively so that a file or link planted under the name is never
  // written through.
  std::string stagingName = stagingFileName(metadata.transferID);
  // The mode belongs to the file and survives the rename, so the finished file too is open to its
  // owner alone.
  UniqueFd handle(
      ::openat(folder.get(), stagingName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!handle) throw FileTransferError::ioFailed("Unable to allocate upload staging file");

  ActiveUploadState state;
  state.ownerID = ownerID;
  state.metadata = metadata;
  state.destination = std::move(resolved.path);
  state.destinationURL = std::move(resolved.url);
  // Kept open because the staging file is moved and deleted relative to this descriptor, which
  // stays valid even if the folder is renamed meanwhile.
  state.stagingFolder = std::move(folder);
  state.stagingName = std::move(stagingName);
  state.handle = std::move(handle);
  const uuid transferID = metadata.transferID;
  activeUploads_.emplace(transferID, std::move(state));

  // Without chunks no append call would ever reach the commit, so it happens here, with the same
  // size and digest checks.
  if (metadata.totalChunks == 0) co_return UploadCommitResult{true, commitUpload(transferID)};
  co_return UploadCommitResult{};
}

// Takes chunks strictly in order and commits after the last one. A bad index, an oversized chunk
// or a failed write ends the whole upload: the staging file is dropped before the throw, and later
// chunks get transferNotFound.
awaitable<UploadCommitResult> FileTransferService::appendUploadChunkBody(uuid transferID, uint32_t chunkIndex,
                                                                         Bytes data) {
  auto it = activeUploads_.find(transferID);
  if (it == activeUploads_.end()) throw FileTransferError::transferNotFound(transferID);
  ActiveUploadState& upload = it->second;
  // Bytes are appended and hashed as they arrive, so a gap or a repeat cannot be mended. With
  // chunk 3 due, a second chunk 2 aborts the upload.
  if (chunkIndex != upload.nextChunkIndex) {
    // Copied first, because the abort destroys the state that `upload` refers to.
    uint32_t expected = upload.nextChunkIndex;
    abortUploadNow(transferID);
    throw FileTransferError::invalidChunkSequence(expected, chunkIndex);
  }
  const auto size = static_cast<int64_t>(data.size());
  if (size > 2 * chunkSizeBytes_) {
    abortUploadNow(transferID);
    throw FileTransferError::fileTooLarge(size, 2 * chunkSizeBytes_);
  }
  const int64_t total = upload.bytesWritten + size;
  // Tested before writing, so the staging file does not outgrow the declared size: with 90 of 100
  // bytes written, a chunk of 20 makes 110 and is refused with limit 100.
  if (total > upload.metadata.totalSize || total > maxFileSizeBytes_) {
    int64_t limit = std::min(maxFileSizeBytes_, upload.metadata.totalSize);
    abortUploadNow(transferID);
    throw FileTransferError::fileTooLarge(total, limit);
  }
  const uint8_t* at = data.data();
  std::size_t left = data.size();
  // write() may take only part of the data, so the loop goes on with the rest. An empty chunk
  // skips it but still uses up its index.
  while (left > 0) {
    ssize_t written = ::write(upload.handle.get(), at, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      // Saved before the abort, whose close and unlink may change errno.
      int error = errno;
      abortUploadNow(transferID);
      throw FileTransferError::ioFailed(errorText(error));
    }
    at += written;
    left -= static_cast<std::size_t>(written);
  }
  // Hash and counters move on only after the whole chunk is written, so they describe what the
  // file holds.
  upload.hasher.update(data);
  upload.bytesWritten = total;
  upload.nextChunkIndex = chunkIndex + 1;
  // With 3 chunks, index 2 sets the next index to 3 and so falls through to the commit.
  if (upload.nextChunkIndex < upload.metadata.totalChunks) co_return UploadCommitResult{};
  co_return UploadCommitResult{true, commitUpload(transferID)};
}

awaitable<void> FileTransferService::abortUploadBody(uuid transferID) {
  abortUploadNow(transferID);
  co_return;
}

// An unknown ID is ignored, so aborting twice, or after a commit, does no harm. The file goes
// first, as the entry holds the folder and name needed to delete it.
void FileTransferService::abortUploadNow(const uuid& transferID) {
  auto it = activeUploads_.find(transferID);
  if (it == activeUploads_.end()) return;
  discardStaging(it->second, true);
  activeUploads_.erase(it);
}

// `staged` tells whether the staging name still holds this upload's file. The result of unlinkat
// is ignored, so that cleaning up cannot hide the error being reported.
void FileTransferService::discardStaging(ActiveUploadState& upload, bool staged) {
  upload.handle.reset();
  if (staged && upload.stagingFolder) ::unlinkat(upload.stagingFolder.get(), upload.stagingName.c_str(), 0);
}

std::string FileTransferService::commitUpload(const uuid& transferID) {
  // Taken out of the map at once, so the upload is over whether the commit succeeds or throws. The
  // node keeps the state alive until this function returns.
  auto node = activeUploads_.extract(transferID);
  if (node.empty()) throw FileTransferError::transferNotFound(transferID);
  ActiveUploadState& upload = node.mapped();
  const FileUploadMetadata& metadata = upload.metadata;
  bool staged = true;
  try {
    if (upload.bytesWritten != metadata.totalSize) {
      throw FileTransferError::ioFailed("Upload ended early (" + std::to_string(upload.bytesWritten) + " / " +
                                        std::to_string(metadata.totalSize) + " bytes)");
    }
    std::string actual = upload.hasher.finishHex();
    // Lets the sender give the digest in upper case.
    std::string expected = lowercasedDigest(metadata.sha256Hex);
    if (actual != expected) throw FileTransferError::checksumMismatch(expected, actual);

    // Walk the path again: a folder swapped for a link since the start is
    // refused here, and the destination is examined where it is now.
    const std::size_t parentCount = upload.destination.pieces.size() - 1;
    UniqueFd folder = root_.openFolder(upload.destination, parentCount, metadata.relativePath);
    struct stat st {};
    // A link at the destination is refused under every policy, even replace.
    if (statAt(folder.get(), upload.destination.pieces.back(), st) && S_ISLNK(st.st_mode)) {
      throw FileTransferError::symlinkBlocked(metadata.relativePath);
    }
    // Closed before the move, so the file takes its final name with no write descriptor of this
    // upload left open.
    upload.handle.reset();
    // `staged` is set to false the moment the move succeeds; a throw before that leaves it true,
    // and the catch block deletes the staging file.
    std::string finalName = placeUploadedFile(upload, folder.get(), staged);
    discardStaging(upload, staged);
    // The path under the shared folder with the name really used, which keepBoth may have
    // numbered.
    return joinedPath(upload.destination.pieces, parentCount, finalName);
  } catch (...) {
    discardStaging(upload, staged);
    throw;
  }
}

// Looks at the destination, then makes one move according to the policy. The look alone decides
// nothing for good: the exclusive move or the rename settles what happens if the destination
// changes in between.
std::string FileTransferService::placeUploadedFile(ActiveUploadState& upload, int folder, bool& staged) {
  const std::string& relativePath = upload.metadata.relativePath;
  const std::string& leaf = upload.destination.pieces.back();
  struct stat st {};
  const bool exists = statAt(folder, leaf, st);
  // The hook, if set, runs in the gap between that look and the move.
  auto beforeMove = [&] {
    if (beforePlacingHook_) beforePlacingHook_();
  };
  switch (upload.metadata.conflictPolicy) {
    case UploadConflictPolicy::failIfExists: {
      if (exists) throw FileTransferError::fileAlreadyExists(relativePath);
      beforeMove();
      int error = moveNoReplace(upload.stagingFolder.get(), upload.stagingName, folder, leaf);
      // Something took the name after the look; the sender gets the same error as if it had been
      // there before.
      if (error == EEXIST) throw FileTransferError::fileAlreadyExists(relativePath);
      if (error != 0) throw FileTransferError::ioFailed(errorText(error));
      staged = false;
      return leaf;
    }
    case UploadConflictPolicy::replace: {
      if (exists && S_ISDIR(st.st_mode)) throw FileTransferError::directoryNotSupportedAsFile(relativePath);
      beforeMove();
      // Replacing is what was asked for, so plain rename; it refuses to put a
      // file over a folder that appeared meanwhile (EISDIR).
      if (::renameat(upload.stagingFolder.get(), upload.stagingName.c_str(), folder, leaf.c_str()) != 0) {
        int error = errno;
        if (error == EISDIR) throw FileTransferError::directoryNotSupportedAsFile(relativePath);
        throw FileTransferError::ioFailed(errorText(error));
      }
      staged = false;
      return leaf;
    }
    case UploadConflictPolicy::keepBoth: {
      // A free name is tried as it is. If it is taken in the meantime, EEXIST leads on to the
      // numbered names.
      if (!exists) {
        beforeMove();
        int error = moveNoReplace(upload.stagingFolder.get(), upload.stagingName, folder, leaf);
        if (error == 0) {
          staged = false;
          return leaf;
        }
        if (error != EEXIST) throw FileTransferError::ioFailed(errorText(error));
      }
      return moveToUniqueName(upload, folder, staged);
    }
  }
  throw FileTransferError::ioFailed("Unknown conflict policy");
}

std::string FileTransferService::moveToUniqueName(ActiveUploadState& upload, int folder, bool& staged) {
  const std::string& relativePath = upload.metadata.relativePath;
  const std::string& leaf = upload.destination.pieces.back();
  // The extension is the text after the last dot, unless that dot starts the
  // name (".profile") or ends it.
  std::size_t dot = leaf.rfind('.');
  // "report.pdf" becomes "report (2).pdf", "a.tar.gz" becomes "a.tar (2).gz", ".profile" becomes
  // ".profile (2)" and "notes." becomes "notes. (2)".
  bool hasExtension = dot != std::string::npos && dot != 0 && dot + 1 < leaf.size();
  std::string base = hasExtension ? leaf.substr(0, dot) : leaf;
  std::string extension = hasExtension ? leaf.substr(dot + 1) : std::string();
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = base + " (" + std::to_string(n) + ")" + (hasExtension ? "." + extension : "");
    struct stat st {};
    // Skips names known to be taken; a link under a candidate name ends the upload instead of
    // being passed over.
    if (statAt(folder, candidate, st)) {
      if (S_ISLNK(st.st_mode)) throw FileTransferError::symlinkBlocked(relativePath);
      continue;
    }
    int error = moveNoReplace(upload.stagingFolder.get(), upload.stagingName, folder, candidate);
    if (error == 0) {
      staged = false;
      return candidate;
    }
    // EEXIST means the candidate was taken since the look, so the next number is tried.
    if (error != EEXIST) throw FileTransferError::ioFailed(errorText(error));
  }
  throw FileTransferError::ioFailed("Unable to allocate a unique file name for " + relativePath);
}

}  // namespace zanvo
