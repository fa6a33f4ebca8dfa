#pragma once

#include "ZanvoRFB/RFBLimits.hpp"
#include "ZanvoRelayProtocol/ControlEnvelopeCodec.hpp"
#include "ZanvoRelayProtocol/ControlEnvelopeError.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>

namespace zanvo {

/// Turns a control message (`ZanvoControlClientMessage`,
/// `ZanvoControlServerMessage`) into the JSON text of one RFB message 252 and
/// back. Stateless; safe on any thread.
class ZanvoControlCodec {
 public:
  /// The largest JSON text of one message, the RFB parser's limit for message 252.
  static constexpr std::size_t maxPayloadBytes = 262144;

  /// The JSON text of `message`. Throws `encodingFailed` when it cannot be
  /// written, `payloadTooLarge(size, 262144)` when it is longer than 262144 bytes.
  template <class Message>
  static Bytes encode(const Message& message) {
    return encodeJSON(ControlEnvelopeCodec::toJSON(message));
  }

  /// The message in `payload`. Throws `payloadTooLarge(size, 262144)` for a
  /// longer payload without parsing it, `decodingFailed` for anything that is
  /// not one message of that direction.
  template <class Message>
  static Message decode(ByteView payload) {
    return ControlEnvelopeCodec::fromJSON<Message>(decodeJSON(payload));
  }

  /// The text of an already built JSON value; throws as `encode`.
  static Bytes encodeJSON(const nlohmann::json& value);
  /// The JSON value of a payload; throws as `decode` for its size and syntax.
  static nlohmann::json decodeJSON(ByteView payload);
};

static_assert(ZanvoControlCodec::maxPayloadBytes == RFBLimits{}.maxControlPayloadBytes,
              "a control message must fit the RFB parser's message-252 limit");

}  // namespace zanvo
