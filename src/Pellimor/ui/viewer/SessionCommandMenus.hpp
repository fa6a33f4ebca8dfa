#pragma once

#include "Pellimor/models/canvas/SessionMenuState.hpp"

#include <QMenu>

#include <functional>
#include <optional>
#include <vector>

namespace pellimor {

/// The "Displays" menu: renders `SessionMenuState::displayItems` as checkable
/// actions and asks for a display when one is chosen.
class DisplayCommandsMenu final : public QMenu {
 public:
  explicit DisplayCommandsMenu(QWidget* parent = nullptr);
  /// Rebuilds the items; call whenever one of the three values changes.
  void setState(std::optional<uint32_t> pendingDisplayID, const std::vector<SessionMenuDisplay>& remoteDisplays,
                std::optional<uint32_t> activeDisplayID);
  std::function<void(uint32_t displayID)> onSelectDisplay;
};

/// The "Video Quality" menu: one checkable action per video mode.
class VideoQualityCommandsMenu final : public QMenu {
 public:
  explicit VideoQualityCommandsMenu(QWidget* parent = nullptr);
  void setPreference(zanvo::VideoCodecPreference videoPreference);
  std::function<void(zanvo::VideoCodecPreference)> onSetVideoPreference;
};

}  // namespace pellimor
