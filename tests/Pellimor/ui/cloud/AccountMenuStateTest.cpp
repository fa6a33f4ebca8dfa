/*
 * Checks the entry model without a menu: nothing without a usable session, otherwise sign-out
 * before deletion, with the last flag set only for deletion. Whole entries are compared, so titles
 * and symbol names are pinned too.
 */
#include "Pellimor/ui/shell/state/AccountMenuState.hpp"

#include <gtest/gtest.h>

namespace pellimor {
namespace {

TEST(AccountMenuStateTest, EntriesOnlyWithAUsableSession) {
  EXPECT_TRUE(accountMenuEntries(false).empty());

  const auto entries = accountMenuEntries(true);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (AccountMenuEntry{AccountMenuEntry::Action::signOut, "Sign Out",
                                          "rectangle.portrait.and.arrow.right", false}));
  EXPECT_EQ(entries[1], (AccountMenuEntry{AccountMenuEntry::Action::deleteAccount, "Delete Account",
                                          "person.crop.circle.badge.minus", true}));
}

}  // namespace
}  // namespace pellimor
