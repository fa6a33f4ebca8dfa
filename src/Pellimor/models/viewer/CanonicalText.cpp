/*
 * Normalises UTF-8 text with ICU and compares texts by their normalised form. When ICU is
 * unavailable or reports a failure, the input's own bytes are used, so a comparison then falls
 * back to bytes.
 */
#include "Pellimor/models/viewer/CanonicalText.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace pellimor {

namespace {

// Looked up once, with a failure remembered as null. ICU owns the instance, so it must not be
// deleted.
const icu::Normalizer2* nfc() {
  static const icu::Normalizer2* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? normalizer : nullptr;
  }();
  return instance;
}

}  // namespace

std::string canonicalText(std::string_view text) {
  const icu::Normalizer2* normalizer = nfc();
  if (!normalizer) return std::string(text);
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // fromUTF8 replaces ill-formed bytes; such text keeps its own bytes.
  if (source.indexOf(static_cast<char16_t>(0xFFFD)) >= 0 && text.find("\xEF\xBF\xBD") == std::string_view::npos) {
    return std::string(text);
  }
  UErrorCode status = U_ZERO_ERROR;
  if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
  // ICU functions do nothing when handed a failed status, so it is reset before the next call.
  status = U_ZERO_ERROR;
  const icu::UnicodeString normalized = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return canonicalText(a) == canonicalText(b);
}

}  // namespace pellimor
