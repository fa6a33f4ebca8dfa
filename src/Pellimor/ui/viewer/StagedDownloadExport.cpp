/*
 * Copies a finished download from its staging file to a chosen destination and tracks which
 * download the save panel is working on. beginExport fills in the document, transfer ID and
 * proposed name; writeTo on that document does the copy; handleExportResult then clears the panel
 * state and hands the outcome to the browser state. writeTo reports trouble by throwing, whereas
 * handleExportResult works from an ExportResult value.
 */
#include "Pellimor/ui/viewer/StagedDownloadExport.hpp"

#include "ZanvoTransport/files/DownloadFileName.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <system_error>

namespace pellimor {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Closes a descriptor and, unless released, removes the file it was made for.
struct StagingOutput {
  int fd = -1;
  fs::path path;
  // Stays false until the rename has succeeded, so an exception thrown earlier in writeTo unlinks
  // the partial file.
  bool keep = false;
  ~StagingOutput() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

struct Input {
  int fd = -1;
  ~Input() {
    if (fd >= 0) ::close(fd);
  }
};

void writeAll(int fd, const char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    // A write may accept fewer bytes than asked, so the pointer and the remaining size advance by
    // what was taken and the loop goes on.
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write the saved file", path, errno);
    }
    data += written;
    size -= std::size_t(written);
  }
}

}  // namespace

void StagedFileExportDocument::writeTo(const fs::path& destination) const {
  Input input;
  // O_NOFOLLOW makes the open fail if the staging path itself is a symbolic link.
  input.fd = ::open(fileURL.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (input.fd < 0) fail("Cannot read the downloaded file", fileURL, errno);

  // Beside the destination, so the final rename stays on one file system.
  const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  StagingOutput output;
  for (int attempt = 0; attempt < 8 && output.fd < 0; ++attempt) {
    const fs::path candidate =
        folder / ("." + destination.filename().string() + "." + boost::uuids::to_string(boost::uuids::random_generator()()) +
                  ".part");
    // O_EXCL refuses a name that already exists, and only that case (EEXIST) earns another try
    // with a fresh random name, eight tries at most.
    output.fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (output.fd >= 0) {
      // Set only once the file has been created here, so the destructor cannot unlink a file that
      // belongs to someone else.
      output.path = candidate;
    } else if (errno != EEXIST) {
      fail("Cannot write the saved file", destination, errno);
    }
  }
  if (output.fd < 0) fail("Cannot write the saved file", destination, EEXIST);

  std::array<char, 1 << 16> buffer;
  while (true) {
    const ssize_t got = ::read(input.fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("Cannot read the downloaded file", fileURL, errno);
    }
    if (got == 0) break;
    writeAll(output.fd, buffer.data(), std::size_t(got), destination);
  }
  // Flushed before the rename, so the final name is not given to data the system has yet to write
  // out.
  if (::fsync(output.fd) != 0) fail("Cannot write the saved file", destination, errno);
  if (::close(output.fd) != 0) {
    // Cleared even though close failed, or the destructor would close the same descriptor number
    // again.
    output.fd = -1;
    fail("Cannot write the saved file", destination, errno);
  }
  output.fd = -1;
  if (::rename(output.path.c_str(), destination.c_str()) != 0) {
    fail("Cannot write the saved file", destination, errno);
  }
  output.keep = true;
}

void StagedDownloadExport::beginExport(const zanvo::CompletedFileDownload& download) {
  exportDocument_ = StagedFileExportDocument{download.transferID, download.fileURL};
  exportingTransferID_ = download.transferID;
  // The model's name is already a safe base name; made safe again here,
  // since whatever the panel proposes becomes a local path.
  exportFilename_ = zanvo::safeDownloadFileName(download.fileName);
  showDownloadExporter_ = true;
}

bool StagedDownloadExport::autoPromptExportIfNeeded(const std::optional<zanvo::CompletedFileDownload>& download) {
  // Checked before the ID is recorded, so a download turned away while the panel is open can still
  // be prompted later.
  if (!download || showDownloadExporter_) return false;
  if (!autoPromptedTransferIDs_.insert(download->transferID).second) return false;
  beginExport(*download);
  return true;
}

void StagedDownloadExport::handleExportResult(const ExportResult& result) {
  // Copied before the resets below, which clear both places the ID can come from.
  std::optional<boost::uuids::uuid> transferID = exportingTransferID_;
  if (!transferID && exportDocument_) transferID = exportDocument_->transferID;
  exportDocument_.reset();
  exportingTransferID_.reset();
  showDownloadExporter_ = false;
  if (std::holds_alternative<ExportResult::Cancelled>(result.value)) return;
  if (const auto* failed = std::get_if<ExportResult::Failed>(&result.value)) {
    browser_.setErrorMessage(std::string(saveFailedPrefix) + failed->description);
    return;
  }
  if (transferID) browser_.markDownloadExported(*transferID);
}

void StagedDownloadExport::discardStagedDownload(const zanvo::CompletedFileDownload& download) {
  // With the ID forgotten, the same transfer could be prompted automatically again.
  autoPromptedTransferIDs_.erase(download.transferID);
  browser_.discardDownload(download.transferID);
}

}  // namespace pellimor
