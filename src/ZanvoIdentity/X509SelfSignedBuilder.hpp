#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <string_view>

namespace zanvo {

/// A built certificate and the fingerprint of the key it carries.
struct BuiltCertificate {
  Bytes certificateDER;
  DeviceFingerprint fingerprint;
  friend bool operator==(const BuiltCertificate&, const BuiltCertificate&) = default;
};

/// Writes the device's self-signed X.509 v3 certificate byte by byte and signs
/// it with the device key (ECDSA with SHA-256). Stateless.
///
/// The certificate: random 16-byte positive serial, ecdsa-with-SHA256, issuer
/// and subject CN = the common name, validity from one day back to
/// `validityYears` calendar years ahead, the P-256 key, and the extensions
/// basicConstraints (critical, not a CA), keyUsage (critical,
/// digitalSignature), extKeyUsage (serverAuth, clientAuth) and subjectAltName
/// (URI "urn:pellimor:device:" + fingerprint, DNS "localhost").
struct X509SelfSignedBuilder {
  X509SelfSignedBuilder() = delete;

  /// The URI prefix of the device's subjectAltName.
  static constexpr std::string_view deviceURNPrefix = "urn:pellimor:device:";

  /// Builds a certificate for `privateKey` (a P-256 key that can sign).
  /// Throws IdentityError::publicKeyExportFailed (no key, or not a 65-byte
  /// uncompressed point) and IdentityError::signingFailed.
  static BuiltCertificate buildCertificateDER(const EVP_PKEY* privateKey, std::string_view commonName,
                                              int validityYears);

  /// The same with the start time and the serial's 16 random bytes given.
  static BuiltCertificate buildCertificateDER(const EVP_PKEY* privateKey, std::string_view commonName,
                                              int validityYears, std::chrono::system_clock::time_point now,
                                              std::array<uint8_t, 16> serialRandom);

  /// The 91-byte SubjectPublicKeyInfo of a P-256 key. Throws
  /// IdentityError::publicKeyExportFailed when the key cannot be exported or is
  /// not a 65-byte uncompressed point.
  static Bytes spkiDER(const EVP_PKEY* publicKey);

  /// The fingerprint of a parsed certificate; as CertificatePublicKeyInfo::fingerprint.
  static DeviceFingerprint fingerprint(const X509* certificate);

  /// The serial's content bytes: the first byte forced into 0x01-0x7F
  /// (b & 0x7F when b & 0x7E is non-zero, else 0x01).
  static std::array<uint8_t, 16> serialNumberBytes(std::array<uint8_t, 16> random);

  /// `now` plus `years` calendar years in the local time zone (or years * 365
  /// days when the calendar cannot produce the date).
  static std::chrono::system_clock::time_point notAfter(std::chrono::system_clock::time_point now, int years);

  /// The [3] extensions element for a device with fingerprint `fingerprint`.
  static Bytes extensions(const DeviceFingerprint& fingerprint);
};

}  // namespace zanvo
