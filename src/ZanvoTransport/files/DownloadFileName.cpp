/*
 * Turns a name sent by the host into one usable as a local file name. The input is first cut to
 * its last path component, then walked one UTF-8 sequence at a time: malformed bytes and hidden
 * code points are dropped, the rest is copied until the byte limit. The fallback name is chosen
 * last, on the filtered result.
 */
#include "ZanvoTransport/files/DownloadFileName.hpp"

#include <cstddef>
#include <cstdint>

namespace zanvo {

namespace {

constexpr std::size_t maxNameBytes = 255;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

std::string_view lastComponent(std::string_view name) {
  while (!name.empty() && isSeparator(name.back())) name.remove_suffix(1);
  const auto cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

bool isHidden(uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

/// The length of the UTF-8 sequence at the start of `text` and its code
/// point; 0 when the bytes there are not a well-formed sequence.
std::size_t decode(std::string_view text, uint32_t& codePoint) {
  const auto lead = static_cast<uint8_t>(text[0]);
  std::size_t length = 0;
  uint32_t minimum = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, codePoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, codePoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<uint8_t>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are refused. Bytes C0 AF decode to 0x2F,
  // below the minimum 0x80, so they cannot stand in for a slash.
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string safeDownloadFileName(std::string_view hostName) {
  const std::string_view component = lastComponent(hostName);
  std::string name;
  for (std::size_t at = 0; at < component.size();) {
    uint32_t codePoint = 0;
    const std::size_t length = decode(component.substr(at), codePoint);
    if (length == 0) {
      // Only one byte is skipped, so a valid character right after a bad byte is still kept.
      ++at;
      continue;
    }
    if (!isHidden(codePoint)) {
      // With 254 bytes held, a two-byte character would make 256, so the name ends at 254.
      if (name.size() + length > maxNameBytes) break;
      name.append(component.substr(at, length));
    }
    at += length;
  }
  // Tested after filtering, since dropping a hidden character between two dots leaves "..".
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

}  // namespace zanvo
