#pragma once

#include "Pellimor/models/viewer/ViewerConnectionState.hpp"
#include "Pellimor/ui/shell/state/MacSidebarTab.hpp"
#include "ZanvoTransport/BonjourRecords.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pellimor {

/// Bonjour discovery runs only while the window is active, the Devices tab
/// is selected and the viewer is disconnected (not connecting, connected or
/// showing a failure).
bool shouldRunDiscovery(bool sceneActive, MacSidebarTab tab, const ViewerConnectionState& state);

/// What stands in place of the nearby rows while no peer is listed.
struct DiscoveryStatusView {
  enum class Kind { looking, waiting, failed };
  Kind kind = Kind::looking;
  std::string title;
  std::string symbol;
  /// The platform's message (waiting, failed), else empty.
  std::string message;
  bool showsTryAgain = false;
  bool operator==(const DiscoveryStatusView&) const = default;
};
DiscoveryStatusView discoveryStatusView(const BonjourDiscoveryState& state);

/// One nearby host's row.
struct NearbyDeviceRowView {
  std::string id;
  /// The peer's own name, shown as plain text.
  std::string name;
  std::string platformSymbol;
  std::string capabilityText;
  std::string capabilitySymbol;
  /// A divider follows the row (every row but the list's last).
  bool dividerAfter = false;
  bool operator==(const NearbyDeviceRowView&) const = default;
};
std::vector<NearbyDeviceRowView> nearbyDeviceRows(const std::vector<zanvo::DiscoveredPeer>& peers);

/// "Connecting to <name>…" while connecting, else none.
std::optional<std::string> connectingBarText(const ViewerConnectionState& state);
/// The failure's message while the state is `failed`, else none.
std::optional<std::string> errorBannerText(const ViewerConnectionState& state);

/// The Options menu's own entries (the account's come from the account
/// section).
struct OptionsMenuEntry {
  enum class Action { downloads, refresh, connectWithCode, advanced };
  Action action;
  std::string title;
  std::string symbol;
  bool separatorBefore = false;
  bool operator==(const OptionsMenuEntry&) const = default;
};
std::vector<OptionsMenuEntry> optionsMenuEntries(bool downloadsAwaitExport);

}  // namespace pellimor
