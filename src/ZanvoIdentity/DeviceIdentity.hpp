#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoIdentity/OpenSSLHandles.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace zanvo {

/// The certificate and private key that a TLS endpoint presents.
struct TLSIdentity {
  SharedX509 certificate;
  SharedPKey privateKey;

  /// Makes `context` present this identity. Throws
  /// IdentityError::identityCreationFailed when OpenSSL refuses either part.
  void installInto(SSL_CTX* context) const;
  /// The same for one connection.
  void installInto(SSL* connection) const;
};

/// What a verified relay transcript says about its signer.
struct PeerTranscriptIdentity {
  DeviceFingerprint fingerprint;
  /// The certificate's common name, or "Pellimor Peer" when it has none.
  std::string displayName;
  friend bool operator==(const PeerTranscriptIdentity&, const PeerTranscriptIdentity&) = default;
};

/// The device's identity for one run: its P-256 key, the self-signed
/// certificate built for it at start-up, and the fingerprint that names it.
/// Immutable after creation and shared (as `std::shared_ptr<const
/// DeviceIdentity>`) by every listener, connection and relay session.
class DeviceIdentity {
 public:
  /// Memberwise creation; DeviceIdentityStore is the one creator.
  DeviceIdentity(SharedPKey privateKey, SharedX509 certificate, Bytes certificateDER, TLSIdentity secIdentity,
                 DeviceFingerprint fingerprint, std::string commonName);

  const SharedPKey& privateKey() const { return privateKey_; }
  const SharedX509& certificate() const { return certificate_; }
  const Bytes& certificateDER() const { return certificateDER_; }
  const TLSIdentity& secIdentity() const { return secIdentity_; }
  const DeviceFingerprint& fingerprint() const { return fingerprint_; }
  const std::string& commonName() const { return commonName_; }

  /// The identity for TLS options; made each time TLS parameters are made.
  /// Throws IdentityError::identityCreationFailed when key and certificate do not belong together.
  TLSIdentity makeSecProtocolIdentity() const;

  /// DER ECDSA signature over SHA-256 of `transcript`, made with the device key.
  /// Throws IdentityError::signingFailed with OpenSSL's reason ("unknown" when it gives none).
  Bytes signTranscript(ByteView transcript) const;

  /// Checks `signature` over `transcript` with the key of the certificate in
  /// `certificateDER`, and returns the signer's fingerprint and display name.
  /// Only P-256 ECDSA keys are accepted. Validity, issuer and extensions are
  /// not examined: the caller decides trust from the fingerprint.
  /// Throws IdentityError::invalidPeerCertificate with
  /// "Malformed peer X.509 certificate" (not a certificate, or no key),
  /// "Peer transcript signature failed: " + reason (other key type, bad
  /// signature; "signature mismatch" when OpenSSL gives no reason), or what
  /// CertificatePublicKeyInfo::spkiDER throws.
  static PeerTranscriptIdentity verifyTranscript(ByteView transcript, ByteView signature, ByteView certificateDER);

 private:
  SharedPKey privateKey_;
  SharedX509 certificate_;
  Bytes certificateDER_;
  TLSIdentity secIdentity_;
  DeviceFingerprint fingerprint_;
  std::string commonName_;
};

}  // namespace zanvo
