/*
 * Maps the host's settings and running state to plain values for the settings controls, and parses
 * port edits on the way back. It changes no setting itself: portToStore only returns the value to
 * store, and screenControlState builds a fresh state from its input on each call.
 */
#include "Pellimor/ui/host/HostSettingsViewState.hpp"

#include <charconv>

namespace pellimor {

std::optional<uint32_t> displaySelection(std::optional<uint32_t> requestedDisplayID,
                                         std::optional<uint32_t> activeDisplayID) {
  return requestedDisplayID ? requestedDisplayID : activeDisplayID;
}

std::string portText(uint16_t port) { return std::to_string(port); }

// With a current port of 5900, " +5901 " gives 5901, while "5900", "59 01" and "5901x" give none.
std::optional<uint16_t> portToStore(std::string_view text, uint16_t current) {
  constexpr std::string_view space = " \t\n\r\v\f";
  const auto begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return std::nullopt;
  // `begin` was found, so a last non-space character exists too and the length is at least 1.
  text = text.substr(begin, text.find_last_not_of(space) - begin + 1);
  if (text.front() == '+') text.remove_prefix(1);
  // from_chars takes no sign here, so "-1" and "+-1" fail as they should.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first non-digit, so the end must be reached for the whole text to count.
  // A number too big for `unsigned` reports an error; 70000 parses and fails the range check
  // below.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value == 0 || value > 65535 || value == current) return std::nullopt;
  return static_cast<uint16_t>(value);
}

ScreenControlState screenControlState(const ScreenControlInput& input) {
  ScreenControlState state;
  state.showsDisplayRow = !input.availableDisplays.empty();
  for (const auto& display : input.availableDisplays) state.displays.push_back({display.displayID, display.title});
  state.selectedDisplay = displaySelection(input.requestedDisplayID, input.activeDisplayID);
  state.showsSwitchProgress = input.requestedDisplayID.has_value();
  const auto& settings = input.settings;
  state.allowControl = settings.allowRemoteInput;
  state.blockSystemShortcuts = settings.blockSystemEscapeShortcuts;
  state.advancedEnabled = input.lifecycle.kind == MacHostLifecycleState::Kind::stopped;
  state.listenPortText = portText(settings.listenPort);
  state.showsVeNCryptPort = settings.enableVeNCryptInterop;
  state.vencryptPortText = portText(settings.vencryptPort);
  state.relayAddress = settings.relayURLInput;
  // Needs both conditions: with sharing stopped but Remote Access on, the rest of the group is
  // editable and this field is not.
  state.relayAddressEnabled = state.advancedEnabled && !input.isRemoteAccessEnabled;
  state.clipboardPolicy = settings.clipboardPolicy;
  state.vencryptInterop = settings.enableVeNCryptInterop;
  state.interopToggleTitle = "Enable VeNCrypt X.509 Interop (Port " + portText(settings.vencryptPort) + ")";
  state.fileTransferPolicy = settings.fileTransferPolicy;
  state.showsFolderRow = settings.fileTransferPolicy != zanvo::FileTransferPolicy::disabled;
  state.folderPath = settings.sharedFolderURL.string();
  return state;
}

}  // namespace pellimor
