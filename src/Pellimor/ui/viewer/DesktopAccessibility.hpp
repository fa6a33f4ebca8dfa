#pragma once

namespace pellimor {

/// The desktop's accessibility settings that floating controls honour.
struct DesktopAccessibility {
  /// Controls neither animate nor morph.
  bool reduceMotion = false;
  /// Control surfaces are opaque.
  bool reduceTransparency = false;

  /// Read from GSettings where the desktop has the schemas: reduced motion is
  /// `org.gnome.desktop.interface enable-animations` turned off. The desktop
  /// has no setting for transparency, so that one is false. Both are false
  /// where the schema or key is missing, and without a session bus (no
  /// desktop session, and GLib's own bus would outlive the process's end).
  /// Never fails.
  static DesktopAccessibility fromDesktopSettings();
};

}  // namespace pellimor
