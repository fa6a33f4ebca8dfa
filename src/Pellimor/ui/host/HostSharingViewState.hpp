#pragma once

#include "Pellimor/models/host/MacHostLifecycleState.hpp"
#include "Pellimor/ui/host/RelayInvitationStatusView.hpp"

#include <optional>
#include <string>
#include <variant>

namespace pellimor {

/// What the Remote Access section reads: the controller's presence and the
/// account's session.
struct RemoteAccessInput {
  bool isRemoteAccessEnabled = false;
  bool isCloudOnline = false;
  /// The account model has a session that has not expired.
  bool hasValidAccountSession = false;
  MacHostLifecycleState lifecycle;
};

/// The section's content: the first case that applies.
struct RemoteAccessState {
  enum class Case { on, signedOut, offerEnable };
  Case shown = Case::signedOut;
  /// `on`: "Online" or "Connecting…" with its symbol.
  std::string statusText;
  std::string statusSymbol;
  /// The secondary line ("Keep this Mac awake…", the sign-in hint, …).
  std::string note;
  /// Empty: no button ("Stop Remote Access", "Enable Remote Access").
  std::string buttonTitle;
  bool buttonEnabled = false;
  bool operator==(const RemoteAccessState&) const = default;
};
RemoteAccessState remoteAccessState(const RemoteAccessInput& input);

/// The "Share with a Code" section.
struct ShareCodeState {
  /// The code box, while an invitation waits for its viewer.
  std::optional<std::string> code;
  bool createEnabled = false;
  /// The line under the row: the relay address's validation message (red),
  /// else the invitation's status, else nothing.
  struct ValidationMessage {
    std::string text;
    bool operator==(const ValidationMessage&) const = default;
  };
  std::variant<std::monostate, ValidationMessage, RelayInvitationStatusView> statusLine;
  bool operator==(const ShareCodeState&) const = default;
};

/// `validationMessage`: why the relay address is unusable (none: it is
/// fine), worked out afresh from the current text on every render.
ShareCodeState shareCodeState(const std::optional<std::string>& shareableCode,
                              const std::optional<std::string>& validationMessage,
                              const std::optional<zanvo::RelayInvitation>& invitation,
                              const MacHostLifecycleState& lifecycle,
                              const RelayInvitationStatusView::TimeOfDay& timeOfDay);

}  // namespace pellimor
