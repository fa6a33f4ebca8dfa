#pragma once

#include "ZanvoRFB/RFBEncoding.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zanvo {

/// The native video codec; the number is the codec byte of the video packet.
enum class RFBVideoCodec : uint8_t {
  h264 = 1,
  hevc = 2,
};

/// Every case, in declaration order.
inline constexpr std::array<RFBVideoCodec, 2> allRFBVideoCodecs{RFBVideoCodec::h264, RFBVideoCodec::hevc};

constexpr uint8_t rawValue(RFBVideoCodec codec) { return static_cast<uint8_t>(codec); }

constexpr std::optional<RFBVideoCodec> rfbVideoCodecFromRaw(uint8_t rawValue) {
  if (rawValue == 1) return RFBVideoCodec::h264;
  if (rawValue == 2) return RFBVideoCodec::hevc;
  return std::nullopt;
}

/// "h264" or "hevc": the name used in the JSON of the control channel.
constexpr std::string_view wireIdentifier(RFBVideoCodec codec) {
  return codec == RFBVideoCodec::h264 ? "h264" : "hevc";
}

/// "H.264" or "HEVC".
constexpr std::string_view displayName(RFBVideoCodec codec) {
  return codec == RFBVideoCodec::h264 ? "H.264" : "HEVC";
}

/// The encoding number of the codec's video rectangles.
constexpr RFBEncoding rfbEncoding(RFBVideoCodec codec) {
  return codec == RFBVideoCodec::h264 ? RFBEncoding::zanvoH264 : RFBEncoding::zanvoHEVC;
}

/// The codec named `identifier` after lower-casing it: exactly "h264" or
/// "hevc"; nothing otherwise.
std::optional<RFBVideoCodec> rfbVideoCodecFromWireIdentifier(std::string_view identifier);

}  // namespace zanvo
