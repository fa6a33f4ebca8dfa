/*
 * Turns discovery, peer and connection state into plain values for the Devices tab to draw. The
 * functions keep nothing between calls and read only their arguments, so a caller has to ask again
 * after a state change. Titles and symbol names are fixed here, while peer names and the waiting
 * and failure messages are carried over from the state unchanged.
 */
#include "Pellimor/ui/shell/state/DevicesTabState.hpp"

namespace pellimor {

bool shouldRunDiscovery(bool sceneActive, MacSidebarTab tab, const ViewerConnectionState& state) {
  return sceneActive && tab == MacSidebarTab::connect && state.is<ViewerConnectionState::Disconnected>();
}

DiscoveryStatusView discoveryStatusView(const BonjourDiscoveryState& state) {
  using Kind = BonjourDiscoveryState::Kind;
  // Idle shares the searching row, so before a search starts the person already reads "Looking for
  // devices…". Only a failure sets the last field, which offers "Try Again".
  switch (state.kind) {
    case Kind::idle:
    case Kind::searching:
      return {DiscoveryStatusView::Kind::looking, "Looking for devices…", "wifi", {}, false};
    case Kind::waiting:
      return {DiscoveryStatusView::Kind::waiting, "Waiting for network access", "wifi", state.text, false};
    case Kind::failed:
      return {DiscoveryStatusView::Kind::failed, "Discovery unavailable", "wifi.exclamationmark", state.text, true};
  }
  // Reached only by a kind outside the listed cases; the result is then the looking kind with
  // empty texts.
  return {};
}

std::vector<NearbyDeviceRowView> nearbyDeviceRows(const std::vector<zanvo::DiscoveredPeer>& peers) {
  std::vector<NearbyDeviceRowView> rows;
  rows.reserve(peers.size());
  for (const auto& peer : peers) {
    NearbyDeviceRowView row;
    row.id = peer.id;
    row.name = peer.name;
    // Any platform other than iOS gets the desktop icon.
    row.platformSymbol = peer.platform == zanvo::ZanvoPlatform::iOS ? "iphone" : "desktopcomputer";
    row.capabilityText = peer.remoteInputSupported ? "Remote Control" : "View Only";
    row.capabilitySymbol = peer.remoteInputSupported ? "cursorarrow.click" : "eye";
    // By identity, as the list's own rule has it: a row whose id equals the
    // last peer's has no divider.
    row.dividerAfter = peer.id != peers.back().id;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> connectingBarText(const ViewerConnectionState& state) {
  if (const auto* connecting = state.as<ViewerConnectionState::Connecting>()) {
    // The name is inserted as it stands, so a target "Studio" gives "Connecting to Studio…".
    return "Connecting to " + connecting->targetName + "…";
  }
  return std::nullopt;
}

std::optional<std::string> errorBannerText(const ViewerConnectionState& state) {
  if (const auto* failed = state.as<ViewerConnectionState::Failed>()) return failed->message;
  return std::nullopt;
}

std::vector<OptionsMenuEntry> optionsMenuEntries(bool downloadsAwaitExport) {
  using Action = OptionsMenuEntry::Action;
  std::vector<OptionsMenuEntry> entries;
  if (downloadsAwaitExport) entries.push_back({Action::downloads, "Downloads", "arrow.down.doc"});
  entries.push_back({Action::refresh, "Refresh", "arrow.clockwise"});
  entries.push_back({Action::connectWithCode, "Connect with Code…", "number"});
  // The fourth value is separatorBefore; the entries above leave it false. Without waiting
  // downloads the menu starts at Refresh.
  entries.push_back({Action::advanced, "Advanced…", "slider.horizontal.3", true});
  return entries;
}

}  // namespace pellimor
