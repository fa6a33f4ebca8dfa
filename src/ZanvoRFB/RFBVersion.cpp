/*
 * Converts between the 12-byte ProtocolVersion text and a major/minor pair, rejecting malformed
 * input through one shared error path.
 */
#include "ZanvoRFB/RFBVersion.hpp"

#include "ZanvoRFB/RFBError.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zanvo {

namespace {

// Accepts an optional sign, then digits only; a bare sign or empty piece gives nothing. The caller
// passes three characters, so the value cannot overflow: "008" gives 8.
std::optional<int> parseDecimal(std::string_view piece) {
  std::size_t i = 0;
  bool negative = false;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) {
    negative = piece[i] == '-';
    ++i;
  }
  if (i == piece.size()) return std::nullopt;
  int value = 0;
  for (; i < piece.size(); ++i) {
    if (piece[i] < '0' || piece[i] > '9') return std::nullopt;
    value = value * 10 + (piece[i] - '0');
  }
  return negative ? -value : value;
}

[[noreturn]] void fail(ByteView data) {
  ByteView head = data.first(std::min<std::size_t>(data.size(), 12));
  const bool ascii = std::all_of(head.begin(), head.end(), [](uint8_t b) { return b <= 127; });
  throw RFBError::invalidVersionString(ascii ? std::string(head.begin(), head.end()) : "<binary>");
}

}  // namespace

RFBVersion RFBVersion::parse(ByteView data) {
  if (data.size() != 12) fail(data);
  const std::string text(data.begin(), data.end());
  if (std::any_of(data.begin(), data.end(), [](uint8_t b) { return b > 127; })) fail(data);
  if (text.compare(0, 4, "RFB ") != 0 || text.back() != '\n') fail(data);
  const std::string_view body = std::string_view(text).substr(4, 7);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Empty pieces are dropped, and the last pass sets `dot` to the body's size, which ends the
  // loop. "003.008" gives "003" and "008"; two three-character pieces in seven characters leave
  // room for just the one dot between them.
  while (start <= body.size()) {
    const std::size_t dot = std::min(body.find('.', start), body.size());
    if (dot > start) pieces.push_back(body.substr(start, dot - start));
    start = dot + 1;
  }
  if (pieces.size() != 2 || pieces[0].size() != 3 || pieces[1].size() != 3) fail(data);
  const auto major = parseDecimal(pieces[0]);
  const auto minor = parseDecimal(pieces[1]);
  if (!major || !minor) fail(data);
  return RFBVersion{*major, *minor};
}

Bytes RFBVersion::wireData() const {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "RFB %03d.%03d\n", major, minor);
  // snprintf returns the length it wanted, or a negative value on failure, so the clamp keeps the
  // copy inside the written text.
  return Bytes(text, text + std::max(0, std::min<int>(n, sizeof text - 1)));
}

}  // namespace zanvo
