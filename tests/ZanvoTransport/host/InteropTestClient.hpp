#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zanvo::testing {

/// A standard VNC viewer's side of VeNCrypt X509None written out by hand,
/// so that tests can choose the RFB version it answers, stop at any step or
/// send what no viewer should: TCP, the clear-text negotiation, TLS without
/// a client certificate, then plain reads and writes inside TLS.
class InteropTestClient {
 public:
  explicit InteropTestClient(boost::asio::any_io_executor executor);
  ~InteropTestClient();

  /// Connects to `port` on 127.0.0.1 from `source` (any 127.x.y.z address
  /// stands for another machine).
  boost::asio::awaitable<void> connect(uint16_t port, std::string source = "127.0.0.1");
  /// Reads the host's version line; answers `version` ("RFB 003.008\n").
  /// Returns the host's line.
  boost::asio::awaitable<std::string> exchangeVersion(std::string version = "RFB 003.008\n");
  /// Security type 19, VeNCrypt 0.2, subtype X509None; throws when the host
  /// offers something else.
  boost::asio::awaitable<void> negotiateX509None();
  /// The TLS handshake; afterwards `peerFingerprint` holds the host's.
  boost::asio::awaitable<void> startTLS();
  /// All of the above.
  boost::asio::awaitable<void> reachTLS(std::string version = "RFB 003.008\n");

  /// Clear text before TLS, TLS records after it.
  boost::asio::awaitable<void> write(Bytes bytes);
  boost::asio::awaitable<Bytes> readExact(std::size_t count);
  /// Everything until the host closes (clear or TLS), at most `limit` bytes.
  boost::asio::awaitable<Bytes> readToEnd(std::size_t limit = 1 << 16);

  void close();
  /// Ends the viewer's sending side (TCP FIN) and keeps reading open.
  void shutdownSending();

  std::optional<DeviceFingerprint> peerFingerprint;

 private:
  boost::asio::ip::tcp::socket socket_;
  boost::asio::ssl::context context_{boost::asio::ssl::context::tls_client};
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
};

uint32_t bigEndian32(const Bytes& bytes, std::size_t at = 0);

}  // namespace zanvo::testing
