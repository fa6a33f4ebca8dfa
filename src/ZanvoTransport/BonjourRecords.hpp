#pragma once

#include "ZanvoRelayProtocol/ZanvoPlatform.hpp"
#include "ZanvoTransport/HostPortEndpoint.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zanvo {

/// A DNS-SD TXT record: string values by key, in the order they were set.
/// Setting an existing key replaces its value in place.
class BonjourTXTRecord {
 public:
  void set(std::string key, std::string value);
  std::optional<std::string> value(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

  bool operator==(const BonjourTXTRecord&) const = default;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

/// What a viewer reads from a host's TXT record.
struct BonjourPeerMetadata {
  ZanvoPlatform platform = ZanvoPlatform::macOS;
  bool remoteInput = true;
  std::string shortFingerprint;

  bool operator==(const BonjourPeerMetadata&) const = default;
};

/// The TXT record of the host's "_pellimor._tcp" service.
struct BonjourTXTCodec {
  /// "v" = "1", "plat" = "macos" or "ios", "input" = "1" or "0", "fp" = the
  /// short fingerprint, in this order.
  static BonjourTXTRecord makeRecord(ZanvoPlatform platform, bool remoteInput, const std::string& shortFingerprint);

  /// iOS only for "plat" exactly "ios"; remote input for "input" exactly "1"
  /// or no "input"; the "fp" text or "UNKNOWN". "v" is not read. Never fails.
  static BonjourPeerMetadata parse(const BonjourTXTRecord& record);
};

/// One host found by browsing, with the service endpoint to connect to.
struct DiscoveredPeer {
  /// Service name + "-" + short fingerprint.
  std::string id;
  std::string name;
  NetworkEndpoint endpoint;
  ZanvoPlatform platform = ZanvoPlatform::macOS;
  bool remoteInputSupported = true;
  std::string shortFingerprint;

  bool operator==(const DiscoveredPeer&) const = default;
};

/// What a browse reports: the complete sorted list, a temporary obstacle, or
/// the end of the browse.
struct BonjourDiscoveryEvent {
  struct Peers {
    std::vector<DiscoveredPeer> list;
    bool operator==(const Peers&) const = default;
  };
  struct Waiting {
    std::string text;
    bool operator==(const Waiting&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Peers, Waiting, Failed> value;

  static BonjourDiscoveryEvent peers(std::vector<DiscoveredPeer> list) { return {Peers{std::move(list)}}; }
  static BonjourDiscoveryEvent waiting(std::string text) { return {Waiting{std::move(text)}}; }
  static BonjourDiscoveryEvent failed(std::string text) { return {Failed{std::move(text)}}; }

  bool operator==(const BonjourDiscoveryEvent&) const = default;
};

}  // namespace zanvo
