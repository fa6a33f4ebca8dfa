// File-transfer messages of a server session. This host has no file-transfer
// service yet, so every request is answered as refused by policy.
#include "ZanvoTransport/host/ZanvoServerSession.hpp"

namespace asio = boost::asio;

namespace zanvo {

namespace {

struct TransferIDs {
  std::optional<boost::uuids::uuid> requestID;
  std::optional<boost::uuids::uuid> transferID;
};

/// The identifiers a `transferError` about `message` carries.
TransferIDs transferIDs(const ZanvoControlClientMessage& message) {
  using C = ZanvoControlClientMessage;
  return std::visit(
      [](const auto& m) -> TransferIDs {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, C::ListDirectory> || std::is_same_v<T, C::DownloadFile>) {
          return {m.requestID, std::nullopt};
        } else if constexpr (std::is_same_v<T, C::UploadStart>) {
          return {std::nullopt, m.metadata.transferID};
        } else if constexpr (std::is_same_v<T, C::DownloadAck> || std::is_same_v<T, C::UploadChunk> ||
                             std::is_same_v<T, C::CancelTransfer>) {
          return {std::nullopt, m.transferID};
        } else {
          return {};
        }
      },
      message.value);
}

}  // namespace

asio::awaitable<void> ZanvoServerSession::handleFileTransferMessage(ZanvoControlClientMessage message) {
  const TransferIDs ids = transferIDs(message);
  // A failed answer ends the session like any failed write.
  const ZanvoControlServerMessage refusal = ZanvoControlServerMessage::TransferError{
      ids.requestID, ids.transferID, "File transfer is disabled on this host", TransferErrorCode::policyDenied};
  co_await writeControl(refusal);
}

}  // namespace zanvo
