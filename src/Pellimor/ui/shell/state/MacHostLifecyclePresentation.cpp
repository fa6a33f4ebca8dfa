/*
 * Maps a host life-cycle state to fixed texts, symbols and flags; the four closing flags stand in
 * the order progress, resume, start, stop.
 */
#include "Pellimor/ui/shell/state/MacHostLifecyclePresentation.hpp"

namespace pellimor {

MacHostLifecyclePresentation presentation(const MacHostLifecycleState& state, long long clientCount) {
  using Kind = MacHostLifecycleState::Kind;
  switch (state.kind) {
    case Kind::starting:
      return {"Starting…", "antenna.radiowaves.left.and.right", "circle.dotted", true, false, false, true};
    case Kind::running:
      // Tested before the client count, so paused capture reads "Capture Paused" even with viewers
      // connected.
      if (!state.captureActive) {
        return {"Capture Paused", "pause.circle", "pause.circle.fill", false, true, false, true};
      }
      return {"Sharing", clientCount > 0 ? "dot.radiowaves.left.and.right" : "antenna.radiowaves.left.and.right",
              "checkmark.circle.fill", false, false, false, true};
    case Kind::stopped:
      return {"Sharing Off", "display", "circle.dotted", false, false, true, false};
    case Kind::stopping:
      // Neither start nor stop is offered until stopping has ended.
      return {"Stopping…", "display", "circle.dotted", true, false, false, false};
  }
  return {};
}

}  // namespace pellimor
