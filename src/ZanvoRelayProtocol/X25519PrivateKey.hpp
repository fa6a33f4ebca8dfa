#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <array>
#include <cstdint>

namespace zanvo {

/// An ephemeral X25519 key pair for one relay session. A plain value: the
/// 32 private bytes and the matching public bytes, wiped when it goes away.
class X25519PrivateKey {
 public:
  static constexpr std::size_t keyBytes = 32;
  using Raw = std::array<uint8_t, keyBytes>;

  /// A fresh key from the system's random source.
  /// Throws `RelayCryptoError::encryptionFailed` if the random source or key
  /// generation fails (nothing can be sealed without a key).
  static X25519PrivateKey generate();

  /// The key with the given 32 private bytes (RFC 7748 scalar).
  /// Throws `RelayCryptoError::invalidPeerPublicKey` unless `raw` is 32 bytes.
  static X25519PrivateKey fromRawRepresentation(ByteView raw);

  X25519PrivateKey(const X25519PrivateKey&) = default;
  X25519PrivateKey& operator=(const X25519PrivateKey&) = default;
  ~X25519PrivateKey();

  /// The private scalar; keep it out of logs and files.
  const Raw& rawRepresentation() const { return privateKey_; }
  /// The public key as the 32 raw bytes a peer expects.
  const Raw& publicKeyRaw() const { return publicKey_; }

  /// The 32-byte X25519 shared secret with `peerPublicKeyRaw`.
  /// Throws `RelayCryptoError::invalidPeerPublicKey` unless the peer key is
  /// 32 bytes, or when the agreement fails (a low-order point gives an all-zero
  /// secret, which is refused).
  Raw sharedSecret(ByteView peerPublicKeyRaw) const;

  bool operator==(const X25519PrivateKey&) const = default;

 private:
  X25519PrivateKey(const Raw& privateKey, const Raw& publicKey) : privateKey_(privateKey), publicKey_(publicKey) {}

  Raw privateKey_;
  Raw publicKey_;
};

}  // namespace zanvo
