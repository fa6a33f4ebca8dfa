/*
 * Picks a display name by trying sources in order: a value in a machine-info file, the host name
 * from the caller, then a fixed fallback. hostDeviceName reads the whole file and passes its text
 * to prettyHostname, which scans it line by line and lets unquote decode each matching value. An
 * unusable or empty value comes back as none, which sends the caller on to the next source.
 */
#include "Pellimor/models/host/HostDeviceName.hpp"

#include <fstream>
#include <sstream>

namespace pellimor {

namespace {

// One shell word: quotes are removed, a backslash outside single quotes
// keeps the next character. Unbalanced quotes make the value unusable.
std::optional<std::string> unquote(std::string_view text) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0; else out += c;
    } else if (c == '\\' && i + 1 < text.size()) {
      // The same inside double quotes. A bare backslash at the very end of the text has nothing to
      // escape and is kept.
      out += text[++i];
    } else if (quote == '"') {
      if (c == '"') quote = 0; else out += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ' ' || c == '\t') {
      break;
    } else if (c == '#') {
      break;
    } else {
      out += c;
    }
  }
  if (quote != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> prettyHostname(std::string_view machineInfoText) {
  std::optional<std::string> found;
  std::size_t position = 0;
  // After the last line position is size + 1, which ends the loop; a text ending in a newline gets
  // one more pass over an empty line.
  while (position <= machineInfoText.size()) {
    auto end = machineInfoText.find('\n', position);
    if (end == std::string_view::npos) end = machineInfoText.size();
    std::string_view line = machineInfoText.substr(position, end - position);
    position = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (line.substr(0, key.size()) != key) continue;
    // The last assignment wins, as in a shell.
    found = unquote(line.substr(key.size()));
  }
  // A last assignment with unbalanced quotes has also reset found to none, even after a usable
  // earlier one.
  if (found && found->empty()) return std::nullopt;
  return found;
}

std::string hostDeviceName(const std::filesystem::path& machineInfoPath,
                           const std::optional<std::string>& machineHostName) {
  std::ifstream in(machineInfoPath);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (auto pretty = prettyHostname(text.str())) return *pretty;
  }
  if (machineHostName && !machineHostName->empty()) return *machineHostName;
  return "Mac";
}

}  // namespace pellimor
