#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <compare>

namespace zanvo {

/// An RFB protocol version, ordered by major then minor. Wire form: the 12
/// ASCII bytes "RFB %03d.%03d\n".
struct RFBVersion {
  int major = 0;
  int minor = 0;

  static const RFBVersion v33;
  static const RFBVersion v37;
  static const RFBVersion v38;

  /// Parses a ProtocolVersion. Throws `invalidVersionString` with the (at most
  /// 12) bytes as ASCII text, or "<binary>" when they are not ASCII, unless
  /// `data` is exactly 12 bytes "RFB xxx.yyy\n" with two three-character
  /// base-10 pieces.
  static RFBVersion parse(ByteView data);

  /// The 12-byte wire text.
  Bytes wireData() const;

  auto operator<=>(const RFBVersion&) const = default;
  bool operator==(const RFBVersion&) const = default;
};

inline constexpr RFBVersion RFBVersion::v33{3, 3};
inline constexpr RFBVersion RFBVersion::v37{3, 7};
inline constexpr RFBVersion RFBVersion::v38{3, 8};

}  // namespace zanvo
