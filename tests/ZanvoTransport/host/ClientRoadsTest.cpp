// Our viewer session on its two other roads, against our own host: the
// VeNCrypt interop port, and a one-time code through the local relay double
// (HTTPS and WSS under a test CA).
#include "HostTestSupport.hpp"

#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoTransport/RelayServiceTLS.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/viewer/ZanvoClientSession.hpp"
#include "support/relay/RelayServiceDouble.hpp"

#include <gtest/gtest.h>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RelayServiceDouble;
using testing::TestHost;
using E = ZanvoServerEvent;
using V = ZanvoClientSessionEvent;

/// A viewer device with its session; every event and approval is recorded.
struct RoadViewer {
  // The members are initialised in the order of their declarations, not of this list, so the
  // decoder pool, the identity and the trust store all exist by the time create() receives them.
  // Moving session above them in the class would hand it members not yet built.
  explicit RoadViewer(IoContextMainActor& loop)
      : loop(loop),
        identity(DeviceIdentityStore::createEphemeral("Road Viewer")),
        trustStore(std::make_shared<TrustStore>(loop.executor(), std::nullopt)),
        session(ZanvoClientSession::create(loop.executor(), decoders.get_executor(), identity, trustStore,
                                           "Road Viewer", ClipboardPolicy::bidirectional)) {}
  // Stops the session first and joins the pool last, with a pause between them. A test may have
  // called stop() already, so the session gets it twice. Exceptions are swallowed because one that
  // leaves a destructor ends the whole test program; the join sits outside the try, so it runs
  // even when the stop fails.
  ~RoadViewer() {
    try {
      loop.run(session->stop());
      // The session's last steps, queued on the loop, still use the decoders.
      loop.run(sleepFor(50ms));
    } catch (...) {
    }
    decoders.join();
  }

  // Records the challenge before agreeing, so a test can count the prompts and compare their codes
  // afterwards. The handler holds a pointer to this viewer, which must outlive the session's use
  // of it.
  ApprovalHandler approval() {
    return [this](PairingChallenge challenge) -> asio::awaitable<bool> {
      challenges.push_back(challenge);
      co_return true;
    };
  }
  ZanvoClientEventCallback callback() {
    return [this](ZanvoClientSessionEvent event) -> asio::awaitable<void> {
      events.push_back(std::move(event));
      // This co_return is what makes the lambda a coroutine; without it the body would be a plain
      // function that returns no awaitable.
      co_return;
    };
  }
  // Searches from the newest event backwards and returns null when there is none of that type. The
  // pointer leads into the events vector, so the next recorded event may invalidate it: use it
  // before the loop runs again.
  template <class T>
  const T* last() const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (const T* e = it->template as<T>()) return e;
    return nullptr;
  }
  /// The latest picture equals `frame` in its colours.
  bool shows(const FrameBuffer& frame) const {
    // The sizes are compared before the pictures, so psnr() only ever gets two frames of equal
    // dimensions. Before the first update the answer is simply false, which lets a wait poll this
    // from the start.
    const auto* update = last<V::FramebufferUpdated>();
    return update && update->frame.width() == frame.width() && update->frame.height() == frame.height() &&
           testing::psnr(update->frame, frame) >= 99.0;
  }

  IoContextMainActor& loop;
  // Declared before the session, so it is destroyed after this viewer's reference to the session
  // is gone.
  boost::asio::thread_pool decoders{2};
  std::shared_ptr<const DeviceIdentity> identity;
  std::shared_ptr<TrustStore> trustStore;
  std::shared_ptr<ZanvoClientSession> session;
  std::vector<PairingChallenge> challenges;
  std::vector<ZanvoClientSessionEvent> events;
};

TEST(ClientRoads, VeNCryptToOurInteropPortShowsTheFrameAndSendsLatin1CutText) {
  IoContextMainActor loop;
  TestHost host(loop);
  host.start();
  // Counts the host's side of the approval; the viewer's side is counted by its recorded
  // challenges. Each must come to exactly one.
  int asked = 0;
  VeNCryptApprovalHandler approve = [&](VeNCryptApprovalRequest) -> asio::awaitable<bool> {
    ++asked;
    co_return true;
  };
  // Port 0 leaves the choice to the system, so the returned number is the one the viewer has to
  // dial.
  const uint16_t port = loop.run(host.listener->startVeNCryptListener(0, approve));
  const FrameBuffer frame = testing::corpusFrame("desktop");
  // Published before the viewer connects, so the picture is already there when it joins and no
  // later change is needed to trigger an update.
  loop.run(host.listener->publishFrame(frame, {}));

  RoadViewer viewer(loop);
  loop.run(viewer.session->connectVeNCrypt(NetworkEndpoint{NetworkEndpoint::HostPort{"127.0.0.1", port}},
                                           "Typed Name", viewer.approval(), viewer.callback()),
           15s);
  ASSERT_TRUE(host.waitUntil([&] { return viewer.shows(frame); }, 15s));
  const auto* connected = viewer.last<V::Connected>();
  // The lines below dereference the pointer, so a missing event has to end the test here. They are
  // also done with it before the loop runs again.
  ASSERT_NE(connected, nullptr);
  // The desktop name replaces the name the user typed.
  EXPECT_EQ(connected->hello.deviceName, "Test Host");
  EXPECT_EQ(connected->hello.fingerprint, host.identity->fingerprint());
  EXPECT_TRUE(connected->hello.capabilities.supportedVideoCodecs.empty());
  ASSERT_EQ(viewer.challenges.size(), 1u);
  EXPECT_EQ(viewer.challenges[0].peerFingerprint, host.identity->fingerprint());
  EXPECT_EQ(asked, 1);
  const auto clients = loop.run(host.listener->activeClients());
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].transportLabel, "VeNCrypt X509");

  // The last letter is two bytes in UTF-8 (c3 a9) and one in Latin-1 (e9), so the five bytes here
  // shrink to four as Latin-1 and must come back as the same five. Plain ASCII would pass even
  // without any conversion.
  const std::string text = "caf\xc3\xa9";
  loop.run(viewer.session->sendClipboard(text));
  EXPECT_TRUE(host.waitUntil([&] {
    for (const auto& c : host.eventsOf<E::ClipboardReceived>())
      if (c.text == text) return true;
    return false;
  }));
  // Control commands are refused before anything reaches the standard server.
  std::string refusal;
  // If nothing is thrown, refusal stays empty and the comparison below fails, so the missing
  // exception is noticed too.
  try {
    loop.run(viewer.session->selectDisplay(1));
  } catch (const std::exception& e) {
    refusal = e.what();
  }
  EXPECT_EQ(refusal, "File transfer blocked by policy: Control extensions require a native Pellimor connection");
  // The refusal must cost only the command, not the connection. This has to be checked before the
  // test itself stops the session.
  EXPECT_EQ(viewer.last<V::Disconnected>(), nullptr);
  loop.run(viewer.session->stop());
}

class ClientRelayRoad : public ::testing::Test {
 protected:
  // The trust anchors are set through a static function and so outlast the fixture unless the
  // destructor puts the system's trust back. The relay is already built when this body runs,
  // although it is declared further down, so its certificate can be read.
  ClientRelayRoad() { RelayServiceTLS::useTrustAnchors(relay.caCertificatePEM()); }
  ~ClientRelayRoad() override { RelayServiceTLS::useSystemTrust(); }
  RelayServiceDouble relay;
  IoContextMainActor loop;
};

TEST_F(ClientRelayRoad, ACodeLeadsOurViewerToOurHostOverTheSealedRelay) {
  ServerListenerTimings timings;
  timings.relayPollInterval = 10ms;
  TestHost host(loop, timings);
  host.start();
  const FrameBuffer frame = testing::corpusFrame("desktop");
  loop.run(host.listener->publishFrame(frame, {}));
  const auto registered = loop.run(host.listener->registerRelayInvitation(relay.baseURL(), std::nullopt));

  RoadViewer viewer(loop);
  // The empty third argument means that no particular host fingerprint is demanded; the next test
  // passes one. Here the approvals on both sides decide.
  loop.run(viewer.session->connectRelay(relay.baseURL(), registered.sessionCode, std::nullopt, viewer.approval(),
                                        viewer.callback()),
           20s);
  ASSERT_TRUE(host.waitUntil([&] { return viewer.shows(frame); }, 15s));
  ASSERT_EQ(host.challenges.size(), 1u);
  ASSERT_EQ(viewer.challenges.size(), 1u);
  // Each side reports its own code, and two people comparing them would have to see the same one.
  // The size checks above make the indexing valid.
  EXPECT_EQ(host.challenges[0].verificationCode, viewer.challenges[0].verificationCode);
  const auto clients = loop.run(host.listener->activeClients());
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].transportLabel, "E2EE Relay");
  EXPECT_EQ(clients[0].fingerprint, viewer.identity->fingerprint());
  const auto invitation = loop.run(host.listener->activeRelayInvitation());
  ASSERT_TRUE(invitation);
  // The invitation can still be looked up after the viewer has joined, but its state has moved on
  // to used.
  EXPECT_EQ(invitation->state, RelayInvitationState::used());
  loop.run(viewer.session->stop());
}

TEST_F(ClientRelayRoad, ACodeThatLeadsToAnotherHostFailsBeforeAnyRelayStream) {
  ServerListenerTimings timings;
  timings.relayPollInterval = 10ms;
  TestHost host(loop, timings);
  host.start();
  const auto registered = loop.run(host.listener->registerRelayInvitation(relay.baseURL(), std::nullopt));
  RoadViewer viewer(loop);
  // A freshly made identity gives a well-formed fingerprint that differs from the host's, so only
  // the comparison can fail, not the format.
  const DeviceFingerprint expected = DeviceIdentityStore::createEphemeral("Another Host")->fingerprint();
  std::string error;
  try {
    loop.run(viewer.session->connectRelay(relay.baseURL(), registered.sessionCode, expected, viewer.approval(),
                                          viewer.callback()),
             20s);
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::peerIdentityMismatch);
    error = e.what();
  }
  // The expected fingerprint comes first and the one actually met second; swapping them would
  // change the message. An empty error, from a connect that did not throw, fails here as well.
  EXPECT_EQ(error, TransportError::peerIdentityMismatch(expected.shortFingerprint(),
                                                        host.identity->fingerprint().shortFingerprint())
                       .what());
  // The question is asked from a coroutine on the session's own loop. The session goes in as a
  // parameter, so the coroutine frame holds its own reference.
  EXPECT_FALSE(loop.run([](std::shared_ptr<ZanvoClientSession> s) -> asio::awaitable<bool> {
    co_return s->hasStream();
  }(viewer.session)));
  // The mismatch must be found before the user is prompted, and the callback must not hear of an
  // attempt that never became a connection.
  EXPECT_TRUE(viewer.challenges.empty());
  EXPECT_TRUE(viewer.events.empty());
  // The relay never saw a viewer's socket (the host's waits there alone).
  host.waitUntil([] { return false; }, 200ms);
  // The wait above can never succeed and merely lets 200 ms pass, so that a socket opened late
  // would still be noticed. Refused upgrades are counted too, since an attempt that the relay
  // turned away is still an attempt.
  EXPECT_FALSE(relay.closeCodeFrom("viewer").has_value());
  EXPECT_EQ(relay.refusedUpgrades(), 0u);
}

}  // namespace
}  // namespace zanvo
