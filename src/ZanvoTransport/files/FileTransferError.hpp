#pragma once

#include "ZanvoRelayProtocol/FileTransferPolicy.hpp"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <exception>
#include <string>

namespace zanvo {

/// The one error of every file-transfer operation. `what()` is the fixed
/// English text of the case; two errors are equal when case and payload are.
class FileTransferError : public std::exception {
 public:
  enum class Kind {
    policyDenied,
    pathTraversalBlocked,
    symlinkBlocked,
    fileNotFound,
    fileAlreadyExists,
    concurrentUploadConflict,
    directoryNotSupportedAsFile,
    fileTooLarge,
    invalidChunkSequence,
    checksumMismatch,
    transferNotFound,
    ioFailed,
  };

  /// "File transfer blocked by policy: " + text; also the carrier of plain
  /// failure texts that have no closer case.
  static FileTransferError policyDenied(std::string text);
  /// "Blocked path traversal attempt: " + the relative path as sent.
  static FileTransferError pathTraversalBlocked(std::string relativePath);
  /// "Symbolic links are prohibited inside file transfer root: " + path.
  static FileTransferError symlinkBlocked(std::string relativePath);
  /// "File not found: " + path.
  static FileTransferError fileNotFound(std::string relativePath);
  /// "Remote file already exists: " + path.
  static FileTransferError fileAlreadyExists(std::string relativePath);
  /// "Another upload to " + path + " is already in progress".
  static FileTransferError concurrentUploadConflict(std::string relativePath);
  /// "Target is a directory, not a regular file: " + path.
  static FileTransferError directoryNotSupportedAsFile(std::string relativePath);
  /// "File size " + actual + " bytes exceeds limit of " + limit + " bytes".
  static FileTransferError fileTooLarge(int64_t actual, int64_t limit);
  /// "Unexpected upload chunk index " + actual + " (expected " + expected + ")".
  static FileTransferError invalidChunkSequence(uint32_t expected, uint32_t actual);
  /// "SHA-256 verification failed (expected " + 12 digits of expected +
  /// ", got " + 12 digits of actual + ")".
  static FileTransferError checksumMismatch(std::string expected, std::string actual);
  /// "No active file transfer with ID " + the upper-case UUID.
  static FileTransferError transferNotFound(const boost::uuids::uuid& transferID);
  /// "File I/O error: " + text.
  static FileTransferError ioFailed(std::string text);

  Kind kind() const { return kind_; }
  /// The text payload (the path, the policy text, the I/O text, the expected digest).
  const std::string& text() const { return text_; }
  /// The second text payload: the actual digest.
  const std::string& actualText() const { return second_; }
  int64_t actual() const { return actual_; }
  int64_t limit() const { return limit_; }
  /// The wire code the peer receives for this failure.
  TransferErrorCode transferErrorCode() const;

  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const FileTransferError& other) const {
    return kind_ == other.kind_ && text_ == other.text_ && second_ == other.second_ && actual_ == other.actual_ &&
           limit_ == other.limit_ && transferID_ == other.transferID_;
  }

 private:
  FileTransferError(Kind kind, std::string text, std::string second = {}, int64_t actual = 0, int64_t limit = 0,
                    boost::uuids::uuid transferID = {});

  Kind kind_;
  std::string text_;
  std::string second_;
  int64_t actual_ = 0;
  int64_t limit_ = 0;
  boost::uuids::uuid transferID_{};
  std::string description_;
};

}  // namespace zanvo
