#include "ZanvoTransport/RelayIdentityProof.hpp"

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

PeerTranscriptIdentity verifyRelayIdentityProof(const RelayIdentityProof& proof, ByteView transcript) {
  auto certificate = StrictBase64::decode(proof.certificateDERBase64);
  auto signature = StrictBase64::decode(proof.signatureBase64);
  if (!certificate || !signature) {
    throw IdentityError::invalidPeerCertificate("Invalid base64 encoding in relay identity proof");
  }
  return DeviceIdentity::verifyTranscript(transcript, *signature, *certificate);
}

}  // namespace zanvo
