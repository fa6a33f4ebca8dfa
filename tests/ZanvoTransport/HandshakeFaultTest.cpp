// Handshakes under injected faults: a loopback proxy between viewer and host
// cuts both connections after it has forwarded N chunks, for N = 0, 1, 2, …
// until a handshake gets through. Every cut must end both readiness waits
// with a TransportError (never a hang, a crash or another error type), and a
// refused end must never have handed an application byte to its reader.
#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "TestIdentities.hpp"
#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/SocketConnection.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/ZanvoConnectionIO.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"

namespace zanvo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Shared by the two pumps of one attempt, so the budget counts chunks of both directions together.
// The sockets are borrowed. cut may be called repeatedly, since closing reports into an error code
// that is dropped.
struct CuttingProxy {
  tcp::socket* viewerSide = nullptr;
  tcp::socket* hostSide = nullptr;
  int budget = 0;  // chunks still to forward
  void cut() {
    boost::system::error_code ec;
    viewerSide->close(ec);
    hostSide->close(ec);
  }
};

asio::awaitable<void> pump(tcp::socket* from, tcp::socket* to, CuttingProxy* proxy) {
  std::array<uint8_t, 4096> buffer{};
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // The budget is tested before it is lowered: with 2, two chunks pass and the third is dropped
    // and triggers the cut; with 0 the first chunk does. A read error comes first in the condition
    // and spends nothing.
    if (ec || proxy->budget-- <= 0) {
      proxy->cut();
      co_return;
    }
    co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      proxy->cut();
      co_return;
    }
  }
}

struct Result {
  std::string viewer = "pending", host = "pending";
  bool onlyTransportErrors = true;
};

// Turns the end of a readiness wait into text and does not let a standard exception out, so that
// both ends can be compared afterwards. The order of the handlers matters: clean is cleared just
// for errors that are not a TransportError.
asio::awaitable<void> ready(std::shared_ptr<ZanvoConnectionIO> stream, std::string* out, bool* clean) {
  try {
    co_await stream->startAndWaitReady(3, nullptr, false);
    *out = "ready";
  } catch (const TransportError& e) {
    *out = e.what();
  } catch (const std::exception& e) {
    *out = e.what();
    *clean = false;
  }
}

using Maker = std::function<std::pair<ConnectionParameters, ConnectionParameters>(IoContextMainActor&)>;

Result runWithCut(int chunks, const Maker& make) {
  IoContextMainActor loop;
  testing::LoopbackListener hostListener(loop.executor());
  testing::LoopbackListener proxyListener(loop.executor());
  // Called before the main run below, because make may itself run the loop to fill the trust
  // stores.
  auto [viewerParameters, hostParameters] = make(loop);
  Result result;
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto viewer = ZanvoConnectionIO::create(
            SocketConnection::makeClient(ex, "127.0.0.1", proxyListener.port(), viewerParameters), "test.client");
        // Runs as a task of its own, since the viewer has to be connecting while this coroutine
        // accepts it on the proxy's side.
        Task viewerWait = Task::start(ex, ready(viewer, &result.viewer, &result.onlyTransportErrors));
        tcp::socket viewerSide = co_await proxyListener.accept();
        tcp::socket hostSide(ex);
        co_await hostSide.async_connect(hostListener.acceptor.local_endpoint(), asio::use_awaitable);
        auto accepted = co_await hostListener.accept();
        auto host = ZanvoConnectionIO::create(SocketConnection::makeAccepted(std::move(accepted), hostParameters),
                                              "test.server-client");
        CuttingProxy proxy{&viewerSide, &hostSide, chunks};
        // The pumps hold pointers to locals of this coroutine. It must therefore wait for both of
        // them before it returns.
        Task up = Task::start(ex, pump(&viewerSide, &hostSide, &proxy));
        Task down = Task::start(ex, pump(&hostSide, &viewerSide, &proxy));
        co_await ready(host, &result.host, &result.onlyTransportErrors);
        co_await viewerWait.wait();
        Bytes viewerStaged = co_await viewer->drainStaging();
        Bytes hostStaged = co_await host->drainStaging();
        // Bytes staged at an end that never became ready would be application data let through by
        // a failed handshake.
        if (result.viewer != "ready") {
          EXPECT_TRUE(viewerStaged.empty());
        }
        if (result.host != "ready") {
          EXPECT_TRUE(hostStaged.empty());
        }
        co_await viewer->close();
        co_await host->close();
        // Closes the proxy's sockets so that a pump still waiting in a read wakes up and the waits
        // below can finish.
        proxy.cut();
        co_await up.wait();
        co_await down.wait();
      }(),
      20s);
  return result;
}

void runFaultLoop(const Maker& make) {
  for (int chunks = 0;; ++chunks) {
    // Bounds the search: a handshake that can never succeed fails here instead of looping for
    // ever.
    ASSERT_LT(chunks, 60) << "the handshake never got through";
    const Result result = runWithCut(chunks, make);
    EXPECT_TRUE(result.onlyTransportErrors) << chunks << ": " << result.viewer << " / " << result.host;
    // Both ends must be ready, because a late cut can leave one of them ready while the other has
    // failed.
    if (result.viewer == "ready" && result.host == "ready") break;
  }
}

// Two devices that paired before. Their trust stores belong to the loop of
// one attempt (the parameters hold them), so they never outlive it.
struct Pair {
  Pair() : host(DeviceIdentityStore::createEphemeral("Host")), viewer(DeviceIdentityStore::createEphemeral("Viewer")) {}
  // Each store gets the other device's fingerprint, so the pinned handshake can succeed without
  // asking anyone. The identities stay the same over all attempts while the stores are made anew
  // for each loop.
  void openStores(IoContextMainActor& loop) {
    hostStore = std::make_shared<TrustStore>(loop.executor(), std::nullopt);
    viewerStore = std::make_shared<TrustStore>(loop.executor(), std::nullopt);
    const auto now = TrustedPeer::now();
    loop.run(hostStore->trust(TrustedPeer{viewer->fingerprint(), "Viewer", now, now, true}));
    loop.run(viewerStore->trust(TrustedPeer{host->fingerprint(), "Host", now, now, true}));
  }
  std::shared_ptr<const DeviceIdentity> host, viewer;
  std::shared_ptr<TrustStore> hostStore, viewerStore;
};

template <class Make>
std::pair<ConnectionParameters, ConnectionParameters> withStores(Pair& pair, IoContextMainActor& loop, Make make) {
  pair.openStores(loop);
  auto parameters = make();
  // Drops the pair's own references once the parameters hold theirs, so that the stores go away
  // with the attempt and not at the next openStores, when their loop is already gone.
  pair.hostStore.reset();
  pair.viewerStore.reset();
  return parameters;
}

TEST(HandshakeFaults, NativePinnedHandshakeFailsCleanlyAtEveryCut) {
  Pair pair;
  runFaultLoop([&](IoContextMainActor& loop) {
    return withStores(pair, loop, [&] {
      const std::string alpn(ZanvoTLSParameters::defaultALPN);
      return std::make_pair(
          ZanvoTLSParameters::makeParameters(pair.viewer, pair.viewerStore, false,
                                             std::make_shared<PeerCertificateCapture>(), nullptr, alpn, nullptr),
          ZanvoTLSParameters::makeParameters(pair.host, pair.hostStore, true,
                                             std::make_shared<PeerCertificateCapture>(), nullptr, alpn, nullptr));
    });
  });
}

// The client is given a handler that approves whatever it is asked, and the server parameters take
// no trust store. A refusal by a person therefore cannot be what ends an attempt.
TEST(HandshakeFaults, VeNCryptHandshakeFailsCleanlyAtEveryCut) {
  Pair pair;
  runFaultLoop([&](IoContextMainActor& loop) {
    return withStores(pair, loop, [&] {
      return std::make_pair(ZanvoTLSParameters::makeVeNCryptClientParameters(
                                pair.viewer, pair.viewerStore, std::make_shared<PeerCertificateCapture>(),
                                [](PairingChallenge) -> asio::awaitable<bool> { co_return true; }, nullptr),
                            ZanvoTLSParameters::makeVeNCryptServerParameters(pair.host));
    });
  });
}

}  // namespace
}  // namespace zanvo
