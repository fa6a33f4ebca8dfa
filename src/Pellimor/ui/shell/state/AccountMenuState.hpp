#pragma once

#include <string>
#include <vector>

namespace pellimor {

/// An account entry of the Devices tab's Options menu.
struct AccountMenuEntry {
  enum class Action {
    /// Stops sharing first when Remote Access is on, then signs out.
    signOut,
    /// Asks for confirmation in the account deletion dialog.
    deleteAccount,
  };
  Action action = Action::signOut;
  std::string title;
  std::string symbol;
  bool destructive = false;
  bool operator==(const AccountMenuEntry&) const = default;
};

/// The account's entries, after the menu's own: "Sign Out" and "Delete
/// Account" while the account model hands out a service client (a session
/// that has not expired), none otherwise.
std::vector<AccountMenuEntry> accountMenuEntries(bool hasAPI);

}  // namespace pellimor
