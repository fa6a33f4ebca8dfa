/*
 * Checks the account entries in a real QMenu against the rig's account, host and service: when
 * they appear and what triggering them does. Each call to entries() builds a new menu from the
 * account as it is at that moment, so a test changes the session first and reads the menu
 * afterwards. The order of sign-out steps is read from the rig's journal, which holds host and
 * service events in one sequence.
 */
#include "Pellimor/ui/shell/AccountMenuEntries.hpp"

#include "CloudUITestRig.hpp"
#include "CloudUITestSupport.hpp"

#include <QMenu>
#include <gtest/gtest.h>

#include <algorithm>

namespace pellimor::testing {
namespace {

class AccountMenuEntriesTest : public ::testing::Test {
 protected:
  // The entries as the Options menu shows them when it opens now.
  std::vector<QAction*> entries() {
    // Replacing the menu destroys the previous one, so action pointers from an earlier call must
    // not be used after this.
    menu = std::make_unique<QMenu>();
    addAccountMenuEntries(menu.get(), *rig.account, rig.host(), [this] { ++deletionRequests; });
    const auto actions = menu->actions();
    return {actions.begin(), actions.end()};
  }
  QAction* entry(const char* title) {
    for (QAction* action : entries()) {
      if (action->text() == QString::fromUtf8(title)) return action;
    }
    return nullptr;
  }
  // Index of the first matching journal line, or -1 when it was never written.
  std::ptrdiff_t position(const std::string& line) const {
    auto at = std::find(rig.journal.begin(), rig.journal.end(), line);
    return at == rig.journal.end() ? -1 : at - rig.journal.begin();
  }

  CloudUITestRig rig;
  std::unique_ptr<QMenu> menu;
  int deletionRequests = 0;
};

TEST_F(AccountMenuEntriesTest, EntriesShowOnlyWithAUsableSession) {
  EXPECT_TRUE(entries().empty());

  rig.signIn();
  const auto shown = entries();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0]->text(), q("Sign Out"));
  EXPECT_EQ(shown[1]->text(), q("Delete Account"));
  EXPECT_FALSE(shown[0]->icon().isNull());
  EXPECT_FALSE(shown[1]->icon().isNull());

  // "Delete Account" only asks for the confirmation.
  shown[1]->trigger();
  EXPECT_EQ(deletionRequests, 1);
  EXPECT_EQ(rig.count("DELETE", ""), 0u);
  EXPECT_TRUE(rig.account->session().has_value());
}

TEST_F(AccountMenuEntriesTest, AnExpiredSessionOffersNoEntries) {
  rig.signIn("account-1", std::chrono::seconds(1));
  // The one-second session is waited out until the account gives no client; the menu must then be
  // as empty as when signed out.
  ASSERT_TRUE(rig.pumpUntil([&] { return !rig.account->api(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(entries().empty());
}

TEST_F(AccountMenuEntriesTest, SignOutStopsSharingFirstWhenRemoteAccessIsOn) {
  rig.signIn();
  rig.controller.run(rig.host().startSharing());
  rig.enableRemoteAccess();
  ASSERT_TRUE(rig.host().isRemoteAccessEnabled());

  entry("Sign Out")->trigger();
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.count("DELETE", "session") == 1; }));
  rig.noteServiceRequests();
  EXPECT_FALSE(rig.account->session().has_value());
  EXPECT_FALSE(rig.host().isRemoteAccessEnabled());
  EXPECT_EQ(rig.host().lifecycle(), MacHostLifecycleState::stopped());
  const auto cleared = position("host listing cleared");
  const auto revoked = position("service saw DELETE session");
  // Needed before the comparison: a missing line gives -1, which would count as earlier than any
  // real position. A missing DELETE line needs no such check, as nothing from 0 up is less than
  // -1.
  ASSERT_GE(cleared, 0);
  EXPECT_LT(cleared, revoked);
}

TEST_F(AccountMenuEntriesTest, SignOutLeavesSharingAloneWithRemoteAccessOff) {
  rig.signIn();
  rig.controller.run(rig.host().startSharing());
  const MacHostLifecycleState sharing = rig.host().lifecycle();
  // Without this, the equality after sign-out could hold simply because the host had never started
  // sharing.
  ASSERT_NE(sharing, MacHostLifecycleState::stopped());

  entry("Sign Out")->trigger();
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.count("DELETE", "session") == 1; }));
  EXPECT_FALSE(rig.account->session().has_value());
  EXPECT_EQ(rig.host().lifecycle(), sharing);
  EXPECT_FALSE(rig.controller.listener().stopped);
}

}  // namespace
}  // namespace pellimor::testing
