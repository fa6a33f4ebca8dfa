#pragma once

#include "Pellimor/models/account/ConnectionTargetValidator.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pellimor {

/// The code's digits one by one, joined by ", ": what a screen reader says
/// for "123 456".
std::string spokenVerificationCode(std::string_view verificationCode);

/// The connection sheet's validation of its draft, for its option.
ValidationResult<ManualConnectionTarget> connectionSheetValidation(ConnectionOption option,
                                                                   const ConnectionDraft& draft);

/// The text under the connection sheet's fields.
struct ConnectionSheetFooter {
  std::string text;
  bool isError = false;
  bool operator==(const ConnectionSheetFooter&) const = default;
};

/// The footer: for the code form, the error once a code is typed, else the
/// hint; for the advanced form, the error once a host is typed, else none.
std::optional<ConnectionSheetFooter> connectionSheetFooter(ConnectionOption option, const ConnectionDraft& draft);

/// The draft after the Protocol picker moved to `mode`: the port is cleared,
/// so that it falls back to the new mode's default.
ConnectionDraft draftWithMode(ConnectionDraft draft, DirectTransportMode mode);

}  // namespace pellimor
