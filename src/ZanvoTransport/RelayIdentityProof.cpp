/*
 * Builds the hash that each end of a relay session signs, checks the other end's signature over
 * it, and maps the proof and readiness records to and from JSON. To check a peer, the signer's
 * transcript is rebuilt from the certificate in its proof, then the signature is verified against
 * that hash. Both ends must supply the same role, session transcript and fingerprints, or
 * verification fails.
 */
#include "ZanvoTransport/RelayIdentityProof.hpp"

#include "ZanvoIdentity/CertificatePublicKeyInfo.hpp"
#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoRelayProtocol/ControlJson.hpp"
#include "ZanvoRelayProtocol/StrictBase64.hpp"

#include <nlohmann/json.hpp>

namespace zanvo {

void to_json(nlohmann::json& json, const RelayIdentityProof& value) {
  json = nlohmann::json{{"certificateDERBase64", value.certificateDERBase64},
                        {"signatureBase64", value.signatureBase64}};
  if (value.approvalReadinessVersion) json["approvalReadinessVersion"] = *value.approvalReadinessVersion;
}

void from_json(const nlohmann::json& json, RelayIdentityProof& value) {
  controljson::ObjectReader reader(json);
  value.certificateDERBase64 = reader.required<std::string>("certificateDERBase64");
  value.signatureBase64 = reader.required<std::string>("signatureBase64");
  value.approvalReadinessVersion = reader.optional<int64_t>("approvalReadinessVersion");
}

void to_json(nlohmann::json& json, const PeerApprovalReadiness& value) { json = nlohmann::json{{"ready", value.ready}}; }

void from_json(const nlohmann::json& json, PeerApprovalReadiness& value) {
  controljson::ObjectReader reader(json);
  value.ready = reader.required<bool>("ready");
}

Bytes buildRoleTranscript(SessionRole signer, ByteView sessionTranscript, const DeviceFingerprint& serverFingerprint,
                          const DeviceFingerprint& viewerFingerprint) {
  const std::string_view role = signer == SessionRole::server ? "server" : "viewer";
  // The parts are joined without length prefixes, so their order and exact bytes are part of what
  // is signed. The label takes 23 bytes and either role name 6, so the session transcript starts
  // at offset 29 for both roles.
  Bytes input(relayRoleTranscriptLabel.begin(), relayRoleTranscriptLabel.end());
  input.insert(input.end(), role.begin(), role.end());
  input.insert(input.end(), sessionTranscript.begin(), sessionTranscript.end());
  input.insert(input.end(), serverFingerprint.sha256Hex().begin(), serverFingerprint.sha256Hex().end());
  input.push_back(':');
  input.insert(input.end(), viewerFingerprint.sha256Hex().begin(), viewerFingerprint.sha256Hex().end());
  return sha256(input);
}

PeerTranscriptIdentity verifyRelayRoleProof(const RelayIdentityProof& proof, SessionRole signer,
                                            ByteView sessionTranscript, const DeviceFingerprint& otherEnd) {
  // The signer's fingerprint comes from the certificate it sent; one that
  // does not even parse is left to the verification to name.
  DeviceFingerprint signerFingerprint;
  // If decoding or parsing fails, the fingerprint stays default-constructed and the transcript
  // built from it is of no use; verifyRelayIdentityProof decodes the same certificate again and
  // throws.
  if (auto certificate = StrictBase64::decode(proof.certificateDERBase64)) {
    try {
      signerFingerprint = DeviceFingerprint::fromSPKIDER(CertificatePublicKeyInfo::spkiDER(*certificate));
    } catch (const IdentityError&) {
    }
  }
  const bool signerIsServer = signer == SessionRole::server;
  // The server's fingerprint goes first whoever signed: a viewer checking a server's proof passes
  // the signer and then itself, a server checking a viewer's proof passes itself first.
  const Bytes transcript = buildRoleTranscript(signer, sessionTranscript, signerIsServer ? signerFingerprint : otherEnd,
                                               signerIsServer ? otherEnd : signerFingerprint);
  return verifyRelayIdentityProof(proof, transcript);
}

PeerTranscriptIdentity verifyRelayIdentityProof(const RelayIdentityProof& proof, ByteView transcript) {
  auto certificate = StrictBase64::decode(proof.certificateDERBase64);
  auto signature = StrictBase64::decode(proof.signatureBase64);
  if (!certificate || !signature) {
    // authenticateRelayPeer compares this exact text to decide whether to close the stream itself,
    // so the two must change together.
    throw IdentityError::invalidPeerCertificate("Invalid base64 encoding in relay identity proof");
  }
  // Success ties the certificate to the signature only; whether that device is the expected one is
  // left to the caller.
  return DeviceIdentity::verifyTranscript(transcript, *signature, *certificate);
}

}  // namespace zanvo
