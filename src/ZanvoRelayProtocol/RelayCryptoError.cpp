/*
 * Maps each error kind to a string literal, so what() allocates nothing and the returned pointer
 * stays valid after the exception object is gone.
 */
#include "ZanvoRelayProtocol/RelayCryptoError.hpp"

namespace zanvo {

const char* RelayCryptoError::what() const noexcept {
  switch (kind_) {
    case Kind::invalidPeerPublicKey:
      return "Invalid Curve25519 ephemeral public key";
    case Kind::encryptionFailed:
      return "AEAD frame encryption failed";
    case Kind::decryptionFailed:
      return "AEAD frame authentication or decryption failed";
    case Kind::sequenceNumberExhausted:
      return "AEAD nonce counter exhausted; rekey required";
  }
  return "";
}

}  // namespace zanvo
