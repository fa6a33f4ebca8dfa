#include "ZanvoTransport/files/FileTransferProgress.hpp"

#include "ZanvoRelayProtocol/ControlEnvelopeError.hpp"

#include <algorithm>

namespace zanvo {

double FileTransferProgress::fractionCompleted() const {
  if (isPreparing) return 0;
  if (totalBytes <= 0) return 1;
  return std::min(1.0, static_cast<double>(bytesTransferred) / static_cast<double>(totalBytes));
}

void CompletedFileDownload::removeStagedFile() const {
  std::error_code ec;
  if (!std::filesystem::remove(fileURL, ec) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    throw std::filesystem::filesystem_error("Cannot remove the staged download", fileURL, ec);
  }
}

FileTransferError transferFailure(const std::string& message, std::optional<TransferErrorCode> code) {
  if (!code) return FileTransferError::policyDenied(message);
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
  return FileTransferError::policyDenied(message);
}

TransferErrorCode transferErrorCode(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const FileTransferError& e) {
    return e.transferErrorCode();
  } catch (const ControlEnvelopeError& e) {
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
