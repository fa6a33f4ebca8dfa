#pragma once

#include "Pellimor/models/host/HostSettings.hpp"
#include "Pellimor/models/host/MacDisplayInfo.hpp"
#include "Pellimor/models/host/MacHostLifecycleState.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellimor {

/// The display picker's selection: the display being switched to while a
/// switch is pending, else the active one; none shows no selection.
std::optional<uint32_t> displaySelection(std::optional<uint32_t> requestedDisplayID,
                                         std::optional<uint32_t> activeDisplayID);

/// A port as its field shows it: decimal, no digit grouping ("5901").
std::string portText(uint16_t port);
/// What an edit of a port field stores: the trimmed text as a decimal port
/// (an optional leading "+"), or none when the edit is to be ignored (empty,
/// not a number, 0, above 65535) or the port already holds that value.
std::optional<uint16_t> portToStore(std::string_view text, uint16_t current);

/// The controller's state that the "Screen & Control" section reads.
struct ScreenControlInput {
  std::vector<MacDisplayInfo> availableDisplays;
  std::optional<uint32_t> activeDisplayID;
  std::optional<uint32_t> requestedDisplayID;
  HostSettings settings;
  bool isRemoteAccessEnabled = false;
  MacHostLifecycleState lifecycle;
};

struct ScreenControlState {
  struct DisplayEntry {
    uint32_t displayID = 0;
    std::string title;
    bool operator==(const DisplayEntry&) const = default;
  };
  /// The display row, while any display is listed.
  bool showsDisplayRow = false;
  std::vector<DisplayEntry> displays;
  std::optional<uint32_t> selectedDisplay;
  /// A switch is in progress.
  bool showsSwitchProgress = false;
  bool allowControl = true;
  bool blockSystemShortcuts = false;
  /// The "Advanced" group is editable only while sharing is stopped.
  bool advancedEnabled = false;
  std::string listenPortText;
  bool showsVeNCryptPort = false;
  std::string vencryptPortText;
  std::string relayAddress;
  /// Also locked while Remote Access is on.
  bool relayAddressEnabled = false;
  zanvo::ClipboardPolicy clipboardPolicy = zanvo::ClipboardPolicy::off;
  bool vencryptInterop = false;
  /// "Enable VeNCrypt X.509 Interop (Port 5900)".
  std::string interopToggleTitle;
  zanvo::FileTransferPolicy fileTransferPolicy = zanvo::FileTransferPolicy::disabled;
  /// The shared folder row, while file transfer is not off.
  bool showsFolderRow = false;
  std::string folderPath;
  bool operator==(const ScreenControlState&) const = default;
};
ScreenControlState screenControlState(const ScreenControlInput& input);

}  // namespace pellimor
