#pragma once

#include <string_view>

namespace zanvo {

/// The fixed ASCII labels of the relay protocol. Every device that is to talk
/// to another must use exactly these bytes: changing one breaks every relay
/// session with a device that has the old value.
struct RelayLabels {
  /// Opens the salt of the relay key derivation (22 bytes).
  static constexpr std::string_view keyDerivationSalt = "pellimor-relay-salt-v1";
  /// HKDF info of the viewer-to-host key (16 bytes).
  static constexpr std::string_view viewerToServerInfo = "pellimor-v2s-key";
  /// HKDF info of the host-to-viewer key (16 bytes).
  static constexpr std::string_view serverToViewerInfo = "pellimor-s2v-key";
  /// Opens the associated data of every relay frame, before the session
  /// identifier (20 bytes).
  static constexpr std::string_view frame = "pellimor-relay-frame";
  /// Opens the transcript that both ends sign to prove their identity over a
  /// relay session (29 bytes).
  static constexpr std::string_view transcript = "pellimor-relay-transcript-v01";
};

static_assert(RelayLabels::keyDerivationSalt.size() == 22);
static_assert(RelayLabels::viewerToServerInfo.size() == 16);
static_assert(RelayLabels::serverToViewerInfo.size() == 16);
static_assert(RelayLabels::viewerToServerInfo != RelayLabels::serverToViewerInfo);
static_assert(RelayLabels::frame.size() == 20);
static_assert(RelayLabels::transcript.size() == 29);

}  // namespace zanvo
