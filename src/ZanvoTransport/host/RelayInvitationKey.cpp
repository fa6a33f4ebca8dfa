/*
 * Keeps a one-time private key until makeServerCipher takes it out, and copies the public half at
 * construction so that it can still be read afterwards.
 */
#include "ZanvoTransport/host/RelayInvitationKey.hpp"

#include "ZanvoRelayProtocol/RelayCryptoError.hpp"

namespace zanvo {

std::shared_ptr<RelayInvitationKey> RelayInvitationKey::generate() {
  return std::shared_ptr<RelayInvitationKey>(new RelayInvitationKey(X25519PrivateKey::generate()));
}

RelayInvitationKey::RelayInvitationKey(X25519PrivateKey key)
    : key_(std::move(key)), publicKey_(key_->publicKeyRaw().begin(), key_->publicKeyRaw().end()) {}

RelaySessionCipher RelayInvitationKey::makeServerCipher(ByteView viewerPublicKeyRaw,
                                                        const DeviceFingerprint& viewerFingerprint,
                                                        const DeviceFingerprint& serverFingerprint) {
  std::optional<X25519PrivateKey> key;
  {
    std::lock_guard lock(mutex_);
    // The swap leaves `key_` empty before the lock is released, so of two threads calling at once
    // one gets the key and the other throws; the agreement itself runs unlocked.
    key.swap(key_);
  }
  if (!key) throw RelayCryptoError::invalidPeerPublicKey();
  // `key` wipes itself when it goes out of scope, on success and failure.
  return RelaySessionCipher(*key, viewerPublicKeyRaw, viewerFingerprint, serverFingerprint, SessionRole::server);
}

bool RelayInvitationKey::isUnused() const {
  std::lock_guard lock(mutex_);
  return key_.has_value();
}

}  // namespace zanvo
