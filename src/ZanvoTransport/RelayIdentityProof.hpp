#pragma once

#include "ZanvoIdentity/DeviceIdentity.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zanvo {

/// One end's proof: its DER certificate and its signature over the
/// transcript, both in standard Base64; `approvalReadinessVersion` 1 when it
/// takes part in the readiness exchange (the key is left out when absent).
struct RelayIdentityProof {
  std::string certificateDERBase64;
  std::string signatureBase64;
  std::optional<int64_t> approvalReadinessVersion;

  bool operator==(const RelayIdentityProof&) const = default;
};

/// {"ready": Bool}; this end always sends true.
struct PeerApprovalReadiness {
  bool ready = true;

  bool operator==(const PeerApprovalReadiness&) const = default;
};

/// JSON forms; reading throws `ControlEnvelopeError::decodingFailed` for a
/// missing or mistyped key (null counts as missing for the optional one).
void to_json(nlohmann::json& json, const RelayIdentityProof& value);
void from_json(const nlohmann::json& json, RelayIdentityProof& value);
void to_json(nlohmann::json& json, const PeerApprovalReadiness& value);
void from_json(const nlohmann::json& json, PeerApprovalReadiness& value);

/// Checks a peer's proof against this end's transcript and returns who
/// signed it. Throws `IdentityError::invalidPeerCertificate("Invalid base64
/// encoding in relay identity proof")` when either field is not canonical
/// Base64, and what `DeviceIdentity::verifyTranscript` throws for a malformed
/// certificate or a signature that does not verify.
PeerTranscriptIdentity verifyRelayIdentityProof(const RelayIdentityProof& proof, ByteView transcript);

}  // namespace zanvo
