#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>

namespace zanvo {

/// One network connection below a `ZanvoConnectionIO`: the whole protocol
/// stack (TCP, an optional VeNCrypt StartTLS negotiation, TLS with peer
/// verification) behind four operations. Not thread-safe: every member is
/// called from the one strand of the stream that owns it.
class NetworkConnection {
 public:
  virtual ~NetworkConnection() = default;

  /// The executor the connection's I/O objects were made with.
  virtual boost::asio::any_io_executor executor() const = 0;

  /// Runs the stack until it is ready: TCP, StartTLS, TLS and verification
  /// have all completed. A refused or unreachable peer is retried until the
  /// caller gives up. Throws `TransportError::connectionFailed` with the
  /// network layer's description when the stack fails,
  /// `TransportError::connectionClosed` after `cancel()`, and
  /// `CancellationError` when the caller is cancelled.
  virtual boost::asio::awaitable<void> establish() = 0;

  /// Returns 1 to `maxBytes` bytes, or no bytes at the end of the peer's
  /// stream. Throws as `establish` does.
  virtual boost::asio::awaitable<Bytes> receive(std::size_t maxBytes) = 0;

  /// Returns once the connection has taken every byte of `data`. Throws as
  /// `establish` does.
  virtual boost::asio::awaitable<void> send(Bytes data) = 0;

  /// Ends the connection: operations in progress and every later one fail.
  /// Idempotent.
  virtual void cancel() = 0;

  /// True while this connection's own pairing approval is on screen (its
  /// readiness deadline does not count meanwhile). Safe from any thread.
  virtual bool isAwaitingHumanApproval() const { return false; }
};

}  // namespace zanvo
