/*
 * Builds the content of the Session menu, the tray panel and the start-up failure view as plain
 * values. Host flags come from the life-cycle presentation, so menu and tray agree on what can be
 * started, stopped or resumed. Nothing is stored, and the results must be built anew when the host
 * or viewer changes.
 */
#include "Pellimor/ui/shell/state/ShellCommandsState.hpp"

#include "ZanvoIdentity/ZanvoCoreConstants.hpp"

namespace pellimor {

std::string quitTitle() {
  return "Quit " + std::string(zanvo::ZanvoCoreConstants::productName);
}

std::vector<ShellMenuItem> sessionMenuItems(const std::optional<MacHostLifecyclePresentation>& host,
                                              const std::optional<ViewerConnectionState>& viewer) {
  // All eight items are in the list in every state; an item that does not apply is marked as not
  // shown, so positions stay fixed. The values after the shortcut are shown, enabled, destructive
  // and separatorBefore.
  std::vector<ShellMenuItem> items;
  items.push_back({ShellCommand::selectConnect, "Connect", "Ctrl+1"});
  items.push_back({ShellCommand::selectHost, "Share This Mac", "Ctrl+2"});
  items.push_back({ShellCommand::selectTrust, "Trusted", "Ctrl+3"});
  const bool canStop = host && host->canStop;
  items.push_back({ShellCommand::stopSharing, "Stop Sharing", "Ctrl+Shift+K", canStop, true, true, true});
  // Takes the place of Stop Sharing, so at most one of the two is shown. While the host is
  // stopping, canStop and canStart are both false, and this item is visible but disabled. Without
  // a host both are hidden.
  items.push_back({ShellCommand::startSharing, "Share Nearby", "", host.has_value() && !canStop,
                   host.has_value() && host->canStart, false, true});
  items.push_back({ShellCommand::resumeSharing, "Resume Sharing", "", host && host->canResumeCapture, true});
  // Shown for any viewer state but enabled only once connected, so it is greyed out during a
  // connection attempt.
  items.push_back({ShellCommand::disconnect, "Disconnect", "Ctrl+Shift+W", viewer.has_value(),
                   viewer && viewer->is<ViewerConnectionState::Connected>()});
  items.push_back({ShellCommand::refresh, "Refresh", "Ctrl+R", true, true, false, true});
  return items;
}

MenuBarStatusState menuBarStatusState(const MacHostLifecycleState& lifecycle, std::size_t clientCount,
                                      const std::string& fingerprintShortCode, bool copied) {
  const auto shown = presentation(lifecycle, static_cast<long long>(clientCount));
  MenuBarStatusState state;
  state.isProgress = shown.isProgress;
  state.statusSymbol = shown.statusSymbol;
  // Other kinds keep the secondary tint; while running, orange marks paused capture.
  if (lifecycle.kind == MacHostLifecycleState::Kind::running) {
    state.tint = lifecycle.captureActive ? MenuBarStatusState::Tint::green : MenuBarStatusState::Tint::orange;
  }
  state.title = shown.title;
  state.viewersText = std::to_string(clientCount);
  state.fingerprintText = fingerprintShortCode;
  state.copySymbol = copied ? "checkmark" : "doc.on.doc";
  state.showsResume = shown.canResumeCapture;
  state.showsStop = shown.canStop;
  state.shareEnabled = shown.canStart;
  state.quitTitle = quitTitle();
  return state;
}

StartupFailureState startupFailureState(const std::optional<std::string>& failure) {
  StartupFailureState state;
  state.title = "Can’t Set Up Device";
  state.symbol = "key.slash";
  // A given failure text fills both the description and the tray; the two fallbacks differ, the
  // tray's being shorter.
  state.description = failure.value_or("Security.framework could not create a cryptographic identity.");
  state.trayText = failure.value_or("Identity initialization failed");
  state.quitTitle = quitTitle();
  return state;
}

}  // namespace pellimor
