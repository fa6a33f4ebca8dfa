/*
 * Keeps a list of accounts in one member of a JSON settings file. Both methods begin with
 * readObject, so nothing is cached and a call works on the file as it stands then. A change is
 * made on a copy of the list, written to a temporary file and put in place by a rename.
 */
#include "Pellimor/models/account/CloudAccountSettings.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

namespace pellimor {

namespace {

using json = nlohmann::json;
// One flat key that has a dot in its name, not a path into a nested object.
constexpr const char* kMember = "cloudAccount.sessionDeletionPending";

// The file's object: empty when there is no file, nothing when it holds
// something else (which is then left alone).
std::optional<json> readObject(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return json::object();
  std::ostringstream text;
  text << in.rdbuf();
  json value = json::parse(text.str(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// write may take only part of the bytes, so the loop goes on from where it stopped. An interrupted
// call is repeated, and a return of zero counts as failure so the loop cannot spin.
bool writeAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool CloudAccountSettings::isDeletionPending(const std::string& account) const {
  const auto object = readObject(file_);
  if (!object) return false;
  auto it = object->find(kMember);
  if (it == object->end() || !it->is_array()) return false;
  return std::find(it->begin(), it->end(), json(account)) != it->end();
}

bool CloudAccountSettings::setDeletionPending(const std::string& account, bool pending) const {
  auto object = readObject(file_);
  if (!object) return false;
  json list = object->contains(kMember) && (*object)[kMember].is_array() ? (*object)[kMember] : json::array();
  const bool present = std::find(list.begin(), list.end(), json(account)) != list.end();
  // Nothing to change, so the file is not rewritten; this also keeps an account from being added
  // twice.
  if (present == pending) return true;
  if (pending) {
    list.push_back(account);
  } else {
    // Repeated entries go too: clearing "a" in ["a","b","a"] leaves ["b"]. Clearing the last entry
    // leaves an empty list, not an absent member.
    list.erase(std::remove(list.begin(), list.end(), json(account)), list.end());
  }
  (*object)[kMember] = list;

  std::error_code ec;
  const auto folder = file_.parent_path();
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return false;
    ::chmod(folder.c_str(), 0700);
  }
  const std::string text = object->dump(2) + "\n";
  // Placed beside the target so that the rename stays within one file system and replaces the file
  // in one step.
  const std::filesystem::path temporary = file_.string() + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The content is flushed before the rename, so the real name is not given to data still waiting
  // to be written.
  const bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), file_.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace pellimor
