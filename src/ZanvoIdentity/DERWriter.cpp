/*
 * Builds DER values from the inside out: each function prepares its content bytes and passes them
 * to `element`, which puts the tag and length in front. Results are complete elements, so they can
 * be nested directly in `sequence`.
 */
#include "ZanvoIdentity/DERWriter.hpp"

#include <cstdio>
#include <ctime>

namespace zanvo {

Bytes DERWriter::element(uint8_t tag, ByteView content) {
  Bytes out{tag};
  const std::size_t length = content.size();
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    uint8_t digits[sizeof(std::size_t)];
    std::size_t count = 0;
    // The length bytes come out lowest first and are then appended in reverse. A length of 300
    // becomes 82 01 2C.
    for (std::size_t rest = length; rest != 0; rest >>= 8) digits[count++] = static_cast<uint8_t>(rest & 0xFF);
    out.push_back(static_cast<uint8_t>(0x80 + count));
    while (count > 0) out.push_back(digits[--count]);
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes DERWriter::sequence(std::initializer_list<Bytes> elements) {
  Bytes content;
  for (const auto& e : elements) content.insert(content.end(), e.begin(), e.end());
  return element(0x30, content);
}

Bytes DERWriter::integer(ByteView unsignedBigEndian) {
  ByteView digits = unsignedBigEndian;
  while (digits.size() >= 2 && digits[0] == 0x00 && digits[1] < 0x80) digits = digits.subspan(1);
  Bytes content;
  // DER integers are signed, so a leading byte of 80 or more needs a zero before it to stay
  // positive: 80 becomes 00 80, while 00 00 05 has already been cut to 05.
  if (!digits.empty() && digits[0] >= 0x80) content.push_back(0x00);
  content.insert(content.end(), digits.begin(), digits.end());
  return element(0x02, content);
}

// Needs at least two arcs, since both are read unchecked and share the first byte: 2 and 5 give 40
// × 2 + 5 = 85. That sum must fit in one byte.
Bytes DERWriter::objectIdentifier(std::initializer_list<uint64_t> arcs) {
  Bytes content;
  auto arc = arcs.begin();
  const uint64_t first = *arc++;
  const uint64_t second = *arc++;
  content.push_back(static_cast<uint8_t>(40 * first + second));
  for (; arc != arcs.end(); ++arc) {
    // Ten groups of 7 bits are enough for any 64-bit arc. The highest group goes out first, and
    // each but the last has its top bit set: 840 becomes 86 48.
    uint8_t groups[10];
    std::size_t count = 0;
    uint64_t rest = *arc;
    do {
      groups[count++] = static_cast<uint8_t>(rest & 0x7F);
      rest >>= 7;
    } while (rest != 0);
    while (count > 1) content.push_back(static_cast<uint8_t>(groups[--count] | 0x80));
    content.push_back(groups[0]);
  }
  return element(0x06, content);
}

Bytes DERWriter::name(std::string_view commonName) {
  const Bytes utf8(commonName.begin(), commonName.end());
  const Bytes attribute = sequence({objectIdentifier({2, 5, 4, 3}), element(0x0C, utf8)});
  return sequence({element(0x31, attribute)});
}

Bytes DERWriter::time(std::chrono::system_clock::time_point date) {
  // Rounding down keeps fractions of a second before 1970 from moving forward to the next second.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(date));
  std::tm parts{};
  // A date that cannot be split into calendar fields is written as midnight on 1 January 2026.
  if (gmtime_r(&seconds, &parts) == nullptr) {
    parts = std::tm{};
    parts.tm_year = 2026 - 1900;
    parts.tm_mday = 1;
  }
  const int year = parts.tm_year + 1900;
  char text[32];
  // UTCTime has two year digits, which X.509 reads as 1950 to 2049; years outside that range use
  // GeneralizedTime with four. So 2049 is written as 49 and 2050 in full.
  if (year >= 1950 && year <= 2049) {
    std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", year % 100, parts.tm_mon + 1, parts.tm_mday,
                  parts.tm_hour, parts.tm_min, parts.tm_sec);
    return element(0x17, bytesOf(text));
  }
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", year, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return element(0x18, bytesOf(text));
}

}  // namespace zanvo
