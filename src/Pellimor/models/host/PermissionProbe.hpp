#pragma once

namespace pellimor {

/// What the system lets this process do for hosting. Asked on the main actor
/// at start-up, at every start of sharing and every 2 s while sharing; must
/// answer at once and never prompt.
class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;
  /// The screen can be captured.
  virtual bool screenRecordingGranted() = 0;
  /// Synthetic input can be posted.
  virtual bool accessibilityTrusted() = 0;
};

}  // namespace pellimor
