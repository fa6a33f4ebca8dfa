/*
 * Checks the text typed for a direct or relay connection and gives back either a normalized target
 * or the first error met. The public checks trim their input first, then read it as code points
 * rather than bytes, so that Unicode white space and malformed UTF-8 are noticed. Trimmed text is
 * a view into the caller's string, so whatever goes into a result or an error is copied before the
 * function returns. The relay check runs the address check and then the code check, and stops at
 * the first failure.
 */
#include "Pellimor/models/account/ConnectionTargetValidator.hpp"

#include <boost/url/parse.hpp>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <vector>

namespace pellimor {

namespace {

using Kind = ConnectionTargetValidationError::Kind;

// A UTF-8 text as code points with their byte ranges; an ill-formed byte
// becomes a code point of its own that no check accepts (U+FFFF is a
// noncharacter, and is counted as a control character below).
struct CodePoint {
  UChar32 value;
  std::size_t begin;
  std::size_t end;
};
// Negative, so it cannot equal a decoded code point (0 to 0x10FFFF). isWhiteSpace and isControl
// test for it before they ask ICU for a category.
constexpr UChar32 illFormed = -1;

// The byte ranges follow one another without gaps, so a range of points can be cut out of the text
// again: "éa" gives {0, 2} and {2, 3}.
std::vector<CodePoint> codePoints(std::string_view text) {
  std::vector<CodePoint> out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t at = 0;
  while (at < length) {
    const int32_t begin = at;
    UChar32 c = 0;
    // Moves `at` on by at least one byte even when the sequence is malformed, which guarantees
    // that the loop ends; a malformed sequence shows as a negative `c`.
    U8_NEXT(bytes, at, length, c);
    out.push_back({c < 0 ? illFormed : c, static_cast<std::size_t>(begin), static_cast<std::size_t>(at)});
  }
  return out;
}

bool isWhiteSpace(UChar32 c) {
  if (c == illFormed) return false;
  // ICU puts tab, the line breaks and U+0085 in the control category, so the category test below
  // would miss them.
  if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
  const int8_t type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool isControl(UChar32 c) {
  if (c == illFormed) return true;
  const int8_t type = u_charType(c);
  // Format characters count too, because they are invisible: a zero-width space inside a host name
  // would otherwise pass unseen.
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// Returns a view into `text`, valid only as long as the caller's characters are. For " a b " the
// kept points span bytes 1 to 4, giving "a b"; text of nothing but white space gives an empty
// view.
std::string_view trim(std::string_view text) {
  const auto points = codePoints(text);
  std::size_t first = 0;
  while (first < points.size() && isWhiteSpace(points[first].value)) ++first;
  if (first == points.size()) return {};
  std::size_t last = points.size();
  while (last > first && isWhiteSpace(points[last - 1].value)) --last;
  return text.substr(points[first].begin, points[last - 1].end - points[first].begin);
}

// An optional single sign, then ASCII digits only, of value at most 65535.
std::optional<uint32_t> readPort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A sign with nothing after it is no number; a second sign fails the digit test below.
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so `value` is at most 65535 before the next multiplication and
    // cannot overflow however long the text is. Leading zeros do no harm: "0005900" reads as 5900.
    if (value > 65535) return std::nullopt;
  }
  // A negative number has no unsigned reading; "-0" is still zero.
  if (negative && value != 0) return std::nullopt;
  return value;
}

ConnectionTargetValidationError failure(Kind kind, std::string_view payload) {
  return ConnectionTargetValidationError{kind, std::string(payload)};
}

}  // namespace

std::string_view rawValue(DirectTransportMode mode) {
  // directTransportMode compares against these same strings, so changing one also changes the text
  // that is accepted as that mode.
  return mode == DirectTransportMode::zanvoTLS ? "Pellimor TLS 1.3" : "VeNCrypt X509 (RFB)";
}

std::string_view shortName(DirectTransportMode mode) {
  return mode == DirectTransportMode::zanvoTLS ? "Pellimor" : "VeNCrypt";
}

uint16_t defaultPort(DirectTransportMode mode) {
  return mode == DirectTransportMode::zanvoTLS ? 5901 : 5900;
}

std::optional<DirectTransportMode> directTransportMode(std::string_view text) {
  // A mode missing from this list is never found, so a new enumerator has to be added here as well
  // as to rawValue.
  for (auto mode : {DirectTransportMode::zanvoTLS, DirectTransportMode::vencryptX509}) {
    if (rawValue(mode) == text) return mode;
  }
  return std::nullopt;
}

std::string_view rawValue(ConnectionOption option) {
  return option == ConnectionOption::code ? "Connect with Code" : "Advanced";
}

std::string ConnectionTargetValidationError::errorDescription() const {
  switch (kind) {
    // The only message that quotes the payload; the others are fixed texts.
    case Kind::invalidHost: return "Invalid address: " + payload;
    case Kind::invalidPort: return "Enter a port from 1 to 65535.";
    case Kind::invalidRelayURL: return "Enter an HTTP or HTTPS address.";
    case Kind::invalidSessionCode: return "Enter a code like ABC-234.";
    case Kind::emptyHost: return "Enter a host name or IP address.";
  }
  return {};
}

ValidationResult<ValidatedDirectTarget> ConnectionTargetValidator::validateDirectTarget(DirectTransportMode mode,
                                                                                        std::string_view host,
                                                                                        std::string_view port) {
  const std::string_view trimmedHost = trim(host);
  if (trimmedHost.empty()) return failure(Kind::emptyHost, {});
  // The ends are already trimmed, so this finds white space inside the host, as in "my host".
  for (const auto& point : codePoints(trimmedHost)) {
    if (isWhiteSpace(point.value)) return failure(Kind::invalidHost, trimmedHost);
  }
  // Malformed UTF-8 is stopped here, since isControl accepts the illFormed marker.
  for (const auto& point : codePoints(trimmedHost)) {
    if (isControl(point.value)) return failure(Kind::invalidHost, trimmedHost);
  }
  const std::string_view trimmedPort = trim(port);
  if (trimmedPort.empty()) return ValidatedDirectTarget{mode, std::string(trimmedHost), defaultPort(mode)};
  const auto value = readPort(trimmedPort);
  // "0" and "-0" both read as zero and are refused here. What remains is 1 to 65535, so the cast
  // to uint16_t below loses nothing.
  if (!value || *value == 0) return failure(Kind::invalidPort, trimmedPort);
  return ValidatedDirectTarget{mode, std::string(trimmedHost), static_cast<uint16_t>(*value)};
}

ValidationResult<boost::urls::url> ConnectionTargetValidator::validateRelayURL(std::string_view text) {
  const std::string_view trimmed = trim(text);
  // Needs a scheme: "relay.example:8080" parses with "relay.example" as its scheme and is turned
  // down by the scheme test below.
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) return failure(Kind::invalidRelayURL, trimmed);
  std::string scheme(parsed->scheme());
  // Lower-cases a copy for the comparison only; the returned URL keeps the letter case that was
  // typed.
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme != "http" && scheme != "https") return failure(Kind::invalidRelayURL, trimmed);
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return failure(Kind::invalidRelayURL, trimmed);
  // The parsed view refers to the caller's characters, so an owning copy is returned.
  return boost::urls::url(*parsed);
}

ValidationResult<std::string> ConnectionTargetValidator::normalizeSessionCode(std::string_view text) {
  const std::string_view trimmed = trim(text);
  for (const auto& point : codePoints(trimmed)) {
    if (point.value == illFormed) return failure(Kind::invalidSessionCode, text);
  }
  icu::UnicodeString upper = icu::UnicodeString::fromUTF8(
      icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  // The root locale keeps the result the same in every user language; Turkish rules would turn "i"
  // into a dotted capital outside ASCII.
  upper.toUpper(icu::Locale::getRoot());
  std::string symbols;
  for (int32_t i = 0; i < upper.length();) {
    const UChar32 c = upper.char32At(i);
    // Steps over one or two UTF-16 units, so a surrogate pair is read once, as one code point.
    i += U16_LENGTH(c);
    // Separators may stand anywhere: "ab-c 234" collects "ABC234" and comes out as "ABC-234".
    if (c == u'-' || c == u' ') continue;
    // Each symbol is one ASCII letter or digit, so counting code points of
    // the alphabet counts the characters a person sees.
    if (c > 0x7F || sessionCodeAlphabet.find(static_cast<char>(c)) == std::string_view::npos) {
      return failure(Kind::invalidSessionCode, text);
    }
    symbols.push_back(static_cast<char>(c));
  }
  // Empty input also ends here, with no symbols collected.
  if (symbols.size() != 6) return failure(Kind::invalidSessionCode, text);
  return symbols.substr(0, 3) + "-" + symbols.substr(3);
}

ValidationResult<ValidatedRelayTarget> ConnectionTargetValidator::validateRelayTarget(std::string_view relayURL,
                                                                                      std::string_view code) {
  auto url = validateRelayURL(relayURL);
  // Both result types carry the same error type, so the error passes over unchanged.
  if (!url.ok()) return url.error();
  auto normalized = normalizeSessionCode(code);
  if (!normalized.ok()) return normalized.error();
  return ValidatedRelayTarget{url.value(), normalized.value()};
}

}  // namespace pellimor
