#pragma once

#include "ZanvoRelayProtocol/RawValue.hpp"

#include <nlohmann/json_fwd.hpp>

namespace zanvo {

/// What a host's shared folder allows.
enum class FileTransferPolicy { disabled, downloadOnly, readWrite };

template <>
struct RawValueTable<FileTransferPolicy> {
  static constexpr std::array<std::pair<FileTransferPolicy, std::string_view>, 3> entries{{
      {FileTransferPolicy::disabled, "disabled"},
      {FileTransferPolicy::downloadOnly, "downloadOnly"},
      {FileTransferPolicy::readWrite, "readWrite"},
  }};
};

/// "Off", "Download Only" or "Upload & Download".
std::string_view displayTitle(FileTransferPolicy policy);
/// Listing folders and downloading: every policy but `disabled`.
constexpr bool allowsDownload(FileTransferPolicy policy) { return policy != FileTransferPolicy::disabled; }
/// Uploading as well: `readWrite` only.
constexpr bool allowsUpload(FileTransferPolicy policy) { return policy == FileTransferPolicy::readWrite; }

/// What a host does when an upload's target already holds a file.
enum class UploadConflictPolicy { failIfExists, replace, keepBoth };

template <>
struct RawValueTable<UploadConflictPolicy> {
  static constexpr std::array<std::pair<UploadConflictPolicy, std::string_view>, 3> entries{{
      {UploadConflictPolicy::failIfExists, "failIfExists"},
      {UploadConflictPolicy::replace, "replace"},
      {UploadConflictPolicy::keepBoth, "keepBoth"},
  }};
};

/// The machine-readable reason of a `transferError` message.
enum class TransferErrorCode { alreadyExists, policyDenied, notFound, integrityMismatch, payloadTooLarge, cancelled, ioFailure };

template <>
struct RawValueTable<TransferErrorCode> {
  static constexpr std::array<std::pair<TransferErrorCode, std::string_view>, 7> entries{{
      {TransferErrorCode::alreadyExists, "alreadyExists"},
      {TransferErrorCode::policyDenied, "policyDenied"},
      {TransferErrorCode::notFound, "notFound"},
      {TransferErrorCode::integrityMismatch, "integrityMismatch"},
      {TransferErrorCode::payloadTooLarge, "payloadTooLarge"},
      {TransferErrorCode::cancelled, "cancelled"},
      {TransferErrorCode::ioFailure, "ioFailure"},
  }};
};

/// JSON forms: the raw values. Reading throws `ControlEnvelopeError::decodingFailed`
/// for any other string or JSON type.
void to_json(nlohmann::json& json, FileTransferPolicy value);
void from_json(const nlohmann::json& json, FileTransferPolicy& value);
void to_json(nlohmann::json& json, UploadConflictPolicy value);
void from_json(const nlohmann::json& json, UploadConflictPolicy& value);
void to_json(nlohmann::json& json, TransferErrorCode value);
void from_json(const nlohmann::json& json, TransferErrorCode& value);

}  // namespace zanvo
