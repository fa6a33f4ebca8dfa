#pragma once

#include "ZanvoRelayProtocol/RawValue.hpp"

#include <nlohmann/json_fwd.hpp>

namespace zanvo {

/// A host's platform as the handshake names it: "macos" or "ios". Peers
/// refuse any other value, so this host advertises "macos".
enum class ZanvoPlatform { macOS, iOS };

template <>
struct RawValueTable<ZanvoPlatform> {
  static constexpr std::array<std::pair<ZanvoPlatform, std::string_view>, 2> entries{{
      {ZanvoPlatform::macOS, "macos"},
      {ZanvoPlatform::iOS, "ios"},
  }};
};

/// JSON form: the raw value. Reading throws `ControlEnvelopeError::decodingFailed`
/// for anything but one of the two strings.
void to_json(nlohmann::json& json, ZanvoPlatform value);
void from_json(const nlohmann::json& json, ZanvoPlatform& value);

}  // namespace zanvo
