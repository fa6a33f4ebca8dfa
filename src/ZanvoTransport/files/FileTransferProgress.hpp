#pragma once

#include "ZanvoRelayProtocol/FileTransferPolicy.hpp"
#include "ZanvoTransport/files/FileTransferError.hpp"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace zanvo {

/// Where one of the viewer's transfers stands, as the viewer model shows it.
/// `isCommitted`: an upload the host verified and committed, or a download
/// whose last chunk was written. `isPreparing`: an upload whose checksum is
/// still being computed (nothing sent yet).
struct FileTransferProgress {
  boost::uuids::uuid id{};
  std::string fileName;
  bool isUpload = false;
  int64_t bytesTransferred = 0;
  int64_t totalBytes = 0;
  bool isCommitted = false;
  bool isPreparing = false;

  /// 0 while preparing; 1 for an empty or negative total; otherwise the
  /// share done, never above 1 (a source that grew after it was measured).
  double fractionCompleted() const;

  bool operator==(const FileTransferProgress&) const = default;
};

/// A download that arrived whole and matched its SHA-256, still lying in its
/// staging file. Dropping the record leaves the file: whoever keeps it calls
/// `removeStagedFile()` once the user saved or discarded the download.
struct CompletedFileDownload {
  boost::uuids::uuid transferID{};
  /// The name to save the file under: the host's name reduced to a safe base
  /// name (`safeDownloadFileName`).
  std::string fileName;
  /// The name exactly as the host sent it, for display only and always as
  /// plain text: it may hold separators, control characters or escapes.
  std::string hostFileName;
  std::filesystem::path fileURL;
  int64_t byteCount = 0;
  std::string sha256Hex;

  /// Deletes the staging file; throws `std::filesystem::filesystem_error`
  /// when it cannot (already gone, for example).
  void removeStagedFile() const;

  bool operator==(const CompletedFileDownload&) const = default;
};

/// The viewer's error for a failure the host reported (or that stands for
/// one): the message is carried unchanged. `alreadyExists` becomes
/// `fileAlreadyExists`, `integrityMismatch` and `payloadTooLarge` become
/// `ioFailed`, everything else (no code included) `policyDenied`. A host
/// reports its own refusals by their full text, so a message that already
/// begins with "File transfer blocked by policy: " is carried without that
/// prefix, which `policyDenied` adds again: the user reads it once.
FileTransferError transferFailure(const std::string& message, std::optional<TransferErrorCode> code);

/// The wire code of any failure: a `FileTransferError` by its own code, a
/// control message over its size limit `payloadTooLarge`, anything else
/// (cancellation, transport errors) `ioFailure`.
TransferErrorCode transferErrorCode(const std::exception_ptr& error);

/// The description of any failure (`what()`, or a fixed text for a
/// non-standard exception).
std::string describeFailure(const std::exception_ptr& error);

}  // namespace zanvo
