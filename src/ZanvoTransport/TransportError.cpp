/*
 * Builds transport errors and their texts. Each factory fills only the payload slots its case uses
 * and leaves the rest zero or empty, so equality can compare every slot. The constructor renders
 * the text once and stores it, which lets what() hand out a pointer without allocating. A status
 * code and a protocol version share the one number slot, so the kind decides how it is read.
 */
#include "ZanvoTransport/TransportError.hpp"

#include <utility>

namespace zanvo {

namespace {

std::string describe(TransportError::Kind kind, uint16_t port, int number, const std::string& text,
                     const std::string& second) {
  using K = TransportError::Kind;
  switch (kind) {
    case K::invalidPort: return "Invalid TCP port " + std::to_string(port);
    case K::listenerFailed: return "Network listener failed: " + text;
    case K::connectionFailed: return "Network connection failed: " + text;
    case K::phaseTimeout: return "Session initialization timed out during " + text;
    case K::rendezvousHTTP: return "Rendezvous HTTP " + std::to_string(number) + ": " + text;
    case K::peerIdentityMismatch:
      return "Control hello fingerprint " + second + " did not match authenticated TLS certificate " + text;
    case K::protocolVersionMismatch: return "Incompatible Pellimor transport version " + std::to_string(number);
    case K::connectionClosed: return "Remote peer closed the connection";
    case K::handshakeTimeout: return "Session handshake timed out";
    case K::rateLimited: return "Connection rejected due to rate limiting";
  }
  // Only a value outside the enumerators gets here, and its text is empty. With no default label,
  // compilers can warn when a new kind lacks a case.
  return {};
}

}  // namespace

TransportError::TransportError(Kind kind, uint16_t port, int number, std::string text, std::string second)
    : kind_(kind), port_(port), number_(number), text_(std::move(text)), second_(std::move(second)) {
  // Reads the members, not the parameters: text and second have already been moved from.
  description_ = describe(kind_, port_, number_, text_, second_);
}

TransportError TransportError::invalidPort(uint16_t port) { return {Kind::invalidPort, port, 0, {}, {}}; }
TransportError TransportError::listenerFailed(std::string detail) {
  return {Kind::listenerFailed, 0, 0, std::move(detail), {}};
}
TransportError TransportError::connectionFailed(std::string detail) {
  return {Kind::connectionFailed, 0, 0, std::move(detail), {}};
}
TransportError TransportError::phaseTimeout(std::string phase) {
  return {Kind::phaseTimeout, 0, 0, std::move(phase), {}};
}
// A status of 503 with the message "busy" reads "Rendezvous HTTP 503: busy".
TransportError TransportError::rendezvousHTTP(int statusCode, std::string message) {
  return {Kind::rendezvousHTTP, 0, statusCode, std::move(message), {}};
}
// The expected value goes in the first text slot and the actual one in the second, but describe
// prints the second first: expected "A" and actual "B" give "fingerprint B did not match ...
// certificate A".
TransportError TransportError::peerIdentityMismatch(std::string expected, std::string actual) {
  return {Kind::peerIdentityMismatch, 0, 0, std::move(expected), std::move(actual)};
}
TransportError TransportError::protocolVersionMismatch(int version) {
  return {Kind::protocolVersionMismatch, 0, version, {}, {}};
}
TransportError TransportError::connectionClosed() { return {Kind::connectionClosed, 0, 0, {}, {}}; }
TransportError TransportError::handshakeTimeout() { return {Kind::handshakeTimeout, 0, 0, {}, {}}; }
TransportError TransportError::rateLimited() { return {Kind::rateLimited, 0, 0, {}, {}}; }

}  // namespace zanvo
