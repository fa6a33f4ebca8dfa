// The limits on connections in admission, on loopback against the real
// listener: idle TCP connections from many 127.x.y.z sources stand for a
// flood from many machines, and a genuine viewer (a paired native viewer, or
// a standard VNC viewer on the interop port) must still get in.
#include "HostTestSupport.hpp"
#include "InteropTestClient.hpp"

#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/host/PendingAdmissionLimit.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::InteropTestClient;
using testing::TestHost;
using testing::TestViewer;
using E = ZanvoServerEvent;
using Limit = PendingAdmissionLimit;

/// Connections that connect and then say nothing; each one reconnects 100 ms
/// after the host has closed it, until the flood stops. The flood runs on a
/// thread of its own, as it would on machines of its own: on the test's one
/// thread its churn would starve the host and the genuine viewer alike, and
/// a handshake slowed past the point where it may be displaced says nothing
/// about the listener.
class IdleFlood {
 public:
  IdleFlood(uint16_t port, const std::vector<std::string>& sources, int workersPerSource) {
    for (const auto& source : sources) {
      for (int i = 0; i < workersPerSource; ++i) asio::co_spawn(context_, worker(this, port, source), asio::detached);
    }
    thread_ = std::thread([this] { context_.run(); });
  }
  ~IdleFlood() { stop(); }
  /// Stops every connection; those still open close with the flood.
  void stop() {
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }

  /// Connections the host closed while they waited.
  std::atomic<int> closedByHost{0};

 private:
  static asio::awaitable<void> worker(IdleFlood* self, uint16_t port, std::string source) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      tcp::socket socket(executor);
      boost::system::error_code ec;
      socket.open(tcp::v4(), ec);
      socket.bind({asio::ip::make_address(source), 0}, ec);
      co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                    asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        // Whatever the host says (the interop port's version line) is
        // read and left unanswered.
        std::array<uint8_t, 64> sink{};
        while (!ec) {
          co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec == asio::error::eof || ec == asio::error::connection_reset) ++self->closedByHost;
      }
      co_await sleepFor(100ms);
    }
  }

  asio::io_context context_;
  std::thread thread_;
};

std::vector<std::string> sources(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("127.1." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200));
  return out;
}

/// The largest number of admissions the listener held at once, sampled
/// while it runs.
struct PlacesSampler {
  explicit PlacesSampler(TestHost& host)
      : task(Task::start(host.loop.executor(), sample(host.listener, &largest))) {}
  static asio::awaitable<void> sample(std::shared_ptr<ZanvoServerListener> listener, std::size_t* largest) {
    for (;;) {
      const auto counts = co_await listener->counts();
      *largest = std::max({*largest, counts.pendingHandshakes, counts.nativeAdmissionPlaces,
                           counts.vencryptAdmissionPlaces});
      co_await sleepFor(5ms);
    }
  }
  std::size_t largest = 0;
  Task task;
};

/// Idle connections hold their places for a minute.
ServerListenerTimings idleHoldingTimings() {
  ServerListenerTimings timings;
  timings.tlsReadySeconds = 60;
  timings.vencryptReadySeconds = 60;
  return timings;
}

std::size_t placesOn(const ZanvoServerListener::Counts& counts, bool interop) {
  return interop ? counts.vencryptAdmissionPlaces : counts.nativeAdmissionPlaces;
}

TEST(AdmissionLimits, OneSourceHoldsAtMostFourConnectionsInAdmissionOnEitherPort) {
  for (const bool interop : {false, true}) {
    SCOPED_TRACE(interop ? "interop port" : "native port");
    IoContextMainActor loop;
    TestHost host(loop, idleHoldingTimings());
    host.start();
    VeNCryptApprovalHandler never;
    const uint16_t port = interop ? loop.run(host.listener->startVeNCryptListener(0, never)) : host.port;
    using Socket = std::shared_ptr<tcp::socket>;
    std::vector<Socket> held;
    auto open = [&](const char* source) {
      return loop.run([](uint16_t port, std::string source) -> asio::awaitable<Socket> {
        auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
        socket->open(tcp::v4());
        socket->bind({asio::ip::make_address(source), 0});
        co_await socket->async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
        co_return socket;
      }(port, source));
    };
    for (std::size_t i = 1; i <= Limit::perSource; ++i) {
      held.push_back(open("127.0.0.9"));
      ASSERT_TRUE(host.waitUntil([&] { return placesOn(host.counts(), interop) == i; }));
    }
    // The fifth is closed unanswered, at once, not at its deadline.
    Socket fifth = open("127.0.0.9");
    const auto closed = loop.run([](Socket socket) -> asio::awaitable<boost::system::error_code> {
      boost::system::error_code ec;
      std::array<uint8_t, 64> sink{};
      const std::size_t n =
          co_await socket->async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && n > 0) ec = asio::error::message_size;  // it was answered
      co_return ec;
    }(fifth), 10s);
    EXPECT_TRUE(closed == asio::error::eof || closed == asio::error::connection_reset) << closed.message();
    EXPECT_EQ(placesOn(host.counts(), interop), Limit::perSource);
    // Another source has places of its own.
    held.push_back(open("127.0.0.10"));
    EXPECT_TRUE(host.waitUntil([&] { return placesOn(host.counts(), interop) == Limit::perSource + 1; }));
    // Places are given back as connections end.
    for (auto& socket : held) socket->close();
    EXPECT_TRUE(host.waitUntil([&] { return placesOn(host.counts(), interop) == 0; }));
  }
}

// A flood that holds every place of a port: from 100 sources with up to four
// connections each, or from 200 sources with one each, every source spending
// its whole rate-limit budget (enough sources that the flood reaches the hard
// limit through the random drops), each connection held until the host
// closes it. The genuine viewer, retrying twice a second, gets in within a
// few attempts (on a loaded machine, or under the sanitizers, the flood's
// own churn can cost it some), and the listener never holds more than the
// hard limit.
TEST(AdmissionLimits, AFloodAtTheHardLimitLeavesAGenuineViewerAFewAttemptsAway) {
  const struct {
    const char* name;
    bool interop;
    int sourceCount;
    int workersPerSource;
  } cases[] = {
      {"native, 100 sources with several each", false, 100, 4},
      {"native, 200 sources with one each", false, 200, 1},
      {"interop, 100 sources with several each", true, 100, 4},
      {"interop, 200 sources with one each", true, 200, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoContextMainActor loop;
    TestHost host(loop, idleHoldingTimings());
    host.start();
    VeNCryptApprovalHandler yes = [](VeNCryptApprovalRequest) -> asio::awaitable<bool> { co_return true; };
    const uint16_t port = c.interop ? loop.run(host.listener->startVeNCryptListener(0, yes)) : host.port;

    TestViewer paired(loop);
    host.trust(paired.identity->fingerprint());
    const auto now = TrustedPeer::now();
    loop.run(paired.trustStore->trust(TrustedPeer{host.identity->fingerprint(), "Host", now, now, true}));

    PlacesSampler sampler(host);
    IdleFlood flood(port, sources(c.sourceCount), c.workersPerSource);
    ASSERT_TRUE(host.waitUntil([&] { return placesOn(host.counts(), c.interop) == Limit::hardLimit; }, 60s));
    // The flood has stood for a while when the viewer comes.
    loop.run(sleepFor(Limit::displaceableAfter + 500ms));

    int attempts = 0;
    bool joined = false;
    while (!joined && attempts < 10) {
      ++attempts;
      if (c.interop) {
        InteropTestClient viewer(loop.executor());
        joined = loop.run([](InteropTestClient& viewer, uint16_t port) -> asio::awaitable<bool> {
          try {
            co_await viewer.connect(port);
            co_await viewer.reachTLS();
            co_return testing::bigEndian32(co_await viewer.readExact(4)) == 0;
          } catch (const std::exception&) {
            co_return false;
          }
        }(viewer, port), 30s);
      } else {
        TestViewer viewer(loop);
        viewer.identity = paired.identity;
        viewer.trustStore = paired.trustStore;
        joined = loop.run([](TestViewer& viewer, uint16_t port) -> asio::awaitable<bool> {
          try {
            co_await viewer.join(port);
            co_return true;
          } catch (const std::exception&) {
            co_return false;
          }
        }(viewer, port), 30s);
      }
      if (!joined) loop.run(sleepFor(500ms));
    }
    EXPECT_TRUE(joined) << "after " << attempts << " attempts";
    EXPECT_TRUE(host.waitUntil([&] { return host.eventsOf<E::ClientConnected>().size() == 1; }));
    EXPECT_GT(flood.closedByHost.load(), 0);
    EXPECT_LE(sampler.largest, Limit::hardLimit);
    flood.stop();
  }
}

TEST(AdmissionLimits, StartingAListenerRaisesTheDescriptorLimitToItsHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlim_t ceiling = before.rlim_max;
  if (ceiling == RLIM_INFINITY) std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
  if (ceiling < 512) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  rlimit lowered = before;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  IoContextMainActor loop;
  TestHost host(loop);
  host.start();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, ceiling);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
}

}  // namespace
}  // namespace zanvo
