#pragma once

#include "ZanvoTransport/ConnectionParameters.hpp"
#include "ZanvoTransport/NetworkConnection.hpp"
#include "ZanvoTransport/PrefixedSocket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zanvo {

/// A `NetworkConnection` over a real TCP socket: connect (retried while the
/// peer refuses or cannot be reached), the TCP options, an optional
/// clear-text StartTLS negotiation, the TLS handshake, the ALPN check and the
/// peer verification with its pairing exchange (whose records this
/// connection reads and writes on the verifier's behalf), all before
/// `establish` returns. The watch for a peer leaving during a prompt starts
/// once the verifier says the exchange is over.
class SocketConnection final : public NetworkConnection {
 public:
  /// A connection to `host`:`port` whose I/O objects use `executor`.
  static std::shared_ptr<SocketConnection> makeClient(const boost::asio::any_io_executor& executor, std::string host,
                                                      uint16_t port, ConnectionParameters parameters);
  /// A connection that a listener accepted.
  static std::shared_ptr<SocketConnection> makeAccepted(boost::asio::ip::tcp::socket socket,
                                                        ConnectionParameters parameters);

  boost::asio::any_io_executor executor() const override { return ioExecutor_; }
  boost::asio::awaitable<void> establish() override;
  boost::asio::awaitable<Bytes> receive(std::size_t maxBytes) override;
  boost::asio::awaitable<void> send(Bytes data) override;
  void cancel() override;
  bool isAwaitingHumanApproval() const override { return approvalOnScreen_->load(); }

  /// The peer's certificate after the TLS handshake (null before, or when
  /// it sent none). The host identifies accepted peers from it.
  X509* peerCertificate() const;
  /// The negotiated TLS version ("TLSv1.3"), empty before the handshake.
  std::string tlsVersion() const;

  /// Pause between connection attempts while the peer refuses.
  static constexpr std::chrono::milliseconds retryInterval{250};

 private:
  using TLSStream = boost::asio::ssl::stream<PrefixedSocket>;
  enum class Role { client, server };

  SocketConnection(boost::asio::any_io_executor ioExecutor, Role role, std::string host, uint16_t port,
                   ConnectionParameters parameters);

  boost::asio::awaitable<void> connectWithRetry();
  void applyTCPOptions();
  boost::asio::awaitable<void> handshake(Bytes surplus);
  void checkALPN();
  PeerHandshake describePeer();
  boost::asio::awaitable<void> watchForPeerLeaving(std::shared_ptr<boost::asio::steady_timer> interrupt);
  boost::asio::awaitable<bool> waitForPairingToFinish();

  class PairingChannel;
  boost::asio::awaitable<Bytes> readPairingRecord();
  bool hasUnreadTLSInput();
  void pairingFinished();
  [[noreturn]] void fail(const boost::system::error_code& ec, const char* during);
  boost::asio::awaitable<void> rethrowAsTransport(std::exception_ptr failure);

  // The owning stream's strand serializes every call; a strand here as well
  // would add a hop to every completion.
  boost::asio::any_io_executor ioExecutor_;
  Role role_;
  std::string host_;
  uint16_t port_;
  ConnectionParameters parameters_;
  boost::asio::ip::tcp::socket socket_;  // until TLS takes it over
  std::optional<TLSStream> stream_;
  boost::asio::steady_timer retryTimer_;
  Bytes readBuffer_;
  std::shared_ptr<boost::asio::steady_timer> verifyInterrupt_;
  std::shared_ptr<PairingChannel> pairingChannel_;
  std::shared_ptr<boost::asio::steady_timer> pairingGate_;
  bool pairingDone_ = false;
  std::shared_ptr<std::atomic<bool>> approvalOnScreen_ = std::make_shared<std::atomic<bool>>(false);
  bool cancelled_ = false;
};

}  // namespace zanvo
