#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <cstddef>
#include <string_view>

namespace zanvo {

/// The two contributions of one connection's commit-then-reveal exchange:
/// the viewer's nonce and the host's, 32 random bytes each. The host commits
/// to its nonce before it sees the viewer's, and the viewer sends its nonce
/// only after it holds that commitment, so neither end (nor a party in the
/// middle) can choose its contribution after seeing the other's. Both enter
/// the verification code.
struct PairingNonces {
  static constexpr std::size_t nonceBytes = 32;

  Bytes viewerNonce;
  Bytes hostNonce;

  /// `nonceBytes` bytes from the system's random source. Throws
  /// `std::bad_alloc` in the one way OpenSSL's generator fails (no entropy
  /// or no memory), which nothing downstream could survive either.
  static Bytes randomNonce();

  /// The fixed ASCII label that opens every commitment digest.
  static constexpr std::string_view commitmentLabel = "pellimor-pair-commit-v1";

  /// The host's commitment, SHA-256 of the label, `hostNonce`, the host's
  /// fingerprint text, ":", the viewer's fingerprint text, ":" and
  /// `channelBinding` (32 bytes). Roles fix the order, so a commitment made
  /// for one direction never opens in the other. Never fails.
  static Bytes commitment(ByteView hostNonce, const DeviceFingerprint& host, const DeviceFingerprint& viewer,
                          ByteView channelBinding);

  friend bool operator==(const PairingNonces&, const PairingNonces&) = default;
};

}  // namespace zanvo
