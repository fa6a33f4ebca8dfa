#pragma once

#include "ZanvoTransport/ConnectionParameters.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace zanvo {

/// How one TLS context is configured.
struct TLSContextOptions {
  bool isServer = false;
  int minimumVersion = TLS1_3_VERSION;
  int maximumVersion = TLS1_3_VERSION;
  /// The local certificate and its key; null presents none.
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> privateKey;
  /// Server: ask for the peer's certificate and fail the handshake without
  /// one. A client always takes the server's certificate.
  bool requirePeerCertificate = false;
  /// Server: ask for a certificate but accept none (its absence then fails
  /// verification, not the handshake).
  bool requestPeerCertificate = false;
  /// The one application protocol offered (client) or accepted (server); a
  /// server refuses a client that does not offer it. Empty: no ALPN.
  std::string alpn;
};

/// Builds TLS contexts. Certificates are accepted during the handshake
/// whatever they are: there is no authority, and the peer is judged by a
/// `PeerVerifier` once the handshake is done and before any application byte.
///
/// Server contexts issue no session tickets and keep no session cache; a
/// context that allows TLS 1.2 offers only the AEAD suites with forward
/// secrecy of `tls12CipherSuites`.
class TLSContextFactory {
 public:
  /// The TLS 1.2 suites (ECDHE with AES-GCM or ChaCha20-Poly1305, for ECDSA
  /// and RSA certificates); TLS 1.3 suites are all AEAD already.
  static constexpr std::string_view tls12CipherSuites =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

  /// Throws `TransportError::connectionFailed` with OpenSSL's text when the
  /// context refuses an option or the identity.
  static std::shared_ptr<TLSContext> make(const TLSContextOptions& options);
};

}  // namespace zanvo
