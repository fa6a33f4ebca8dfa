#pragma once
// A bare asio::ssl stream pair over loopback, the reference that our TLS
// streams and sessions are compared with: the same P-256 certificates, ALPN
// and no-delay sockets, on the caller's loop.
#include "ZanvoIdentity/OpenSSLHandles.hpp"
#include "ZanvoIdentity/X509SelfSignedBuilder.hpp"
#include "ZanvoSupport/Bytes.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/TLSContextFactory.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace zanvo::bench {

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

struct Identity {
  SharedPKey key;
  SharedX509 certificate;
};

inline Identity makeIdentity(const char* name) {
  SharedPKey key(EVP_EC_gen("P-256"), EVPPKeyDeleter{});
  auto built = X509SelfSignedBuilder::buildCertificateDER(key.get(), name, 1);
  const unsigned char* cursor = built.certificateDER.data();
  SharedX509 certificate(d2i_X509(nullptr, &cursor, static_cast<long>(built.certificateDER.size())), X509Deleter{});
  return {key, certificate};
}

inline std::shared_ptr<TLSContext> context(bool isServer, const Identity& identity) {
  TLSContextOptions options;
  options.isServer = isServer;
  options.certificate = identity.certificate;
  options.privateKey = identity.key;
  options.requirePeerCertificate = isServer;
  options.alpn = "pellimor/1";
  return TLSContextFactory::make(options);
}

// The bare reference: an asio::ssl stream pair with the same certificates,
// ALPN and no-delay sockets on the same loop, or with the server's end on an
// io_context of its own (run by threads of the caller's).
class BareTLSPair {
 public:
  BareTLSPair(IoContextMainActor& loop, const Identity& host, const Identity& viewer)
      : BareTLSPair(loop, loop.context(), host, viewer) {}
  BareTLSPair(IoContextMainActor& loop, asio::io_context& serverSide, const Identity& host, const Identity& viewer)
      : loop_(loop),
        clientContext_(context(false, viewer)),
        serverContext_(context(true, host)),
        client_(loop.context(), clientContext_->context),
        server_(serverSide, serverContext_->context) {
    tcp::acceptor acceptor(loop.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    loop.run([&]() -> asio::awaitable<void> {
      co_await client_.lowest_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      co_await acceptor.async_accept(server_.lowest_layer(), asio::use_awaitable);
      client_.lowest_layer().set_option(tcp::no_delay(true));
      server_.lowest_layer().set_option(tcp::no_delay(true));
      auto ex = co_await asio::this_coro::executor;
      Task side = Task::start(ex, [](asio::ssl::stream<tcp::socket>* s) -> asio::awaitable<void> {
        co_await s->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      }(&client_));
      co_await server_.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      co_await side.wait();
    }());
  }

  /// Sends `payload` from the client, echoes it back from the server and
  /// reads it whole at the client: one round trip, awaited on the loop.
  asio::awaitable<void> roundTrip(const Bytes& payload) {
    co_await asio::async_write(client_, asio::buffer(payload), asio::use_awaitable);
    co_await asio::async_read(server_, asio::buffer(buffer_.data(), payload.size()), asio::use_awaitable);
    co_await asio::async_write(server_, asio::buffer(buffer_.data(), payload.size()), asio::use_awaitable);
    co_await asio::async_read(client_, asio::buffer(echo_.data(), payload.size()), asio::use_awaitable);
  }

  /// Writes `total` bytes in `writeBytes` writes from one end and reads them
  /// at the other, each end's coroutine on its own end's executor (so that
  /// each end's TLS work runs on its own threads).
  void stream(std::size_t total, std::size_t writeBytes, bool fromServer) {
    auto* sender = fromServer ? &server_ : &client_;
    auto* receiver = fromServer ? &client_ : &server_;
    loop_.run([&]() -> asio::awaitable<void> {
      auto writing = [](asio::ssl::stream<tcp::socket>* s, std::size_t count, std::size_t size) -> asio::awaitable<void> {
        Bytes block(size, 0x5a);
        for (std::size_t sent = 0; sent < count; sent += size) {
          co_await asio::async_write(*s, asio::buffer(block.data(), std::min(size, count - sent)), asio::use_awaitable);
        }
      };
      auto reading = [](asio::ssl::stream<tcp::socket>* s, std::size_t count, Bytes* buffer) -> asio::awaitable<void> {
        std::size_t received = 0;
        while (received < count) {
          received += co_await s->async_read_some(asio::buffer(*buffer), asio::use_awaitable);
          benchmark::DoNotOptimize(buffer->data());
        }
      };
      Task writer = Task::start(sender->get_executor(), writing(sender, total, writeBytes));
      Task reader = Task::start(receiver->get_executor(), reading(receiver, total, &buffer_));
      co_await writer.wait();
      co_await reader.wait();
      if (writer.error()) std::rethrow_exception(writer.error());
      if (reader.error()) std::rethrow_exception(reader.error());
    }(), std::chrono::minutes(2));
  }

  /// Sends `payload` from the client and reads it whole at the server.
  void transfer(const Bytes& payload) {
    loop_.run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Task writer = Task::start(ex, [](asio::ssl::stream<tcp::socket>* s, const Bytes* data) -> asio::awaitable<void> {
        co_await asio::async_write(*s, asio::buffer(*data), asio::use_awaitable);
      }(&client_, &payload));
      std::size_t received = 0;
      while (received < payload.size()) {
        received += co_await server_.async_read_some(asio::buffer(buffer_), asio::use_awaitable);
        benchmark::DoNotOptimize(buffer_.data());
      }
      co_await writer.wait();
    }());
  }

 private:
  IoContextMainActor& loop_;
  std::shared_ptr<TLSContext> clientContext_, serverContext_;
  asio::ssl::stream<tcp::socket> client_, server_;
  Bytes buffer_ = Bytes(65536);
  Bytes echo_ = Bytes(65536);
};

}  // namespace zanvo::bench
