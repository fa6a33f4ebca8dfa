/*
 * Maps a codec name to its enum value, folding only the letters A to Z, so "HEVC" matches whatever
 * the locale.
 */
#include "ZanvoRFB/RFBVideoCodec.hpp"

#include <string>

namespace zanvo {

std::optional<RFBVideoCodec> rfbVideoCodecFromWireIdentifier(std::string_view identifier) {
  std::string lower(identifier);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "h264") return RFBVideoCodec::h264;
  if (lower == "hevc") return RFBVideoCodec::hevc;
  return std::nullopt;
}

}  // namespace zanvo
