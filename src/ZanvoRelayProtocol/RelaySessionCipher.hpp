#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoRelayProtocol/SessionRole.hpp"
#include "ZanvoRelayProtocol/X25519PrivateKey.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <array>
#include <cstdint>
#include <limits>

namespace zanvo {

/// The end-to-end cipher of one relay session: a ChaCha20-Poly1305 key per
/// direction, derived from an X25519 agreement of both ends' ephemeral keys
/// and both devices' fingerprints, and an implicit frame counter per
/// direction that forms the nonce (4 zero bytes, then the counter as 8 bytes
/// big-endian). Nonces are never sent, so each direction's frames must be
/// opened in the order they were sealed, none lost or repeated. There is no
/// rekeying: a direction whose counter reaches 2^64-1 is finished.
///
/// A frame is the ciphertext followed by the 16-byte tag (n + 16 bytes for n
/// bytes of plaintext). A plain value, owned and serialized by one relay
/// stream; `seal` and `open` touch disjoint state.
class RelaySessionCipher {
 public:
  static constexpr std::size_t keyBytes = 32;
  static constexpr std::size_t tagBytes = 16;
  static constexpr std::size_t nonceBytes = 12;
  static constexpr uint64_t exhaustedCounter = std::numeric_limits<uint64_t>::max();
  using Key = std::array<uint8_t, keyBytes>;

  /// Derives both directions' keys. Both ends pass the same two fingerprints
  /// (the viewer device's and the host device's, whatever the local role);
  /// `role` is this end's.
  /// Throws `RelayCryptoError::invalidPeerPublicKey` when the peer key is not
  /// 32 bytes or the agreement fails.
  RelaySessionCipher(const X25519PrivateKey& localEphemeralPrivateKey, ByteView remoteEphemeralPublicKeyRaw,
                     const DeviceFingerprint& viewerFingerprint, const DeviceFingerprint& serverFingerprint,
                     SessionRole role);

  /// A cipher from its parts, as it stands after some traffic.
  RelaySessionCipher(const Key& sendKey, const Key& receiveKey, uint64_t sendCounter, uint64_t receiveCounter);

  RelaySessionCipher(const RelaySessionCipher&) = default;
  RelaySessionCipher& operator=(const RelaySessionCipher&) = default;
  ~RelaySessionCipher();

  /// Seals the next frame of the send direction under `associatedData`.
  /// The counter advances before encryption, so a frame whose encryption fails
  /// still uses up its number.
  /// Throws `sequenceNumberExhausted` (nothing changes) once the send counter
  /// is 2^64-1, `encryptionFailed` when the cipher fails.
  Bytes seal(ByteView plaintext, ByteView associatedData);

  /// Opens the next frame of the receive direction. The counter advances only
  /// when the frame opens.
  /// Throws `sequenceNumberExhausted` once the receive counter is 2^64-1, and
  /// `decryptionFailed` for a frame shorter than 16 bytes, altered, sealed under
  /// another key or associated data, replayed or out of order.
  Bytes open(ByteView frame, ByteView associatedData);

  const Key& sendKey() const { return sendKey_; }
  const Key& receiveKey() const { return receiveKey_; }
  uint64_t sendCounter() const { return sendCounter_; }
  uint64_t receiveCounter() const { return receiveCounter_; }

  /// The nonce of frame number `counter`.
  static std::array<uint8_t, nonceBytes> nonce(uint64_t counter);

  bool operator==(const RelaySessionCipher&) const = default;

 private:
  Key sendKey_;
  Key receiveKey_;
  uint64_t sendCounter_ = 0;
  uint64_t receiveCounter_ = 0;
};

}  // namespace zanvo
