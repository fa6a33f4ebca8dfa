#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <openssl/x509.h>

namespace zanvo {

/// Takes the SubjectPublicKeyInfo out of a certificate with a strict DER walk,
/// and fingerprints certificates. A namespace-like holder; no instances.
struct CertificatePublicKeyInfo {
  CertificatePublicKeyInfo() = delete;

  /// The complete SubjectPublicKeyInfo element (tag, length and content) of the
  /// certificate in `certificateDER`. Only the outer structure is walked: the
  /// Certificate must fill the data exactly, and the TBSCertificate's optional
  /// [0] version, serial, signature, issuer, validity and subject must carry
  /// their tags. Lengths must be definite, minimal and within their parent.
  /// Throws IdentityError::invalidPeerCertificate("Invalid certificate SubjectPublicKeyInfo")
  /// on any structural fault.
  static Bytes spkiDER(ByteView certificateDER);

  /// The fingerprint of a parsed certificate (the first of a peer's chain).
  /// Throws what `spkiDER` throws, and the same error when the certificate
  /// cannot be re-encoded.
  static DeviceFingerprint fingerprint(const X509* certificate);
};

}  // namespace zanvo
