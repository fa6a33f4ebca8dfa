/*
 * Converts host details to TXT entries and back, and checks host and port pairs read from JSON.
 * Parsing a TXT record falls back to defaults, whereas JSON of the wrong shape is refused with an
 * exception.
 */
#include "ZanvoTransport/BonjourRecords.hpp"

#include "ZanvoRelayProtocol/ControlEnvelopeError.hpp"
#include "ZanvoTransport/TransportError.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace zanvo {

void BonjourTXTRecord::set(std::string key, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
  if (it != entries_.end()) {
    it->second = std::move(value);
  } else {
    entries_.emplace_back(std::move(key), std::move(value));
  }
}

std::optional<std::string> BonjourTXTRecord::value(std::string_view key) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

BonjourTXTRecord BonjourTXTCodec::makeRecord(ZanvoPlatform platform, bool remoteInput,
                                             const std::string& shortFingerprint) {
  BonjourTXTRecord record;
  record.set("v", "1");
  record.set("plat", platform == ZanvoPlatform::iOS ? "ios" : "macos");
  record.set("input", remoteInput ? "1" : "0");
  record.set("fp", shortFingerprint);
  return record;
}

BonjourPeerMetadata BonjourTXTCodec::parse(const BonjourTXTRecord& record) {
  BonjourPeerMetadata metadata;
  // A missing key gives an empty optional, which compares unequal to the text and so falls to
  // macOS.
  metadata.platform = record.value("plat") == "ios" ? ZanvoPlatform::iOS : ZanvoPlatform::macOS;
  const auto input = record.value("input");
  // Both "0" and an unexpected text such as "yes" turn remote input off.
  metadata.remoteInput = !input || *input == "1";
  metadata.shortFingerprint = record.value("fp").value_or("UNKNOWN");
  return metadata;
}

NetworkEndpoint HostPortEndpoint::makeNWEndpoint() const {
  // Port 0 passes the JSON range check below, so it is refused here, before an endpoint is built.
  if (port == 0) throw TransportError::invalidPort(0);
  return NetworkEndpoint{NetworkEndpoint::HostPort{host, port}};
}

void to_json(nlohmann::json& json, const HostPortEndpoint& value) {
  json = nlohmann::json{{"host", value.host}, {"port", value.port}};
}

void from_json(const nlohmann::json& json, HostPortEndpoint& value) {
  if (!json.is_object()) throw ControlEnvelopeError::decodingFailed();
  auto host = json.find("host");
  auto port = json.find("port");
  if (host == json.end() || !host->is_string() || port == json.end() || !port->is_number_integer()) {
    throw ControlEnvelopeError::decodingFailed();
  }
  // Read wide and checked before narrowing: 70000 cast straight to 16 bits would become 4464. The
  // target is written only after the checks, so refused input leaves it unchanged.
  const auto number = port->get<int64_t>();
  if (number < 0 || number > 65535) throw ControlEnvelopeError::decodingFailed();
  value.host = host->get<std::string>();
  value.port = static_cast<uint16_t>(number);
}

}  // namespace zanvo
