#pragma once

#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace pellimor {

/// One line of the host's audit log.
struct AuditLogEntry {
  boost::uuids::uuid id{};
  std::chrono::system_clock::time_point timestamp{};
  /// The whole sentence as shown to the host's person.
  std::string message;

  bool operator==(const AuditLogEntry&) const = default;
};

/// `text` as one safe line of the system log: control characters (C0, DEL
/// the C1 range, the line and paragraph separators), and the backslash that introduces the escapes, are
/// written as "\n", "\r", "\t", "\\" or "\xNN" ("\u0085" for C1), so that
/// text a peer chose (a viewer's name, a file name) can neither start a new
/// line nor carry terminal escape sequences. Invalid UTF-8 bytes are written
/// as "\xNN" too.
std::string escapeForSystemLog(std::string_view text);

}  // namespace pellimor
