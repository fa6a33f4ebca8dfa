/*
 * Builds byte keys from names with an ICU collator, so that sorting needs no more than comparing
 * bytes. The constructor settles the locale and opens the collator; `sortKey` converts a name to
 * UTF-16 and asks for its key, and `compare` compares two such keys. A separate check tests text
 * for well-formed UTF-8.
 */
#include "ZanvoTransport/files/NaturalNameOrder.hpp"

#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <cstring>
#include <vector>

namespace zanvo {

namespace {

std::u16string utf16(std::string_view text) {
  // UTF-16 never needs more units than UTF-8 has bytes; the extra one leaves room for the
  // terminator.
  std::u16string out(text.size() + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace

void NaturalNameOrder::CollatorCloser::operator()(UCollator* collator) const { ucol_close(collator); }

NaturalNameOrder::NaturalNameOrder(const char* locale) {
  if (locale == nullptr) locale = uloc_getDefault();
  if (locale == nullptr || std::strcmp(locale, "en_US_POSIX") == 0 || std::strcmp(locale, "c") == 0) locale = "";
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open(locale, &status);
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    collator = ucol_open("", &status);
  }
  // Without any collator the object still works: `sortKey` returns the name itself, which gives
  // plain byte order.
  if (U_FAILURE(status)) return;
  collator_.reset(collator);
  // Secondary strength keeps accents apart but ignores case, a tertiary difference.
  ucol_setStrength(collator, UCOL_SECONDARY);
  ucol_setAttribute(collator, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
}

NaturalNameOrder::~NaturalNameOrder() = default;

std::string NaturalNameOrder::sortKey(std::string_view name) const {
  std::u16string text = utf16(name);
  if (!collator_) return std::string(name);
  std::vector<uint8_t> key(text.size() * 4 + 16);
  for (;;) {
    // Returns the full length even if the buffer is too small, so one resize is enough.
    int32_t needed = ucol_getSortKey(collator_.get(), reinterpret_cast<const UChar*>(text.data()),
                                     static_cast<int32_t>(text.size()), key.data(), static_cast<int32_t>(key.size()));
    if (needed <= static_cast<int32_t>(key.size())) {
      // The length includes the terminating zero byte.
      return std::string(reinterpret_cast<const char*>(key.data()),
                         needed > 0 ? static_cast<std::size_t>(needed - 1) : 0);
    }
    key.resize(static_cast<std::size_t>(needed));
  }
}

// std::string compares chars as unsigned bytes, as sort keys require.
int NaturalNameOrder::compare(std::string_view a, std::string_view b) const { return sortKey(a).compare(sortKey(b)); }

bool isValidUTF8(std::string_view text) {
  std::size_t at = 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  while (at < text.size()) {
    unsigned char lead = byte(at);
    if (lead < 0x80) {
      ++at;
      continue;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // C0 and C1 could only start overlong forms, and bytes from F5 up only values beyond U+10FFFF.
    // For C3 A9 the value is 3, then (3 << 6) | 0x29 = 0xE9.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (at + length > text.size()) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((byte(at + i) & 0xC0) != 0x80) return false;
      value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // E0 80 80 decodes to 0, below 0x800, and is refused as overlong; ED A0 80 gives the surrogate
    // 0xD800.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    at += length;
  }
  return true;
}

}  // namespace zanvo
