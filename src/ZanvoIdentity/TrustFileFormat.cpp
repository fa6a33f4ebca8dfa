/*
 * Turns trusted-peer records into JSON bytes and back, reporting decoding faults as text in the
 * result. Incoming bytes pass a size check and a nesting scan before the parser sees them, then
 * each array element goes through readRecord. Decoding is all or nothing: one bad record discards
 * the whole file. Encoding writes the same five keys that readRecord demands, so a key changed on
 * one side must change on the other.
 */
#include "ZanvoIdentity/TrustFileFormat.hpp"

#include <nlohmann/json.hpp>

namespace zanvo {

namespace {

using nlohmann::json;

// Real files nest three levels; refusing deep nesting before parsing keeps a
// hostile file from exhausting the stack in the JSON library's recursion.
constexpr int kMaximumNesting = 64;

// Counts open brackets and braces outside strings without checking that they pair up, which is
// left to the parser. 64 opening brackets in a row pass; the 65th returns false.
bool nestingWithinLimit(ByteView text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (uint8_t c : text) {
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote does not end the string:
      // in ["\"["] the second bracket is text and the depth stays 1.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaximumNesting) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Returns the rest of an error sentence, or nullopt on success; decode puts "Record 2 " before it,
// counting from zero. `peer` is filled only after all checks pass.
std::optional<std::string> readRecord(const json& value, TrustedPeer& peer) {
  if (!value.is_object()) return "is not an object";
  const char* keys[] = {"fingerprint", "displayName", "pairedAt", "lastSeenAt", "allowRemoteInput"};
  for (const char* key : keys) {
    // Checking presence first lets the at() calls below run without throwing.
    if (!value.contains(key)) return std::string("has no key \"") + key + "\"";
  }
  const auto fingerprint = DeviceFingerprint::fromJSON(value.at("fingerprint"));
  if (!fingerprint) return "has a \"fingerprint\" that is not an object with a string \"sha256Hex\"";
  const json& name = value.at("displayName");
  if (!name.is_string()) return "has a \"displayName\" that is not a string";
  const json& remote = value.at("allowRemoteInput");
  if (!remote.is_boolean()) return "has an \"allowRemoteInput\" that is not a boolean";
  std::optional<TrustedPeer::Date> dates[2];
  const char* dateKeys[] = {"pairedAt", "lastSeenAt"};
  for (int i = 0; i < 2; ++i) {
    const json& date = value.at(dateKeys[i]);
    if (!date.is_number()) return std::string("has a \"") + dateKeys[i] + "\" that is not a number";
    dates[i] = dateFromReferenceSeconds(date.get<double>());
    if (!dates[i]) return std::string("has a \"") + dateKeys[i] + "\" out of range";
  }
  peer.fingerprint = *fingerprint;
  peer.displayName = name.get<std::string>();
  peer.pairedAt = *dates[0];
  peer.lastSeenAt = *dates[1];
  peer.allowRemoteInput = remote.get<bool>();
  return std::nullopt;
}

}  // namespace

json TrustFileFormat::toJSON(const TrustedPeer& peer) {
  return json{{"fingerprint", peer.fingerprint.toJSON()},
              {"displayName", peer.displayName},
              {"pairedAt", secondsSinceReferenceDate(peer.pairedAt)},
              {"lastSeenAt", secondsSinceReferenceDate(peer.lastSeenAt)},
              {"allowRemoteInput", peer.allowRemoteInput}};
}

Bytes TrustFileFormat::encode(const std::vector<TrustedPeer>& peers) {
  json array = json::array();
  for (const auto& peer : peers) array.push_back(toJSON(peer));
  // Display names come from peers' certificates and may hold any bytes:
  // replace what is not UTF-8 instead of failing the whole write.
  return bytesOf(array.dump(-1, ' ', false, json::error_handler_t::replace));
}

TrustFileFormat::Decoded TrustFileFormat::decode(ByteView file) {
  Decoded out;
  if (file.size() > maximumFileSize) {
    out.error = "The file is larger than " + std::to_string(maximumFileSize) + " bytes.";
    return out;
  }
  if (!nestingWithinLimit(file)) {
    out.error = "The file nests more than " + std::to_string(kMaximumNesting) + " levels.";
    return out;
  }
  // The last argument turns parser exceptions off; bad text, an empty file included, yields a
  // discarded value instead.
  const json document = json::parse(file.begin(), file.end(), nullptr, false);
  if (document.is_discarded()) {
    out.error = "The file is not valid JSON.";
    return out;
  }
  if (!document.is_array()) {
    out.error = "The file is not an array of trusted devices.";
    return out;
  }
  std::vector<TrustedPeer> peers;
  peers.reserve(document.size());
  for (std::size_t i = 0; i < document.size(); ++i) {
    TrustedPeer peer;
    if (auto fault = readRecord(document[i], peer)) {
      out.error = "Record " + std::to_string(i) + " " + *fault + ".";
      return out;
    }
    // Records sharing a fingerprint are all kept here; the store's recordsOf lets the last one
    // win.
    peers.push_back(std::move(peer));
  }
  out.peers = std::move(peers);
  return out;
}

}  // namespace zanvo
