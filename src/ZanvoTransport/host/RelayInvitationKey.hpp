#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoRelayProtocol/RelaySessionCipher.hpp"
#include "ZanvoRelayProtocol/X25519PrivateKey.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace zanvo {

/// The ephemeral X25519 key of one relay invitation, good for exactly one
/// relay cipher. The cipher's nonces are plain frame counters, so two
/// ciphers agreed from one key with one peer would seal different frames
/// under the same key and nonce; the key is therefore given up (wiped) by
/// the first cipher made from it, and each invitation makes a new one.
/// Shared between the invitation's poll and its attach; safe from any thread.
class RelayInvitationKey {
 public:
  /// A fresh key from the system's random source. Throws
  /// `RelayCryptoError::encryptionFailed` when the source fails.
  static std::shared_ptr<RelayInvitationKey> generate();

  /// The public half, as the rendezvous service carries it (32 bytes).
  const Bytes& publicKeyRaw() const { return publicKey_; }

  /// Builds the host's cipher with `viewerPublicKeyRaw` and gives the key
  /// up, whether the agreement worked or not. Throws
  /// `RelayCryptoError::invalidPeerPublicKey` for a key the agreement
  /// refuses, and `RelayCryptoError::invalidPeerPublicKey` as well once the
  /// key has been used.
  RelaySessionCipher makeServerCipher(ByteView viewerPublicKeyRaw, const DeviceFingerprint& viewerFingerprint,
                                      const DeviceFingerprint& serverFingerprint);

  /// False once a cipher was made.
  bool isUnused() const;

 private:
  explicit RelayInvitationKey(X25519PrivateKey key);

  mutable std::mutex mutex_;
  std::optional<X25519PrivateKey> key_;
  Bytes publicKey_;
};

}  // namespace zanvo
