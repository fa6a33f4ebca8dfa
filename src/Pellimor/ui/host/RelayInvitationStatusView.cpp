/*
 * Turns an invitation's state into the text, symbol and tone of its status line, calling the time
 * formatter only while the code is still waiting.
 */
#include "Pellimor/ui/host/RelayInvitationStatusView.hpp"

namespace pellimor {

RelayInvitationStatusView RelayInvitationStatusView::make(const zanvo::RelayInvitation& invitation,
                                                          const TimeOfDay& timeOfDay) {
  using Kind = zanvo::RelayInvitationState::Kind;
  switch (invitation.state.kind) {
    case Kind::waiting: return {"Expires " + timeOfDay(invitation.expiresAt), "", HostTone::secondary, true};
    case Kind::claimed: return {"Connecting\u2026", "checkmark.circle", HostTone::green, false};
    case Kind::used: return {"Code used", "checkmark.circle", HostTone::secondary, false};
    case Kind::expired: return {"Expired. Create a new code.", "clock", HostTone::orange, false};
    case Kind::canceled: return {"Canceled", "", HostTone::secondary, false};
    case Kind::failed: return {invitation.state.failure, "exclamationmark.triangle", HostTone::red, false};
  }
  // Reached only by a kind outside the cases above; it gives an empty text, no symbol and the
  // secondary tone.
  return {};
}

}  // namespace pellimor
