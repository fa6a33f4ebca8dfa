/*
 * Turns a listing position into text and back, checking every part of the text strictly because it
 * returns from outside.
 */
#include "ZanvoTransport/files/ListingCursor.hpp"

#include "ZanvoRelayProtocol/UUIDText.hpp"

#include <cstdint>
#include <limits>

namespace zanvo {

std::string ListingCursor::text() const { return uuidText(snapshotID) + ":" + std::to_string(offset); }

std::optional<ListingCursor> ListingCursor::parse(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  auto id = parseUUIDText(text.substr(0, colon));
  if (!id) return std::nullopt;

  std::string_view number = text.substr(colon + 1);
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (number.empty()) return std::nullopt;
  constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so nothing overflows. At 922337203685477580 a further 7 gives
    // exactly the limit and passes, while an 8 is refused.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // "-0" is zero, which is not negative.
  if (negative && value != 0) return std::nullopt;
  // Matters only where size_t is narrower than 64 bits; there the cast would cut the value.
  if (value > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return ListingCursor{*id, static_cast<std::size_t>(value)};
}

}  // namespace zanvo
