/*
 * Turns the host's lifecycle state, viewer count and permission flags into plain values a pane can
 * draw: texts, symbol names, tones and visibility flags. hostLifecycleOffer is the common base:
 * the header takes its symbol and progress flag from it and the toolbar its resume flag, while
 * titles and the sharing command come from switches of their own. The functions keep no state and
 * touch no widget, so a caller can compare two results and skip a redraw when they are equal.
 */
#include "Pellimor/ui/host/HostStatusViewState.hpp"

namespace pellimor {

using Kind = MacHostLifecycleState::Kind;

// The braced lists fill the fields by position: symbol, progress, resume, start, stop. Four of the
// five are bools, so reordering the struct's fields would still compile and change the meaning
// here.
HostLifecycleOffer hostLifecycleOffer(const MacHostLifecycleState& state) {
  switch (state.kind) {
    case Kind::starting:
      return {"circle.dotted", true, false, false, true};
    case Kind::running:
      // captureActive counts in the running state alone; with capture off, both resuming and
      // stopping are offered.
      return state.captureActive ? HostLifecycleOffer{"checkmark.circle.fill", false, false, false, true}
                                 : HostLifecycleOffer{"pause.circle.fill", false, true, false, true};
    case Kind::stopped:
      return {"circle.dotted", false, false, true, false};
    case Kind::stopping:
      return {"circle.dotted", true, false, false, false};
  }
  return {};
}

HostStatusHeaderState hostStatusHeaderState(const MacHostLifecycleState& state, int clientCount) {
  const auto offer = hostLifecycleOffer(state);
  HostStatusHeaderState header;
  header.showsProgress = offer.isProgress;
  header.symbol = offer.statusSymbol;
  // In the other states the tone stays at its default, secondary.
  if (state.kind == Kind::running) header.symbolTone = state.captureActive ? HostTone::green : HostTone::orange;
  switch (state.kind) {
    case Kind::starting: header.title = "Starting\u2026"; break;
    case Kind::running: header.title = state.captureActive ? "Sharing On" : "Capture Paused"; break;
    case Kind::stopped: header.title = "Sharing Off"; break;
    case Kind::stopping: header.title = "Stopping\u2026"; break;
  }
  header.viewerCount = std::to_string(clientCount);
  header.viewerCountLabel = clientCount == 1 ? "Viewer" : "Viewers";
  return header;
}

HostToolbarState hostToolbarState(const MacHostLifecycleState& state) {
  HostToolbarState toolbar;
  toolbar.showsResume = hostLifecycleOffer(state).canResumeCapture;
  switch (state.kind) {
    case Kind::stopped: toolbar.sharing = HostToolbarState::Sharing::shareNearby; break;
    case Kind::starting: toolbar.sharing = HostToolbarState::Sharing::cancel; break;
    case Kind::running: toolbar.sharing = HostToolbarState::Sharing::stopSharing; break;
    case Kind::stopping: toolbar.sharing = HostToolbarState::Sharing::progress; break;
  }
  return toolbar;
}

std::optional<HostToolbarButton> sharingButton(HostToolbarState::Sharing sharing) {
  switch (sharing) {
    case HostToolbarState::Sharing::shareNearby: return HostToolbarButton{"Share Nearby", "play.fill", false};
    case HostToolbarState::Sharing::cancel: return HostToolbarButton{"Cancel", "xmark", true};
    case HostToolbarState::Sharing::stopSharing: return HostToolbarButton{"Stop Sharing", "stop.fill", true};
    // No button at all: the caller shows a progress bar in its place.
    case HostToolbarState::Sharing::progress: return std::nullopt;
  }
  return std::nullopt;
}

namespace {

PermissionRowState permissionRow(std::string title, bool granted, bool hasAllow, std::string anchor,
                                 const std::optional<std::string>& missingParts) {
  PermissionRowState row;
  row.title = std::move(title);
  row.granted = granted;
  row.symbol = granted ? "checkmark.circle.fill" : "exclamationmark.circle.fill";
  row.symbolTone = granted ? HostTone::green : HostTone::orange;
  // A granted row shows neither button; hasAllow decides whether a missing permission gets the
  // second one.
  row.showsAllow = !granted && hasAllow;
  row.showsOpenSettings = !granted;
  row.settingsAnchor = std::move(anchor);
  // A press that found nothing missing (granted meanwhile) says nothing: the
  // row turns to "Granted" at the next refresh.
  if (!granted && missingParts && !missingParts->empty()) {
    // With "XTEST" the note ends in "Missing: XTEST."; an unset or empty value leaves it empty.
    row.note = "There is no settings page for this on Linux. Missing: " + *missingParts + ".";
  }
  return row;
}

}  // namespace

PermissionRowState screenRecordingRow(bool granted, const std::optional<std::string>& missingParts) {
  return permissionRow("Screen Recording", granted, true, "Privacy_ScreenCapture", missingParts);
}

PermissionRowState keyboardAndMouseRow(bool granted, const std::optional<std::string>& missingParts) {
  return permissionRow("Keyboard & Mouse", granted, false, "Privacy_Accessibility", missingParts);
}

}  // namespace pellimor
