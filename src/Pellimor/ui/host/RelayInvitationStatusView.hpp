#pragma once

#include "Pellimor/ui/host/HostStatusViewState.hpp"
#include "ZanvoTransport/host/ZanvoServerEvent.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace pellimor {

/// The one-line status under a one-time code: a pure function of the
/// invitation, with no state and no timer (the waiting text shows the
/// absolute expiry, so it needs no ticking).
struct RelayInvitationStatusView {
  /// The expiry as a time of day with seconds, in the user's locale.
  using TimeOfDay = std::function<std::string(std::chrono::system_clock::time_point)>;

  std::string text;
  /// Empty: the line has no symbol.
  std::string symbol;
  HostTone tone = HostTone::secondary;
  /// The text carries a time: shown with monospaced digits.
  bool monospacedDigits = false;

  /// A failure's text is the controller's, verbatim (shown as plain text).
  static RelayInvitationStatusView make(const zanvo::RelayInvitation& invitation, const TimeOfDay& timeOfDay);

  bool operator==(const RelayInvitationStatusView&) const = default;
};

}  // namespace pellimor
