/*
 * Builds the file-transfer error values, their message text and the code reported for them. Each
 * factory passes its kind and payload to one private constructor, which stores them in shared
 * generic fields and formats the description once. What a field means therefore depends on the
 * kind, and the factories and the formatter must agree on it. The mapping to transfer codes uses
 * the kind alone and merges several kinds into one code.
 */
#include "ZanvoTransport/files/FileTransferError.hpp"

#include "ZanvoRelayProtocol/UUIDText.hpp"

#include <utility>

namespace zanvo {

namespace {

std::string describe(FileTransferError::Kind kind, const std::string& text, const std::string& second, int64_t actual,
                     int64_t limit, const boost::uuids::uuid& transferID) {
  using K = FileTransferError::Kind;
  // There is no default label, so compilers that check enum switches can point out a kind added
  // without a text.
  switch (kind) {
    case K::policyDenied:
      return "File transfer blocked by policy: " + text;
    case K::pathTraversalBlocked:
      return "Blocked path traversal attempt: " + text;
    case K::symlinkBlocked:
      return "Symbolic links are prohibited inside file transfer root: " + text;
    case K::fileNotFound:
      return "File not found: " + text;
    case K::fileAlreadyExists:
      return "Remote file already exists: " + text;
    case K::concurrentUploadConflict:
      return "Another upload to " + text + " is already in progress";
    case K::directoryNotSupportedAsFile:
      return "Target is a directory, not a regular file: " + text;
    case K::fileTooLarge:
      return "File size " + std::to_string(actual) + " bytes exceeds limit of " + std::to_string(limit) + " bytes";
    case K::invalidChunkSequence:
      // For this kind the limit field carries the expected index, not a maximum.
      return "Unexpected upload chunk index " + std::to_string(actual) + " (expected " + std::to_string(limit) + ")";
    case K::checksumMismatch:
      // Digests are shortened to 12 characters for the message only; the full values stay in the
      // fields. A shorter text is shown whole, since substr from position 0 does not throw.
      return "SHA-256 verification failed (expected " + text.substr(0, 12) + ", got " + second.substr(0, 12) + ")";
    case K::transferNotFound:
      return "No active file transfer with ID " + uuidText(transferID);
    case K::ioFailed:
      return "File I/O error: " + text;
  }
  return {};
}

}  // namespace

FileTransferError::FileTransferError(Kind kind, std::string text, std::string second, int64_t actual, int64_t limit,
                                     boost::uuids::uuid transferID)
    : kind_(kind),
      text_(std::move(text)),
      second_(std::move(second)),
      actual_(actual),
      limit_(limit),
      transferID_(transferID) {
  // Formatted from the members, because the string parameters have been moved from by now. Keeping
  // the result lets what() return a pointer that lives as long as the error, without allocating.
  description_ = describe(kind_, text_, second_, actual_, limit_, transferID_);
}

FileTransferError FileTransferError::policyDenied(std::string text) { return {Kind::policyDenied, std::move(text)}; }
FileTransferError FileTransferError::pathTraversalBlocked(std::string relativePath) {
  return {Kind::pathTraversalBlocked, std::move(relativePath)};
}
FileTransferError FileTransferError::symlinkBlocked(std::string relativePath) {
  return {Kind::symlinkBlocked, std::move(relativePath)};
}
FileTransferError FileTransferError::fileNotFound(std::string relativePath) {
  return {Kind::fileNotFound, std::move(relativePath)};
}
FileTransferError FileTransferError::fileAlreadyExists(std::string relativePath) {
  return {Kind::fileAlreadyExists, std::move(relativePath)};
}
FileTransferError FileTransferError::concurrentUploadConflict(std::string relativePath) {
  return {Kind::concurrentUploadConflict, std::move(relativePath)};
}
FileTransferError FileTransferError::directoryNotSupportedAsFile(std::string relativePath) {
  return {Kind::directoryNotSupportedAsFile, std::move(relativePath)};
}
FileTransferError FileTransferError::fileTooLarge(int64_t actual, int64_t limit) {
  // The empty braces skip the two text payloads to reach the numbers.
  return {Kind::fileTooLarge, {}, {}, actual, limit};
}
FileTransferError FileTransferError::invalidChunkSequence(uint32_t expected, uint32_t actual) {
  // The order is swapped here: expected 3 and actual 5 are stored as actual 5 and limit 3, which
  // reads "index 5 (expected 3)".
  return {Kind::invalidChunkSequence, {}, {}, actual, expected};
}
FileTransferError FileTransferError::checksumMismatch(std::string expected, std::string actual) {
  // The expected digest goes into the first text field and the computed one into the second;
  // swapping them would reverse the message.
  return {Kind::checksumMismatch, std::move(expected), std::move(actual)};
}
FileTransferError FileTransferError::transferNotFound(const boost::uuids::uuid& transferID) {
  return {Kind::transferNotFound, {}, {}, 0, 0, transferID};
}
FileTransferError FileTransferError::ioFailed(std::string text) { return {Kind::ioFailed, std::move(text)}; }

TransferErrorCode FileTransferError::transferErrorCode() const {
  using K = Kind;
  switch (kind_) {
    case K::policyDenied:
    case K::pathTraversalBlocked:
    case K::symlinkBlocked:
      return TransferErrorCode::policyDenied;
    case K::fileNotFound:
    // A directory is reported to the peer as not found; only the message text tells the two apart.
    case K::directoryNotSupportedAsFile:
    case K::transferNotFound:
      return TransferErrorCode::notFound;
    case K::fileAlreadyExists:
    case K::concurrentUploadConflict:
      return TransferErrorCode::alreadyExists;
    case K::fileTooLarge:
      return TransferErrorCode::payloadTooLarge;
    case K::invalidChunkSequence:
    case K::checksumMismatch:
      return TransferErrorCode::integrityMismatch;
    case K::ioFailed:
      return TransferErrorCode::ioFailure;
  }
  // Reached only if the kind holds a value outside the enumerators; it then counts as an I/O
  // failure.
  return TransferErrorCode::ioFailure;
}

}  // namespace zanvo
