#pragma once

#include <filesystem>
#include <string>

namespace pellimor {

/// The saved sessions whose deletion is still owed, in the application's
/// settings file (a JSON object; this keeps the member
/// "cloudAccount.sessionDeletionPending", a list of item accounts, and
/// leaves the other members as they are).
class CloudAccountSettings {
 public:
  explicit CloudAccountSettings(std::filesystem::path file) : file_(std::move(file)) {}

  /// Whether the deletion of the item `account` is owed. An absent or
  /// unreadable file owes nothing.
  bool isDeletionPending(const std::string& account) const;
  /// Marks or clears it. Writes a new file (0600, in a folder made 0700)
  /// and renames it over the old one. Returns false, writing nothing, when
  /// the file holds something other than a JSON object or cannot be written.
  bool setDeletionPending(const std::string& account, bool pending) const;

 private:
  std::filesystem::path file_;
};

}  // namespace pellimor
