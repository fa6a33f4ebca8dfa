// The download half of the file-transfer service.
#include "ZanvoTransport/files/FileTransferService.hpp"

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/files/CancellationShield.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace asio = boost::asio;
using boost::asio::awaitable;
using boost::uuids::uuid;

namespace zanvo {

namespace {

/// The digest on the blocking executor, outside the service's strand; the
/// caller's cancellation stops it between reads.
awaitable<std::string> digestOutsideService(int fileDescriptor, int64_t size) {
  // The digest never suspends, so co_spawn would hop once more after it ends;
  // with the caller cancelled that hop throws out of co_spawn's own frame
  // (terminating the pool thread) instead of handing back our
  // CancellationError. Cancellation is checked between reads instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = co_await asio::this_coro::cancellation_state;
  co_return sha256HexOfDescriptor(fileDescriptor, size,
                                  [&state] { return state.cancelled() != asio::cancellation_type::none; });
}

/// Reads exactly `length` bytes at `offset`, or fewer at the end of the file.
/// Returns the count, or -1 with errno set.
ssize_t readFully(int fileDescriptor, uint8_t* into, std::size_t length, int64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t count = ::pread(fileDescriptor, into + done, length - done, static_cast<off_t>(offset + done));
    if (count < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

awaitable<PreparedDownload> FileTransferService::prepareDownload(uuid ownerID, uuid requestID,
                                                                 std::string relativePath) {
  return onStrand(shielded(prepareDownloadBody(ownerID, requestID, std::move(relativePath))));
}

awaitable<Bytes> FileTransferService::readDownloadChunk(uuid transferID, uint32_t chunkIndex) {
  return onStrand(shielded(readDownloadChunkBody(transferID, chunkIndex)));
}

awaitable<void> FileTransferService::closeDownload(uuid transferID) {
  return onStrand(shielded(closeDownloadBody(transferID)));
}

UniqueFd FileTransferService::openDownloadSource(const SharedFolderRoot::Resolved& resolved,
                                                 const std::string& relativePath, int64_t& size) const {
  // O_NONBLOCK: opening a pipe or device must not wait and hold the service
  // for every viewer; such items are refused after fstat below.
  constexpr int openFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  UniqueFd file;
  if (resolved.path.pieces.empty()) {
    file = root_.openFolder(resolved.path, 0, relativePath);
  } else {
    const std::size_t parentCount = resolved.path.pieces.size() - 1;
    UniqueFd folder = root_.openFolder(resolved.path, parentCount, relativePath);
    file.reset(::openat(folder.get(), resolved.path.pieces.back().c_str(), openFlags));
    if (!file) {
      int error = errno;
      if (error == ENOENT) throw FileTransferError::fileNotFound(relativePath);
      if (error == ELOOP) throw FileTransferError::symlinkBlocked(relativePath);
      throw FileTransferError::ioFailed(errorText(error));
    }
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw FileTransferError::ioFailed(errorText(errno));
  if (S_ISDIR(st.st_mode)) throw FileTransferError::directoryNotSupportedAsFile(relativePath);
  if (!S_ISREG(st.st_mode)) throw FileTransferError::policyDenied("Only regular files may be downloaded");
  size = static_cast<int64_t>(st.st_size);
  if (size < 0 || size > maxFileSizeBytes_) throw FileTransferError::fileTooLarge(size, maxFileSizeBytes_);
  return file;
}

awaitable<PreparedDownload> FileTransferService::prepareDownloadBody(uuid ownerID, uuid requestID,
                                                                     std::string relativePath) {
  if (!allowsDownload(policy_)) throw FileTransferError::policyDenied("File downloads are disabled");
  auto resolved = root_.resolve(relativePath, true);
  int64_t size = 0;
  UniqueFd file = openDownloadSource(resolved, relativePath, size);

  // The descriptor belongs to this preparation until it is registered; on
  // failure or cancellation it closes with `file`.
  // The body does not throw on cancellation by itself (see shielded); a
  // caller cancelled by now must not start a digest of the whole file.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) throw CancellationError();
  // Posted, never run inline: dispatching from the strand's own pool thread
  // would hash inside the serialization and hold every other request.
  auto elsewhere = asio::require(blockingExecutor_, asio::execution::blocking.never);
  auto digest = digestOutsideService(file.get(), size);
  // The digest runs to its end without the caller's cancellation: Asio's
  // forwarding of it into a body on another executor stays installed on the
  // caller's slot after the body ended, and a cancel arriving later (a
  // viewer's cancel of the download) fired into freed memory on the pool.
  // A caller cancelled meanwhile is let go here instead.
  auto unforwarded = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  std::string sha256 = co_await asio::co_spawn(elsewhere, std::move(digest), unforwarded);
  if (cancellation.cancelled() != asio::cancellation_type::none) throw CancellationError();

  PreparedDownload prepared;
  prepared.fileURL = resolved.url;
  FileDownloadMetadata& metadata = prepared.metadata;
  metadata.transferID = randomUUID_();
  metadata.requestID = requestID;
  metadata.fileName = resolved.path.pieces.empty() ? resolved.url.filename().string() : resolved.path.pieces.back();
  metadata.totalSize = size;
  metadata.totalChunks = chunkCount(size, chunkSizeBytes_).value_or(0);
  metadata.sha256Hex = std::move(sha256);
  if (metadata.totalChunks > 0) {
    activeDownloads_.emplace(metadata.transferID, ActiveDownloadState{ownerID, metadata, std::move(file), size});
  }
  co_return prepared;
}

awaitable<Bytes> FileTransferService::readDownloadChunkBody(uuid transferID, uint32_t chunkIndex) {
  auto it = activeDownloads_.find(transferID);
  if (it == activeDownloads_.end()) throw FileTransferError::transferNotFound(transferID);
  ActiveDownloadState& download = it->second;
  const int64_t offset = static_cast<int64_t>(chunkIndex) * chunkSizeBytes_;
  if (offset >= download.totalSize) {
    uint32_t expected = download.metadata.totalChunks;
    activeDownloads_.erase(it);
    throw FileTransferError::invalidChunkSequence(expected, chunkIndex);
  }
  const auto length = static_cast<std::size_t>(std::min(chunkSizeBytes_, download.totalSize - offset));
  Bytes chunk(length);
  ssize_t count = readFully(download.fileDescriptor.get(), chunk.data(), length, offset);
  if (count < 0) {
    int error = errno;
    activeDownloads_.erase(it);
    throw FileTransferError::ioFailed(errorText(error));
  }
  if (static_cast<std::size_t>(count) < length) {
    activeDownloads_.erase(it);
    throw FileTransferError::ioFailed("Source file changed size during download");
  }
  if (static_cast<uint64_t>(chunkIndex) + 1 >= download.metadata.totalChunks) activeDownloads_.erase(it);
  co_return chunk;
}

awaitable<void> FileTransferService::closeDownloadBody(uuid transferID) {
  activeDownloads_.erase(transferID);
  co_return;
}

Bytes FileTransferService::readChunk(const std::filesystem::path& fileURL, uint32_t chunkIndex) const {
  UniqueFd file(::open(fileURL.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw FileTransferError::ioFailed(errorText(errno));
  Bytes chunk(static_cast<std::size_t>(chunkSizeBytes_));
  ssize_t count = readFully(file.get(), chunk.data(), chunk.size(), static_cast<int64_t>(chunkIndex) * chunkSizeBytes_);
  if (count < 0) throw FileTransferError::ioFailed(errorText(errno));
  chunk.resize(static_cast<std::size_t>(count));
  return chunk;
}

}  // namespace zanvo
