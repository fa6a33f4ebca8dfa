#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoIdentity/TrustedPeer.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pellimor {

/// The Trusted pane: this device's fingerprint, the paired devices and the
/// trust store's warning. What is copied is always the 47-character colon
/// form, never the 64-digit fingerprint.
struct TrustedDevicesState {
  struct PeerRow {
    zanvo::DeviceFingerprint fingerprint;
    /// The name the device presented: plain text.
    std::string displayName;
    /// The colon form, shown and copied.
    std::string displayString;
    bool operator==(const PeerRow&) const = default;
  };
  std::optional<std::string> warning;
  /// The button's label ("3FA9-C0D1") and what it copies.
  std::string thisDeviceShortCode;
  std::string thisDeviceCopyText;
  std::vector<PeerRow> peers;
  /// "No Trusted Devices" instead of the rows.
  bool showsEmptyState = true;
  bool operator==(const TrustedDevicesState&) const = default;
};

TrustedDevicesState trustedDevicesState(const zanvo::DeviceFingerprint& thisDevice,
                                        const std::vector<zanvo::TrustedPeer>& peers,
                                        const std::optional<std::string>& warning);

}  // namespace pellimor
