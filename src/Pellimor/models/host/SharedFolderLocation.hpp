#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pellimor {

/// Where the per-user default of the shared folder is looked up.
struct SharedFolderEnvironment {
  /// $XDG_CONFIG_HOME (the user-dirs.dirs file lives there, else in ~/.config).
  std::optional<std::string> xdgConfigHome;
  std::optional<std::string> home;
  /// The home folder of the user's account entry.
  std::optional<std::string> accountHome;
  /// The process's environment and its user's account entry.
  static SharedFolderEnvironment current();
};

/// The XDG download folder named by a user-dirs.dirs text (XDG_DOWNLOAD_DIR,
/// "$HOME/..." or an absolute path), or none.
std::optional<std::filesystem::path> xdgDownloadFolder(const std::string& userDirsText, const std::string& home);

/// The default shared folder: "Pellimor Shared" inside the user's XDG
/// download folder, else inside the home folder. Never a folder other users
/// share (such as the temporary folder): without an absolute home folder the
/// answer is empty, and file transfer cannot start until a folder is chosen.
std::filesystem::path defaultSharedFolderURL(const SharedFolderEnvironment& environment);

/// Makes `folder` ready to be shared: missing folders on the way are created
/// with mode 0700 (the last one too); the folder itself must then be a real
/// folder (not a symbolic link) owned by this user. Returns the reason it
/// cannot be shared, or none.
std::optional<std::string> prepareSharedFolder(const std::filesystem::path& folder);

}  // namespace pellimor
