/*
 * Copies the identity, the peer list and the warning into one comparable value that can be drawn
 * without further lookups.
 */
#include "Pellimor/ui/host/TrustedDevicesViewState.hpp"

namespace pellimor {

TrustedDevicesState trustedDevicesState(const zanvo::DeviceFingerprint& thisDevice,
                                        const std::vector<zanvo::TrustedPeer>& peers,
                                        const std::optional<std::string>& warning) {
  TrustedDevicesState state;
  state.warning = warning;
  state.thisDeviceShortCode = thisDevice.shortFingerprint();
  state.thisDeviceCopyText = thisDevice.formattedColonHex();
  for (const auto& peer : peers) {
    state.peers.push_back({peer.fingerprint, peer.displayName, peer.fingerprint.formattedColonHex()});
  }
  // Derived from the rows just built, so the flag and the list cannot disagree.
  state.showsEmptyState = state.peers.empty();
  return state;
}

}  // namespace pellimor
