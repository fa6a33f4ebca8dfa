#pragma once

#include "Pellimor/models/host/PermissionProbe.hpp"
#include "Pellimor/platform/x11/X11Display.hpp"

#include <memory>
#include <string>

namespace pellimor {

/// The host's permissions on an X server, which asks none of its own:
/// "screen recording" means the display can be opened and has the
/// extensions capture needs (MIT-SHM, DAMAGE, RANDR); "accessibility" means
/// it has XTEST, through which input is posted. A lost connection is opened
/// again at the next question; until then both answers are no.
///
/// Confined to the main actor.
class X11PermissionProbe final : public PermissionProbe {
 public:
  /// `displayName` empty: $DISPLAY. Does not fail when the server cannot be
  /// reached (both answers are then no).
  explicit X11PermissionProbe(std::string displayName);
  ~X11PermissionProbe() override;

  bool screenRecordingGranted() override;
  bool accessibilityTrusted() override;

  /// What the system lacks for hosting, for the host pane's permission rows:
  /// empty when nothing is missing.
  std::string missingScreenCaptureParts();
  std::string missingInputParts();

 private:
  X11Display* connection();
  bool hasExtension(const char* name);

  std::string displayName_;
  std::unique_ptr<X11Display> display_;
};

}  // namespace pellimor
