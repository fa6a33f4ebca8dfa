/*
 * Yields the fixed pair of account entries, with the destructive one last, or an empty list when
 * there is no API.
 */
#include "Pellimor/ui/shell/state/AccountMenuState.hpp"

namespace pellimor {

std::vector<AccountMenuEntry> accountMenuEntries(bool hasAPI) {
  if (!hasAPI) return {};
  return {
      {AccountMenuEntry::Action::signOut, "Sign Out", "rectangle.portrait.and.arrow.right", false},
      {AccountMenuEntry::Action::deleteAccount, "Delete Account", "person.crop.circle.badge.minus", true},
  };
}

}  // namespace pellimor
