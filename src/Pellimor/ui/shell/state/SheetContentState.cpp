/*
 * Derives the texts and checks of the approval and connection sheets from their inputs alone. The
 * footer runs the same validation that yields the connection target, so the error shown matches
 * the reason a draft is turned down.
 */
#include "Pellimor/ui/shell/state/SheetContentState.hpp"

namespace pellimor {

std::string spokenVerificationCode(std::string_view verificationCode) {
  std::string spoken;
  for (char c : verificationCode) {
    // Spaces and other separators are dropped, so "12 3" becomes "1, 2, 3"; text without digits
    // gives an empty string.
    if (c < '0' || c > '9') continue;
    if (!spoken.empty()) spoken += ", ";
    spoken.push_back(c);
  }
  return spoken;
}

ValidationResult<ManualConnectionTarget> connectionSheetValidation(ConnectionOption option,
                                                                   const ConnectionDraft& draft) {
  // The option alone picks the form; whatever the draft holds for the other form is ignored.
  if (option == ConnectionOption::advanced) {
    auto direct = ConnectionTargetValidator::validateDirectTarget(draft.mode, draft.host, draft.port);
    if (!direct.ok()) return direct.error();
    return ManualConnectionTarget{direct.value()};
  }
  auto relay = ConnectionTargetValidator::validateRelayTarget(draft.relayURL, draft.code);
  if (!relay.ok()) return relay.error();
  return ManualConnectionTarget{relay.value()};
}

std::optional<ConnectionSheetFooter> connectionSheetFooter(ConnectionOption option, const ConnectionDraft& draft) {
  const auto result = connectionSheetValidation(option, draft);
  if (option == ConnectionOption::code) {
    // An untouched form shows the hint instead of an error, even when the relay URL is what fails.
    if (!draft.code.empty() && !result.ok()) return ConnectionSheetFooter{result.error().errorDescription(), true};
    return ConnectionSheetFooter{"Enter the other device’s code.", false};
  }
  if (!draft.host.empty() && !result.ok()) return ConnectionSheetFooter{result.error().errorDescription(), true};
  return std::nullopt;
}

ConnectionDraft draftWithMode(ConnectionDraft draft, DirectTransportMode mode) {
  // Picking the current mode again keeps a typed port.
  if (draft.mode != mode) {
    draft.mode = mode;
    draft.port.clear();
  }
  return draft;
}

}  // namespace pellimor
