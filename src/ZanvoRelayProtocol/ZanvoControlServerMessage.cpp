#include "ZanvoRelayProtocol/ZanvoControlServerMessage.hpp"

#include "ZanvoRelayProtocol/ControlMessageCases.hpp"

namespace zanvo {

using controljson::ObjectReader;
using Message = ZanvoControlServerMessage;

void Message::RemoteInputChanged::write(nlohmann::json& payload) const { payload["_0"] = enabled; }
Message::RemoteInputChanged Message::RemoteInputChanged::read(const ObjectReader& payload) {
  return {payload.required<bool>("_0")};
}

void Message::DisplaysUpdated::write(nlohmann::json& payload) const {
  payload["displays"] = displays;
  if (activeDisplayID) payload["activeDisplayID"] = *activeDisplayID;
}
Message::DisplaysUpdated Message::DisplaysUpdated::read(const ObjectReader& payload) {
  return {payload.requiredList<DisplayDescriptor>("displays"), payload.optional<uint32_t>("activeDisplayID")};
}

void Message::VideoModeActive::write(nlohmann::json& payload) const {
  payload["codec"] = codec;
  payload["bitrateBps"] = bitrateBps;
}
Message::VideoModeActive Message::VideoModeActive::read(const ObjectReader& payload) {
  return {payload.required<std::string>("codec"), payload.required<int64_t>("bitrateBps")};
}

void Message::SessionMetrics::write(nlohmann::json& payload) const {
  payload["rttMs"] = controljson::number(rttMs);
  payload["targetBitrateBps"] = targetBitrateBps;
  payload["activeCodec"] = activeCodec;
}
Message::SessionMetrics Message::SessionMetrics::read(const ObjectReader& payload) {
  return {payload.required<double>("rttMs"), payload.required<int64_t>("targetBitrateBps"),
          payload.required<std::string>("activeCodec")};
}

void Message::ControlError::write(nlohmann::json& payload) const {
  payload["command"] = command;
  payload["message"] = message;
}
Message::ControlError Message::ControlError::read(const ObjectReader& payload) {
  return {payload.required<std::string>("command"), payload.required<std::string>("message")};
}

void Message::DirectoryListing::write(nlohmann::json& payload) const {
  payload["requestID"] = controljson::uuid(requestID);
  payload["relativePath"] = relativePath;
  payload["entries"] = entries;
  if (nextCursor) payload["nextCursor"] = *nextCursor;
}
Message::DirectoryListing Message::DirectoryListing::read(const ObjectReader& payload) {
  return {payload.required<boost::uuids::uuid>("requestID"), payload.required<std::string>("relativePath"),
          payload.requiredList<RemoteFileEntry>("entries"), payload.optional<std::string>("nextCursor")};
}

void Message::DownloadStart::write(nlohmann::json& payload) const { payload["_0"] = metadata; }
Message::DownloadStart Message::DownloadStart::read(const ObjectReader& payload) {
  return {payload.required<FileDownloadMetadata>("_0")};
}

void Message::DownloadChunk::write(nlohmann::json& payload) const {
  payload["transferID"] = controljson::uuid(transferID);
  payload["chunkIndex"] = chunkIndex;
  payload["dataBase64"] = dataBase64;
}
Message::DownloadChunk Message::DownloadChunk::read(const ObjectReader& payload) {
  return {payload.required<boost::uuids::uuid>("transferID"), payload.required<uint32_t>("chunkIndex"),
          payload.required<std::string>("dataBase64")};
}

void Message::UploadAck::write(nlohmann::json& payload) const {
  payload["transferID"] = controljson::uuid(transferID);
  payload["chunkIndex"] = chunkIndex;
  payload["completed"] = completed;
  if (resolvedRelativePath) payload["resolvedRelativePath"] = *resolvedRelativePath;
}
Message::UploadAck Message::UploadAck::read(const ObjectReader& payload) {
  return {payload.required<boost::uuids::uuid>("transferID"), payload.required<uint32_t>("chunkIndex"),
          payload.required<bool>("completed"), payload.optional<std::string>("resolvedRelativePath")};
}

void Message::TransferError::write(nlohmann::json& payload) const {
  if (requestID) payload["requestID"] = controljson::uuid(*requestID);
  if (transferID) payload["transferID"] = controljson::uuid(*transferID);
  payload["message"] = message;
  if (code) payload["code"] = *code;
}
Message::TransferError Message::TransferError::read(const ObjectReader& payload) {
  return {payload.optional<boost::uuids::uuid>("requestID"), payload.optional<boost::uuids::uuid>("transferID"),
          payload.required<std::string>("message"), payload.optional<TransferErrorCode>("code")};
}

Message::ZanvoControlServerMessage() : value(RemoteInputChanged{}) {}

std::string_view Message::caseName() const {
  return std::visit([](const auto& message) { return message.caseName; }, value);
}

void to_json(nlohmann::json& json, const Message& message) { json = controljson::encodeCase(message.value); }

void from_json(const nlohmann::json& json, Message& message) {
  message.value = controljson::decodeCase<Message::Case>(json);
}

}  // namespace zanvo
