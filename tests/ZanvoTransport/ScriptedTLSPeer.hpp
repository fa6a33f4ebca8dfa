#pragma once

#include "TestIdentities.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zanvo::testing {

/// A native viewer driven by hand, for tests that play an attacker: a
/// TLS 1.3 client over memory BIOs on a real socket, offering the native
/// application protocol. It can send bytes in the same flight as its last
/// handshake message, before it could have seen anything from the host,
/// and it can choose its certificate after the host's Finished, from a
/// table of keys it made in advance, the way a TLS stack that lets the
/// client pick late would.
class ScriptedTLSClient {
 public:
  /// Picks the index of the certificate to present, given the session's
  /// pairing exporter value, which is fixed once the host's Finished has
  /// been processed.
  using KeyChooser = std::function<std::size_t(ByteView exporter)>;

  /// `candidates` must not be empty; without a chooser the first one is
  /// presented.
  ScriptedTLSClient(boost::asio::any_io_executor executor, std::vector<TestCertificate> candidates,
                    KeyChooser chooser = {});
  ~ScriptedTLSClient();
  ScriptedTLSClient(const ScriptedTLSClient&) = delete;
  ScriptedTLSClient& operator=(const ScriptedTLSClient&) = delete;

  /// Connects to 127.0.0.1:`port` and completes the handshake;
  /// `behindFinished` goes out in the same write as the client's Finished.
  /// Throws std::runtime_error when the handshake fails.
  boost::asio::awaitable<void> connect(uint16_t port, Bytes behindFinished = {});
  /// Sends `bytes` as application data, in one write.
  boost::asio::awaitable<void> send(Bytes bytes);
  /// Exactly `count` application bytes, or nothing once the host has ended
  /// the connection (or it failed) first.
  boost::asio::awaitable<std::optional<Bytes>> receive(std::size_t count);
  /// Closes the socket at once.
  void close();

  /// The session's exporter value under the pairing label.
  Bytes exporter() const;
  /// The index of the certificate presented (after `connect`).
  std::size_t presentedIndex() const { return presented_; }
  const TestCertificate& candidate(std::size_t index) const { return candidates_.at(index); }

 private:
  static void onInfo(const SSL* ssl, int where, int ret);
  boost::asio::awaitable<void> flush();
  boost::asio::awaitable<bool> fill();

  std::vector<TestCertificate> candidates_;
  KeyChooser chooser_;
  std::size_t presented_ = 0;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
  BIO* input_ = nullptr;   // owned by ssl_
  BIO* output_ = nullptr;  // owned by ssl_
  boost::asio::ip::tcp::socket socket_;
};

/// A native host driven by hand: the host's real TLS context (certificate
/// required, the native application protocol), and after the handshake
/// only what the test writes.
struct ScriptedTLSServer {
  ScriptedTLSServer(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context)
      : stream(std::move(socket), context) {}
  /// Throws boost::system::system_error when the handshake fails.
  boost::asio::awaitable<void> handshake();
  /// Write failures are ignored.
  boost::asio::awaitable<void> send(Bytes bytes);
  /// Exactly `count` bytes, or nothing once the viewer has ended the
  /// connection first.
  boost::asio::awaitable<std::optional<Bytes>> receive(std::size_t count);
  Bytes exporter();

  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
};

}  // namespace zanvo::testing
