#pragma once

#include <cstdint>
#include <optional>

namespace zanvo {

/// The RFB security types this program knows.
enum class RFBSecurityType : uint8_t {
  invalid = 0,
  none = 1,
  vncAuthentication = 2,
  vencrypt = 19,
};

/// The case of `rawValue`, or nothing for a number without one.
constexpr std::optional<RFBSecurityType> rfbSecurityTypeFromRaw(uint8_t rawValue) {
  switch (rawValue) {
    case 0: return RFBSecurityType::invalid;
    case 1: return RFBSecurityType::none;
    case 2: return RFBSecurityType::vncAuthentication;
    case 19: return RFBSecurityType::vencrypt;
    default: return std::nullopt;
  }
}

constexpr uint8_t rawValue(RFBSecurityType type) { return static_cast<uint8_t>(type); }

}  // namespace zanvo
