#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zanvo {

class PairingRecordChannel;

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

/// What the peer verification learns of one finished TLS handshake.
struct PeerHandshake {
  /// The label under which both ends export `channelBinding` from their TLS
  /// session (RFC 8446 section 7.5; RFC 5705 for TLS 1.2).
  static constexpr std::string_view channelBindingLabel = "EXPORTER-pellimor-pairing-v1";
  static constexpr std::size_t channelBindingBytes = 32;

  /// The peer's certificate (null when it sent none) and the whole chain it
  /// sent (may be null).
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;
  /// Exported from this TLS session: equal on both ends of this one session,
  /// different for every other session, chosen by neither end alone.
  Bytes channelBinding;
  /// The peer's source as the host counts it: an IPv4 address without port
  /// ("192.0.2.7"), an IPv6 one by its /64 ("2001:db8::"); empty when
  /// unknown.
  std::string remoteAddress;
  /// Expiring it (an unexpired timer on the caller's executor) makes a
  /// verification in progress give up and refuse: the connection was
  /// cancelled or the peer went away.
  std::shared_ptr<boost::asio::steady_timer> interrupt;
  /// Set by the verification while this connection's own approval is on
  /// screen; the connection's readiness deadline pauses meanwhile.
  std::shared_ptr<std::atomic<bool>> approvalOnScreen;
  /// The connection's carrier for the pairing exchange (null where the
  /// connection has none). The verification calls its `finished()` before
  /// any prompt, whether or not it ran the exchange: the watch for a peer
  /// leaving starts only then.
  std::shared_ptr<PairingRecordChannel> pairingChannel;
};

/// Decides after the TLS handshake, before any application byte, whether
/// the peer is admitted.
class PeerVerifier {
 public:
  virtual ~PeerVerifier() = default;
  /// Returns nothing when the peer is admitted, else the reason of the
  /// refusal. Never throws except `CancellationError` when the caller is
  /// cancelled.
  virtual boost::asio::awaitable<std::optional<std::string>> verify(PeerHandshake handshake) = 0;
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
