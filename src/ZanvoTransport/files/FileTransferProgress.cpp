/*
 * Turns transfer state and failures into the values the viewer shows and the wire carries: a
 * fraction, an error code, a text. transferErrorCode and describeFailure reduce an exception to a
 * code and a message, and transferFailure builds a viewer error from such a pair. The mapping is
 * lossy: a notFound code comes back as policyDenied.
 */
#include "ZanvoTransport/files/FileTransferProgress.hpp"

#include "ZanvoRelayProtocol/ControlEnvelopeError.hpp"

#include <algorithm>
#include <string_view>

namespace zanvo {

double FileTransferProgress::fractionCompleted() const {
  if (isPreparing) return 0;
  // Leaves before the division, which would be 0 / 0 for an empty file.
  if (totalBytes <= 0) return 1;
  return std::min(1.0, static_cast<double>(bytesTransferred) / static_cast<double>(totalBytes));
}

void CompletedFileDownload::removeStagedFile() const {
  std::error_code ec;
  // For a missing file remove() returns false and leaves ec clear, so a code is filled in to give
  // the exception a reason.
  if (!std::filesystem::remove(fileURL, ec) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    throw std::filesystem::filesystem_error("Cannot remove the staged download", fileURL, ec);
  }
}

namespace {

std::string withoutPolicyPrefix(const std::string& message) {
  static constexpr std::string_view prefix = "File transfer blocked by policy: ";
  if (message.size() >= prefix.size() && std::string_view(message).substr(0, prefix.size()) == prefix) {
    return message.substr(prefix.size());
  }
  return message;
}

}  // namespace

FileTransferError transferFailure(const std::string& message, std::optional<TransferErrorCode> code) {
  if (!code) return FileTransferError::policyDenied(withoutPolicyPrefix(message));
  // With no default label, a compiler can warn when an enumerator is added without a case here.
  switch (*code) {
    case TransferErrorCode::alreadyExists:
      return FileTransferError::fileAlreadyExists(message);
    case TransferErrorCode::integrityMismatch:
    case TransferErrorCode::payloadTooLarge:
      return FileTransferError::ioFailed(message);
    case TransferErrorCode::policyDenied:
    case TransferErrorCode::notFound:
    case TransferErrorCode::cancelled:
    case TransferErrorCode::ioFailure:
      break;
  }
  return FileTransferError::policyDenied(withoutPolicyPrefix(message));
}

TransferErrorCode transferErrorCode(const std::exception_ptr& error) {
  try {
    // Rethrowing a null pointer is undefined behaviour, so null skips ahead to ioFailure.
    if (error) std::rethrow_exception(error);
  } catch (const FileTransferError& e) {
    return e.transferErrorCode();
  } catch (const ControlEnvelopeError& e) {
    // Other kinds fall out of the handler and reach the ioFailure below.
    if (e.kind() == ControlEnvelopeError::Kind::payloadTooLarge) return TransferErrorCode::payloadTooLarge;
  } catch (...) {
  }
  return TransferErrorCode::ioFailure;
}

std::string describeFailure(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "Unknown failure";
}

}  // namespace zanvo
