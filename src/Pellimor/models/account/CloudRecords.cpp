/*
 * Converts between JSON text and the account records. Decoding parses the body, checks that its
 * root is an object or an array as expected, and reads members through small typed helpers that
 * end in fail, which throws a decoding CloudDataError. Encoding builds a JSON object and turns the
 * library's exception on dump into an encoding CloudDataError. parseCloudUUID reports bad text by
 * returning nothing, which requiredUUID turns into fail.
 */
#include "Pellimor/models/account/CloudRecords.hpp"

#include "Pellimor/models/account/CloudDevicesError.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include <cctype>

namespace pellimor {

using json = nlohmann::json;

namespace {

[[noreturn]] void fail(const std::string& detail) { throw CloudDataError(CloudDataError::Kind::decoding, detail); }

// The reference points into `object`, which must outlive it. The typed helpers below copy the
// value out before returning, so they may be given a temporary.
const json& member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) fail(std::string("missing ") + name);
  return *it;
}

std::string requiredString(const json& object, const char* name) {
  const json& value = member(object, name);
  if (!value.is_string()) fail(std::string("not a string: ") + name);
  return value.get<std::string>();
}

// Nothing is coerced: 1 or "true" fails, and so does null.
bool requiredBool(const json& object, const char* name) {
  const json& value = member(object, name);
  if (!value.is_boolean()) fail(std::string("not a boolean: ") + name);
  return value.get<bool>();
}

// Integers and fractions are both accepted and widened to double.
double requiredNumber(const json& object, const char* name) {
  const json& value = member(object, name);
  if (!value.is_number()) fail(std::string("not a number: ") + name);
  return value.get<double>();
}

std::optional<std::string> optionalString(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fail(std::string("not a string: ") + name);
  return it->get<std::string>();
}

boost::uuids::uuid requiredUUID(const json& object, const char* name) {
  auto id = parseCloudUUID(requiredString(object, name));
  if (!id) fail(std::string("not a UUID: ") + name);
  return *id;
}

// The false argument makes the parser return a discarded value instead of throwing, so failures
// leave here as CloudDataError and not as a library exception. An empty body or text after the
// JSON value counts as not JSON.
json parseObjectOrArray(std::string_view body, bool array) {
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) fail("not JSON");
  if (array ? !value.is_array() : !value.is_object()) fail(array ? "not an array" : "not an object");
  return value;
}

// The values follow the field order of CloudDevice; swapping the two strings would still compile.
CloudDevice deviceOf(const json& object) {
  if (!object.is_object()) fail("device is not an object");
  return {requiredString(object, "id"), requiredString(object, "name"), requiredBool(object, "online")};
}

CloudConnectRequest connectRequestOf(const json& object) {
  if (!object.is_object()) fail("request is not an object");
  CloudConnectRequest request;
  request.id = requiredUUID(object, "id");
  request.viewerFingerprint = requiredString(object, "viewerFingerprint");
  request.isPrepared = requiredBool(object, "isPrepared");
  request.code = optionalString(object, "code");
  request.error = optionalString(object, "error");
  request.state = optionalString(object, "state");
  return request;
}

}  // namespace

// Four fixed hyphens leave 32 hex digits, two to a byte. `nibble` counts digits only, so hyphens
// do not shift the bytes: for text starting "3F", '3' sets byte 0 to 0x30 and 'F' ORs in 15,
// making 0x3F. The OR needs `id` to start zeroed. The length check also turns away braced or
// unhyphenated forms.
std::optional<boost::uuids::uuid> parseCloudUUID(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  boost::uuids::uuid id{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const int value = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    id.data[nibble / 2] = static_cast<uint8_t>(id.data[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
    ++nibble;
  }
  return id;
}

std::string lowercaseUUID(const boost::uuids::uuid& id) { return boost::uuids::to_string(id); }

std::string encodeCloudBody(const CloudRequestBody& body) {
  // Starting from an object rather than a null value makes an empty body encode as {}.
  json object = json::object();
  for (const auto& [key, value] : body) object[key] = value;
  // Text that is not UTF-8 is accepted on assignment and rejected only by dump, so this is the
  // call to guard.
  try {
    return object.dump();
  } catch (const json::exception& e) {
    throw CloudDataError(CloudDataError::Kind::encoding, e.what());
  }
}

std::string CloudAccountSession::toJSON() const {
  // The library reads a list of pairs that each begin with a string as an object, not as an array
  // of arrays.
  json object{{"token", token}, {"expiresAt", expiresAt}};
  if (appleUserID) object["appleUserID"] = *appleUserID;
  try {
    return object.dump();
  } catch (const json::exception& e) {
    throw CloudDataError(CloudDataError::Kind::encoding, e.what());
  }
}

CloudAccountSession CloudAccountSession::fromJSON(std::string_view text) {
  const json object = parseObjectOrArray(text, false);
  return {requiredString(object, "token"), requiredNumber(object, "expiresAt"), optionalString(object, "appleUserID")};
}

template <>
TokenResponse decodeCloudAnswer<TokenResponse>(std::string_view body) {
  const json object = parseObjectOrArray(body, false);
  return {requiredString(object, "token"), requiredNumber(object, "expiresAt")};
}

template <>
Acknowledgment decodeCloudAnswer<Acknowledgment>(std::string_view body) {
  return {requiredBool(parseObjectOrArray(body, false), "ok")};
}

template <>
ErrorResponse decodeCloudAnswer<ErrorResponse>(std::string_view body) {
  return {requiredString(parseObjectOrArray(body, false), "message")};
}

template <>
ConnectionResponse decodeCloudAnswer<ConnectionResponse>(std::string_view body) {
  return {requiredUUID(parseObjectOrArray(body, false), "id")};
}

// All three members are optional, so {} decodes without error; waitForConnectionCode takes such an
// answer as a reason to read again.
template <>
CloudRequestState decodeCloudAnswer<CloudRequestState>(std::string_view body) {
  const json object = parseObjectOrArray(body, false);
  return {optionalString(object, "state"), optionalString(object, "code"), optionalString(object, "error")};
}

// One malformed device throws and loses the whole list, while an empty array gives an empty list.
// The loop keeps the parsed temporary alive until it ends.
template <>
std::vector<CloudDevice> decodeCloudAnswer<std::vector<CloudDevice>>(std::string_view body) {
  std::vector<CloudDevice> devices;
  for (const json& item : parseObjectOrArray(body, true)) devices.push_back(deviceOf(item));
  return devices;
}

// As with devices, the list is all or nothing: a single bad identifier in it fails the entire
// answer.
template <>
std::vector<CloudConnectRequest> decodeCloudAnswer<std::vector<CloudConnectRequest>>(std::string_view body) {
  std::vector<CloudConnectRequest> requests;
  for (const json& item : parseObjectOrArray(body, true)) requests.push_back(connectRequestOf(item));
  return requests;
}

}  // namespace pellimor
