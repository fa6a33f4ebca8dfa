#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zanvo {

/// The WebSocket client under a relay stream: one connection to a ws or wss
/// URL (TLS with `RelayServiceTLS`). Not thread-safe: every member is called
/// on the executor it was made with, which must be a strand or a
/// single-threaded context. At most one `read`, one `writeBinary` and one
/// `ping` or `closeNormally` may be outstanding at a time.
///
/// Every failure is thrown as `TransportError::connectionFailed` with the
/// network layer's description; a cancelled operation throws
/// `CancellationError`.
class RelayWebSocketClient : public std::enable_shared_from_this<RelayWebSocketClient> {
 public:
  /// One received message.
  struct Message {
    bool isText = false;
    Bytes data;
  };

  /// A client for `url` (scheme ws or wss in any case) that accepts messages
  /// of up to `maxMessageBytes`. Nothing is connected yet.
  static std::shared_ptr<RelayWebSocketClient> make(boost::asio::any_io_executor executor, boost::urls::url url,
                                                    std::size_t maxMessageBytes);

  virtual ~RelayWebSocketClient() = default;

  /// Resolves the host, connects, runs TLS for wss and the WebSocket opening
  /// handshake with no sub-protocol.
  virtual boost::asio::awaitable<void> connect() = 0;

  /// The next whole message. Pongs arrive through `setPongHandler` while a
  /// read is outstanding; a close from the peer ends the read with an error,
  /// the invalid-close-code one for a code that is reserved, unassigned or
  /// from 5000 up.
  virtual boost::asio::awaitable<Message> read() = 0;

  /// Sends `data` as one binary message.
  virtual boost::asio::awaitable<void> writeBinary(ByteView data) = 0;

  /// Sends a ping; returns when it is written (the pong comes separately).
  virtual boost::asio::awaitable<void> ping() = 0;

  /// Called (on the client's executor) for every pong received.
  virtual void setPongHandler(std::function<void()> handler) = 0;

  /// Starts the closing handshake with code 1000 and no reason in the
  /// background and returns at once; the connection is torn down when the
  /// peer answers or after `grace`. Idempotent.
  virtual void closeNormally(std::chrono::steady_clock::duration grace) = 0;

  /// Tears the connection down at once; outstanding operations fail.
  virtual void teardown() = 0;
};

}  // namespace zanvo
