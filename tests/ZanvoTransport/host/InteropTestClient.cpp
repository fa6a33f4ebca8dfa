/*
 * Plays the viewer's side of a VeNCrypt connection step by step over one TCP socket: version lines
 * and security negotiation in clear text, then a TLS handshake. Order matters, because each step
 * consumes exactly the bytes the host sends at that point and leaves the stream at the start of
 * the next. Whether tls_ is set decides how bytes travel, so the same read and write helpers serve
 * both phases.
 */
#include "InteropTestClient.hpp"

#include "ZanvoIdentity/CertificatePublicKeyInfo.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <stdexcept>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace zanvo::testing {

// The bytes 0, 0, 1, 4 give 1 * 256 + 4 = 260. Indexing goes through at(), so fewer than four
// bytes from the offset throws instead of reading past the end.
uint32_t bigEndian32(const Bytes& b, std::size_t at) {
  return (uint32_t{b.at(at)} << 24) | (uint32_t{b.at(at + 1)} << 16) | (uint32_t{b.at(at + 2)} << 8) | b.at(at + 3);
}

InteropTestClient::InteropTestClient(asio::any_io_executor executor) : socket_(executor) {
  // The host's certificate is self-signed and unknown to this viewer; what it
  // presents is checked by fingerprint instead.
  context_.set_verify_mode(asio::ssl::verify_none);
  SSL_CTX_set_min_proto_version(context_.native_handle(), TLS1_2_VERSION);
}

InteropTestClient::~InteropTestClient() { close(); }

asio::awaitable<void> InteropTestClient::connect(uint16_t port, std::string source) {
  socket_.open(tcp::v4());
  // Port 0 lets the system pick the local port; binding must come before connecting, as it fixes
  // the address the host sees.
  socket_.bind(tcp::endpoint(asio::ip::make_address(source), 0));
  co_await socket_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
}

asio::awaitable<std::string> InteropTestClient::exchangeVersion(std::string version) {
  Bytes line = co_await readExact(12);
  co_await write(Bytes(version.begin(), version.end()));
  co_return std::string(line.begin(), line.end());
}

asio::awaitable<void> InteropTestClient::negotiateX509None() {
  Bytes types = co_await readExact(1);
  // The first byte is the length of the list. A zero makes readExact return an empty list, which
  // then fails the comparison.
  Bytes list = co_await readExact(types[0]);
  if (list != Bytes{19}) throw std::runtime_error("host does not offer VeNCrypt alone");
  Bytes message1{19};
  co_await write(std::move(message1));
  Bytes version = co_await readExact(2);
  if (version != Bytes{0, 2}) throw std::runtime_error("host does not speak VeNCrypt 0.2");
  Bytes message2{0, 2};
  co_await write(std::move(message2));
  Bytes head = co_await readExact(2);
  if (head[0] != 0) throw std::runtime_error("host refused VeNCrypt 0.2");
  // The second byte counts subtypes of four bytes each, so a count of 2 reads 8 bytes.
  Bytes subtypes = co_await readExact(4u * head[1]);
  bool offered = false;
  for (std::size_t i = 0; i < subtypes.size(); i += 4) offered = offered || bigEndian32(subtypes, i) == 260;
  if (!offered) throw std::runtime_error("host does not offer X509None");
  Bytes message3{0, 0, 1, 4};
  co_await write(std::move(message3));
  Bytes accepted = co_await readExact(1);
  if (accepted[0] != 1) throw std::runtime_error("host refused X509None");
}

asio::awaitable<void> InteropTestClient::startTLS() {
  // The TLS stream only refers to socket_, which has to outlive it. From here on, write and
  // readExact go through TLS, so no clear text may follow.
  tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, context_);
  co_await tls_->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  // The certificate is borrowed from the TLS session, so it is not freed here.
  if (X509* leaf = SSL_get0_peer_certificate(tls_->native_handle())) {
    peerFingerprint = CertificatePublicKeyInfo::fingerprint(leaf);
  }
}

asio::awaitable<void> InteropTestClient::reachTLS(std::string version) {
  co_await exchangeVersion(std::move(version));
  co_await negotiateX509None();
  co_await startTLS();
}

// Taking the bytes by value keeps them in the coroutine frame until the asynchronous write has
// finished.
asio::awaitable<void> InteropTestClient::write(Bytes bytes) {
  if (tls_) {
    co_await asio::async_write(*tls_, asio::buffer(bytes), asio::use_awaitable);
  } else {
    co_await asio::async_write(socket_, asio::buffer(bytes), asio::use_awaitable);
  }
}

asio::awaitable<Bytes> InteropTestClient::readExact(std::size_t count) {
  Bytes out(count);
  if (count == 0) co_return out;
  if (tls_) {
    co_await asio::async_read(*tls_, asio::buffer(out), asio::use_awaitable);
  } else {
    co_await asio::async_read(socket_, asio::buffer(out), asio::use_awaitable);
  }
  co_return out;
}

asio::awaitable<Bytes> InteropTestClient::readToEnd(std::size_t limit) {
  Bytes out;
  uint8_t piece[4096];
  while (out.size() < limit) {
    boost::system::error_code ec;
    std::size_t n = tls_ ? co_await tls_->async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec))
                         : co_await socket_.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
    // Bytes are kept before the error is looked at, so an end of stream returns what arrived
    // instead of throwing.
    out.insert(out.end(), piece, piece + n);
    if (ec) break;
  }
  co_return out;
}

void InteropTestClient::shutdownSending() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void InteropTestClient::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace zanvo::testing
