/*
 * Translates viewer commands between their structs and JSON payload objects. Each case pairs a
 * `write` that fills the payload with a `read` that rebuilds the struct from an `ObjectReader`,
 * and both must use the same keys, since those strings are the wire format. `to_json` and
 * `from_json` pass the whole variant through `encodeCase` and `decodeCase`, so messages enter and
 * leave by those two functions.
 */
#include "ZanvoRelayProtocol/ZanvoControlClientMessage.hpp"

#include "ZanvoRelayProtocol/ControlMessageCases.hpp"

namespace zanvo {

using controljson::ObjectReader;
using Message = ZanvoControlClientMessage;

void Message::SelectDisplay::write(nlohmann::json& payload) const { payload["displayID"] = displayID; }
Message::SelectDisplay Message::SelectDisplay::read(const ObjectReader& payload) {
  return {payload.required<uint32_t>("displayID")};
}

void Message::SetVideoMode::write(nlohmann::json& payload) const {
  payload["_0"] = std::string(rawValue(preference));
}
Message::SetVideoMode Message::SetVideoMode::read(const ObjectReader& payload) {
  // Looked up with `find` because the value still has to go through `videoCodecPreferenceFromRaw`;
  // a missing key comes back as null and is turned into a decoding error here.
  const nlohmann::json* value = payload.find("_0");
  if (value == nullptr) throw ControlEnvelopeError::decodingFailed();
  return {controljson::decodeRawValue<VideoCodecPreference>(*value, videoCodecPreferenceFromRaw)};
}

void Message::ListDirectory::write(nlohmann::json& payload) const {
  payload["requestID"] = controljson::uuid(requestID);
  payload["relativePath"] = relativePath;
  // An empty optional leaves its key out altogether instead of writing null. A cursor holding ""
  // is still written, because the test is for presence, not content.
  if (cursor) payload["cursor"] = *cursor;
  if (limit) payload["limit"] = *limit;
}
Message::ListDirectory Message::ListDirectory::read(const ObjectReader& payload) {
  // The braces fill the struct's members in declaration order, so reordering the fields in the
  // header means reordering these reads too.
  return {payload.required<boost::uuids::uuid>("requestID"), payload.required<std::string>("relativePath"),
          payload.optional<std::string>("cursor"), payload.optional<int64_t>("limit")};
}

void Message::DownloadFile::write(nlohmann::json& payload) const {
  payload["requestID"] = controljson::uuid(requestID);
  payload["relativePath"] = relativePath;
  if (acknowledgementWindow) payload["acknowledgementWindow"] = *acknowledgementWindow;
}
Message::DownloadFile Message::DownloadFile::read(const ObjectReader& payload) {
  return {payload.required<boost::uuids::uuid>("requestID"), payload.required<std::string>("relativePath"),
          payload.optional<int64_t>("acknowledgementWindow")};
}

void Message::DownloadAck::write(nlohmann::json& payload) const {
  payload["transferID"] = controljson::uuid(transferID);
  payload["chunkIndex"] = chunkIndex;
}
Message::DownloadAck Message::DownloadAck::read(const ObjectReader& payload) {
  return {payload.required<boost::uuids::uuid>("transferID"), payload.required<uint32_t>("chunkIndex")};
}

void Message::UploadStart::write(nlohmann::json& payload) const { payload["_0"] = metadata; }
Message::UploadStart Message::UploadStart::read(const ObjectReader& payload) {
  return {payload.required<FileUploadMetadata>("_0")};
}

void Message::UploadChunk::write(nlohmann::json& payload) const {
  payload["transferID"] = controljson::uuid(transferID);
  payload["chunkIndex"] = chunkIndex;
  // The text goes out as it stands; turning file bytes into Base64 is done before the message is
  // built.
  payload["dataBase64"] = dataBase64;
}
Message::UploadChunk Message::UploadChunk::read(const ObjectReader& payload) {
  return {payload.required<boost::uuids::uuid>("transferID"), payload.required<uint32_t>("chunkIndex"),
          payload.required<std::string>("dataBase64")};
}

void Message::CancelTransfer::write(nlohmann::json& payload) const {
  payload["transferID"] = controljson::uuid(transferID);
}
Message::CancelTransfer Message::CancelTransfer::read(const ObjectReader& payload) {
  return {payload.required<boost::uuids::uuid>("transferID")};
}

// There is no empty state: a default message is a `SelectDisplay` with `displayID` 0, so fill it
// before sending.
Message::ZanvoControlClientMessage() : value(SelectDisplay{}) {}

std::string_view Message::caseName() const {
  // Works for every alternative because each declares a static `caseName`. The view refers to a
  // string literal, so it stays valid after the message is gone.
  return std::visit([](const auto& message) { return message.caseName; }, value);
}

void to_json(nlohmann::json& json, const Message& message) { json = controljson::encodeCase(message.value); }

void from_json(const nlohmann::json& json, Message& message) {
  // Decoding finishes before the assignment, so if it throws, `message` keeps its earlier value.
  message.value = controljson::decodeCase<Message::Case>(json);
}

}  // namespace zanvo
