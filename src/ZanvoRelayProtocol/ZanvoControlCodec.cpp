/*
 * Writes and parses control JSON under one size limit, measured on the finished text when encoding
 * and before parsing when decoding.
 */
#include "ZanvoRelayProtocol/ZanvoControlCodec.hpp"

namespace zanvo {

Bytes ZanvoControlCodec::encodeJSON(const nlohmann::json& value) {
  const std::string text = controljson::dump(value);
  // Exactly 262144 bytes still passes; 262145 throws.
  if (text.size() > maxPayloadBytes) throw ControlEnvelopeError::payloadTooLarge(text.size(), maxPayloadBytes);
  return Bytes(text.begin(), text.end());
}

nlohmann::json ZanvoControlCodec::decodeJSON(ByteView payload) {
  if (payload.size() > maxPayloadBytes) throw ControlEnvelopeError::payloadTooLarge(payload.size(), maxPayloadBytes);
  return controljson::parse(payload);
}

}  // namespace zanvo
