#include "Pellimor/ui/viewer/DesktopAccessibility.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>

namespace pellimor {

DesktopAccessibility DesktopAccessibility::fromDesktopSettings() {
  DesktopAccessibility out;
  // The desktop's settings live behind its session bus. Without one, GLib's
  // settings backend starts a bus of its own whose worker keeps the process
  // from exiting; there is then no desktop setting to honour either.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") && !std::getenv("GSETTINGS_BACKEND")) return out;
  // Looked up first: g_settings_new aborts the process for a missing schema.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return out;
  std::unique_ptr<GSettingsSchema, decltype(&g_settings_schema_unref)> schema(
      g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE), &g_settings_schema_unref);
  if (!schema || !g_settings_schema_has_key(schema.get(), "enable-animations")) return out;
  std::unique_ptr<GSettings, decltype(&g_object_unref)> settings(g_settings_new_full(schema.get(), nullptr, nullptr),
                                                                  &g_object_unref);
  if (settings) out.reduceMotion = !g_settings_get_boolean(settings.get(), "enable-animations");
  return out;
}

}  // namespace pellimor
