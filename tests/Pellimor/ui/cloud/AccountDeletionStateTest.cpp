/*
 * Pins the exact wording and button order of the account deletion dialogs: the question asked
 * first, then the alert built from the deletion's result. Both come back as plain
 * AccountDialogText values, so the tests compare whole values and need no window or service.
 */
#include "Pellimor/ui/shell/state/AccountDeletionState.hpp"

#include <gtest/gtest.h>

namespace pellimor {
namespace {

using Button = AccountDialogButton;

TEST(AccountDeletionStateTest, ConfirmationAsksBeforeDeleting) {
  const AccountDialogText confirmation = accountDeletionConfirmation();
  EXPECT_EQ(confirmation.title, "Delete Account?");
  EXPECT_EQ(confirmation.message, "Deletes your device list and signs out every device. This can’t be undone.");
  EXPECT_EQ(confirmation.buttons,
            (std::vector<Button>{{"Delete Account", Button::Role::destructive, Button::Action::deleteAccount},
                                 {"Cancel", Button::Role::cancel, Button::Action::none}}));
}

TEST(AccountDeletionStateTest, OutcomeAlerts) {
  const std::vector<Button> deletedButtons = {
      {"Manage Apple Access", Button::Role::normal, Button::Action::manageAppleAccess},
      {"Done", Button::Role::cancel, Button::Action::none}};
  const std::vector<Button> failedButtons = {{"Done", Button::Role::cancel, Button::Action::none}};
  const std::string base = "Your account data is deleted. You can also remove Pellimor from Sign in with Apple.";
  const std::string note = "This device couldn’t clear its saved sign-in. Quit and reopen Pellimor to try again.";

  struct Case {
    const char* name;
    AccountDeletionResult result;
    AccountDialogText expected;
  };
  // A note is joined to the base text by one blank line; without a note the message must end with
  // the base text and carry no trailing breaks.
  const Case cases[] = {
      {"deleted", AccountDeletionResult::deleted(std::nullopt), {"Account Deleted", base, deletedButtons}},
      {"deleted with a note", AccountDeletionResult::deleted(note),
       {"Account Deleted", base + "\n\n" + note, deletedButtons}},
      // The service's text unchanged, markup and line breaks included.
      {"failed", AccountDeletionResult::failed("<b>No</b>\nnot now"),
       {"Couldn’t Delete Account", "<b>No</b>\nnot now", failedButtons}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so the case name is streamed to tell which
  // result produced the wrong alert.
  for (const auto& c : cases) EXPECT_EQ(accountDeletionAlert(c.result), c.expected) << c.name;
}

}  // namespace
}  // namespace pellimor
