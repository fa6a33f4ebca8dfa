#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoRelayProtocol/ServerCapabilities.hpp"
#include "ZanvoRelayProtocol/ZanvoPlatform.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zanvo {

/// What a host sends to register a relay session. Only `platform` and
/// `remoteInput` of `capabilities` leave the device.
struct RelayRegistrationParams {
  boost::urls::url baseURL;
  DeviceFingerprint serverFingerprint;
  std::string serverName;
  ServerCapabilities capabilities;
  /// The host's ephemeral X25519 public key, raw (32 bytes).
  Bytes serverEphemeralPublicKey;
};

/// What a viewer sends to join a relay session by its one-time code.
struct RelayJoinParams {
  boost::urls::url baseURL;
  std::string sessionCode;
  DeviceFingerprint viewerFingerprint;
  std::string viewerName;
  /// The viewer's ephemeral X25519 public key, raw (32 bytes).
  Bytes viewerEphemeralPublicKey;
};

/// The rendezvous service's answer to a registration.
struct RelayRegisteredSession {
  std::string sessionId;
  std::string sessionCode;
  std::string serverTicket;
  /// Expiry of the code in milliseconds since 1970-01-01 UTC.
  int64_t expiresAtMs = 0;

  bool operator==(const RelayRegisteredSession&) const = default;
};

/// The rendezvous service's answer to a status poll.
struct RelaySessionStatus {
  std::string sessionId;
  std::string sessionCode;
  std::string serverFingerprint;
  bool viewerJoined = false;
  std::optional<std::string> viewerFingerprint;
  std::optional<std::string> viewerName;
  std::optional<std::string> viewerEphemeralPublicKeyBase64;
  int64_t expiresAtMs = 0;

  bool operator==(const RelaySessionStatus&) const = default;
};

/// The rendezvous service's answer to a join.
struct RelayJoinedSession {
  std::string sessionId;
  std::string serverFingerprint;
  std::string serverName;
  ZanvoPlatform platform = ZanvoPlatform::macOS;
  bool remoteInput = false;
  std::string serverEphemeralPublicKeyBase64;
  std::string viewerTicket;
  int64_t expiresAtMs = 0;

  bool operator==(const RelayJoinedSession&) const = default;
};

/// JSON forms of the answers: an object keyed by the field names. Reading
/// ignores keys it does not know; a required key that is missing, null or of
/// another type, an integer out of range, an expiry the system clock cannot
/// hold (beyond its range in milliseconds, about the years 1677 to 2262), a
/// session code not of the form "ABC-234" (three characters of
/// "ABCDEFGHJKLMNPQRSTUVWXYZ23456789", a hyphen, three more), or a platform
/// other than "macos" and "ios" throws `ControlEnvelopeError::decodingFailed`.
/// Optional keys may be missing or null; writing leaves absent ones out.
void to_json(nlohmann::json& json, const RelayRegisteredSession& value);
void from_json(const nlohmann::json& json, RelayRegisteredSession& value);
void to_json(nlohmann::json& json, const RelaySessionStatus& value);
void from_json(const nlohmann::json& json, RelaySessionStatus& value);
void to_json(nlohmann::json& json, const RelayJoinedSession& value);
void from_json(const nlohmann::json& json, RelayJoinedSession& value);

/// The request bodies, with exactly the keys the service expects; the keys
/// are base64-encoded in standard form with padding and no line breaks.
nlohmann::json makeRegisterPayload(const RelayRegistrationParams& params);
nlohmann::json makeJoinPayload(const RelayJoinParams& params);

/// How deeply arrays and objects may nest in an answer body.
inline constexpr std::size_t maxRendezvousJSONDepth = 64;

/// Parses a whole answer body as JSON and reads it as `Record`. Throws
/// `ControlEnvelopeError::decodingFailed` for text that is not one JSON value,
/// nests deeper than `maxRendezvousJSONDepth` (refused before any of it is
/// built), or is not the record's form.
template <class Record>
Record decodeRendezvousAnswer(ByteView body);

}  // namespace zanvo
