/*
 * Converts the rendezvous service's JSON to and from the session records, and builds the register
 * and join request bodies. An answer is first walked for syntax and nesting depth, then built as a
 * JSON value, then converted by the `from_json` overload of the requested record. The small field
 * helpers hold the shared rules: a null counts as missing, types are not coerced, and a value that
 * breaks a rule fails the whole answer with `ControlEnvelopeError::decodingFailed`. Keys that no
 * record asks for are ignored.
 */
#include "ZanvoTransport/RendezvousRecords.hpp"

#include "ZanvoRelayProtocol/ControlEnvelopeError.hpp"
#include "ZanvoRelayProtocol/RawValue.hpp"
#include "ZanvoRelayProtocol/StrictBase64.hpp"

#include <chrono>
#include <limits>
#include <string_view>

namespace zanvo {

namespace {

using json = nlohmann::json;

// Returns a null pointer both for a missing key and for an explicit null. The result points into
// `object`, so it is valid only while that value lives unchanged. Anything but an object, such as
// `[]`, throws instead of counting as a missing field.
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

// An empty string is accepted; the check is on the type alone.
std::string stringValue(const json& value) {
  if (!value.is_string()) throw ControlEnvelopeError::decodingFailed();
  return value.get<std::string>();
}

// 0, 1 and "true" are refused, not converted.
bool boolValue(const json& value) {
  if (!value.is_boolean()) throw ControlEnvelopeError::decodingFailed();
  return value.get<bool>();
}

// An integral JSON number (2.0 included, as JSON does not tell them apart)
// inside the range of Int64.
int64_t int64Value(const json& value) {
  // The parser stores non-negative integers as unsigned, and `is_number_integer` is true for those
  // as well. This branch must therefore come first, or 9223372036854775808 would wrap to a
  // negative number below.
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw ControlEnvelopeError::decodingFailed();
    }
    return static_cast<int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    // The range is tested before the cast, since casting a double outside Int64 is undefined.
    // Casting back then finds fractions: 2.0 gives 2 and passes, 2.5 also gives 2 but differs and
    // is refused.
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

// Milliseconds the system clock can hold (its ticks are finer, so its range
// in milliseconds is narrower than Int64's: past the year 2262 here).
int64_t expiryValue(const json& value) {
  using std::chrono::milliseconds;
  // The cast rounds towards zero, so both limits lie inside the clock's range and an accepted
  // value converts to its ticks without overflow. With nanosecond ticks 9223372036854 passes and
  // 9223372036855 does not. Times in the past are accepted.
  constexpr auto latest = std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::duration::max());
  constexpr auto earliest = std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::duration::min());
  const int64_t ms = int64Value(value);
  if (ms < earliest.count() || ms > latest.count()) throw ControlEnvelopeError::decodingFailed();
  return ms;
}

// A session code as people read it out: three characters of the code
// alphabet, a hyphen, three more ("ABC-234").
std::string sessionCodeValue(const json& value) {
  // I, O, 0 and 1 are not in the alphabet, and lower case is not converted: "ABC-230" and
  // "abc-234" are both refused.
  constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string code = stringValue(value);
  // The length is tested first, so `code[3]` is read only when it exists.
  bool wellFormed = code.size() == 7 && code[3] == '-';
  for (std::size_t i = 0; wellFormed && i < code.size(); ++i) {
    if (i != 3 && alphabet.find(code[i]) == std::string_view::npos) wellFormed = false;
  }
  if (!wellFormed) throw ControlEnvelopeError::decodingFailed();
  return code;
}

// Walks a body's JSON without building it, refusing text that is not one
// JSON value or that nests deeper than `maxRendezvousJSONDepth`: a document
// of nested brackets costs far more memory built than it takes on the wire.
class DepthCheck final : public nlohmann::json_sax<json> {
 public:
  // Returning true lets the walk go on. Scalars and keys add no depth, so only the start and end
  // of objects and arrays do any work.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  // Returning false makes `sax_parse` report failure through its result.
  bool parse_error(std::size_t, const std::string&, const json::exception&) override { return false; }

 private:
  // Counts first and compares after, so nesting of exactly the limit passes and one level more
  // stops the walk at once, with the rest of the text unread.
  bool enter() { return ++depth_ <= maxRendezvousJSONDepth; }
  // Makes the count one of open levels, not of containers: `[[1],[2]]` reaches 2, not 3.
  bool leave() {
    --depth_;
    return true;
  }
  // Stays above zero after a refused document, so each body needs a fresh checker.
  std::size_t depth_ = 0;
};

// Optional covers absence alone: a value that is present with another type still throws.
std::optional<std::string> optionalString(const json& object, const char* key) {
  const json* value = field(object, key);
  if (value == nullptr) return std::nullopt;
  return stringValue(*value);
}

// Leaves the key out instead of writing null; `optionalString` reads both as no value.
void putOptional(json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

}  // namespace

// The keys are the wire names and have to match those in `from_json` below. The JSON library finds
// both overloads by argument type, so they must stay in the record's namespace.
void to_json(json& out, const RelayRegisteredSession& value) {
  out = json{{"sessionId", value.sessionId},
             {"sessionCode", value.sessionCode},
             {"serverTicket", value.serverTicket},
             {"expiresAtMs", value.expiresAtMs}};
}

// Fields are assigned one by one, so a throw leaves `value` partly filled.
// `decodeRendezvousAnswer` hands no record out in that case.
void from_json(const json& in, RelayRegisteredSession& value) {
  value.sessionId = requiredString(in, "sessionId");
  value.sessionCode = sessionCodeValue(requiredField(in, "sessionCode"));
  value.serverTicket = requiredString(in, "serverTicket");
  value.expiresAtMs = expiryValue(requiredField(in, "expiresAtMs"));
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
  value.sessionCode = sessionCodeValue(requiredField(in, "sessionCode"));
  value.serverFingerprint = requiredString(in, "serverFingerprint");
  // Independent of the optional viewer fields below: no rule here ties a true value to their
  // presence.
  value.viewerJoined = boolValue(requiredField(in, "viewerJoined"));
  value.viewerFingerprint = optionalString(in, "viewerFingerprint");
  value.viewerName = optionalString(in, "viewerName");
  value.viewerEphemeralPublicKeyBase64 = optionalString(in, "viewerEphemeralPublicKeyBase64");
  value.expiresAtMs = expiryValue(requiredField(in, "expiresAtMs"));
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
  // A platform name that `fromRawValue` does not know fails the whole answer, so a new one must be
  // known here before the service sends it.
  auto platform = fromRawValue<ZanvoPlatform>(requiredString(in, "platform"));
  if (!platform) throw ControlEnvelopeError::decodingFailed();
  value.platform = *platform;
  value.remoteInput = boolValue(requiredField(in, "remoteInput"));
  value.serverEphemeralPublicKeyBase64 = requiredString(in, "serverEphemeralPublicKeyBase64");
  value.viewerTicket = requiredString(in, "viewerTicket");
  value.expiresAtMs = expiryValue(requiredField(in, "expiresAtMs"));
}

// The raw public key goes out as Base64 because a JSON string holds text, not arbitrary bytes.
// Names are not checked for UTF-8 at this point; the JSON library reports bad text when the value
// is written out.
json makeRegisterPayload(const RelayRegistrationParams& params) {
  return json{{"serverFingerprint", params.serverFingerprint.sha256Hex()},
              {"serverName", params.serverName},
              {"platform", std::string(rawValue(params.capabilities.platform))},
              {"remoteInput", params.capabilities.remoteInput},
              {"serverEphemeralPublicKeyBase64", StrictBase64::encode(params.serverEphemeralPublicKey)}};
}

// The session code goes out as given; the format check above applies to answers only.
json makeJoinPayload(const RelayJoinParams& params) {
  return json{{"sessionCode", params.sessionCode},
              {"viewerFingerprint", params.viewerFingerprint.sha256Hex()},
              {"viewerName", params.viewerName},
              {"viewerEphemeralPublicKeyBase64", StrictBase64::encode(params.viewerEphemeralPublicKey)}};
}

template <class Record>
Record decodeRendezvousAnswer(ByteView body) {
  DepthCheck depthCheck;
  // The depth walk must finish before the next line, which parses the same bytes again and
  // allocates the whole tree.
  if (!json::sax_parse(body.begin(), body.end(), &depthCheck)) throw ControlEnvelopeError::decodingFailed();
  // With exceptions off, a failed parse yields a discarded value, which is tested next.
  json parsed = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) throw ControlEnvelopeError::decodingFailed();
  // Errors from the field helpers pass through as they are; the library's own conversion errors
  // are translated, so callers see one error type for a bad answer.
  try {
    return parsed.get<Record>();
  } catch (const ControlEnvelopeError&) {
    throw;
  } catch (const json::exception&) {
    throw ControlEnvelopeError::decodingFailed();
  }
}

// The template's body is in this source file, so other files can link only against the records
// instantiated here. A new record needs its own line.
template RelayRegisteredSession decodeRendezvousAnswer<RelayRegisteredSession>(ByteView);
template RelaySessionStatus decodeRendezvousAnswer<RelaySessionStatus>(ByteView);
template RelayJoinedSession decodeRendezvousAnswer<RelayJoinedSession>(ByteView);

}  // namespace zanvo
