#pragma once

#include <exception>

namespace zanvo {

/// The one error of the relay cipher; `what()` is the fixed English text.
class RelayCryptoError : public std::exception {
 public:
  enum class Kind { invalidPeerPublicKey, encryptionFailed, decryptionFailed, sequenceNumberExhausted };

  explicit RelayCryptoError(Kind kind) : kind_(kind) {}

  static RelayCryptoError invalidPeerPublicKey() { return RelayCryptoError(Kind::invalidPeerPublicKey); }
  static RelayCryptoError encryptionFailed() { return RelayCryptoError(Kind::encryptionFailed); }
  static RelayCryptoError decryptionFailed() { return RelayCryptoError(Kind::decryptionFailed); }
  static RelayCryptoError sequenceNumberExhausted() { return RelayCryptoError(Kind::sequenceNumberExhausted); }

  Kind kind() const { return kind_; }

  /// "Invalid Curve25519 ephemeral public key", "AEAD frame encryption
  /// failed", "AEAD frame authentication or decryption failed" or "AEAD nonce
  /// counter exhausted; rekey required".
  const char* what() const noexcept override;

  bool operator==(const RelayCryptoError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

}  // namespace zanvo
