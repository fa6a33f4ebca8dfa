// Host-to-viewer throughput of a relay stream pair through the local relay
// double over loopback (sealed 192 KiB frames, TLS to the relay), paired with
// plain TLS 1.3 carrying the same writes over the same thread layout: the
// host writes on the benchmark's thread, a forwarder on a thread of its own
// (where the relay double runs) terminates TLS from the host and re-encrypts
// towards the viewer, and the viewer reads on a third thread. Each iteration
// moves 6 MiB through each path, in alternating order; "vs_plain_tls" is the
// median of relay throughput / plain throughput over the pairs, with its
// quartiles (see PairedComparison.hpp). Goal: at least 0.70.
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

#include "PairedComparison.hpp"

#include <functional>
#include <future>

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
    // The identity proofs are measured elsewhere; here the stream is timed as
    // the sessions get it, past them.
    loop.run(host->markAuthenticated());
    loop.run(viewer->markAuthenticated());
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

void relayTransfer(RelayPair& pair, const Bytes& chunk) {
  pair.loop.run([](std::shared_ptr<ZanvoStreamIO> h, std::shared_ptr<ZanvoStreamIO> v,
                   Bytes c) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    Task sender = Task::start(executor, sendAll(h, std::move(c)));
    co_await receiveAll(v);
    co_await sender.wait();
  }(pair.host, pair.viewer, chunk));
}

// Plain TLS with the relay path's thread layout: host -> forwarder -> viewer,
// each on its own thread, each hop TLS 1.3 over loopback.
class PlainTLSPath {
 public:
  PlainTLSPath() {
    connect(hostIo_, host_, forwarderIo_, forwarderIn_);
    connect(forwarderIo_, forwarderOut_, viewerIo_, viewer_);
    forwardNext();
    forwarderThread_ = std::thread([this] { forwarderIo_.run(); });
    viewerThread_ = std::thread([this] { viewerIo_.run(); });
  }
  ~PlainTLSPath() {
    forwarderWork_.reset();
    viewerWork_.reset();
    forwarderIo_.stop();
    viewerIo_.stop();
    forwarderThread_.join();
    viewerThread_.join();
  }

  void transfer(const Bytes& chunk) {
    std::promise<void> done;
    asio::post(viewerIo_, [&] { readFrom(writesPerIteration * chunk.size(), done); });
    int written = 0;
    std::function<void()> writeNext = [&] {
      asio::async_write(host_, asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t) {
        if (!ec && ++written < writesPerIteration) writeNext();
      });
    };
    writeNext();
    hostIo_.run();
    hostIo_.restart();
    done.get_future().wait();
  }

 private:
  // A client stream on `clientIo` connected to a server stream on
  // `serverIo`, handshaken; run before the threads start.
  void connect(asio::io_context& clientIo, ssl::stream<tcp::socket>& client, asio::io_context& serverIo,
               ssl::stream<tcp::socket>& server) {
    tcp::acceptor acceptor(serverIo, {asio::ip::make_address("127.0.0.1"), 0});
    int done = 0;
    boost::system::error_code failure;
    const auto finished = [&](boost::system::error_code ec) {
      if (ec) failure = ec;
      ++done;
    };
    acceptor.async_accept(server.lowest_layer(), [&](boost::system::error_code ec) {
      if (ec) return finished(ec);
      server.lowest_layer().set_option(tcp::no_delay(true));
      server.async_handshake(ssl::stream_base::server, finished);
    });
    client.lowest_layer().connect(acceptor.local_endpoint());
    client.lowest_layer().set_option(tcp::no_delay(true));
    client.async_handshake(ssl::stream_base::client, finished);
    while (done < 2) {
      clientIo.poll();
      serverIo.poll();
      clientIo.restart();
      serverIo.restart();
    }
    if (failure) throw boost::system::system_error(failure);
  }

  void forwardNext() {
    forwarderIn_.async_read_some(asio::buffer(forwardBuffer_), [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      asio::async_write(forwarderOut_, asio::buffer(forwardBuffer_.data(), n),
                        [this](boost::system::error_code ec, std::size_t) {
                          if (!ec) forwardNext();
                        });
    });
  }

  void readFrom(std::size_t left, std::promise<void>& done) {
    viewer_.async_read_some(asio::buffer(sink_), [this, left, &done](boost::system::error_code ec, std::size_t n) {
      if (ec || n >= left) {
        done.set_value();
        return;
      }
      readFrom(left - n, done);
    });
  }

  // Configured before the streams below are made from them.
  static ssl::context makeContext(const testing::TestCertificateAuthority& authority, bool server) {
    ssl::context c(server ? ssl::context::tls_server : ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_3_VERSION);
    if (server) {
      c.use_certificate_chain(asio::buffer(authority.serverCertificatePEM));
      c.use_private_key(asio::buffer(authority.serverPrivateKeyPEM), ssl::context::pem);
    } else {
      c.add_certificate_authority(asio::buffer(authority.caCertificatePEM));
      c.set_verify_mode(ssl::verify_peer);
    }
    return c;
  }

  testing::TestCertificateAuthority authority_ = testing::TestCertificateAuthority::make();
  ssl::context serverContext_ = makeContext(authority_, true);
  ssl::context clientContext_ = makeContext(authority_, false);
  asio::io_context hostIo_, forwarderIo_, viewerIo_;
  asio::executor_work_guard<asio::io_context::executor_type> forwarderWork_ = asio::make_work_guard(forwarderIo_);
  asio::executor_work_guard<asio::io_context::executor_type> viewerWork_ = asio::make_work_guard(viewerIo_);
  ssl::stream<tcp::socket> host_{hostIo_, clientContext_}, forwarderIn_{forwarderIo_, serverContext_};
  ssl::stream<tcp::socket> forwarderOut_{forwarderIo_, clientContext_}, viewer_{viewerIo_, serverContext_};
  Bytes forwardBuffer_ = Bytes(1 << 20);
  Bytes sink_ = Bytes(1 << 20);
  std::thread forwarderThread_, viewerThread_;
};

void BM_RelayStreamHostToViewer(benchmark::State& state) {
  RelayPair pair;
  PlainTLSPath plain;
  const Bytes chunk(writeBytes, 0x42);
  relayTransfer(pair, chunk);  // both warmed once outside the timing
  plain.transfer(chunk);
  bench::PairedComparison comparison("vs_plain_tls");
  for (auto _ : state) comparison.pair(state, [&] { relayTransfer(pair, chunk); }, [&] { plain.transfer(chunk); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * writesPerIteration * writeBytes);
  state.counters["plain_tls_bytes_per_second"] =
      double(state.iterations()) * writesPerIteration * writeBytes / comparison.referenceSeconds();
  comparison.reportRate(state);
}
BENCHMARK(BM_RelayStreamHostToViewer)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace
}  // namespace zanvo

BENCHMARK_MAIN();
