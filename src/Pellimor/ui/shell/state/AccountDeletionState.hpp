#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pellimor {

/// How an account deletion ended.
struct AccountDeletionResult {
  /// The account is gone; `note` is the account model's extra remark (this
  /// device could not clear its saved sign-in).
  struct Deleted {
    std::optional<std::string> note;
    bool operator==(const Deleted&) const = default;
  };
  /// The deletion failed; `message` is the failure's text, shown unchanged.
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Deleted, Failed> value;

  static AccountDeletionResult deleted(std::optional<std::string> note) { return {Deleted{std::move(note)}}; }
  static AccountDeletionResult failed(std::string message) { return {Failed{std::move(message)}}; }
  bool operator==(const AccountDeletionResult&) const = default;
};

/// A button of the dialogs, in order.
struct AccountDialogButton {
  enum class Role { normal, destructive, cancel };
  enum class Action { none, deleteAccount, manageAppleAccess };
  std::string title;
  Role role = Role::normal;
  Action action = Action::none;
  bool operator==(const AccountDialogButton&) const = default;
};

/// The confirmation, the busy panel or the outcome alert.
struct AccountDialogText {
  std::string title;
  std::string message;
  std::vector<AccountDialogButton> buttons;
  bool operator==(const AccountDialogText&) const = default;
};

/// "Delete Account?" with its warning, "Delete Account" (destructive) and
/// "Cancel".
AccountDialogText accountDeletionConfirmation();

/// The outcome alert: "Account Deleted" with the base sentence (an empty
/// line and the note after it when there is one), "Manage Apple Access" and
/// "Done"; or "Couldn’t Delete Account" with the failure text unchanged and
/// "Done" alone.
AccountDialogText accountDeletionAlert(const AccountDeletionResult& result);

namespace accounttext {
inline constexpr const char* deleting = "Deleting account\u2026";
inline constexpr const char* deletedMessage =
    "Your account data is deleted. You can also remove Pellimor from Sign in with Apple.";
/// The vendor's page on removing an app's access to Sign in with Apple.
inline constexpr const char* manageAppleAccessURL = "https://support.apple.com/102571";
}  // namespace accounttext

}  // namespace pellimor
