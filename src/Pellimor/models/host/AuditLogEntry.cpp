/*
 * Rewrites text in one pass so that it stays on one log line. ASCII bytes go through a switch; a
 * higher byte must begin a sequence that sequenceLength accepts, or it is escaped alone. Accepted
 * sequences are copied unchanged, except for C1 controls and the two Unicode separators.
 */
#include "Pellimor/models/host/AuditLogEntry.hpp"

#include <cstdio>

namespace pellimor {

namespace {

std::string hexEscape(const char* format, unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The length of the UTF-8 sequence at `text[i]`, or 0 when it is not one.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  else return 0;
  // Must come before the loop, which would otherwise read past the end of a truncated sequence.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  }
  const auto second = static_cast<unsigned char>(text[i + 1]);
  if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
  if (lead == 0xED && second > 0x9F) return 0;  // surrogate
  if (lead == 0xF0 && second < 0x90) return 0;  // overlong
  if (lead == 0xF4 && second > 0x8F) return 0;  // beyond U+10FFFF
  return length;
}

}  // namespace

std::string escapeForSystemLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Doubled so that a backslash and an n in the input read differently from an escaped line
        // feed.
        case '\\': out += "\\\\"; break;
        default:
          if (c < 0x20 || c == 0x7F) out += hexEscape("\\x%02X", c); else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t length = sequenceLength(text, i);
    if (length == 0) {
      out += hexEscape("\\x%02X", c);
      // Skips one byte only, so E2 41 becomes \xE2 followed by a plain A.
      ++i;
      continue;
    }
    // C1 controls are U+0080..U+009F: C2 80..C2 9F.
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (c == 0xC2 && second <= 0x9F) {
      out += hexEscape("\\u%04X", second);
    } else if (c == 0xE2 && second == 0x80 && (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // The line and paragraph separators end a line in some log readers.
      out += hexEscape("\\u%04X", 0x2000u + (static_cast<unsigned char>(text[i + 2]) - 0x80u));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace pellimor
