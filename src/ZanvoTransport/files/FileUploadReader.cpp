/*
 * Reads a local file from front to back through one descriptor, opened by the constructor and
 * shared by the read and close bodies, which run through `onStrand`. Closing empties the handle,
 * and that is how later reads know to fail.
 */
#include "ZanvoTransport/files/FileUploadReader.hpp"

#include "ZanvoIdentity/ZanvoCoreConstants.hpp"
#include "ZanvoTransport/files/CancellationShield.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

using boost::asio::awaitable;

namespace zanvo {

FileUploadReader::FileUploadReader(const boost::asio::any_io_executor& executor, const std::filesystem::path& url)
    : StrandActor(executor), logger_(std::string(ZanvoCoreConstants::subsystem), "FileUploadReader") {
  handle_.reset(::open(url.c_str(), O_RDONLY | O_CLOEXEC));
  if (!handle_) throw std::system_error(errno, std::generic_category());
}

awaitable<std::optional<Bytes>> FileUploadReader::readChunk(std::size_t count) {
  return onStrand(shielded(readChunkBody(count)));
}

awaitable<void> FileUploadReader::close() { return onStrand(shielded(closeBody())); }

awaitable<std::optional<Bytes>> FileUploadReader::readChunkBody(std::size_t count) {
  if (!handle_) throw std::system_error(EBADF, std::generic_category());
  Bytes chunk(count);
  std::size_t done = 0;
  // read() may return less than asked, so the loop fills the chunk; a short chunk therefore means
  // the end of the file.
  while (done < count) {
    ssize_t got = ::read(handle_.get(), chunk.data() + done, count - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  // A request for 0 bytes gives an empty chunk, not the end mark.
  if (done == 0 && count > 0) co_return std::nullopt;
  chunk.resize(done);
  co_return chunk;
}

awaitable<void> FileUploadReader::closeBody() {
  // Released first, so the handle is empty even if close fails, and a second close does nothing.
  int fd = handle_.release();
  if (fd >= 0 && ::close(fd) != 0) {
    std::string description = std::error_code(errno, std::generic_category()).message();
    logger_.error("Failed to close upload source: {}", logPublic(description));
  }
  co_return;
}

}  // namespace zanvo
