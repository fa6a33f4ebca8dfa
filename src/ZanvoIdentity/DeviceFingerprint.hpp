#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace zanvo {

/// The name of a device everywhere: SHA-256 of its certificate's
/// SubjectPublicKeyInfo DER, as 64 lower-case hex digits.
///
/// Equality and hashing are those of the text, exact and case-sensitive. Only
/// the text constructor lower-cases; a fingerprint read from JSON keeps the
/// text exactly as found.
class DeviceFingerprint {
 public:
  DeviceFingerprint() = default;

  /// Stores `sha256Hex` lower-cased (ASCII letters only); no check of length or digits.
  explicit DeviceFingerprint(std::string_view sha256Hex);

  /// SHA-256 of `spkiDER`, hex-encoded in lower case; the bytes are not validated.
  static DeviceFingerprint fromSPKIDER(ByteView spkiDER);

  /// A fingerprint holding `text` exactly, with no case change (the decoded form).
  static DeviceFingerprint verbatim(std::string text);

  const std::string& sha256Hex() const { return sha256Hex_; }

  /// First 8 hex digits upper-cased, split 4 + "-" + rest ("3FA9-C0D1"; "abc" gives "ABC-").
  std::string shortFingerprint() const;
  /// The same text as `shortFingerprint()`.
  std::string shortID() const { return shortFingerprint(); }
  /// The same text as `shortFingerprint()`: what the value shows in messages and logs.
  std::string description() const { return shortFingerprint(); }
  /// The first 16 two-digit groups, upper-cased, joined by ":" (47 characters for a full fingerprint).
  std::string formattedColonHex() const;

  /// The JSON form {"sha256Hex": text}.
  nlohmann::json toJSON() const;
  /// Reads the JSON form: an object whose "sha256Hex" is a string (other keys ignored).
  /// Returns nullopt for anything else. The text is kept exactly.
  static std::optional<DeviceFingerprint> fromJSON(const nlohmann::json& value);

  /// The six-digit verification code of two devices, "ddd ddd"; symmetric in its
  /// arguments, defined for any texts (equal ones included). Never fails.
  static std::string pairingCode(const DeviceFingerprint& local, const DeviceFingerprint& remote);

  /// The fixed 16-byte ASCII label that opens the verification-code digest.
  static constexpr std::string_view pairingCodeLabel = "pellimor-pair-v1";

  /// The verification code of two devices on one live channel: the two
  /// fingerprints in the same order-independent form as `pairingCode`,
  /// followed by `channelBinding`, a value both ends of this one channel
  /// share and nobody else can choose (a TLS exporter value, the relay
  /// session's transcript). A party in the middle holds two channels with
  /// two different values, so each end shows it a different code, and
  /// matching them takes a fresh handshake with the other end per guess.
  /// "ddd ddd"; never fails.
  static std::string pairingCode(const DeviceFingerprint& local, const DeviceFingerprint& remote,
                                 ByteView channelBinding);

  /// The fixed 16-byte ASCII label that opens the channel-bound code's digest.
  static constexpr std::string_view channelPairingCodeLabel = "pellimor-pair-v2";

  /// The verification code of two devices after a commit-then-reveal
  /// exchange on one live channel: the two fingerprints in the same
  /// order-independent form as `pairingCode`, ":", `channelBinding`, then
  /// the viewer's and the host's 32-byte nonces (`PairingNonces`). The
  /// channel-bound code alone is known to both ends as soon as the channel
  /// is up, so a party in the middle that can choose its key late could
  /// search for a key that matches; the host's nonce arrives only after the
  /// viewer's nonce went out, and the viewer's only after the host had
  /// committed, so no end can steer this code. "ddd ddd"; never fails.
  static std::string pairingCode(const DeviceFingerprint& local, const DeviceFingerprint& remote,
                                 ByteView channelBinding, ByteView viewerNonce, ByteView hostNonce);

  /// The fixed 16-byte ASCII label that opens the exchanged code's digest.
  static constexpr std::string_view exchangedPairingCodeLabel = "pellimor-pair-v3";

  friend bool operator==(const DeviceFingerprint&, const DeviceFingerprint&) = default;

 private:
  std::string sha256Hex_;
};

/// Writes `description()`.
std::ostream& operator<<(std::ostream& out, const DeviceFingerprint& fingerprint);

/// Lower-case hex of `bytes`, two digits per byte.
std::string hexLowercase(ByteView bytes);

/// SHA-256 of `bytes`.
Bytes sha256(ByteView bytes);

}  // namespace zanvo

template <>
struct std::hash<zanvo::DeviceFingerprint> {
  std::size_t operator()(const zanvo::DeviceFingerprint& f) const noexcept {
    return std::hash<std::string>{}(f.sha256Hex());
  }
};
