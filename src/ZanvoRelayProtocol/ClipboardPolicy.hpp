#pragma once

#include "ZanvoRelayProtocol/RawValue.hpp"

#include <nlohmann/json_fwd.hpp>

namespace zanvo {

/// Which way clipboard text may travel in a session, from the most to the
/// least restrictive. The text itself uses the RFB cut-text messages; the
/// host sends its clipboard to a viewer only under `bidirectional`.
enum class ClipboardPolicy { off, viewerToServer, bidirectional };

template <>
struct RawValueTable<ClipboardPolicy> {
  static constexpr std::array<std::pair<ClipboardPolicy, std::string_view>, 3> entries{{
      {ClipboardPolicy::off, "off"},
      {ClipboardPolicy::viewerToServer, "viewerToServer"},
      {ClipboardPolicy::bidirectional, "bidirectional"},
  }};
};

/// "Off", "Viewer to Host" or "Two Way".
std::string_view displayTitle(ClipboardPolicy policy);

/// JSON form: the raw value. Reading throws `ControlEnvelopeError::decodingFailed`
/// for anything else.
void to_json(nlohmann::json& json, ClipboardPolicy value);
void from_json(const nlohmann::json& json, ClipboardPolicy& value);

}  // namespace zanvo
