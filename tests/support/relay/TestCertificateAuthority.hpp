#pragma once

#include <boost/asio/ssl/context.hpp>

#include <string>

namespace zanvo::testing {

/// A throw-away certificate authority and one server certificate it signed
/// for "localhost" and 127.0.0.1, made fresh with OpenSSL (P-256, SHA-256).
/// For test services that speak HTTPS or WSS on loopback.
struct TestCertificateAuthority {
  std::string caCertificatePEM;
  std::string serverCertificatePEM;
  std::string serverPrivateKeyPEM;

  /// Throws std::runtime_error when OpenSSL fails.
  static TestCertificateAuthority make();

  /// A TLS server context that presents the server certificate.
  boost::asio::ssl::context serverContext() const;
};

}  // namespace zanvo::testing
