#pragma once

#include <cstdint>
#include <span>

namespace zanvo {

/// Which native extensions a host will negotiate with a viewer.
struct RFBAllowedExtensions {
  bool allowZanvoH264 = false;
  bool allowZanvoHEVC = false;
  bool allowZanvoControl = false;

  static const RFBAllowedExtensions none;
  static const RFBAllowedExtensions all;

  bool operator==(const RFBAllowedExtensions&) const = default;
};

inline constexpr RFBAllowedExtensions RFBAllowedExtensions::none{false, false, false};
inline constexpr RFBAllowedExtensions RFBAllowedExtensions::all{true, true, true};

/// What a viewer announced in its last SetEncodings, filtered by what the
/// host allows. All false until the first SetEncodings.
struct RFBNegotiatedFeatures {
  bool supportsZRLE = false;
  bool supportsCopyRect = false;
  bool supportsCursor = false;
  bool supportsDesktopSize = false;
  bool supportsExtendedDesktopSize = false;
  bool supportsLastRect = false;
  bool supportsFence = false;
  bool supportsContinuousUpdates = false;
  /// Set only by EnableContinuousUpdates; SetEncodings keeps it.
  bool continuousUpdatesEnabled = false;
  bool supportsZanvoH264 = false;
  bool supportsZanvoHEVC = false;
  bool supportsZanvoControl = false;

  /// The features of a SetEncodings list: membership only (order and
  /// repetitions do not matter, unknown numbers are ignored); the native ones
  /// only where `allowed` permits; `continuousUpdatesEnabled` as given.
  static RFBNegotiatedFeatures fromEncodings(std::span<const int32_t> encodings, const RFBAllowedExtensions& allowed,
                                             bool continuousUpdatesEnabled);

  bool operator==(const RFBNegotiatedFeatures&) const = default;
};

}  // namespace zanvo
