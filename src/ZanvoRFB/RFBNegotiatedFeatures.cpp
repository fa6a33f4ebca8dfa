/*
 * Turns a viewer's list of encoding numbers into feature flags, starting from all false on each
 * call, so a feature missing from the new list is lost even if an earlier list had it.
 */
#include "ZanvoRFB/RFBNegotiatedFeatures.hpp"

#include "ZanvoRFB/RFBEncoding.hpp"

namespace zanvo {

RFBNegotiatedFeatures RFBNegotiatedFeatures::fromEncodings(std::span<const int32_t> encodings,
                                                           const RFBAllowedExtensions& allowed,
                                                           bool continuousUpdatesEnabled) {
  RFBNegotiatedFeatures f;
  // Carried over from the caller because the list says only that the viewer supports continuous
  // updates, not whether they are switched on.
  f.continuousUpdatesEnabled = continuousUpdatesEnabled;
  for (int32_t number : encodings) {
    const auto encoding = rfbEncodingFromRaw(number);
    if (!encoding) continue;
    switch (*encoding) {
      case RFBEncoding::zrle: f.supportsZRLE = true; break;
      case RFBEncoding::copyRect: f.supportsCopyRect = true; break;
      case RFBEncoding::cursor: f.supportsCursor = true; break;
      case RFBEncoding::desktopSize: f.supportsDesktopSize = true; break;
      case RFBEncoding::extendedDesktopSize: f.supportsExtendedDesktopSize = true; break;
      case RFBEncoding::lastRect: f.supportsLastRect = true; break;
      case RFBEncoding::fence: f.supportsFence = true; break;
      case RFBEncoding::continuousUpdates: f.supportsContinuousUpdates = true; break;
      // The native extensions copy the host's permission instead of setting true, so an announced
      // but disallowed one stays false, and a repeated entry gives the same result.
      case RFBEncoding::zanvoH264: f.supportsZanvoH264 = allowed.allowZanvoH264; break;
      case RFBEncoding::zanvoHEVC: f.supportsZanvoHEVC = allowed.allowZanvoHEVC; break;
      case RFBEncoding::zanvoControl: f.supportsZanvoControl = allowed.allowZanvoControl; break;
      default: break;
    }
  }
  return f;
}

}  // namespace zanvo
