#pragma once

#include "ZanvoIdentity/DeviceIdentity.hpp"
#include "ZanvoRelayProtocol/SessionRole.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

/// Opens every role transcript (23 bytes); the same on every device.
inline constexpr std::string_view relayRoleTranscriptLabel = "pellimor-relay-proof-v1";

/// What one end of a relay session signs: SHA-256 of the role transcript
/// label, the signer's role ("server" or "viewer"), the session transcript
/// (`ZanvoRelaySessionIO::buildTranscript`), and the host's and then the
/// viewer's fingerprint text with ":" between them. Naming the role makes a
/// proof that a relay sends back to its own author fail, and covering both
/// fingerprints ties the proof to the two devices the relay announced.
Bytes buildRoleTranscript(SessionRole signer, ByteView sessionTranscript, const DeviceFingerprint& serverFingerprint,
                          const DeviceFingerprint& viewerFingerprint);

/// Checks a proof that the other end made in role `signer`, over the
/// session transcript, with `otherEnd` the fingerprint of the end it was
/// made for (this device). The signer's own fingerprint in the transcript
/// is that of the proof's certificate. Throws as the overload below.
PeerTranscriptIdentity verifyRelayRoleProof(const RelayIdentityProof& proof, SessionRole signer,
                                            ByteView sessionTranscript, const DeviceFingerprint& otherEnd);

/// Checks a peer's proof against this end's transcript and returns who
/// signed it. Throws `IdentityError::invalidPeerCertificate("Invalid base64
/// encoding in relay identity proof")` when either field is not canonical
/// Base64, and what `DeviceIdentity::verifyTranscript` throws for a malformed
/// certificate or a signature that does not verify.
PeerTranscriptIdentity verifyRelayIdentityProof(const RelayIdentityProof& proof, ByteView transcript);

}  // namespace zanvo
