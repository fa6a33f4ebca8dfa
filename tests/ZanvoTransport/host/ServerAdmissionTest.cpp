// The native road on loopback: first contact and pinning, the hello and the
// acknowledgement, the rate limit, disconnects and stops, with real
// identities, real TLS and a scripted viewer.
#include "HostTestSupport.hpp"

#include "ZanvoRelayProtocol/ControlEnvelopeCodec.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/TransportError.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TestHost;
using testing::TestViewer;
using E = ZanvoServerEvent;

// The first join has to ask both persons, and each side then stores the other. The second join
// uses the same identity and trust store, so neither side may ask again.
TEST(ServerAdmission, FirstContactAsksBothSidesWithOneCodeThenPinningAloneAdmits) {
  IoContextMainActor loop;
  TestHost host(loop);
  const uint16_t port = host.start();
  TestViewer viewer(loop);
  loop.run(viewer.join(port));
  ASSERT_EQ(host.challenges.size(), 1u);
  ASSERT_EQ(viewer.challenges.size(), 1u);
  EXPECT_EQ(host.challenges[0].verificationCode, viewer.challenges[0].verificationCode);
  EXPECT_EQ(host.challenges[0].peerFingerprint, viewer.identity->fingerprint());
  EXPECT_EQ(viewer.challenges[0].peerFingerprint, host.identity->fingerprint());
  EXPECT_EQ(host.challenges[0].verificationCode.size(), 7u);  // "ddd ddd"
  ASSERT_TRUE(host.waitUntil([&] { return host.eventsOf<E::ClientConnected>().size() == 1; }));

  // The same device again: both stores know the other now.
  TestViewer again(loop, "Test Viewer");
  // The new viewer comes with an identity and a store of its own. Both are replaced before the
  // join, which makes it the same device on a new connection.
  again.identity = viewer.identity;
  again.trustStore = viewer.trustStore;
  loop.run(again.join(port));
  EXPECT_EQ(host.challenges.size(), 1u);
  EXPECT_TRUE(again.challenges.empty());
  ASSERT_TRUE(host.waitUntil([&] { return host.eventsOf<E::ClientConnected>().size() == 2; }));
  const auto connected = host.eventsOf<E::ClientConnected>();
  // The id belongs to the connection and not to the device: the same fingerprint connects twice
  // and gets two ids.
  EXPECT_NE(connected[0].info.id, connected[1].info.id);
  EXPECT_EQ(connected[1].info.fingerprint, viewer.identity->fingerprint());
  EXPECT_EQ(connected[1].info.transportLabel, "TLS 1.3");
  EXPECT_EQ(connected[1].info.name, "Test Viewer");
}

TEST(ServerAdmission, RefusedApprovalClosesBeforeTheHello) {
  IoContextMainActor loop;
  TestHost host(loop);
  host.approve = false;
  const uint16_t port = host.start();
  TestViewer viewer(loop);
  std::string outcome = "no failure";
  loop.run([](TestViewer& viewer, uint16_t port, std::string& outcome) -> asio::awaitable<void> {
    try {
      // The refusal may surface while connecting or only when the hello is read, so both steps are
      // inside the try block and the test does not fix the message.
      co_await viewer.connect(port);
      co_await viewer.receiveHello();
    } catch (const std::exception& e) {
      outcome = e.what();
    }
  }(viewer, port, outcome));
  EXPECT_NE(outcome, "no failure");
  EXPECT_EQ(host.challenges.size(), 1u);
  EXPECT_TRUE(host.eventsOf<E::ClientConnected>().empty());
  // A refusal must leave no pin behind, or the next attempt of this device would be admitted
  // without a question.
  const bool trusted = loop.run(host.trustStore->isTrusted(viewer.identity->fingerprint()));
  EXPECT_FALSE(trusted);
  ASSERT_TRUE(host.waitUntilNothingLeft());
}

TEST(ServerAdmission, HelloCarriesTheHostAndThePeersPermissions) {
  // `helloClipboard` is the host's own policy, sent before the viewer's wish is known.
  // `negotiated` is the result once the acknowledgement has brought that wish.
  struct Case {
    bool peerAllowsInput;
    ClipboardPolicy hostPolicy;
    ClipboardPolicy requested;
    std::optional<bool> remoteInputUpdates;
    bool helloInput;
    ClipboardPolicy helloClipboard;
    ClipboardPolicy negotiated;
  };
  // The second case narrows a bidirectional host to viewerToServer at the viewer's request, though
  // its hello still says bidirectional. In the third the host is off and stays off whatever is
  // requested, and declining remote-input updates leaves the input permission itself untouched.
  const Case cases[] = {
      {true, ClipboardPolicy::bidirectional, ClipboardPolicy::bidirectional, true, true,
       ClipboardPolicy::bidirectional, ClipboardPolicy::bidirectional},
      {false, ClipboardPolicy::bidirectional, ClipboardPolicy::viewerToServer, std::nullopt, false,
       ClipboardPolicy::bidirectional, ClipboardPolicy::viewerToServer},
      {true, ClipboardPolicy::off, ClipboardPolicy::bidirectional, false, true, ClipboardPolicy::off,
       ClipboardPolicy::off},
  };
  for (const Case& c : cases) {
    IoContextMainActor loop;
    TestHost host(loop, {}, c.hostPolicy);
    const uint16_t port = host.start();
    TestViewer viewer(loop);
    // Trusting the viewer beforehand skips the approval and stores the input permission for this
    // peer, which the hello then has to reflect.
    host.trust(viewer.identity->fingerprint(), c.peerAllowsInput);
    const auto hello = loop.run([](TestViewer& v, uint16_t port, Case c) -> asio::awaitable<ZanvoHello> {
      co_await v.connect(port);
      auto hello = co_await v.receiveHello();
      co_await v.sendAck(c.requested, c.remoteInputUpdates);
      co_await v.handshakeRFB();
      co_return hello;
    }(viewer, port, c));
    EXPECT_EQ(hello.protocolVersion, 1);
    EXPECT_EQ(hello.deviceName, "Test Host");
    EXPECT_EQ(hello.fingerprint, host.identity->fingerprint());
    EXPECT_EQ(hello.capabilities.remoteInput, c.helloInput);
    EXPECT_EQ(hello.capabilities.clipboardPolicy, c.helloClipboard);
    ASSERT_TRUE(host.waitUntil([&] { return !host.eventsOf<E::ClientConnected>().empty(); }));
    const auto info = host.eventsOf<E::ClientConnected>()[0].info;
    EXPECT_EQ(info.remoteInputAllowed, c.helloInput);
    // `remoteInputPreferred` is checked against the permission stored with the trust,
    // `remoteInputAllowed` against what the hello promised.
    EXPECT_EQ(info.remoteInputPreferred, c.peerAllowsInput);
    EXPECT_EQ(info.clipboardPolicy, c.negotiated);
    // Before any frame the viewer is told a 1280 x 720 desktop.
    EXPECT_EQ(viewer.screen.width(), 1280);
    EXPECT_EQ(viewer.screen.height(), 720);
  }
}

TEST(ServerAdmission, MismatchedOrLateAcknowledgementsAreRefused) {
  struct Case {
    const char* name;
    int64_t version;
    bool ownFingerprint;
    bool silent;
  };
  // Each case departs from a good acknowledgement in one point only: the version, the fingerprint,
  // or that it is sent at all.
  const Case cases[] = {{"version 2", 2, true, false},
                        {"another fingerprint", 1, false, false},
                        {"no acknowledgement", 1, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IoContextMainActor loop;
    ServerListenerTimings timings;
    // Short, because the silent case has to wait until this limit has run out.
    timings.acknowledgementSeconds = 0.3;
    TestHost host(loop, timings);
    const uint16_t port = host.start();
    TestViewer viewer(loop);
    std::string outcome;
    loop.run([](TestViewer& v, uint16_t port, Case c, std::string& outcome) -> asio::awaitable<void> {
      co_await v.connect(port);
      co_await v.receiveHello();
      if (!c.silent) {
        // Built and encoded by hand so that the version and the fingerprint can be wrong. The
        // fingerprint of 64 times 'a' is well formed but not the one the viewer connected with.
        ZanvoClientAck ack{c.version, "Viewer", c.ownFingerprint ? v.identity->fingerprint()
                                                                 : DeviceFingerprint(std::string(64, 'a')),
                           ClipboardPolicy::off, true};
        Bytes envelope = ControlEnvelopeCodec::encode(ack);
        co_await v.stream->send(std::move(envelope));
      }
      try {
        // The next read has to end in a closed connection. Data from the host would set the
        // outcome to "bytes" and fail the comparison, so the viewer must not receive an
        // explanation either.
        co_await v.stream->receiveChunk(100);
        outcome = "bytes";
      } catch (const TransportError& e) {
        outcome = e.what();
      }
    }(viewer, port, c, outcome));
    EXPECT_EQ(outcome, TransportError::connectionClosed().what());
    EXPECT_TRUE(host.eventsOf<E::ClientConnected>().empty());
    ASSERT_TRUE(host.waitUntilNothingLeft());
  }
}

TEST(ServerAdmission, TheTwentyFirstAttemptFromOneAddressIsRefusedWhateverItsSourcePort) {
  IoContextMainActor loop;
  // The listener's clock reads this shared value, so the test can move time on without sleeping.
  // Both the lambda and the test hold the pointer, and the lambda's copy keeps the value alive for
  // the listener.
  auto now = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  ServerListenerTimings timings;
  timings.clock = [now] { return *now; };
  TestHost host(loop, timings);
  const uint16_t port = host.start();
  // Twenty bare TCP connections, each from a new source port.
  loop.run([](uint16_t port) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 20; ++i) {
      asio::ip::tcp::socket socket(ex);
      co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    }
  }(port));
  ASSERT_TRUE(host.waitUntil([&] { return host.counts().runningAdmissions == 0; }));

  TestViewer refused(loop);
  std::string outcome;
  loop.run([](TestViewer& v, uint16_t port, std::string& outcome) -> asio::awaitable<void> {
    try {
      co_await v.connect(port);
      outcome = "ready";
    } catch (const TransportError& e) {
      outcome = e.what();
    }
  }(refused, port, outcome));
  EXPECT_NE(outcome, "ready");
  EXPECT_TRUE(host.challenges.empty()) << "a refused attempt must not reach the approval queue";

  // Another address is a key of its own.
  loop.run([](uint16_t port) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address("127.0.0.2"), 0});
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  }(port));
  // Two keys, one for each address. If the source port were part of the key, the twenty
  // connections above would have left far more than two.
  ASSERT_TRUE(host.waitUntil([&] { return host.counts().rateLimitKeys == 2; }));

  // Once the window has passed, the same address is admitted again.
  *now += std::chrono::seconds(61);
  TestViewer later(loop);
  loop.run(later.join(port));
  ASSERT_TRUE(host.waitUntil([&] { return host.eventsOf<E::ClientConnected>().size() == 1; }));
}

TEST(ServerAdmission, DisconnectAndStopEachGiveOneDisconnectedPerViewerAndLeaveNothingBehind) {
  IoContextMainActor loop;
  TestHost host(loop);
  const uint16_t port = host.start();
  std::vector<std::unique_ptr<TestViewer>> viewers;
  // Each viewer is trusted before it joins, so no approvals are involved and the test sees
  // connections and their ends only.
  for (int i = 0; i < 3; ++i) {
    viewers.push_back(std::make_unique<TestViewer>(loop, "Viewer " + std::to_string(i)));
    host.trust(viewers.back()->identity->fingerprint());
    loop.run(viewers.back()->join(port));
  }
  ASSERT_TRUE(host.waitUntil([&] { return host.eventsOf<E::ClientConnected>().size() == 3; }));
  const auto first = host.eventsOf<E::ClientConnected>()[0].info.id;
  loop.run(host.listener->disconnectClient(first));
  // The second call runs after the first has removed the session. It must neither fail nor produce
  // another event, which the count of one below confirms.
  loop.run(host.listener->disconnectClient(first));  // unknown now: nothing
  ASSERT_TRUE(host.waitUntil([&] { return host.eventsOf<E::ClientDisconnected>().size() == 1; }));
  EXPECT_EQ(host.eventsOf<E::ClientDisconnected>()[0].id, first);
  EXPECT_EQ(host.eventsOf<E::ClientDisconnected>()[0].reason, std::optional<std::string>("Disconnected by host"));

  host.stop();
  // Three in total: one from the disconnect above and two from the stop. The client that has
  // already been disconnected must not be reported again.
  ASSERT_TRUE(host.waitUntil([&] { return host.eventsOf<E::ClientDisconnected>().size() == 3; }));
  std::set<boost::uuids::uuid> ended;
  for (const auto& d : host.eventsOf<E::ClientDisconnected>()) ended.insert(d.id);
  EXPECT_EQ(ended.size(), 3u);
  // Together with the size of the set this pairs the events one to one: three different ids ended,
  // and each connected id is among them.
  for (const auto& c : host.eventsOf<E::ClientConnected>()) EXPECT_EQ(ended.count(c.info.id), 1u);
  for (const auto& d : host.eventsOf<E::ClientDisconnected>()) {
    if (d.id != first) {
      // Ends caused by a stop carry no reason; only the explicit disconnect names one.
      EXPECT_EQ(d.reason, std::nullopt);
    }
  }
  ASSERT_TRUE(host.waitUntilNothingLeft());
  EXPECT_FALSE(host.counts().isAccepting);
  // Nothing more arrives later.
  loop.run(sleepFor(100ms));
  EXPECT_EQ(host.eventsOf<E::ClientDisconnected>().size(), 3u);
}

// The end of a viewer whose session a stop or disconnect removes while the
// host is still handling its clientConnected must not be lost.
TEST(ServerAdmission, AnEndWhileTheHostHandlesClientConnectedIsStillReported) {
  struct Case {
    const char* name;
    bool stop;
    std::optional<std::string> reason;
  };
  const Case cases[] = {{"stop", true, std::nullopt}, {"disconnect", false, "Disconnected by host"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IoContextMainActor loop;
    TestHost host(loop);
    const uint16_t port = host.start();
    // The handler calls back into the listener while the listener is delivering this very event.
    // Neither `stop` nor `disconnectClient` may wait for the handler to finish, or each would wait
    // for the other for ever.
    host.onConnected = [&](const ActiveClientInfo& info) -> asio::awaitable<void> {
      if (c.stop) {
        co_await host.listener->stop();
      } else {
        co_await host.listener->disconnectClient(info.id);
      }
      co_await sleepFor(20ms);  // the host is still busy with the event
    };
    TestViewer viewer(loop);
    loop.run([](TestViewer& v, uint16_t port) -> asio::awaitable<void> {
      co_await v.connect(port);
      co_await v.receiveHello();
      co_await v.sendAck();
    }(viewer, port));
    ASSERT_TRUE(host.waitUntil([&] { return host.eventsOf<E::ClientDisconnected>().size() == 1; }));
    // Other kinds of event are left out, so the list shows only that the connection is reported
    // first and its end second, each exactly once.
    std::vector<std::string> order;
    for (const auto& e : host.events()) {
      if (e.is<E::ClientConnected>()) order.push_back("connected");
      if (e.is<E::ClientDisconnected>()) order.push_back("disconnected");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"connected", "disconnected"}));
    // The ids have to agree, so the end reported is that of the client whose event was being
    // handled.
    EXPECT_EQ(host.eventsOf<E::ClientConnected>()[0].info.id, host.eventsOf<E::ClientDisconnected>()[0].id);
    EXPECT_EQ(host.eventsOf<E::ClientDisconnected>()[0].reason, c.reason);
    ASSERT_TRUE(host.waitUntilNothingLeft());
    loop.run(sleepFor(100ms));
    EXPECT_EQ(host.eventsOf<E::ClientDisconnected>().size(), 1u);
  }
}

TEST(ServerAdmission, APortInUseFailsTheStart) {
  IoContextMainActor loop;
  TestHost first(loop);
  const uint16_t port = first.start();
  TestHost second(loop);
  try {
    // The first host still holds the port, so the start has to fail with an exception and must not
    // fall back to another port.
    loop.run(second.listener->start(port, false, "_pellimor._tcp", "pellimor/1", nullptr, nullptr));
    ADD_FAILURE() << "started on a port in use";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::listenerFailed);
    // Only the beginning of the message is fixed, since what follows it describes the particular
    // error and can differ between systems.
    EXPECT_NE(std::string(e.what()).find("Network listener failed: "), std::string::npos);
  }
}

}  // namespace
}  // namespace zanvo
