#pragma once

#include "Pellimor/models/viewer/ViewerConnectionState.hpp"
#include "Pellimor/ui/shell/state/MacHostLifecyclePresentation.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pellimor {

/// What a Session menu item or a tray panel button does.
enum class ShellCommand {
  selectConnect,
  selectHost,
  selectTrust,
  stopSharing,
  startSharing,
  resumeSharing,
  disconnect,
  refresh,
  quit,
};

/// One item of the Session menu.
struct ShellMenuItem {
  ShellCommand command;
  std::string title;
  /// A portable Qt key sequence ("Ctrl+Shift+K"), or empty.
  std::string shortcut;
  bool shown = true;
  bool enabled = true;
  bool destructive = false;
  /// A separator stands before this item.
  bool separatorBefore = false;
  bool operator==(const ShellMenuItem&) const = default;
};

/// The Session menu, in order, for the host's presentation (none when
/// start-up failed) and the viewer's state (none likewise).
std::vector<ShellMenuItem> sessionMenuItems(const std::optional<MacHostLifecyclePresentation>& host,
                                              const std::optional<ViewerConnectionState>& viewer);

/// The tray panel's content for the host's state.
struct MenuBarStatusState {
  enum class Tint { secondary, green, orange };
  /// Show a progress indicator in place of `statusSymbol`.
  bool isProgress = false;
  std::string statusSymbol;
  Tint tint = Tint::secondary;
  std::string title;
  std::string viewersText;
  /// The short code (four hex digits, "-", four).
  std::string fingerprintText;
  /// "checkmark" for a while after a copy, else "doc.on.doc".
  std::string copySymbol;
  bool showsResume = false;
  /// "Stop Sharing" in place of "Share Nearby".
  bool showsStop = false;
  bool shareEnabled = false;
  std::string quitTitle;
  bool operator==(const MenuBarStatusState&) const = default;
};

MenuBarStatusState menuBarStatusState(const MacHostLifecycleState& lifecycle, std::size_t clientCount,
                                      const std::string& fingerprintShortCode, bool copied);

/// What the main window and the tray show when start-up failed.
struct StartupFailureState {
  std::string title;
  std::string symbol;
  std::string description;
  std::string trayText;
  std::string quitTitle;
  bool operator==(const StartupFailureState&) const = default;
};

StartupFailureState startupFailureState(const std::optional<std::string>& failure);

/// "Quit " and the product name.
std::string quitTitle();

}  // namespace pellimor
