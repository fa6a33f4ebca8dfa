/*
 * Converts 16-byte UUIDs to and from hyphenated hexadecimal text; the writer places hyphens by
 * byte count and the reader by character index, so the two sets of positions must agree.
 */
#include "ZanvoRelayProtocol/UUIDText.hpp"

#include <array>
#include <cstdint>

namespace zanvo {

namespace {

constexpr char upperHexDigits[] = "0123456789ABCDEF";

bool isHyphenPosition(std::size_t index) { return index == 8 || index == 13 || index == 18 || index == 23; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string uuidText(const boost::uuids::uuid& uuid) {
  std::string text;
  text.reserve(36);
  std::size_t byteIndex = 0;
  for (uint8_t byte : uuid) {
    // Counted in bytes already written: 4 bytes make 8 digits, so the first hyphen lands at index
    // 8, which is where `isHyphenPosition` expects it.
    if (byteIndex == 4 || byteIndex == 6 || byteIndex == 8 || byteIndex == 10) text.push_back('-');
    text.push_back(upperHexDigits[byte >> 4]);
    text.push_back(upperHexDigits[byte & 0x0F]);
    ++byteIndex;
  }
  return text;
}

std::optional<boost::uuids::uuid> parseUUIDText(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  boost::uuids::uuid uuid{};
  std::size_t byteIndex = 0;
  // -1 marks that no high digit is waiting. The 36 characters less 4 hyphens leave 32 digits, so
  // pairs come out even and `byteIndex` ends at 16.
  int pendingHigh = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHyphenPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = hexValue(text[i]);
    if (value < 0) return std::nullopt;
    if (pendingHigh < 0) {
      pendingHigh = value;
    } else {
      uuid.data[byteIndex++] = static_cast<uint8_t>((pendingHigh << 4) | value);
      pendingHigh = -1;
    }
  }
  return uuid;
}

}  // namespace zanvo
