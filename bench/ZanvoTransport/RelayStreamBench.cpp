// Host-to-viewer throughput of a relay stream pair through the local relay
// double over loopback (sealed 192 KiB frames, TLS to the relay), next to a
// bare TLS 1.3 stream pair in the same process carrying the same writes.
// Goal: the relay path reaches at least 70 % of the plain TLS figure.
#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoTransport/RelayServiceTLS.hpp"
#include "ZanvoTransport/RendezvousClient.hpp"
#include "ZanvoTransport/ZanvoRelaySessionIO.hpp"
#include "ZanvoSupport/Task.hpp"
#include "support/relay/RelayServiceDouble.hpp"
#include "support/relay/TestCertificateAuthority.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>

#include <thread>
#include <vector>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace zanvo {
namespace {

constexpr std::size_t writeBytes = ZanvoRelaySessionIO::maxFramePlaintextBytes;
constexpr int writesPerIteration = 32;  // 6 MiB per iteration

testing::RelayServiceDouble::Options untracked() {
  testing::RelayServiceDouble::Options options;
  options.recordTraffic = false;
  return options;
}

struct RelayPair {
  testing::RelayServiceDouble relay{untracked()};
  IoContextMainActor loop;
  // Host and viewer are separate devices: the viewer's stream runs on a
  // thread of its own, as the relay double does.
  asio::io_context viewerContext;
  asio::executor_work_guard<asio::io_context::executor_type> viewerWork = asio::make_work_guard(viewerContext);
  std::thread viewerThread{[this] { viewerContext.run(); }};
  std::shared_ptr<ZanvoRelaySessionIO> host;
  std::shared_ptr<ZanvoRelaySessionIO> viewer;

  RelayPair() {
    RelayServiceTLS::useTrustAnchors(relay.caCertificatePEM());
    auto hostKey = X25519PrivateKey::generate();
    auto viewerKey = X25519PrivateKey::generate();
    DeviceFingerprint hostFingerprint(std::string(64, 'a')), viewerFingerprint(std::string(64, 'b'));
    RelayRegistrationParams reg;
    reg.baseURL = relay.baseURL();
    reg.serverFingerprint = hostFingerprint;
    reg.serverName = "Bench Host";
    reg.serverEphemeralPublicKey.assign(hostKey.publicKeyRaw().begin(), hostKey.publicKeyRaw().end());
    auto registered = loop.run(RendezvousClient::registerSession(reg));
    RelayJoinParams join;
    join.baseURL = relay.baseURL();
    join.sessionCode = registered.sessionCode;
    join.viewerFingerprint = viewerFingerprint;
    join.viewerName = "Bench Viewer";
    join.viewerEphemeralPublicKey.assign(viewerKey.publicKeyRaw().begin(), viewerKey.publicKeyRaw().end());
    auto joined = loop.run(RendezvousClient::joinSession(join));
    RelaySessionCipher hostCipher(hostKey, viewerKey.publicKeyRaw(), viewerFingerprint, hostFingerprint,
                                  SessionRole::server);
    RelaySessionCipher viewerCipher(viewerKey, hostKey.publicKeyRaw(), viewerFingerprint, hostFingerprint,
                                    SessionRole::viewer);
    host = ZanvoRelaySessionIO::make(
        loop.executor(),
        RendezvousClient::makeWebSocketURL(relay.baseURL(), registered.sessionId, "server", registered.serverTicket),
        registered.sessionId, hostCipher);
    viewer = ZanvoRelaySessionIO::make(
        viewerContext.get_executor(),
        RendezvousClient::makeWebSocketURL(relay.baseURL(), joined.sessionId, "viewer", joined.viewerTicket),
        joined.sessionId, viewerCipher);
  }
  ~RelayPair() {
    loop.run(host->close());
    loop.run(viewer->close());
    viewer.reset();
    viewerWork.reset();
    viewerContext.stop();
    viewerThread.join();
    RelayServiceTLS::useSystemTrust();
  }
};

asio::awaitable<void> sendAll(std::shared_ptr<ZanvoStreamIO> stream, Bytes chunk) {
  for (int i = 0; i < writesPerIteration; ++i) {
    Bytes copy = chunk;
    co_await stream->send(std::move(copy));
  }
}

asio::awaitable<void> receiveAll(std::shared_ptr<ZanvoStreamIO> stream) {
  std::size_t received = 0;
  while (received < writeBytes * writesPerIteration) received += (co_await stream->receiveChunk(1 << 20)).size();
}

void BM_RelayStreamHostToViewer(benchmark::State& state) {
  RelayPair pair;
  const Bytes chunk(writeBytes, 0x42);
  for (auto _ : state) {
    pair.loop.run([](std::shared_ptr<ZanvoStreamIO> h, std::shared_ptr<ZanvoStreamIO> v,
                     Bytes c) -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      Task sender = Task::start(executor, sendAll(h, std::move(c)));
      co_await receiveAll(v);
      co_await sender.wait();
    }(pair.host, pair.viewer, chunk));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * writesPerIteration * writeBytes);
}
BENCHMARK(BM_RelayStreamHostToViewer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainTLSStream(benchmark::State& state) {
  asio::io_context io;
  ssl::context serverContext(ssl::context::tls_server);
  ssl::context clientContext(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(serverContext.native_handle(), TLS1_3_VERSION);
  SSL_CTX_set_min_proto_version(clientContext.native_handle(), TLS1_3_VERSION);
  auto authority = testing::TestCertificateAuthority::make();
  serverContext.use_certificate_chain(asio::buffer(authority.serverCertificatePEM));
  serverContext.use_private_key(asio::buffer(authority.serverPrivateKeyPEM), ssl::context::pem);
  clientContext.add_certificate_authority(asio::buffer(authority.caCertificatePEM));
  clientContext.set_verify_mode(ssl::verify_peer);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  ssl::stream<tcp::socket> server(io, serverContext), client(io, clientContext);
  acceptor.async_accept(server.lowest_layer(), [&](boost::system::error_code) {
    server.async_handshake(ssl::stream_base::server, [](boost::system::error_code) {});
  });
  client.lowest_layer().connect(acceptor.local_endpoint());
  client.async_handshake(ssl::stream_base::client, [](boost::system::error_code) {});
  io.run();
  io.restart();
  const Bytes chunk(writeBytes, 0x42);
  Bytes sink(writeBytes);
  for (auto _ : state) {
    int written = 0, read = 0;
    std::function<void()> writeNext = [&] {
      asio::async_write(server, asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t) {
        if (!ec && ++written < writesPerIteration) writeNext();
      });
    };
    std::function<void()> readNext = [&] {
      asio::async_read(client, asio::buffer(sink), [&](boost::system::error_code ec, std::size_t) {
        if (!ec && ++read < writesPerIteration) readNext();
      });
    };
    writeNext();
    readNext();
    io.run();
    io.restart();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * writesPerIteration * writeBytes);
}
BENCHMARK(BM_PlainTLSStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zanvo

BENCHMARK_MAIN();
