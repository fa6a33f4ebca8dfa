// The admission road under injected faults: a loopback proxy between viewer
// and host cuts both connections after it has forwarded N chunks, for
// N = 0, 1, 2, ... until a viewer gets all the way to a running session. Every
// cut must end cleanly on the host: no crash, no announced viewer without its
// end, and nothing left registered.
#include "HostTestSupport.hpp"
#include "TestIdentities.hpp"
#include "ZanvoSupport/Task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::TestHost;
using testing::TestViewer;
using E = ZanvoServerEvent;

struct CuttingProxy {
  tcp::socket* viewerSide = nullptr;
  tcp::socket* hostSide = nullptr;
  int budget = 0;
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

asio::awaitable<void> joinThrough(TestViewer& viewer, uint16_t port, bool& joined) {
  try {
    co_await viewer.join(port);
    joined = true;
  } catch (const std::exception&) {
  }
}

/// True when the viewer got through.
bool attempt(int chunks) {
  IoContextMainActor loop;
  ServerListenerTimings timings;
  timings.tlsReadySeconds = 3;
  timings.acknowledgementSeconds = 3;
  TestHost host(loop, timings);
  host.start();
  TestViewer viewer(loop);
  host.trust(viewer.identity->fingerprint());
  const auto now = TrustedPeer::now();
  loop.run(viewer.trustStore->trust(TrustedPeer{host.identity->fingerprint(), "Host", now, now, true}));
  testing::LoopbackListener proxyListener(loop.executor());
  bool joined = false;
  loop.run(
      [](TestHost& host, TestViewer& viewer, testing::LoopbackListener& proxyListener, int chunks,
         bool& joined) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Task viewerTask = Task::start(ex, joinThrough(viewer, proxyListener.port(), joined));
        tcp::socket viewerSide = co_await proxyListener.accept();
        tcp::socket hostSide(ex);
        co_await hostSide.async_connect({asio::ip::make_address("127.0.0.1"), host.port}, asio::use_awaitable);
        CuttingProxy proxy{&viewerSide, &hostSide, chunks};
        Task up = Task::start(ex, pump(&viewerSide, &hostSide, &proxy));
        Task down = Task::start(ex, pump(&hostSide, &viewerSide, &proxy));
        co_await viewerTask.wait();
        proxy.cut();
        co_await up.wait();
        co_await down.wait();
      }(host, viewer, proxyListener, chunks, joined),
      30s);
  if (!joined) {
    // Whatever the host announced, it also ended; nothing stays registered.
    EXPECT_TRUE(host.waitUntil([&] {
      return host.eventsOf<E::ClientConnected>().size() == host.eventsOf<E::ClientDisconnected>().size();
    })) << chunks;
    EXPECT_TRUE(host.waitUntilNothingLeft()) << chunks;
  }
  host.stop();
  EXPECT_TRUE(host.waitUntilNothingLeft()) << chunks;
  // A session that the cut ended may still be reporting its end.
  EXPECT_TRUE(host.waitUntil([&] {
    return host.eventsOf<E::ClientConnected>().size() == host.eventsOf<E::ClientDisconnected>().size();
  })) << chunks;
  return joined;
}

TEST(AdmissionFaults, EveryCutOnTheWayToASessionEndsCleanly) {
  for (int chunks = 0;; ++chunks) {
    ASSERT_LT(chunks, 80) << "the viewer never got through";
    if (attempt(chunks)) {
      // TLS, the hello, the acknowledgement and RFB take several chunks.
      EXPECT_GT(chunks, 6);
      break;
    }
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace zanvo
