#include "TestIdentities.hpp"

#include "ZanvoTransport/SocketConnection.hpp"
#include "ZanvoTransport/TLSContextFactory.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/ZanvoConnectionIO.hpp"

#include "ZanvoSupport/CancellationError.hpp"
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

// A host that asks for the viewer's certificate and a viewer that shows one,
// both speaking the application protocol.
Ends connectHostAndViewer(IoContextMainActor& loop) {
  const auto host = makeTestCertificate("Host");
  const auto viewer = makeTestCertificate("Viewer");
  return connectPair(loop, plainTLS(false, &viewer, "pellimor/1", false), plainTLS(true, &host, "pellimor/1", true));
}

TEST(SocketConnection, TLS13StreamCarriesBytesBothWays) {
  IoContextMainActor loop;
  Ends ends = connectHostAndViewer(loop);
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

// Bytes that differ by tag and by position, so that a piece out of place or
// cut short shows.
Bytes pattern(std::size_t count, uint8_t tag) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(tag * 31 + i * 7 + (i >> 13));
  return bytes;
}

asio::awaitable<void> sendAndRecord(std::shared_ptr<ZanvoConnectionIO> stream, Bytes data, std::string* out) {
  try {
    co_await stream->send(std::move(data));
    *out = "ok";
  } catch (const CancellationError&) {
    *out = "cancelled";
  } catch (const std::exception& e) {
    *out = e.what();
  }
}

// Larger than loopback's socket buffers: a write of it stays in flight until
// the peer reads.
constexpr std::size_t stuckWriteSize = 24 << 20;

// A write that finds nothing ahead of it goes out from its own send; those
// that come from other tasks while it (or a queued one) is in flight must
// wait their turn, whole and in the order they reached the stream: a second
// write started on the TLS stream meanwhile would interleave its records.
TEST(SocketConnection, WritesFromSeveralTasksStayWholeAndInOrderBehindTheOneInFlight) {
  IoContextMainActor loop;
  Ends ends = connectHostAndViewer(loop);
  ASSERT_EQ(ends.clientOutcome.text, "ready");
  std::vector<std::string> results(7, "pending");
  loop.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto send = [&](Bytes data, std::size_t index) {
      return Task::start(ex, sendAndRecord(ends.client, std::move(data), &results[index]));
    };
    Task a = send(pattern(stuckWriteSize, 1), 0);  // nothing ahead: written from its send
    co_await sleepFor(50ms);
    Task b = send(pattern(stuckWriteSize, 2), 1);  // behind a
    co_await sleepFor(50ms);
    EXPECT_EQ(co_await ends.server->receiveExact(stuckWriteSize), pattern(stuckWriteSize, 1));
    co_await sleepFor(50ms);  // the drain writes b now, with nothing queued behind it
    Task c = send(pattern(100, 3), 2);
    Task d = send(pattern(5000, 4), 3);
    EXPECT_EQ(co_await ends.server->receiveExact(stuckWriteSize), pattern(stuckWriteSize, 2));
    EXPECT_EQ(co_await ends.server->receiveExact(100), pattern(100, 3));
    EXPECT_EQ(co_await ends.server->receiveExact(5000), pattern(5000, 4));
    for (Task* t : {&a, &b, &c, &d}) co_await t->wait();
    // Idle again: the next write goes from its send, and the ones started
    // right behind it, in the same turn, queue.
    Task e = send(pattern(stuckWriteSize, 5), 4);
    Task f = send(pattern(10, 6), 5);
    Task g = send(pattern(70000, 7), 6);
    EXPECT_EQ(co_await ends.server->receiveExact(stuckWriteSize), pattern(stuckWriteSize, 5));
    EXPECT_EQ(co_await ends.server->receiveExact(10), pattern(10, 6));
    EXPECT_EQ(co_await ends.server->receiveExact(70000), pattern(70000, 7));
    for (Task* t : {&e, &f, &g}) co_await t->wait();
  }(), 120s);
  EXPECT_EQ(results, std::vector<std::string>(7, "ok"));
}

// What becomes of a write in flight (written from its own send) and one
// queued behind it when, meanwhile, a writer gives up or either end closes.
TEST(SocketConnection, CancelAndCloseMidWrite) {
  enum class Action { cancelWriterInFlight, cancelQueuedWriter, closeWritingEnd, closeReadingEnd };
  struct Case {
    const char* name;
    Action action;
    bool delivered;            // both writes arrive, whole and in order
    const char* failure;       // otherwise the text both writes fail with (a prefix)
  } cases[] = {
      {"the writer in flight gives up", Action::cancelWriterInFlight, true, ""},
      {"the queued writer gives up", Action::cancelQueuedWriter, true, ""},
      {"the writing end closes", Action::closeWritingEnd, false, "Remote peer closed the connection"},
      {"the reading end closes", Action::closeReadingEnd, false, "Network connection failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoContextMainActor loop;
    Ends ends = connectHostAndViewer(loop);
    ASSERT_EQ(ends.clientOutcome.text, "ready");
    std::vector<std::string> results(2, "pending");
    loop.run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      Task first = Task::start(ex, sendAndRecord(ends.client, pattern(stuckWriteSize, 1), &results[0]));
      co_await sleepFor(50ms);
      Task second = Task::start(ex, sendAndRecord(ends.client, pattern(3000, 2), &results[1]));
      co_await sleepFor(50ms);
      switch (c.action) {
        case Action::cancelWriterInFlight: first.cancel(); break;
        case Action::cancelQueuedWriter: second.cancel(); break;
        case Action::closeWritingEnd: co_await ends.client->close(); break;
        case Action::closeReadingEnd: co_await ends.server->close(); break;
      }
      co_await sleepFor(50ms);
      if (c.delivered) {
        EXPECT_EQ(co_await ends.server->receiveExact(stuckWriteSize), pattern(stuckWriteSize, 1));
        EXPECT_EQ(co_await ends.server->receiveExact(3000), pattern(3000, 2));
      }
      co_await first.wait();
      co_await second.wait();
    }(), 120s);
    if (c.delivered) {
      EXPECT_EQ(results, std::vector<std::string>(2, "ok"));
      // The stream is whole: it carries the next write as ever.
      loop.run(ends.client->send(pattern(20, 3)));
      EXPECT_EQ(loop.run(ends.server->receiveExact(20)), pattern(20, 3));
    } else {
      for (const auto& text : results) EXPECT_EQ(text.rfind(c.failure, 0), 0u) << text;
      EXPECT_EQ(results[0], results[1]);
      std::string later;
      loop.run(sendAndRecord(ends.client, pattern(1, 4), &later));
      EXPECT_EQ(later, "Remote peer closed the connection");
    }
  }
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
