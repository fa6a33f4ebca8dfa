#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace zanvo {

/// A paired device, as the trust store keeps it.
struct TrustedPeer {
  /// Dates carry microseconds: the trust file writes them as fractional
  /// seconds since 2001-01-01 00:00:00 UTC, and a double holds microseconds
  /// of present-day dates exactly enough to read back the same value.
  using Date = std::chrono::sys_time<std::chrono::microseconds>;

  /// The paired device; the record's identity.
  DeviceFingerprint fingerprint;
  /// The name the device presented when it was approved.
  std::string displayName;
  /// When the pairing was approved.
  Date pairedAt{};
  /// When the device last connected.
  Date lastSeenAt{};
  /// Whether this device, as a viewer, may drive this host's pointer and keyboard.
  bool allowRemoteInput = false;

  /// The record's identity: `fingerprint.sha256Hex()`.
  const std::string& id() const { return fingerprint.sha256Hex(); }

  /// The current time at the precision of `Date`.
  static Date now() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

  friend bool operator==(const TrustedPeer&, const TrustedPeer&) = default;
};

/// Seconds since 2001-01-01 00:00:00 UTC, with fractions.
double secondsSinceReferenceDate(TrustedPeer::Date date);

/// The date `seconds` after 2001-01-01 00:00:00 UTC, rounded to the nearest
/// microsecond; nullopt for a number that is not finite or lies beyond
/// +/- 100,000 years.
std::optional<TrustedPeer::Date> dateFromReferenceSeconds(double seconds);

}  // namespace zanvo
