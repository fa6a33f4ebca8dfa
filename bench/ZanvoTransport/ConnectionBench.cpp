// Loopback TLS 1.3 throughput of a ZanvoConnectionIO pair (and of the bare
// connection under it) paired with a bare asio::ssl stream pair on the same
// loop: each iteration sends one message through ours and one through the
// bare pair, in alternating order, and "vs_bare_asio" is the median time
// ratio ours / bare with its quartiles (see PairedComparison.hpp). The bare
// pair reads into one reused buffer, as a tight loop would; our stream hands
// each chunk to its reader as owned bytes, which is part of its cost. Also
// the time to a ready, pinned connection.
#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoIdentity/OpenSSLHandles.hpp"
#include "ZanvoIdentity/TrustStore.hpp"
#include "ZanvoIdentity/X509SelfSignedBuilder.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/SocketConnection.hpp"
#include "ZanvoTransport/TLSContextFactory.hpp"
#include "ZanvoTransport/ZanvoConnectionIO.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>

#include "BareTLSPair.hpp"
#include "PairedComparison.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace zanvo {
namespace {

using bench::BareTLSPair;
using bench::Identity;
using bench::context;
using bench::makeIdentity;

struct StreamPair {
  std::shared_ptr<ZanvoConnectionIO> client, server;
};

asio::awaitable<void> waitReady(std::shared_ptr<ZanvoConnectionIO> stream) {
  co_await stream->startAndWaitReady(10, nullptr, false);
}

StreamPair connectPair(IoContextMainActor& loop, const Identity& host, const Identity& viewer) {
  StreamPair pair;
  tcp::acceptor acceptor(loop.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  loop.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ConnectionParameters clientParameters;
    clientParameters.tls = context(false, viewer);
    pair.client = ZanvoConnectionIO::create(SocketConnection::makeClient(ex, "127.0.0.1", port, clientParameters),
                                            "bench.client");
    Task clientWait = Task::start(ex, waitReady(pair.client));
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    ConnectionParameters serverParameters;
    serverParameters.tls = context(true, host);
    pair.server = ZanvoConnectionIO::create(SocketConnection::makeAccepted(std::move(socket), serverParameters),
                                            "bench.server-client");
    co_await waitReady(pair.server);
    co_await clientWait.wait();
    if (clientWait.error()) std::rethrow_exception(clientWait.error());
  }());
  return pair;
}

// One message through `ours` and one through the bare pair per iteration.
template <class Transfer>
void pairedWithBare(benchmark::State& state, IoContextMainActor& loop, const Identity& host, const Identity& viewer,
                    Transfer&& ours) {
  BareTLSPair bare(loop, host, viewer);
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0xA5);
  ours(payload);  // both warmed once outside the timing
  bare.transfer(payload);
  bench::PairedComparison comparison("vs_bare_asio");
  for (auto _ : state) comparison.pair(state, [&] { ours(payload); }, [&] { bare.transfer(payload); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  comparison.report(state);
}

// One message from the client end to the server end per iteration, each end
// through our stream or through the raw connection under it.
void throughput(benchmark::State& state, bool streamWrites, bool streamReads) {
  IoContextMainActor loop;
  const auto host = makeIdentity("Host");
  const auto viewer = makeIdentity("Viewer");
  StreamPair pair = connectPair(loop, host, viewer);
  pairedWithBare(state, loop, host, viewer, [&](const Bytes& payload) {
    loop.run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Task writer = Task::start(ex, [](StreamPair p, Bytes data, bool stream) -> asio::awaitable<void> {
        if (stream) {
          co_await p.client->send(std::move(data));
        } else {
          co_await p.client->connection()->send(std::move(data));
        }
      }(pair, payload, streamWrites));
      std::size_t received = 0;
      while (received < payload.size()) {
        if (streamReads) {
          received += (co_await pair.server->receiveChunk(65536)).size();
        } else {
          received += (co_await pair.server->connection()->receive(65536)).size();
        }
      }
      co_await writer.wait();
    }());
  });
  loop.run(pair.client->close());
  loop.run(pair.server->close());
}

void ConnectionIOThroughput(benchmark::State& state) { throughput(state, true, true); }

// Our stream's writes alone, read by the raw connection under the other end:
// what the stream's send path adds to RawConnectionThroughput.
void ConnectionIOWrites(benchmark::State& state) { throughput(state, true, false); }

void RawConnectionThroughput(benchmark::State& state) { throughput(state, false, false); }

// Two devices that paired before: TLS 1.3 with both certificates, then
// pinning against each trust store, until both ends are ready.
void TimeToReadyPinnedConnection(benchmark::State& state) {
  IoContextMainActor loop;
  auto hostIdentity = DeviceIdentityStore::createEphemeral("Host");
  auto viewerIdentity = DeviceIdentityStore::createEphemeral("Viewer");
  auto hostStore = std::make_shared<TrustStore>(loop.executor(), std::nullopt);
  auto viewerStore = std::make_shared<TrustStore>(loop.executor(), std::nullopt);
  const auto now = TrustedPeer::now();
  loop.run(hostStore->trust(TrustedPeer{viewerIdentity->fingerprint(), "Viewer", now, now, true}));
  loop.run(viewerStore->trust(TrustedPeer{hostIdentity->fingerprint(), "Host", now, now, true}));
  auto hostParameters = ZanvoTLSParameters::makeParameters(hostIdentity, hostStore, true,
                                                           std::make_shared<PeerCertificateCapture>(), nullptr,
                                                           std::string(ZanvoTLSParameters::defaultALPN), nullptr);
  tcp::acceptor acceptor(loop.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  for (auto _ : state) {
    auto capture = std::make_shared<PeerCertificateCapture>();
    auto viewerParameters = ZanvoTLSParameters::makeParameters(
        viewerIdentity, viewerStore, false, capture, nullptr, std::string(ZanvoTLSParameters::defaultALPN), nullptr);
    StreamPair pair;
    loop.run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      pair.client = ZanvoConnectionIO::create(SocketConnection::makeClient(ex, "127.0.0.1", port, viewerParameters),
                                              "bench.client");
      Task clientWait = Task::start(ex, waitReady(pair.client));
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      pair.server = ZanvoConnectionIO::create(SocketConnection::makeAccepted(std::move(socket), hostParameters),
                                              "bench.server-client");
      co_await waitReady(pair.server);
      co_await clientWait.wait();
      if (clientWait.error()) std::rethrow_exception(clientWait.error());
    }());
    if (!capture->fingerprint()) state.SkipWithError("peer not pinned");
    state.PauseTiming();
    loop.run(pair.client->close());
    loop.run(pair.server->close());
    state.ResumeTiming();
  }
}

BENCHMARK(RawConnectionThroughput)->Arg(64 << 10)->Arg(1 << 20)->UseManualTime();
BENCHMARK(ConnectionIOWrites)->Arg(64 << 10)->Arg(1 << 20)->UseManualTime();
BENCHMARK(ConnectionIOThroughput)->Arg(64 << 10)->Arg(1 << 20)->UseManualTime();
BENCHMARK(TimeToReadyPinnedConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zanvo

BENCHMARK_MAIN();
