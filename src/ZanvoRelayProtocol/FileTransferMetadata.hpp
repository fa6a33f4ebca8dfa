#pragma once

#include "ZanvoRelayProtocol/FileTransferPolicy.hpp"

#include <boost/uuid/uuid.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zanvo {

/// Opens an upload (viewer to host).
struct FileUploadMetadata {
  /// Chosen by the viewer; every later chunk, acknowledgement and error names it.
  boost::uuids::uuid transferID{};
  /// Target path relative to the shared folder, file name included; never
  /// starts with "/".
  std::string relativePath;
  int64_t totalSize = 0;
  /// Chunks that follow: the size divided by the chunk size, rounded up.
  uint32_t totalChunks = 0;
  /// SHA-256 of the whole file, 64 lower-case hex digits (compared lower-cased).
  std::string sha256Hex;
  UploadConflictPolicy conflictPolicy = UploadConflictPolicy::failIfExists;
  /// The most chunks the viewer keeps unacknowledged.
  std::optional<int64_t> acknowledgementWindow;

  bool operator==(const FileUploadMetadata&) const = default;
};

/// The chunk count of a file of `totalSize` bytes cut into `chunkSize`-byte
/// chunks (0 for an empty file). `totalSize` must not be negative and
/// `chunkSize` must be positive; nothing is returned when the count does not
/// fit 32 bits.
std::optional<uint32_t> chunkCount(int64_t totalSize, int64_t chunkSize);

/// Opens a download (host to viewer), in answer to `downloadFile`.
struct FileDownloadMetadata {
  /// Chosen by the host; chunks and acknowledgements name it.
  boost::uuids::uuid transferID{};
  /// The `requestID` of the `downloadFile` this answers.
  boost::uuids::uuid requestID{};
  /// The file's last path component, for saving it.
  std::string fileName;
  int64_t totalSize = 0;
  uint32_t totalChunks = 0;
  /// SHA-256 of the whole file, 64 lower-case hex digits.
  std::string sha256Hex;

  bool operator==(const FileDownloadMetadata&) const = default;
};

/// JSON forms: keys named as the fields; UUIDs as upper-case hyphenated text
/// (read in either case). An upload's "conflictPolicy" is `failIfExists` and
/// its "acknowledgementWindow" none when absent or null; "acknowledgementWindow"
/// is written only when set. Every download key is required. Reading throws
/// `ControlEnvelopeError::decodingFailed`.
void to_json(nlohmann::json& json, const FileUploadMetadata& metadata);
void from_json(const nlohmann::json& json, FileUploadMetadata& metadata);
void to_json(nlohmann::json& json, const FileDownloadMetadata& metadata);
void from_json(const nlohmann::json& json, FileDownloadMetadata& metadata);

}  // namespace zanvo
