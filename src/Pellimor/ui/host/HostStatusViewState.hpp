#pragma once

#include "Pellimor/models/host/MacHostLifecycleState.hpp"

#include <optional>
#include <string>

namespace pellimor {

/// The colours the host pane's symbols and texts take.
enum class HostTone { secondary, green, orange, red, tint };

/// What a lifecycle state offers: the part of the shared lifecycle
/// presentation the host pane reads (its status symbol and the commands).
/// `hostLifecycleOffer` stands where the presentation function goes; it
/// reads the state alone.
struct HostLifecycleOffer {
  std::string statusSymbol;
  bool isProgress = false;
  bool canResumeCapture = false;
  bool canStart = false;
  bool canStop = false;
  bool operator==(const HostLifecycleOffer&) const = default;
};
HostLifecycleOffer hostLifecycleOffer(const MacHostLifecycleState& state);

/// The status header at the top of the pane.
struct HostStatusHeaderState {
  /// A progress indicator instead of the symbol.
  bool showsProgress = false;
  std::string symbol;
  HostTone symbolTone = HostTone::secondary;
  /// "Sharing On", "Capture Paused", …: by the lifecycle alone.
  std::string title;
  std::string viewerCount;
  /// "Viewer" for exactly one, "Viewers" otherwise.
  std::string viewerCountLabel;
  bool operator==(const HostStatusHeaderState&) const = default;
};
HostStatusHeaderState hostStatusHeaderState(const MacHostLifecycleState& state, int clientCount);

/// The pane's sharing commands in its toolbar, after "Refresh".
struct HostToolbarState {
  /// The sharing command that follows "Resume Sharing", by lifecycle.
  enum class Sharing { shareNearby, cancel, stopSharing, progress };
  bool showsResume = false;
  Sharing sharing = Sharing::shareNearby;
  bool operator==(const HostToolbarState&) const = default;
};
HostToolbarState hostToolbarState(const MacHostLifecycleState& state);
/// The title, symbol and whether the command is destructive.
struct HostToolbarButton {
  std::string title;
  std::string symbol;
  bool destructive = false;
  bool operator==(const HostToolbarButton&) const = default;
};
std::optional<HostToolbarButton> sharingButton(HostToolbarState::Sharing sharing);

/// One of the two permission rows. On Linux there is no settings page to
/// open: "Open Settings" puts what the system lacks into the row's note.
struct PermissionRowState {
  std::string title;
  bool granted = false;
  std::string symbol;
  HostTone symbolTone = HostTone::orange;
  /// "Allow…" (screen recording only, while not granted).
  bool showsAllow = false;
  /// "Open Settings" (while not granted).
  bool showsOpenSettings = false;
  /// The anchor `openPrivacySettings` takes.
  std::string settingsAnchor;
  /// What the system lacks, once "Open Settings" was pressed; empty before.
  std::string note;
  bool operator==(const PermissionRowState&) const = default;
};

/// `missingParts`: the probe's answer to what is missing ("XTEST", "MIT-SHM,
/// DAMAGE", "the X display cannot be opened"); none until the person asked.
PermissionRowState screenRecordingRow(bool granted, const std::optional<std::string>& missingParts);
PermissionRowState keyboardAndMouseRow(bool granted, const std::optional<std::string>& missingParts);

}  // namespace pellimor
