#pragma once

#include "ZanvoRelayProtocol/RelaySessionCipher.hpp"
#include "ZanvoSupport/Bytes.hpp"
#include "ZanvoSupport/StrandActor.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/ByteStagingBuffer.hpp"
#include "ZanvoTransport/FIFOByteWriteQueue.hpp"
#include "ZanvoTransport/OneShotContinuation.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/ZanvoStreamIO.hpp"

#include <boost/url/url.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zanvo {

class RelayWebSocketClient;

/// How a relay stream keeps its WebSocket alive.
struct RelayHeartbeatPolicy {
  /// Wait between the start of the heartbeat (or the last answered ping) and
  /// the next ping.
  std::chrono::steady_clock::duration interval = std::chrono::seconds(20);
  /// How long a ping may stay unanswered before the stream fails.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
  /// When set, called on the stream's strand instead of sending a WebSocket
  /// ping; it must resume the waiter with success (answered) or an error.
  std::function<void(const OneShotContinuation<void>::Ptr&)> sendPing;
};

/// A session byte stream over the relay WebSocket. Every write leaves as
/// binary messages of at most 196608 plaintext bytes, each sealed by the
/// relay cipher under the associated data "pellimor-relay-frame" + session
/// identifier; every received binary message (up to 4 MiB) is opened the
/// same way and its plaintext appended to the stream. Text messages are
/// refused. A ping heartbeat detects a relay that stops answering.
///
/// Beyond the `ZanvoStreamIO` contract:
/// - The WebSocket is opened in the background at creation; a failure to
///   connect shows at the first send or receive.
/// - Until `markAuthenticated` the stream carries only the identity-proof
///   exchange (through `handshakeStream()`): `send`, `receiveChunk` and
///   `receiveExact` (of at least one byte) throw
///   `TransportError::connectionFailed(notAuthenticatedMessage)`, so no
///   session byte passes before the peer is proven.
/// - `receiveChunk` returns all staged bytes or else one whole frame's
///   plaintext, whatever `maxBytes` says; frames with empty plaintext are
///   skipped, so the result is never empty. On a closed stream it throws
///   even with bytes staged. `receiveExact` still serves staged bytes after
///   the close.
/// - Errors: a frame that fails to open or a failing seal throws the
///   `RelayCryptoError`; a text message throws
///   `TransportError::connectionFailed("Relay sent unexpected text WebSocket
///   frame")`; a WebSocket failure on send throws
///   `TransportError::connectionFailed` with the network's description; a
///   receive failure throws the stream's terminal error (`connectionClosed`,
///   or `connectionFailed("Relay heartbeat failed: " + description)` once the
///   heartbeat has failed). Each of them closes the stream.
/// - The heartbeat starts with the first send or receive, pings `interval`
///   after the last answer and fails the stream when an answer takes longer
///   than `timeout`. `setHeartbeatSuspended(true)` stops it (the ping in
///   flight is dropped); resuming waits a full interval before the next ping.
/// - `close` sends close code 1000 with no reason.
class ZanvoRelaySessionIO final : public ZanvoStreamIO,
                                  public StrandActor,
                                  public std::enable_shared_from_this<ZanvoRelaySessionIO> {
 public:
  static constexpr std::size_t maxFramePlaintextBytes = 196608;
  static constexpr std::size_t maxMessageBytes = 4194304;

  /// Creates the stream and starts opening `webSocketURL` (ws or wss).
  /// `cipher` is the one built for this end's role.
  static std::shared_ptr<ZanvoRelaySessionIO> make(boost::asio::any_io_executor executor,
                                                   boost::urls::url webSocketURL, std::string sessionId,
                                                   RelaySessionCipher cipher, RelayHeartbeatPolicy heartbeatPolicy = {});

  ~ZanvoRelaySessionIO() override;

  boost::asio::awaitable<void> send(Bytes data) override;
  boost::asio::awaitable<Bytes> receiveChunk(std::size_t maxBytes) override;
  boost::asio::awaitable<Bytes> receiveExact(std::size_t count) override;
  boost::asio::awaitable<Bytes> drainStaging() override;
  boost::asio::awaitable<void> setHeartbeatSuspended(bool suspended) override;
  boost::asio::awaitable<void> close() override;
  boost::asio::any_io_executor executor() const override { return strand(); }

  /// What session reads and writes before authentication fail with.
  static constexpr std::string_view notAuthenticatedMessage = "the relay peer is not authenticated";

  /// The same stream for the identity-proof and readiness exchange, which
  /// runs before the peer is authenticated. Only the relay authentication
  /// uses it.
  std::shared_ptr<ZanvoStreamIO> handshakeStream();
  /// Opens the stream to session bytes once the peer is proven.
  boost::asio::awaitable<void> markAuthenticated();

  /// The 32-byte transcript both ends sign: SHA-256 of the 29-byte relay
  /// transcript label, the session identifier's UTF-8 bytes, the host's and
  /// then the viewer's raw ephemeral public key. Never fails.
  static Bytes buildTranscript(const std::string& sessionId, ByteView serverEphemeralPublicKey,
                               ByteView viewerEphemeralPublicKey);

  /// The associated data of every frame of `sessionId`.
  static Bytes makeAssociatedData(const std::string& sessionId);

 private:
  struct Inbound {
    std::vector<uint8_t> data;
    bool isText = false;
    std::exception_ptr error;  // set for a failed connect or read
  };
  enum class LinkState { connecting, open, failed };

  ZanvoRelaySessionIO(boost::asio::any_io_executor executor, std::string sessionId, RelaySessionCipher cipher,
                      RelayHeartbeatPolicy policy);

  class HandshakeView;

  boost::asio::awaitable<void> sendBody(Bytes data, bool handshake);
  boost::asio::awaitable<Bytes> receiveChunkBody(bool handshake);
  boost::asio::awaitable<Bytes> receiveExactBody(std::size_t count, bool handshake);
  void requireAuthenticated(bool handshake) const;
  boost::asio::awaitable<Bytes> drainStagingBody();
  boost::asio::awaitable<void> setHeartbeatSuspendedBody(bool suspended);
  boost::asio::awaitable<void> closeBody();

  void closeNow();
  void startHeartbeatIfNeeded();
  void stopHeartbeat(std::exception_ptr failing);
  boost::asio::awaitable<bool> sendHeartbeat(uint64_t generation);
  void startPing(const OneShotContinuation<void>::Ptr& waiter);
  void startDrainIfNeeded();
  boost::asio::awaitable<void> sendSealedFrames(const Bytes& bytes);
  boost::asio::awaitable<Bytes> receiveNextFrame();
  boost::asio::awaitable<void> waitUntilConnected();
  void linkFinished(std::exception_ptr failure);
  void deliver(Inbound item);
  void wakeReader(std::exception_ptr error);

  static boost::asio::awaitable<void> heartbeatLoop(std::weak_ptr<ZanvoRelaySessionIO> weak, uint64_t generation,
                                                    std::chrono::steady_clock::duration interval);
  static boost::asio::awaitable<void> heartbeatDeadline(OneShotContinuation<void>::Ptr waiter,
                                                        std::chrono::steady_clock::duration timeout);
  static boost::asio::awaitable<void> drainWrites(std::weak_ptr<ZanvoRelaySessionIO> weak);
  static boost::asio::awaitable<void> pumpMessages(std::weak_ptr<ZanvoRelaySessionIO> weak,
                                                   std::shared_ptr<RelayWebSocketClient> client);
  static boost::asio::awaitable<void> pingWhileWanted(std::weak_ptr<ZanvoRelaySessionIO> weak,
                                                      std::shared_ptr<RelayWebSocketClient> client);

  std::shared_ptr<RelayWebSocketClient> webSocket_;
  Bytes associatedData_;
  RelaySessionCipher cipher_;
  ByteStagingBuffer staging_;
  FIFOByteWriteQueue writeQueue_;
  Task drainTask_;
  bool draining_ = false;
  Task heartbeatTask_;
  bool heartbeatRunning_ = false;
  OneShotContinuation<void>::Ptr heartbeatWaiter_;
  Task heartbeatTimeout_;
  bool heartbeatSuspended_ = false;
  uint64_t heartbeatGeneration_ = 0;
  RelayHeartbeatPolicy heartbeatPolicy_;
  TransportError terminalError_ = TransportError::connectionClosed();
  bool isClosed_ = false;
  bool isAuthenticated_ = false;

  // The WebSocket is read continuously so that pongs are seen even while
  // nobody reads the stream; messages wait here for the reader.
  Task pumpTask_;
  Task pingTask_;
  bool pingInFlight_ = false;
  bool pingWanted_ = false;
  LinkState linkState_ = LinkState::connecting;
  std::exception_ptr linkFailure_;
  std::vector<OneShotContinuation<void>::Ptr> linkWaiters_;
  std::deque<Inbound> inbound_;
  std::size_t inboundBytes_ = 0;
  OneShotContinuation<void>::Ptr readerWaiter_;
  OneShotContinuation<void>::Ptr pumpWaiter_;
};

}  // namespace zanvo
