/*
 * Puts a length header in front of JSON text and checks sizes on both sides. Writing measures the
 * finished text; reading tests the announced length first, then the body's actual size before
 * parsing it.
 */
#include "ZanvoRelayProtocol/ControlEnvelopeCodec.hpp"

namespace zanvo {

Bytes ControlEnvelopeCodec::encodeJSON(const nlohmann::json& value) {
  const std::string text = controljson::dump(value);
  if (text.size() > maxPayloadBytes) throw ControlEnvelopeError::payloadTooLarge(text.size(), maxPayloadBytes);
  const auto length = static_cast<uint32_t>(text.size());
  Bytes envelope;
  envelope.reserve(headerBytes + text.size());
  // Most significant byte first: a 300-byte text gets the header 00 00 01 2C.
  envelope.push_back(static_cast<uint8_t>(length >> 24));
  envelope.push_back(static_cast<uint8_t>(length >> 16));
  envelope.push_back(static_cast<uint8_t>(length >> 8));
  envelope.push_back(static_cast<uint8_t>(length));
  envelope.insert(envelope.end(), text.begin(), text.end());
  return envelope;
}

std::size_t ControlEnvelopeCodec::decodeLength(ByteView header) {
  if (header.size() != headerBytes) throw ControlEnvelopeError::decodingFailed();
  // Each byte is widened to 32 unsigned bits before shifting, so a first byte of 0x80 or more
  // cannot overflow a signed int.
  const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
                          uint32_t{header[3]};
  if (length > maxPayloadBytes) throw ControlEnvelopeError::payloadTooLarge(length, maxPayloadBytes);
  return length;
}

nlohmann::json ControlEnvelopeCodec::decodeJSON(ByteView body) {
  if (body.size() > maxPayloadBytes) throw ControlEnvelopeError::payloadTooLarge(body.size(), maxPayloadBytes);
  return controljson::parse(body);
}

}  // namespace zanvo
