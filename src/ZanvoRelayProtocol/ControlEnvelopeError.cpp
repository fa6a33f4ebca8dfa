/*
 * Builds the control codecs' errors through one factory per case, each passing its kind and sizes
 * to a private constructor that also composes the message.
 */
#include "ZanvoRelayProtocol/ControlEnvelopeError.hpp"

namespace zanvo {

namespace {

std::string describe(ControlEnvelopeError::Kind kind, uint64_t actual, uint64_t limit) {
  switch (kind) {
    case ControlEnvelopeError::Kind::payloadTooLarge:
      return "Control envelope size " + std::to_string(actual) + " exceeds limit " + std::to_string(limit);
    case ControlEnvelopeError::Kind::encodingFailed:
      return "Failed to encode control envelope";
    case ControlEnvelopeError::Kind::decodingFailed:
      return "Failed to decode control envelope";
  }
  return {};
}

}  // namespace

// The text is composed once here and stored, so `what()` can return a pointer into it without
// allocating. `describe` reads the parameters, not the members, and so does not depend on
// initialization order.
ControlEnvelopeError::ControlEnvelopeError(Kind kind, uint64_t actual, uint64_t limit)
    : kind_(kind), actual_(actual), limit_(limit), text_(describe(kind, actual, limit)) {}

ControlEnvelopeError ControlEnvelopeError::payloadTooLarge(uint64_t actual, uint64_t limit) {
  return ControlEnvelopeError(Kind::payloadTooLarge, actual, limit);
}

ControlEnvelopeError ControlEnvelopeError::encodingFailed() { return ControlEnvelopeError(Kind::encodingFailed, 0, 0); }

ControlEnvelopeError ControlEnvelopeError::decodingFailed() { return ControlEnvelopeError(Kind::decodingFailed, 0, 0); }

}  // namespace zanvo
