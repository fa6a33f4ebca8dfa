/*
 * Draws random nonces and hashes the host's commitment over a message joined from label, nonce,
 * fingerprints and channel binding.
 */
#include "ZanvoIdentity/PairingNonces.hpp"

#include <openssl/rand.h>

#include <new>

namespace zanvo {

Bytes PairingNonces::randomNonce() {
  Bytes nonce(nonceBytes);
  // RAND_bytes returns 1 only on success, so a nonce that was not properly filled is never
  // returned.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) throw std::bad_alloc();
  return nonce;
}

Bytes PairingNonces::commitment(ByteView hostNonce, const DeviceFingerprint& host, const DeviceFingerprint& viewer,
                                ByteView channelBinding) {
  // The label's 23 characters go in without a terminating null.
  Bytes message(commitmentLabel.begin(), commitmentLabel.end());
  message.insert(message.end(), hostNonce.begin(), hostNonce.end());
  message.insert(message.end(), host.sha256Hex().begin(), host.sha256Hex().end());
  message.push_back(':');
  message.insert(message.end(), viewer.sha256Hex().begin(), viewer.sha256Hex().end());
  message.push_back(':');
  message.insert(message.end(), channelBinding.begin(), channelBinding.end());
  return sha256(message);
}

}  // namespace zanvo
