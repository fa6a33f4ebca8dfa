#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

namespace zanvo {

/// TCP options of a connection.
struct TCPOptions {
  bool noDelay = true;
  bool keepAlive = true;
  /// Keep-alive timing in seconds and probe count; nothing keeps the
  /// system's values.
  std::optional<int> keepAliveIdle;
  std::optional<int> keepAliveInterval;
  std::optional<int> keepAliveCount;
};

/// A clear-text negotiation run on the TCP socket before TLS starts on it
/// (the VeNCrypt StartTLS framers).
class StartTLSNegotiator {
 public:
  virtual ~StartTLSNegotiator() = default;
  /// Runs the negotiation and returns the bytes received behind its last
  /// message, which belong to TLS. Throws `TransportError::connectionFailed`
  /// when the negotiation fails, and what the socket's operations throw.
  virtual boost::asio::awaitable<Bytes> negotiate(boost::asio::ip::tcp::socket& socket) = 0;
};

/// Decides after the TLS handshake, before any application byte, whether
/// the peer is admitted.
class PeerVerifier {
 public:
  virtual ~PeerVerifier() = default;
  /// `leaf` is the peer's certificate (null when it sent none), `chain` the
  /// whole chain it sent (may be null). Returns nothing when the peer is
  /// admitted, else the reason of the refusal. Cancelling a wait on
  /// `interrupt` (an unexpired timer on the caller's executor) makes a
  /// verification in progress give up and refuse. Never throws except
  /// `CancellationError` when the caller is cancelled.
  virtual boost::asio::awaitable<std::optional<std::string>> verify(
      X509* leaf, STACK_OF(X509) * chain, std::shared_ptr<boost::asio::steady_timer> interrupt) = 0;
};

/// A configured TLS context together with the data its callbacks point at.
struct TLSContext {
  explicit TLSContext(boost::asio::ssl::context::method method) : context(method) {}
  boost::asio::ssl::context context;
  /// The one application protocol, in ALPN wire form (length-prefixed);
  /// empty when none is offered or required.
  Bytes alpnWire;
};

/// Everything a connection's protocol stack needs besides its endpoint.
struct ConnectionParameters {
  TCPOptions tcp;
  std::shared_ptr<TLSContext> tls;
  /// Below TLS, for VeNCrypt connections.
  std::shared_ptr<StartTLSNegotiator> startTLS;
  /// Null: the peer is not verified (the VeNCrypt host asks no certificate).
  std::shared_ptr<PeerVerifier> verifier;
};

}  // namespace zanvo
