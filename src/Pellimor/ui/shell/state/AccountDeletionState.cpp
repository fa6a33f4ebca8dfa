/*
 * Composes the texts and buttons of the account deletion dialogs as plain data. Each button
 * carries an `Action` for the caller to carry out; nothing is deleted or opened here.
 */
#include "Pellimor/ui/shell/state/AccountDeletionState.hpp"

namespace pellimor {

namespace {
using Button = AccountDialogButton;
}

AccountDialogText accountDeletionConfirmation() {
  return {"Delete Account?",
          "Deletes your device list and signs out every device. This can\u2019t be undone.",
          {{"Delete Account", Button::Role::destructive, Button::Action::deleteAccount},
           {"Cancel", Button::Role::cancel, Button::Action::none}}};
}

AccountDialogText accountDeletionAlert(const AccountDeletionResult& result) {
  if (const auto* failed = std::get_if<AccountDeletionResult::Failed>(&result.value)) {
    return {"Couldn\u2019t Delete Account", failed->message, {{"Done", Button::Role::cancel, Button::Action::none}}};
  }
  // `std::get` throws on the wrong alternative, but with `Failed` already returned above,
  // `Deleted` is the only one left of the two.
  const auto& deleted = std::get<AccountDeletionResult::Deleted>(result.value);
  std::string message = accounttext::deletedMessage;
  if (deleted.note) message += "\n\n" + *deleted.note;
  return {"Account Deleted",
          std::move(message),
          {{"Manage Apple Access", Button::Role::normal, Button::Action::manageAppleAccess},
           {"Done", Button::Role::cancel, Button::Action::none}}};
}

}  // namespace pellimor
