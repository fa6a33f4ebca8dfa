#include "ZanvoTransport/RendezvousRecords.hpp"

#include "ZanvoRelayProtocol/ControlEnvelopeError.hpp"
#include "ZanvoRelayProtocol/RawValue.hpp"
#include "ZanvoRelayProtocol/StrictBase64.hpp"

#include <limits>

namespace zanvo {

namespace {

using json = nlohmann::json;

const json* field(const json& object, const char* key) {
  if (!object.is_object()) throw ControlEnvelopeError::decodingFailed();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const json& requiredField(const json& object, const char* key) {
  const json* value = field(object, key);
  if (value == nullptr) throw ControlEnvelopeError::decodingFailed();
  return *value;
}

std::string stringValue(const json& value) {
  if (!value.is_string()) throw ControlEnvelopeError::decodingFailed();
  return value.get<std::string>();
}

bool boolValue(const json& value) {
  if (!value.is_boolean()) throw ControlEnvelopeError::decodingFailed();
  return value.get<bool>();
}

// An integral JSON number (2.0 included, as JSON does not tell them apart)
// inside the range of Int64.
int64_t int64Value(const json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw ControlEnvelopeError::decodingFailed();
    }
    return static_cast<int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 2^63 is exactly representable; anything from it upwards is out of range.
    if (number >= -9223372036854775808.0 && number < 9223372036854775808.0 &&
        static_cast<double>(static_cast<int64_t>(number)) == number) {
      return static_cast<int64_t>(number);
    }
  }
  throw ControlEnvelopeError::decodingFailed();
}

std::string requiredString(const json& object, const char* key) { return stringValue(requiredField(object, key)); }

std::optional<std::string> optionalString(const json& object, const char* key) {
  const json* value = field(object, key);
  if (value == nullptr) return std::nullopt;
  return stringValue(*value);
}

void putOptional(json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

}  // namespace

void to_json(json& out, const RelayRegisteredSession& value) {
  out = json{{"sessionId", value.sessionId},
             {"sessionCode", value.sessionCode},
             {"serverTicket", value.serverTicket},
             {"expiresAtMs", value.expiresAtMs}};
}

void from_json(const json& in, RelayRegisteredSession& value) {
  value.sessionId = requiredString(in, "sessionId");
  value.sessionCode = requiredString(in, "sessionCode");
  value.serverTicket = requiredString(in, "serverTicket");
  value.expiresAtMs = int64Value(requiredField(in, "expiresAtMs"));
}

void to_json(json& out, const RelaySessionStatus& value) {
  out = json{{"sessionId", value.sessionId},
             {"sessionCode", value.sessionCode},
             {"serverFingerprint", value.serverFingerprint},
             {"viewerJoined", value.viewerJoined},
             {"expiresAtMs", value.expiresAtMs}};
  putOptional(out, "viewerFingerprint", value.viewerFingerprint);
  putOptional(out, "viewerName", value.viewerName);
  putOptional(out, "viewerEphemeralPublicKeyBase64", value.viewerEphemeralPublicKeyBase64);
}

void from_json(const json& in, RelaySessionStatus& value) {
  value.sessionId = requiredString(in, "sessionId");
  value.sessionCode = requiredString(in, "sessionCode");
  value.serverFingerprint = requiredString(in, "serverFingerprint");
  value.viewerJoined = boolValue(requiredField(in, "viewerJoined"));
  value.viewerFingerprint = optionalString(in, "viewerFingerprint");
  value.viewerName = optionalString(in, "viewerName");
  value.viewerEphemeralPublicKeyBase64 = optionalString(in, "viewerEphemeralPublicKeyBase64");
  value.expiresAtMs = int64Value(requiredField(in, "expiresAtMs"));
}

void to_json(json& out, const RelayJoinedSession& value) {
  out = json{{"sessionId", value.sessionId},
             {"serverFingerprint", value.serverFingerprint},
             {"serverName", value.serverName},
             {"platform", std::string(rawValue(value.platform))},
             {"remoteInput", value.remoteInput},
             {"serverEphemeralPublicKeyBase64", value.serverEphemeralPublicKeyBase64},
             {"viewerTicket", value.viewerTicket},
             {"expiresAtMs", value.expiresAtMs}};
}

void from_json(const json& in, RelayJoinedSession& value) {
  value.sessionId = requiredString(in, "sessionId");
  value.serverFingerprint = requiredString(in, "serverFingerprint");
  value.serverName = requiredString(in, "serverName");
  auto platform = fromRawValue<ZanvoPlatform>(requiredString(in, "platform"));
  if (!platform) throw ControlEnvelopeError::decodingFailed();
  value.platform = *platform;
  value.remoteInput = boolValue(requiredField(in, "remoteInput"));
  value.serverEphemeralPublicKeyBase64 = requiredString(in, "serverEphemeralPublicKeyBase64");
  value.viewerTicket = requiredString(in, "viewerTicket");
  value.expiresAtMs = int64Value(requiredField(in, "expiresAtMs"));
}

json makeRegisterPayload(const RelayRegistrationParams& params) {
  return json{{"serverFingerprint", params.serverFingerprint.sha256Hex()},
              {"serverName", params.serverName},
              {"platform", std::string(rawValue(params.capabilities.platform))},
              {"remoteInput", params.capabilities.remoteInput},
              {"serverEphemeralPublicKeyBase64", StrictBase64::encode(params.serverEphemeralPublicKey)}};
}

json makeJoinPayload(const RelayJoinParams& params) {
  return json{{"sessionCode", params.sessionCode},
              {"viewerFingerprint", params.viewerFingerprint.sha256Hex()},
              {"viewerName", params.viewerName},
              {"viewerEphemeralPublicKeyBase64", StrictBase64::encode(params.viewerEphemeralPublicKey)}};
}

template <class Record>
Record decodeRendezvousAnswer(ByteView body) {
  json parsed = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) throw ControlEnvelopeError::decodingFailed();
  try {
    return parsed.get<Record>();
  } catch (const ControlEnvelopeError&) {
    throw;
  } catch (const json::exception&) {
    throw ControlEnvelopeError::decodingFailed();
  }
}

template RelayRegisteredSession decodeRendezvousAnswer<RelayRegisteredSession>(ByteView);
template RelaySessionStatus decodeRendezvousAnswer<RelaySessionStatus>(ByteView);
template RelayJoinedSession decodeRendezvousAnswer<RelayJoinedSession>(ByteView);

}  // namespace zanvo
