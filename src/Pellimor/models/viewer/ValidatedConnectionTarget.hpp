#pragma once

#include <boost/url/url.hpp>

#include <cstdint>
#include <string>

namespace pellimor {

/// How a direct target is reached: the native TLS road, or VeNCrypt X509None
/// to a standard VNC server.
enum class DirectTransportMode { zanvoTLS, vencryptX509 };

/// A host and port from the connection sheet, already checked there.
struct ValidatedDirectTarget {
  DirectTransportMode mode = DirectTransportMode::zanvoTLS;
  /// As typed; the endpoint uses it trimmed, labels keep it as it is.
  std::string host;
  uint16_t port = 0;
  bool operator==(const ValidatedDirectTarget&) const = default;
};

/// A one-time code from the connection sheet: the relay service's base URL
/// and the normalised code.
struct ValidatedRelayTarget {
  boost::urls::url relayURL;
  std::string sessionCode;
  bool operator==(const ValidatedRelayTarget&) const = default;
};

}  // namespace pellimor
