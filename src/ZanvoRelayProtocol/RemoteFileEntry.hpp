#pragma once

#include "ZanvoRelayProtocol/InternetDate.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace zanvo {

/// One item of a host folder listing, identified by `relativePath`.
struct RemoteFileEntry {
  /// The item's last path component.
  std::string name;
  /// The path relative to the host's shared folder: the listed folder's path,
  /// "/" and the name, or the name alone at the root.
  std::string relativePath;
  bool isDirectory = false;
  int64_t sizeBytes = 0;
  /// Last modification time, in the whole seconds the wire carries.
  WholeSecondDate modifiedAt{};

  bool operator==(const RemoteFileEntry&) const = default;
};

/// JSON form: all five keys, all required; "modifiedAt" is an internet date
/// ("2025-03-01T09:30:00Z"). Writing throws `ControlEnvelopeError::encodingFailed`
/// for a date outside the years 0000-9999; reading throws `decodingFailed`.
void to_json(nlohmann::json& json, const RemoteFileEntry& entry);
void from_json(const nlohmann::json& json, RemoteFileEntry& entry);

}  // namespace zanvo
