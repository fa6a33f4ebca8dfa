#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace zanvo {

/// The viewer's video mode. Its raw value (also its identity and its JSON
/// form) is the case name: "auto", "losslessZRLE", "h264", "hevc".
enum class VideoCodecPreference {
  automatic,  // raw value "auto" ("auto" is a C++ keyword)
  losslessZRLE,
  h264,
  hevc,
};

/// Every case, in declaration order.
inline constexpr std::array<VideoCodecPreference, 4> allVideoCodecPreferences{
    VideoCodecPreference::automatic, VideoCodecPreference::losslessZRLE, VideoCodecPreference::h264,
    VideoCodecPreference::hevc};

constexpr std::string_view rawValue(VideoCodecPreference preference) {
  switch (preference) {
    case VideoCodecPreference::automatic: return "auto";
    case VideoCodecPreference::losslessZRLE: return "losslessZRLE";
    case VideoCodecPreference::h264: return "h264";
    case VideoCodecPreference::hevc: return "hevc";
  }
  return "auto";
}

/// "Automatic", "Lossless", "H.264", "HEVC".
constexpr std::string_view displayTitle(VideoCodecPreference preference) {
  switch (preference) {
    case VideoCodecPreference::automatic: return "Automatic";
    case VideoCodecPreference::losslessZRLE: return "Lossless";
    case VideoCodecPreference::h264: return "H.264";
    case VideoCodecPreference::hevc: return "HEVC";
  }
  return "Automatic";
}

/// The case whose raw value is exactly `raw` (case-sensitive); nothing otherwise.
constexpr std::optional<VideoCodecPreference> videoCodecPreferenceFromRaw(std::string_view raw) {
  for (VideoCodecPreference p : allVideoCodecPreferences) {
    if (rawValue(p) == raw) return p;
  }
  return std::nullopt;
}

}  // namespace zanvo
