#pragma once

#include "Pellimor/models/host/MacHostLifecycleState.hpp"

#include <string>

namespace pellimor {

/// What the status item, the Session menu and the host pane show and offer
/// for one host life-cycle state. Symbol fields hold symbol names, which
/// `SymbolIcon` turns into icons.
struct MacHostLifecyclePresentation {
  std::string title;
  std::string menuBarSymbol;
  std::string statusSymbol;
  /// A transition runs: show a progress indicator in place of the symbol.
  bool isProgress = false;
  bool canResumeCapture = false;
  bool canStart = false;
  /// Stop sharing, or cancel a start.
  bool canStop = false;

  bool operator==(const MacHostLifecyclePresentation&) const = default;
};

/// The presentation of `state` with `clientCount` viewers connected (a
/// negative count counts as none). Pure: reads nothing else.
MacHostLifecyclePresentation presentation(const MacHostLifecycleState& state, long long clientCount);

}  // namespace pellimor
