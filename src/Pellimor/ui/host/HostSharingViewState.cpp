/*
 * Chooses the texts, symbols and button states of the two sharing sections from values passed in,
 * without keeping anything between calls. Fields that a case does not set keep their defaults, so
 * an empty title means no button.
 */
#include "Pellimor/ui/host/HostSharingViewState.hpp"

namespace pellimor {

RemoteAccessState remoteAccessState(const RemoteAccessInput& input) {
  // Disables either button while the host is stopping; no other lifecycle kind affects them here.
  const bool stopping = input.lifecycle.kind == MacHostLifecycleState::Kind::stopping;
  RemoteAccessState state;
  if (input.isRemoteAccessEnabled) {
    // Shown even when the account signed out meanwhile: the presence is on
    // until it is stopped.
    state.shown = RemoteAccessState::Case::on;
    state.statusText = input.isCloudOnline ? "Online" : "Connecting\u2026";
    state.statusSymbol = input.isCloudOnline ? "checkmark.circle.fill" : "arrow.trianglehead.clockwise";
    state.note = "Keep this Mac awake with Pellimor open.";
    state.buttonTitle = "Stop Remote Access";
    state.buttonEnabled = !stopping;
  } else if (!input.hasValidAccountSession) {
    state.shown = RemoteAccessState::Case::signedOut;
    state.note = "Sign in under Devices to enable remote access.";
  } else {
    state.shown = RemoteAccessState::Case::offerEnable;
    state.note = "Connect from your other devices.";
    state.buttonTitle = "Enable Remote Access";
    state.buttonEnabled = !stopping;
  }
  return state;
}

ShareCodeState shareCodeState(const std::optional<std::string>& shareableCode,
                              const std::optional<std::string>& validationMessage,
                              const std::optional<zanvo::RelayInvitation>& invitation,
                              const MacHostLifecycleState& lifecycle,
                              const RelayInvitationStatusView::TimeOfDay& timeOfDay) {
  ShareCodeState state;
  state.code = shareableCode;
  // An existing code or invitation does not block creating another; only a validation message or a
  // stopping host does.
  state.createEnabled = !validationMessage && lifecycle.kind != MacHostLifecycleState::Kind::stopping;
  // The message wins over the invitation's status, while `code` is filled in regardless. With
  // neither, the line stays `monostate`.
  if (validationMessage) {
    state.statusLine = ShareCodeState::ValidationMessage{*validationMessage};
  } else if (invitation) {
    state.statusLine = RelayInvitationStatusView::make(*invitation, timeOfDay);
  }
  return state;
}

}  // namespace pellimor
