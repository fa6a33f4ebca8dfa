/*
 * Works out which folder to share by default and gets a chosen folder ready for sharing. The
 * environment is first read into a plain struct; the lookup then depends only on that struct and
 * on the text of user-dirs.dirs. The lookup creates nothing on disk. Creating folders and checking
 * type and owner happen in prepareSharedFolder, which reports a refusal as readable text.
 */
#include "Pellimor/models/host/SharedFolderLocation.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellimor {

namespace {

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to the empty string counts as unset.
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

bool isAbsolute(const std::optional<std::string>& path) { return path && !path->empty() && (*path)[0] == '/'; }

// $HOME wins over the account entry. A relative value is passed over, since its meaning would
// change with the working directory.
std::optional<std::string> homeFolder(const SharedFolderEnvironment& environment) {
  if (isAbsolute(environment.home)) return environment.home;
  if (isAbsolute(environment.accountHome)) return environment.accountHome;
  return std::nullopt;
}

// A file that cannot be opened gives empty text, so a missing user-dirs.dirs simply leads to no
// download folder.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

SharedFolderEnvironment SharedFolderEnvironment::current() {
  SharedFolderEnvironment environment;
  environment.xdgConfigHome = environmentValue("XDG_CONFIG_HOME");
  environment.home = environmentValue("HOME");
  // The effective user is also the one prepareSharedFolder compares the owner with. getpwuid
  // returns storage that a later call may overwrite, so the string is copied at once.
  if (const passwd* entry = getpwuid(geteuid()); entry && entry->pw_dir) environment.accountHome = entry->pw_dir;
  return environment;
}

std::optional<std::filesystem::path> xdgDownloadFolder(const std::string& userDirsText, const std::string& home) {
  std::istringstream lines(userDirsText);
  std::string line;
  std::optional<std::filesystem::path> found;
  // The loop does not stop at the first match: a later valid line replaces an earlier one, while a
  // malformed line leaves the earlier result standing.
  while (std::getline(lines, line)) {
    const std::string key = "XDG_DOWNLOAD_DIR=";
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    // The size check keeps a single quote character from passing as both the opening and the
    // closing one.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // The file's own quoting: a backslash keeps the next character.
    std::string unquoted;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unquoted += value[i];
    }
    // With home /home/u, "$HOME/Downloads" becomes /home/u/Downloads and "$HOME" alone becomes
    // /home/u. "$HOMEX/a" leaves the rest "X/a", which names another variable, so the line is
    // skipped.
    if (unquoted.rfind("$HOME", 0) == 0) {
      const std::string rest = unquoted.substr(5);
      if (!rest.empty() && rest[0] != '/') continue;
      found = std::filesystem::path(home + rest);
    } else if (!unquoted.empty() && unquoted[0] == '/') {
      found = std::filesystem::path(unquoted);
    }
  }
  return found;
}

std::filesystem::path defaultSharedFolderURL(const SharedFolderEnvironment& environment) {
  const auto home = homeFolder(environment);
  if (!home) return {};
  const std::filesystem::path config =
      isAbsolute(environment.xdgConfigHome) ? std::filesystem::path(*environment.xdgConfigHome)
                                            : std::filesystem::path(*home) / ".config";
  std::filesystem::path base = *home;
  if (auto download = xdgDownloadFolder(readFile(config / "user-dirs.dirs"), *home)) base = *download;
  return base / "Pellimor Shared";
}

std::optional<std::string> prepareSharedFolder(const std::filesystem::path& folder) {
  if (folder.empty() || !folder.is_absolute()) return "No shared folder is set. Choose a folder to share.";
  // Dot segments are resolved as text before anything is created: /a/b/../c becomes /a/c, and b is
  // never made.
  const std::filesystem::path normal = folder.lexically_normal();
  // Each missing folder on the way is made here, private to this user; one
  // that exists is left as it is.
  std::filesystem::path walked = normal.root_path();
  for (const auto& part : normal.relative_path()) {
    if (part.empty()) continue;
    walked /= part;
    // EEXIST also covers a plain file. In the middle of the path it makes the next mkdir fail; at
    // the end the type check below refuses it.
    if (::mkdir(walked.c_str(), 0700) != 0 && errno != EEXIST) {
      return "Could not create the shared folder " + folder.string() + ": " + std::strerror(errno);
    }
  }
  struct stat info {};
  // With stat the link check below could never match, because stat reports the link's target.
  if (::lstat(normal.c_str(), &info) != 0) {
    return "Could not create the shared folder " + folder.string() + ": " + std::strerror(errno);
  }
  if (S_ISLNK(info.st_mode)) return "The shared folder " + folder.string() + " is a symbolic link. Choose a real folder.";
  if (!S_ISDIR(info.st_mode)) return "The shared folder " + folder.string() + " is not a folder.";
  if (info.st_uid != ::geteuid()) return "The shared folder " + folder.string() + " belongs to another user.";
  return std::nullopt;
}

}  // namespace pellimor
