// The JSON forms and titles of the small enumerations of the control channel.
#include "ZanvoRelayProtocol/ClipboardPolicy.hpp"
#include "ZanvoRelayProtocol/ControlJson.hpp"
#include "ZanvoRelayProtocol/FileTransferPolicy.hpp"
#include "ZanvoRelayProtocol/ZanvoPlatform.hpp"

#include <nlohmann/json.hpp>

namespace zanvo {

namespace {

// Stores the enumerator's raw value as a JSON string, so `ClipboardPolicy::viewerToServer` becomes
// "viewerToServer". The numeric value is not written, so reordering an enumeration leaves its JSON
// form alone.
template <class E>
void writeRawValue(nlohmann::json& json, E value) {
  json = std::string(rawValue(value));
}

// The inverse of `writeRawValue`: the lambda binds the lookup to E's own raw values, and `value`
// is assigned only once decoding has succeeded, so a throw leaves it as it was.
template <class E>
void readRawValue(const nlohmann::json& json, E& value) {
  value = controljson::decodeRawValue<E>(json, [](std::string_view text) { return fromRawValue<E>(text); });
}

}  // namespace

// Titles are separate from the raw values used in JSON, so rewording one does not change what is
// sent.
std::string_view displayTitle(ClipboardPolicy policy) {
  switch (policy) {
    case ClipboardPolicy::off:
      return "Off";
    case ClipboardPolicy::viewerToServer:
      return "Viewer to Host";
    case ClipboardPolicy::bidirectional:
      return "Two Way";
  }
  return {};
}

std::string_view displayTitle(FileTransferPolicy policy) {
  switch (policy) {
    case FileTransferPolicy::disabled:
      return "Off";
    case FileTransferPolicy::downloadOnly:
      return "Download Only";
    case FileTransferPolicy::readWrite:
      return "Upload & Download";
  }
  // Reached only by a value outside the enumerators, which gets an empty title.
  return {};
}

// These overloads sit in the enumerations' own namespace because nlohmann::json finds them by
// argument-dependent lookup.
void to_json(nlohmann::json& json, ZanvoPlatform value) { writeRawValue(json, value); }
void from_json(const nlohmann::json& json, ZanvoPlatform& value) { readRawValue(json, value); }
void to_json(nlohmann::json& json, ClipboardPolicy value) { writeRawValue(json, value); }
void from_json(const nlohmann::json& json, ClipboardPolicy& value) { readRawValue(json, value); }
void to_json(nlohmann::json& json, FileTransferPolicy value) { writeRawValue(json, value); }
void from_json(const nlohmann::json& json, FileTransferPolicy& value) { readRawValue(json, value); }
void to_json(nlohmann::json& json, UploadConflictPolicy value) { writeRawValue(json, value); }
void from_json(const nlohmann::json& json, UploadConflictPolicy& value) { readRawValue(json, value); }
void to_json(nlohmann::json& json, TransferErrorCode value) { writeRawValue(json, value); }
void from_json(const nlohmann::json& json, TransferErrorCode& value) { readRawValue(json, value); }

}  // namespace zanvo
