#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace zanvo {

/// The TLS client settings of every connection to the rendezvous and relay
/// service (https and wss), shared by the whole process as one shared URL
/// session would be: TLS 1.2 or later, the peer's chain checked against the
/// system CA store and its name against the URL's host.
class RelayServiceTLS {
 public:
  /// The context new connections use; never null. Safe from any thread.
  static std::shared_ptr<boost::asio::ssl::context> context();

  /// Trusts exactly the CA certificates in `pem` instead of the system store
  /// (a test's own CA). Connections already open keep their settings.
  /// Throws `TransportError::connectionFailed` when `pem` holds no certificate.
  static void useTrustAnchors(const std::string& pem);

  /// Goes back to the system CA store.
  static void useSystemTrust();
};

}  // namespace zanvo
