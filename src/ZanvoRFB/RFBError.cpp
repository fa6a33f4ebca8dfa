/*
 * Builds the engine's errors from a common set of slots, two strings and three integers, whose
 * meaning depends on the kind. The static factories fill the slots, and the private constructor
 * passes them to `describe` and stores the text, so `what()` only has to return a pointer. Frames
 * for the peer are attached afterwards, on copies, and leave the original error unchanged.
 */
#include "ZanvoRFB/RFBError.hpp"

#include <utility>

namespace zanvo {

namespace {

// The slots must be read in the order in which the factories fill them:
// dimensionLimitExceeded(5000, 3000, 4096) sets a, b and c, and gives "Dimensions 5000x3000 exceed
// limit 4096".
std::string describe(RFBError::Kind kind, const std::string& t1, const std::string& t2, int64_t a, int64_t b,
                     int64_t c) {
  using K = RFBError::Kind;
  auto n = [](int64_t v) { return std::to_string(v); };
  switch (kind) {
    case K::invalidVersionString: return "Invalid RFB version string: " + t1;
    case K::unsupportedVersion: return "Unsupported RFB protocol version " + n(a) + "." + n(b);
    case K::unsupportedSecurityType: return "Unsupported RFB security type " + n(a);
    case K::authenticationFailed: return "RFB authentication failed: " + t1;
    case K::invalidPixelFormat: return "Invalid RFB pixel format: " + t1;
    case K::dimensionLimitExceeded: return "Dimensions " + n(a) + "x" + n(b) + " exceed limit " + n(c);
    // The cap is in `b` here but in `c` for dimensions; `limit()` in the header makes the same
    // distinction.
    case K::payloadLimitExceeded: return "Payload '" + t1 + "' size " + n(a) + " exceeds cap " + n(b);
    case K::integerOverflow: return "Integer overflow while validating " + t1;
    case K::unsupportedMessageType: return "Unsupported RFB message type " + n(a);
    case K::unsupportedEncoding: return "Unsupported RFB encoding " + n(a);
    case K::invalidStateTransition: return "Invalid RFB state transition: expected " + t1 + ", got " + t2;
    case K::protocolViolation: return "RFB protocol violation: " + t1;
    case K::unexpectedEOF: return "Unexpected end of RFB stream";
    case K::noSupportedSecurityTypes: return "Peer advertised no acceptable RFB security types";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "RFB error";
}

}  // namespace

RFBError::RFBError(Kind kind, std::string text, std::string text2, int64_t a, int64_t b, int64_t c)
    : kind_(kind), text_(std::move(text)), text2_(std::move(text2)), a_(a), b_(b), c_(c) {
  // Uses the members, because the string parameters have already been moved from.
  description_ = describe(kind_, text_, text2_, a_, b_, c_);
}

RFBError RFBError::invalidVersionString(std::string text) { return {Kind::invalidVersionString, std::move(text), {}, 0, 0, 0}; }
RFBError RFBError::unsupportedVersion(int major, int minor) { return {Kind::unsupportedVersion, {}, {}, major, minor, 0}; }
RFBError RFBError::unsupportedSecurityType(uint8_t type) { return {Kind::unsupportedSecurityType, {}, {}, type, 0, 0}; }
RFBError RFBError::authenticationFailed(std::string reason) { return {Kind::authenticationFailed, std::move(reason), {}, 0, 0, 0}; }
RFBError RFBError::invalidPixelFormat(std::string text) { return {Kind::invalidPixelFormat, std::move(text), {}, 0, 0, 0}; }
RFBError RFBError::dimensionLimitExceeded(uint16_t width, uint16_t height, uint16_t limit) {
  return {Kind::dimensionLimitExceeded, {}, {}, width, height, limit};
}
RFBError RFBError::payloadLimitExceeded(std::string field, int64_t actual, int64_t limit) {
  return {Kind::payloadLimitExceeded, std::move(field), {}, actual, limit, 0};
}
RFBError RFBError::integerOverflow(std::string context) { return {Kind::integerOverflow, std::move(context), {}, 0, 0, 0}; }
RFBError RFBError::unsupportedMessageType(uint8_t type) { return {Kind::unsupportedMessageType, {}, {}, type, 0, 0}; }
// The number is signed, so an unknown pseudo-encoding is reported with its minus sign.
RFBError RFBError::unsupportedEncoding(int32_t encoding) { return {Kind::unsupportedEncoding, {}, {}, encoding, 0, 0}; }
// The only kind that uses the second string: `describe` prints the expected state first, then the
// actual one.
RFBError RFBError::invalidStateTransition(std::string expected, std::string actual) {
  return {Kind::invalidStateTransition, std::move(expected), std::move(actual), 0, 0, 0};
}
RFBError RFBError::protocolViolation(std::string text) { return {Kind::protocolViolation, std::move(text), {}, 0, 0, 0}; }
RFBError RFBError::unexpectedEOF() { return {Kind::unexpectedEOF, {}, {}, 0, 0, 0}; }
RFBError RFBError::noSupportedSecurityTypes() { return {Kind::noSupportedSecurityTypes, {}, {}, 0, 0, 0}; }

// Replaces frames attached before; it does not add to them. Kind, payload and description are
// copied unchanged.
RFBError RFBError::withOutgoing(std::vector<Bytes> frames) const {
  RFBError copy = *this;
  copy.outgoing_ = std::move(frames);
  return copy;
}

RFBError RFBError::withEarlierOutgoing(std::vector<Bytes> frames) const {
  // Earlier frames A and B before an attached C give A, B, C, so a failure status attached at the
  // throw stays last.
  frames.insert(frames.end(), outgoing_.begin(), outgoing_.end());
  return withOutgoing(std::move(frames));
}

}  // namespace zanvo
