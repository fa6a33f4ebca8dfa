#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace zanvo {

/// The one error of the identity module (device key, certificate, keychain,
/// trust store), also thrown by the transport's peer verification.
///
/// Each case is made by the static function of its name; `what()` is the
/// case's fixed English text with its payload. Two errors are equal when case
/// and payload are equal.
class IdentityError : public std::exception {
 public:
  enum class Kind {
    keyGenerationFailed,          // reason
    publicKeyExportFailed,        // reason
    signingFailed,                // reason
    keychainFailure,              // status, operation
    trustStorePersistenceFailed,  // operation, detail
    invalidPeerCertificate,       // reason
    untrustedPeer,                // fingerprint (a text naming the device)
    pairingRejected,              // fingerprint (a text naming the device)
    certificateCreationFailed,
    identityCreationFailed,
  };

  /// "Failed to generate P-256 device key: " + reason
  static IdentityError keyGenerationFailed(std::string reason);
  /// "Failed to export device public key: " + reason
  static IdentityError publicKeyExportFailed(std::string reason);
  /// "Failed to sign device certificate: " + reason (certificates and transcripts alike)
  static IdentityError signingFailed(std::string reason);
  /// "Keychain " + operation + " failed with OSStatus " + status; operation is "lookup" or "create".
  static IdentityError keychainFailure(int32_t status, std::string operation);
  /// "Trust store " + operation + " failed: " + detail
  static IdentityError trustStorePersistenceFailed(std::string operation, std::string detail);
  /// "Invalid peer TLS certificate: " + reason
  static IdentityError invalidPeerCertificate(std::string reason);
  /// "Untrusted peer device " + fingerprint (the transport passes the peer's shortID)
  static IdentityError untrustedPeer(std::string fingerprint);
  /// "Pairing rejected for device " + fingerprint
  static IdentityError pairingRejected(std::string fingerprint);
  /// "Security.framework rejected generated X.509 certificate"
  static IdentityError certificateCreationFailed();
  /// "Failed to construct SecIdentity from certificate and private key"
  static IdentityError identityCreationFailed();

  Kind kind() const { return kind_; }
  /// The reason of the reason-carrying cases; empty otherwise.
  const std::string& reason() const;
  /// The status of `keychainFailure`; 0 otherwise.
  int32_t status() const { return status_; }
  /// The operation of `keychainFailure` and `trustStorePersistenceFailed`; empty otherwise.
  const std::string& operation() const;
  /// The detail of `trustStorePersistenceFailed`; empty otherwise.
  const std::string& detail() const;
  /// The device text of `untrustedPeer` and `pairingRejected`; empty otherwise.
  const std::string& fingerprint() const;

  const char* what() const noexcept override { return message_.c_str(); }
  /// The same text as `what()`.
  const std::string& description() const { return message_; }

  friend bool operator==(const IdentityError& a, const IdentityError& b) {
    return a.kind_ == b.kind_ && a.first_ == b.first_ && a.second_ == b.second_ && a.status_ == b.status_;
  }

 private:
  IdentityError(Kind kind, std::string first, std::string second, int32_t status);

  Kind kind_;
  std::string first_;
  std::string second_;
  int32_t status_ = 0;
  std::string message_;
};

}  // namespace zanvo
