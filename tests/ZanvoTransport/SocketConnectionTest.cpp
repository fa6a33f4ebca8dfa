#include "TestIdentities.hpp"

#include "ZanvoTransport/SocketConnection.hpp"
#include "ZanvoTransport/TLSContextFactory.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/ZanvoConnectionIO.hpp"

#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Task.hpp"

#include <gtest/gtest.h>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LoopbackListener;
using testing::makeTestCertificate;

ConnectionParameters plainTLS(bool isServer, const testing::TestCertificate* identity, std::string alpn,
                              bool requirePeer) {
  TLSContextOptions options;
  options.isServer = isServer;
  if (identity != nullptr) {
    options.certificate = identity->certificate;
    options.privateKey = identity->key;
  }
  options.requirePeerCertificate = requirePeer;
  options.alpn = std::move(alpn);
  ConnectionParameters parameters;
  parameters.tls = TLSContextFactory::make(options);
  return parameters;
}

struct ConnectOutcome {
  std::string text = "pending";
};

asio::awaitable<void> waitReady(std::shared_ptr<ZanvoConnectionIO> stream, double timeout, ConnectOutcome* out) {
  try {
    co_await stream->startAndWaitReady(timeout, nullptr, false);
    out->text = "ready";
  } catch (const std::exception& e) {
    out->text = e.what();
  }
}

struct Ends {
  std::shared_ptr<ZanvoConnectionIO> client, server;
  std::shared_ptr<SocketConnection> clientConnection, serverConnection;
  ConnectOutcome clientOutcome, serverOutcome;
};

// Connects one client to one accepted server connection and waits for both
// readiness waits to end.
Ends connectPair(IoContextMainActor& loop, ConnectionParameters clientParameters,
                 ConnectionParameters serverParameters) {
  Ends ends;
  LoopbackListener listener(loop.executor());
  loop.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ends.clientConnection = SocketConnection::makeClient(ex, "127.0.0.1", listener.port(), clientParameters);
    ends.client = ZanvoConnectionIO::create(ends.clientConnection, "test.client");
    Task clientWait = Task::start(ex, waitReady(ends.client, 10, &ends.clientOutcome));
    auto socket = co_await listener.accept();
    ends.serverConnection = SocketConnection::makeAccepted(std::move(socket), serverParameters);
    ends.server = ZanvoConnectionIO::create(ends.serverConnection, "test.server-client");
    co_await waitReady(ends.server, 10, &ends.serverOutcome);
    co_await clientWait.wait();
  }(), 20s);
  return ends;
}

TEST(SocketConnection, TLS13StreamCarriesBytesBothWays) {
  IoContextMainActor loop;
  const auto host = makeTestCertificate("Host");
  const auto viewer = makeTestCertificate("Viewer");
  Ends ends = connectPair(loop, plainTLS(false, &viewer, "pellimor/1", false),
                          plainTLS(true, &host, "pellimor/1", true));
  ASSERT_EQ(ends.clientOutcome.text, "ready");
  ASSERT_EQ(ends.serverOutcome.text, "ready");
  EXPECT_EQ(ends.clientConnection->tlsVersion(), "TLSv1.3");
  ASSERT_NE(ends.serverConnection->peerCertificate(), nullptr);
  loop.run([&]() -> asio::awaitable<void> {
    Bytes big(300000, 0x5A);
    co_await ends.client->send(big);
    Bytes got = co_await ends.server->receiveExact(big.size());
    EXPECT_EQ(got, big);
    co_await ends.server->send(Bytes(3, 1));
    EXPECT_EQ((co_await ends.client->receiveExact(3)).size(), 3u);
    co_await ends.server->close();
    bool closed = false;
    try {
      co_await ends.client->receiveChunk(10);
    } catch (const TransportError& e) {
      closed = e == TransportError::connectionClosed();
    }
    EXPECT_TRUE(closed);
  }());
}

TEST(SocketConnection, HandshakeRefusals) {
  struct Case {
    const char* name;
    std::string clientALPN;
    bool clientHasCertificate;
  } cases[] = {
      {"wrong application protocol", "other/1", true},
      {"no application protocol", "", true},
      {"no client certificate", "pellimor/1", false},
  };
  const auto host = makeTestCertificate("Host");
  const auto viewer = makeTestCertificate("Viewer");
  for (const auto& c : cases) {
    IoContextMainActor loop;
    Ends ends = connectPair(loop, plainTLS(false, c.clientHasCertificate ? &viewer : nullptr, c.clientALPN, false),
                            plainTLS(true, &host, "pellimor/1", true));
    EXPECT_EQ(ends.serverOutcome.text.rfind("Network connection failed: ", 0), 0u) << c.name << ": "
                                                                                     << ends.serverOutcome.text;
  }
}

TEST(SocketConnection, RefusedPortWaitsForTheDeadline) {
  IoContextMainActor loop;
  const auto viewer = makeTestCertificate("Viewer");
  const uint16_t port = testing::unusedLoopbackPort();
  ConnectOutcome outcome;
  const auto began = std::chrono::steady_clock::now();
  loop.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto connection = SocketConnection::makeClient(ex, "127.0.0.1", port, plainTLS(false, &viewer, "pellimor/1", false));
    co_await waitReady(ZanvoConnectionIO::create(connection, "test.client"), 1.0, &outcome);
  }());
  EXPECT_EQ(outcome.text, "Session handshake timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 950ms);
}

}  // namespace
}  // namespace zanvo
