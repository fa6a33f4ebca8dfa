#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace zanvo {

/// The one error type of the transport layer. `what()` returns the fixed
/// English text of the case; two errors are equal when case and payload are.
class TransportError : public std::exception {
 public:
  enum class Kind {
    invalidPort,
    listenerFailed,
    connectionFailed,
    phaseTimeout,
    rendezvousHTTP,
    peerIdentityMismatch,
    protocolVersionMismatch,
    connectionClosed,
    handshakeTimeout,
    rateLimited,
  };

  /// "Invalid TCP port " + port.
  static TransportError invalidPort(uint16_t port);
  /// "Network listener failed: " + detail.
  static TransportError listenerFailed(std::string detail);
  /// "Network connection failed: " + detail (the network layer's description).
  static TransportError connectionFailed(std::string detail);
  /// "Session initialization timed out during " + phase.
  static TransportError phaseTimeout(std::string phase);
  /// "Rendezvous HTTP " + statusCode + ": " + message.
  static TransportError rendezvousHTTP(int statusCode, std::string message);
  /// "Control hello fingerprint " + actual + " did not match authenticated TLS
  /// certificate " + expected: the claimed fingerprint comes first.
  static TransportError peerIdentityMismatch(std::string expected, std::string actual);
  /// "Incompatible Pellimor transport version " + version.
  static TransportError protocolVersionMismatch(int version);
  /// "Remote peer closed the connection".
  static TransportError connectionClosed();
  /// "Session handshake timed out".
  static TransportError handshakeTimeout();
  /// "Connection rejected due to rate limiting".
  static TransportError rateLimited();

  Kind kind() const { return kind_; }
  uint16_t port() const { return port_; }
  /// The string payload of listenerFailed, connectionFailed and phaseTimeout.
  const std::string& detail() const { return text_; }
  const std::string& phase() const { return text_; }
  int statusCode() const { return number_; }
  /// The message of rendezvousHTTP.
  const std::string& message() const { return text_; }
  const std::string& expected() const { return text_; }
  const std::string& actual() const { return second_; }
  int version() const { return number_; }

  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const TransportError& other) const {
    return kind_ == other.kind_ && port_ == other.port_ && number_ == other.number_ && text_ == other.text_ &&
           second_ == other.second_;
  }

 private:
  TransportError(Kind kind, uint16_t port, int number, std::string text, std::string second);

  Kind kind_;
  uint16_t port_ = 0;
  int number_ = 0;
  std::string text_;
  std::string second_;
  std::string description_;
};

}  // namespace zanvo
