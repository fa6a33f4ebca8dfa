#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zanvo {

/// The VeNCrypt subtypes; only X509None (TLS with certificates, no further
/// RFB authentication) is used by this program.
enum class RFBVeNCryptSubtype : uint32_t {
  tlsNone = 257,
  tlsVnc = 258,
  tlsPlain = 259,
  x509None = 260,
  x509Vnc = 261,
  x509Plain = 262,
};

inline constexpr std::array<RFBVeNCryptSubtype, 6> allRFBVeNCryptSubtypes{
    RFBVeNCryptSubtype::tlsNone,  RFBVeNCryptSubtype::tlsVnc,  RFBVeNCryptSubtype::tlsPlain,
    RFBVeNCryptSubtype::x509None, RFBVeNCryptSubtype::x509Vnc, RFBVeNCryptSubtype::x509Plain};

constexpr uint32_t rawValue(RFBVeNCryptSubtype subtype) { return static_cast<uint32_t>(subtype); }

/// The subtype of `rawValue`; nothing outside 257...262.
constexpr std::optional<RFBVeNCryptSubtype> rfbVeNCryptSubtypeFromRaw(uint32_t rawValue) {
  if (rawValue < 257 || rawValue > 262) return std::nullopt;
  return static_cast<RFBVeNCryptSubtype>(rawValue);
}

/// "TLSNone", "TLSVnc", "TLSPlain", "X509None", "X509Vnc", "X509Plain".
constexpr std::string_view displayName(RFBVeNCryptSubtype subtype) {
  switch (subtype) {
    case RFBVeNCryptSubtype::tlsNone: return "TLSNone";
    case RFBVeNCryptSubtype::tlsVnc: return "TLSVnc";
    case RFBVeNCryptSubtype::tlsPlain: return "TLSPlain";
    case RFBVeNCryptSubtype::x509None: return "X509None";
    case RFBVeNCryptSubtype::x509Vnc: return "X509Vnc";
    case RFBVeNCryptSubtype::x509Plain: return "X509Plain";
  }
  return "X509None";
}

/// One result of a VeNCrypt handshake's `receive`: the frames to write, in
/// order, and the subtype once it has been agreed (only in that one step).
/// After writing the frames of a step with `upgradeToTLS`, the owner starts
/// TLS on the connection.
struct VeNCryptStep {
  std::vector<Bytes> outgoing;
  std::optional<RFBVeNCryptSubtype> upgradeToTLS;

  bool operator==(const VeNCryptStep&) const = default;
};

}  // namespace zanvo
