#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace zanvo {

/// One display of a host as a viewer sees it, identified by `id`.
struct DisplayDescriptor {
  /// The host's display identifier, as `selectDisplay` and `activeDisplayID` name it.
  uint32_t id = 0;
  /// The display's name for menus.
  std::string name;
  /// Size in pixels.
  int64_t width = 0;
  int64_t height = 0;
  /// Top-left corner in the host's global display space, in points; may be negative.
  int64_t originX = 0;
  int64_t originY = 0;
  /// The host's main display.
  bool isPrimary = false;
  /// Pixels per point.
  double backingScaleFactor = 1.0;

  bool operator==(const DisplayDescriptor&) const = default;
};

/// JSON form: an object with all eight keys, named as the fields. Reading
/// requires all but "backingScaleFactor" (1.0 when absent or null).
/// Writing throws `ControlEnvelopeError::encodingFailed` for a scale that is
/// not finite; reading throws `ControlEnvelopeError::decodingFailed`.
void to_json(nlohmann::json& json, const DisplayDescriptor& display);
void from_json(const nlohmann::json& json, DisplayDescriptor& display);

}  // namespace zanvo
