#pragma once

#include "ZanvoRelayProtocol/ClipboardPolicy.hpp"
#include "ZanvoRelayProtocol/FileTransferPolicy.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace pellimor {

/// The relay service's base URL this build was configured with.
std::string defaultRelayServiceURL();

/// The host's settings with their defaults, in one place. Everything but the
/// guardrail and the remote-input switch is read at the next start of
/// sharing; a change while sharing leaves the running listener alone.
struct HostSettings {
  /// The native TLS port.
  uint16_t listenPort = 5901;
  /// Also serve standard VNC viewers (VeNCrypt X509None).
  bool enableVeNCryptInterop = false;
  uint16_t vencryptPort = 5900;
  /// Relay address for one-time codes, as typed.
  std::string relayURLInput = defaultRelayServiceURL();
  zanvo::ClipboardPolicy clipboardPolicy = zanvo::ClipboardPolicy::off;
  zanvo::FileTransferPolicy fileTransferPolicy = zanvo::FileTransferPolicy::disabled;
  /// The root of file transfer; empty means the per-user default
  /// (`defaultSharedFolderURL()`), which the controller fills in.
  std::filesystem::path sharedFolderURL;
  bool allowRemoteInput = true;
  /// Refuse the system escape shortcuts from viewers.
  bool blockSystemEscapeShortcuts = false;

  bool operator==(const HostSettings&) const = default;
};

}  // namespace pellimor
