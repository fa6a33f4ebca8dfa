#pragma once

#include "ZanvoRFB/VideoCodecPreference.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellimor {

/// One host display as the displays menu needs it.
struct SessionMenuDisplay {
  uint32_t id = 0;
  std::string name;
  bool operator==(const SessionMenuDisplay&) const = default;
};

/// One item of an in-session menu. A text item (no action) or a button that
/// chooses a display or a video mode.
struct SessionMenuItem {
  enum class Kind { text, display, videoPreference };
  Kind kind = Kind::text;
  /// Shown verbatim (names come from the host: plain text).
  std::string title;
  bool enabled = false;
  bool checked = false;
  uint32_t displayID = 0;
  zanvo::VideoCodecPreference preference = zanvo::VideoCodecPreference::automatic;
  bool operator==(const SessionMenuItem&) const = default;
};

/// The rules of the "Displays" and "Video Quality" menus as pure functions
/// of the viewer's state; the widgets only render the items.
namespace SessionMenuState {

inline constexpr const char* switchingTitle = "Switching\u2026";

/// "Switching…" first while a switch is pending, then one item per display in
/// list order: checked when it is the active display, disabled while any
/// switch is pending and, with none pending, when it is the active one.
std::vector<SessionMenuItem> displayItems(std::optional<uint32_t> pendingDisplayID,
                                          const std::vector<SessionMenuDisplay>& remoteDisplays,
                                          std::optional<uint32_t> activeDisplayID);

/// One item per video mode in menu order ("Automatic", "Lossless", "H.264",
/// "HEVC"), never disabled, the current preference checked.
std::vector<SessionMenuItem> videoQualityItems(zanvo::VideoCodecPreference videoPreference);

}  // namespace SessionMenuState

}  // namespace pellimor
