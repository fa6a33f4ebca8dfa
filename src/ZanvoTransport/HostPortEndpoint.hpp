#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace zanvo {

/// Where a connection can be opened: a host and port, or a DNS-SD service
/// (with the address and port it resolved to).
struct NetworkEndpoint {
  struct HostPort {
    std::string host;
    uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
  };
  struct Service {
    std::string name;
    std::string type;
    std::string domain;
    int interfaceIndex = -1;
    /// Resolved target; empty and 0 when the service did not resolve.
    std::string hostName;
    std::string address;
    uint16_t port = 0;
    bool operator==(const Service&) const = default;
  };
  std::variant<HostPort, Service> value;

  bool operator==(const NetworkEndpoint&) const = default;
};

/// A direct target typed by the user: a host name or address and a port.
struct HostPortEndpoint {
  static constexpr uint16_t defaultTLSPort = 5901;
  static constexpr uint16_t defaultVeNCryptPort = 5900;

  std::string host;
  uint16_t port = 0;

  /// The host-and-port endpoint, the host text unchanged (callers trim it).
  /// Throws `TransportError::invalidPort(0)` for port 0.
  NetworkEndpoint makeNWEndpoint() const;

  bool operator==(const HostPortEndpoint&) const = default;
};

/// JSON form {"host": text, "port": 0...65535}; other keys are ignored.
/// Reading throws `ControlEnvelopeError::decodingFailed` when either key is
/// missing or of another type.
void to_json(nlohmann::json& json, const HostPortEndpoint& value);
void from_json(const nlohmann::json& json, HostPortEndpoint& value);

}  // namespace zanvo

template <>
struct std::hash<zanvo::HostPortEndpoint> {
  std::size_t operator()(const zanvo::HostPortEndpoint& e) const noexcept {
    return std::hash<std::string>{}(e.host) * 31 + e.port;
  }
};
