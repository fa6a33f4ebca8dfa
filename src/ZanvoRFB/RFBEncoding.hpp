/*
 * Maps between the signed 32-bit encoding numbers of the wire and a closed set of enumerators:
 * `rfbEncodingFromRaw` filters incoming numbers, and `rawValue` goes back without a check.
 */
#pragma once

#include <cstdint>
#include <optional>

namespace zanvo {

/// RFB encoding and pseudo-encoding numbers, the native ones included.
enum class RFBEncoding : int32_t {
  raw = 0,
  copyRect = 1,
  rre = 2,
  hextile = 5,
  trle = 15,
  zrle = 16,
  cursor = -239,
  desktopSize = -223,
  lastRect = -224,
  extendedDesktopSize = -308,
  fence = -312,
  continuousUpdates = -313,
  // These values stay below 0x80000000, so they fit the signed underlying type.
  zanvoH264 = 0x50450001,
  zanvoHEVC = 0x50450002,
  zanvoControl = 0x50450010,
};

/// The case of `rawValue`, or nothing for a number outside the table.
constexpr std::optional<RFBEncoding> rfbEncodingFromRaw(int32_t rawValue) {
  // The fixed underlying type makes the cast valid for any number. A new enumerator must be listed
  // here too, or its number reads as unknown.
  switch (static_cast<RFBEncoding>(rawValue)) {
    case RFBEncoding::raw:
    case RFBEncoding::copyRect:
    case RFBEncoding::rre:
    case RFBEncoding::hextile:
    case RFBEncoding::trle:
    case RFBEncoding::zrle:
    case RFBEncoding::cursor:
    case RFBEncoding::desktopSize:
    case RFBEncoding::lastRect:
    case RFBEncoding::extendedDesktopSize:
    case RFBEncoding::fence:
    case RFBEncoding::continuousUpdates:
    case RFBEncoding::zanvoH264:
    case RFBEncoding::zanvoHEVC:
    case RFBEncoding::zanvoControl:
      return static_cast<RFBEncoding>(rawValue);
  }
  return std::nullopt;
}

constexpr int32_t rawValue(RFBEncoding encoding) { return static_cast<int32_t>(encoding); }

}  // namespace zanvo
