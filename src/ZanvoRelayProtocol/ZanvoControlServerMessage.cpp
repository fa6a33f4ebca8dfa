/*
 * Translates the host's answers and notices between their structs and JSON payload objects. Each
 * case's `write` and `read` must agree on keys and on which of them may be absent, because a key
 * read with `required` has to be written every time. `to_json` and `from_json` carry the whole
 * variant through `encodeCase` and `decodeCase`. A new case therefore needs its struct, its pair
 * of methods and a place in the `Case` variant.
 */
#include "ZanvoRelayProtocol/ZanvoControlServerMessage.hpp"

#include "ZanvoRelayProtocol/ControlMessageCases.hpp"

namespace zanvo {

using controljson::ObjectReader;
using ServerMessage = ZanvoControlServerMessage;

void ServerMessage::RemoteInputChanged::write(nlohmann::json& payload) const { payload["_0"] = enabled; }
ServerMessage::RemoteInputChanged ServerMessage::RemoteInputChanged::read(const ObjectReader& payload) {
  return {payload.required<bool>("_0")};
}

void ServerMessage::DisplaysUpdated::write(nlohmann::json& payload) const {
  // Written even when the list is empty, as [], because `read` asks for it with `requiredList`.
  payload["displays"] = displays;
  // With no active display the key is left out, so absence stays distinct from a display whose ID
  // is 0.
  if (activeDisplayID) payload["activeDisplayID"] = *activeDisplayID;
}
ServerMessage::DisplaysUpdated ServerMessage::DisplaysUpdated::read(const ObjectReader& payload) {
  return {payload.requiredList<DisplayDescriptor>("displays"), payload.optional<uint32_t>("activeDisplayID")};
}

void ServerMessage::VideoModeActive::write(nlohmann::json& payload) const {
  payload["codec"] = codec;
  payload["bitrateBps"] = bitrateBps;
}
ServerMessage::VideoModeActive ServerMessage::VideoModeActive::read(const ObjectReader& payload) {
  return {payload.required<std::string>("codec"), payload.required<int64_t>("bitrateBps")};
}

void ServerMessage::SessionMetrics::write(nlohmann::json& payload) const {
  // JSON has no form for NaN or infinity, so the round-trip time goes through
  // `controljson::number` instead of being assigned directly like the integers beside it.
  payload["rttMs"] = controljson::number(rttMs);
  payload["targetBitrateBps"] = targetBitrateBps;
  payload["activeCodec"] = activeCodec;
}
ServerMessage::SessionMetrics ServerMessage::SessionMetrics::read(const ObjectReader& payload) {
  return {payload.required<double>("rttMs"), payload.required<int64_t>("targetBitrateBps"),
          payload.required<std::string>("activeCodec")};
}

void ServerMessage::ControlError::write(nlohmann::json& payload) const {
  payload["command"] = command;
  payload["message"] = message;
}
ServerMessage::ControlError ServerMessage::ControlError::read(const ObjectReader& payload) {
  return {payload.required<std::string>("command"), payload.required<std::string>("message")};
}

void ServerMessage::DirectoryListing::write(nlohmann::json& payload) const {
  payload["requestID"] = controljson::uuid(requestID);
  payload["relativePath"] = relativePath;
  payload["entries"] = entries;
  // Left out on the last page; a viewer tells from the missing key that no more entries follow.
  if (nextCursor) payload["nextCursor"] = *nextCursor;
}
ServerMessage::DirectoryListing ServerMessage::DirectoryListing::read(const ObjectReader& payload) {
  // Values are given in the struct's declaration order. `requestID` and `relativePath` come back
  // in the answer, which lets a viewer match a page to its request.
  return {payload.required<boost::uuids::uuid>("requestID"), payload.required<std::string>("relativePath"),
          payload.requiredList<RemoteFileEntry>("entries"), payload.optional<std::string>("nextCursor")};
}

void ServerMessage::DownloadStart::write(nlohmann::json& payload) const { payload["_0"] = metadata; }
ServerMessage::DownloadStart ServerMessage::DownloadStart::read(const ObjectReader& payload) {
  return {payload.required<FileDownloadMetadata>("_0")};
}

void ServerMessage::DownloadChunk::write(nlohmann::json& payload) const {
  payload["transferID"] = controljson::uuid(transferID);
  payload["chunkIndex"] = chunkIndex;
  // Already Base64 text at this point; neither `write` nor `read` converts it to or from bytes.
  payload["dataBase64"] = dataBase64;
}
ServerMessage::DownloadChunk ServerMessage::DownloadChunk::read(const ObjectReader& payload) {
  return {payload.required<boost::uuids::uuid>("transferID"), payload.required<uint32_t>("chunkIndex"),
          payload.required<std::string>("dataBase64")};
}

void ServerMessage::UploadAck::write(nlohmann::json& payload) const {
  payload["transferID"] = controljson::uuid(transferID);
  payload["chunkIndex"] = chunkIndex;
  // Written when false as well, since `read` requires it: an ordinary chunk carries "completed":
  // false, not a missing key.
  payload["completed"] = completed;
  if (resolvedRelativePath) payload["resolvedRelativePath"] = *resolvedRelativePath;
}
ServerMessage::UploadAck ServerMessage::UploadAck::read(const ObjectReader& payload) {
  return {payload.required<boost::uuids::uuid>("transferID"), payload.required<uint32_t>("chunkIndex"),
          payload.required<bool>("completed"), payload.optional<std::string>("resolvedRelativePath")};
}

// Only `message` is written every time. A failure known just by its request, for example, gives a
// payload with `requestID` and `message` and no `transferID` or `code`.
void ServerMessage::TransferError::write(nlohmann::json& payload) const {
  if (requestID) payload["requestID"] = controljson::uuid(*requestID);
  if (transferID) payload["transferID"] = controljson::uuid(*transferID);
  payload["message"] = message;
  if (code) payload["code"] = *code;
}
ServerMessage::TransferError ServerMessage::TransferError::read(const ObjectReader& payload) {
  // Both identifiers are read as optional, so neither may be dereferenced without a check, and a
  // payload with neither of them still decodes.
  return {payload.optional<boost::uuids::uuid>("requestID"), payload.optional<boost::uuids::uuid>("transferID"),
          payload.required<std::string>("message"), payload.optional<TransferErrorCode>("code")};
}

// A default message is a real `RemoteInputChanged` with `enabled` false, not an empty one, so code
// that forgets to set `value` would announce that input is off.
ServerMessage::ZanvoControlServerMessage() : value(RemoteInputChanged{}) {}

std::string_view ServerMessage::caseName() const {
  // The generic lambda compiles only if every alternative has a `caseName`, so a new case without
  // one is caught at build time.
  return std::visit([](const auto& message) { return message.caseName; }, value);
}

void to_json(nlohmann::json& json, const ServerMessage& message) { json = controljson::encodeCase(message.value); }

void from_json(const nlohmann::json& json, ServerMessage& message) {
  // `value` is replaced only after the whole case has been decoded; a throw leaves the earlier
  // message as it was.
  message.value = controljson::decodeCase<ServerMessage::Case>(json);
}

}  // namespace zanvo
