#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoRelayProtocol/ClipboardPolicy.hpp"
#include "ZanvoRelayProtocol/ServerCapabilities.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zanvo {

/// The version both handshake records carry; a peer with another is refused.
inline constexpr int64_t zanvoProtocolVersion = 1;

/// The host's first record after the secured stream is up.
struct ZanvoHello {
  int64_t protocolVersion = zanvoProtocolVersion;
  /// The host's name as shown to viewers.
  std::string deviceName;
  /// The host's own certificate key; the viewer compares it with the one the
  /// secured stream authenticated.
  DeviceFingerprint fingerprint;
  ServerCapabilities capabilities;

  bool operator==(const ZanvoHello&) const = default;
};

/// The viewer's answer to the hello.
struct ZanvoClientAck {
  int64_t protocolVersion = zanvoProtocolVersion;
  /// The viewer's display name.
  std::string clientName;
  /// The viewer's own key.
  DeviceFingerprint fingerprint;
  /// The viewer's own clipboard setting.
  ClipboardPolicy requestedClipboard = ClipboardPolicy::off;
  /// The viewer handles `remoteInputChanged`; absent counts as false.
  std::optional<bool> supportsRemoteInputUpdates;

  bool operator==(const ZanvoClientAck&) const = default;
};

/// JSON forms: hello {"protocolVersion", "deviceName", "fingerprint":
/// {"sha256Hex"}, "capabilities"}, all required; acknowledgement
/// {"protocolVersion", "clientName", "fingerprint", "requestedClipboard"}
/// required and "supportsRemoteInputUpdates" written only when set. A wrong
/// version or fingerprint still decodes; the caller refuses it. Reading throws
/// `ControlEnvelopeError::decodingFailed`.
void to_json(nlohmann::json& json, const ZanvoHello& hello);
void from_json(const nlohmann::json& json, ZanvoHello& hello);
void to_json(nlohmann::json& json, const ZanvoClientAck& ack);
void from_json(const nlohmann::json& json, ZanvoClientAck& ack);

/// The `fingerprint` object of a record: {"sha256Hex": text}, the text kept
/// exactly. Throws `ControlEnvelopeError::decodingFailed`.
DeviceFingerprint decodeFingerprint(const nlohmann::json& json);

}  // namespace zanvo
