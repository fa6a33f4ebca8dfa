// One-time codes on the host: registration, the poll loop with its answers
// and back-off, the attach over the relay with identity proofs, against the
// local rendezvous/relay double over HTTPS and WSS under a test CA, and a
// viewer made of the real relay client pieces.
#include "HostTestSupport.hpp"

#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoRelayProtocol/RelayCryptoError.hpp"
#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/RelayPeerAuthentication.hpp"
#include "ZanvoTransport/RelayServiceTLS.hpp"
#include "ZanvoTransport/RendezvousClient.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/ZanvoRelaySessionIO.hpp"
#include "ZanvoTransport/host/RelayInvitationKey.hpp"
#include "support/relay/RelayServiceDouble.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>

#include <algorithm>
#include <set>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RelayServiceDouble;
using testing::TestHost;
using testing::TestViewer;
using E = ZanvoServerEvent;
using Kind = RelayInvitationState::Kind;

// The 10 ms interval keeps cases that need eight or nine polls short. The 3 second proof limit is
// what the silent-viewer test waits out before its invitation fails, so raising it also means
// raising the 10 second limits there.
ServerListenerTimings fastPolls() {
  ServerListenerTimings timings;
  timings.relayPollInterval = 10ms;
  timings.relayIdentityProofSeconds = 3;
  return timings;
}

/// A viewer's side of the relay road made of the real client pieces: join
/// with the code, the viewer's cipher, the relay stream and the identity
/// proofs; afterwards `viewer.stream` is the proven relay stream.
/// `announced` replaces the fingerprint given to the rendezvous service (a
/// service that changes its letter case, or a viewer that lies about it).
asio::awaitable<void> joinOverRelay(TestViewer& viewer, boost::urls::url base, std::string code,
                                    std::optional<DeviceFingerprint> announced = {}) {
  // A new ephemeral key for each join. Its public half goes to the rendezvous service and into the
  // transcript and its private half into the cipher, so all three must come from this one object
  // or the proofs cannot match.
  auto key = X25519PrivateKey::generate();
  RelayJoinParams params;
  params.baseURL = base;
  params.sessionCode = std::move(code);
  // Only the announced value can be replaced here. `context.localIdentity` below stays the
  // viewer's real identity, so passing another device's fingerprint gives a viewer that announces
  // one key and proves another.
  params.viewerFingerprint = announced.value_or(viewer.identity->fingerprint());
  params.viewerName = viewer.name;
  params.viewerEphemeralPublicKey.assign(key.publicKeyRaw().begin(), key.publicKeyRaw().end());
  const RelayJoinedSession joined = co_await RendezvousClient::joinSession(params);
  // `value()` throws if the strict decoder refuses the text, so a malformed host key ends the join
  // here and not later in the key agreement.
  const Bytes hostPublic = StrictBase64::decode(joined.serverEphemeralPublicKeyBase64).value();
  const DeviceFingerprint hostFingerprint(joined.serverFingerprint);
  // Keyed as the host keys it: with the announced text, lower-cased.
  const DeviceFingerprint keyedAs(params.viewerFingerprint.sha256Hex());
  // The fingerprints go in by role, viewer first and host second, and not as own and peer. The
  // host's `makeServerCipher` takes them in the same order, and swapping them on one side would
  // leave the two ends with different inputs.
  RelaySessionCipher cipher(key, hostPublic, keyedAs, hostFingerprint, SessionRole::viewer);
  auto executor = co_await asio::this_coro::executor;
  auto relay = ZanvoRelaySessionIO::make(
      executor, RendezvousClient::makeWebSocketURL(base, joined.sessionId, "viewer", joined.viewerTicket),
      joined.sessionId, std::move(cipher));
  // Stored before the proofs run, so the viewer already holds the stream if
  // `authenticateRelayPeer` throws. After success it is replaced by the stream the proofs hand
  // back.
  viewer.stream = relay;
  RelayAuthContext context;
  context.io = relay;
  context.localIdentity = viewer.identity;
  context.trustStore = viewer.trustStore;
  // The host is held to the fingerprint that came with the join answer: the peer at the far end of
  // the relay has to prove that identity.
  context.expectedFingerprint = hostFingerprint;
  // The transcript names the session, then the host's public key, then the viewer's. It ties the
  // identity proofs to this session and these two ephemeral keys.
  context.transcript = ZanvoRelaySessionIO::buildTranscript(joined.sessionId, hostPublic, key.publicKeyRaw());
  // The handler keeps a reference to the viewer, so the viewer must outlive this coroutine.
  // Recording each challenge lets a test count how often this side was asked and compare its code
  // with the host's.
  context.approvalHandler = [&viewer](PairingChallenge challenge) -> asio::awaitable<bool> {
    viewer.challenges.push_back(challenge);
    co_return viewer.approve;
  };
  context.localRole = SessionRole::viewer;
  RelayVerifiedPeer verified = co_await authenticateRelayPeer(std::move(context));
  viewer.stream = verified.io;
}

// Joins the session and then does nothing more: no relay stream is opened and the key is dropped
// on return. The host therefore sees a viewer that has joined but whose proofs never come. The
// announced fingerprint, 64 times 'a', stands for a device other than the one a bound code
// expects.
asio::awaitable<void> joinSilently(boost::urls::url base, std::string code) {
  auto key = X25519PrivateKey::generate();
  // Filled by position, so the order of the members of `RelayJoinParams` matters: base URL, code,
  // viewer fingerprint, viewer name, ephemeral public key.
  RelayJoinParams params{base, code, DeviceFingerprint(std::string(64, 'a')), "Silent",
                         Bytes(key.publicKeyRaw().begin(), key.publicKeyRaw().end())};
  co_await RendezvousClient::joinSession(params);
}

// The trust anchors are set through static functions and so outlive a single test. The constructor
// body runs after the members exist, which lets it read the double's CA certificate, and the
// destructor puts the system trust back so that later tests in the process do not inherit the test
// CA.
class RelayInvitationTest : public ::testing::Test {
 protected:
  RelayInvitationTest() { RelayServiceTLS::useTrustAnchors(relay.caCertificatePEM()); }
  ~RelayInvitationTest() override { RelayServiceTLS::useSystemTrust(); }

  // Runs the loop until the registration coroutine ends and passes its exceptions on, which the
  // tests on refused registrations rely on. Without `forViewer` the code is open to any device;
  // with it the code is bound to that one.
  RelayRegisteredSession registerCode(TestHost& host, std::optional<DeviceFingerprint> forViewer = {}) {
    return loop.run(host.listener->registerRelayInvitation(relay.baseURL(), std::move(forViewer)));
  }

  // Gives the updates of all invitations in the order the host received them. `back()` is thus the
  // newest update of any code, which matters in tests that register more than one.
  static std::vector<RelayInvitation> invitations(const TestHost& host) {
    std::vector<RelayInvitation> out;
    for (const auto& e : host.eventsOf<E::RelayInvitationUpdated>()) out.push_back(e.invitation);
    return out;
  }
  // Returns the whole history of one invitation, not its present state. Tests compare it with an
  // exact list, such as waiting, claimed, used, so a repeated or unexpected step in between shows
  // up too.
  static std::vector<Kind> states(const TestHost& host, const std::string& id) {
    std::vector<Kind> out;
    for (const auto& i : invitations(host))
      if (i.id == id) out.push_back(i.state.kind);
    return out;
  }
  // Looks for the state anywhere in the history, so a state that was only passed through counts
  // even if the invitation has moved on since. It returns false once the limit is reached, so
  // callers have to check the result.
  bool waitForState(TestHost& host, const std::string& id, Kind kind, std::chrono::milliseconds limit = 10s) {
    return host.waitUntil(
        [&] {
          // Collected afresh on each check, because new events keep arriving while the host waits.
          auto s = states(host, id);
          return std::find(s.begin(), s.end(), kind) != s.end();
        },
        limit);
  }
  // `rfind` with position 0 can match only at the start of a log entry, so "GET" does not hit an
  // entry that merely contains it. The count covers the double's whole log; a test that loops over
  // several hosts has to subtract a baseline.
  std::size_t requestsMatching(const std::string& prefix) const {
    auto log = relay.requestLog();
    return std::count_if(log.begin(), log.end(), [&](const std::string& r) { return r.rfind(prefix, 0) == 0; });
  }

  // Declared before the loop and so destroyed after it: work still held by the loop goes away
  // while the double exists.
  RelayServiceDouble relay;
  IoContextMainActor loop;
};

// Finds only an unbroken run of bytes. A needle that is split up inside the haystack is not found,
// which is why the sealing test also looks for a shorter piece.
bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST_F(RelayInvitationTest, AViewerRedeemsTheCodeAndIsServedEndToEndSealed) {
  TestHost host(loop, fastPolls());
  host.start();
  const auto registered = registerCode(host);
  // No waiting is needed here: the first update has been delivered by the time the registration
  // returns, and it is the only one.
  ASSERT_EQ(states(host, registered.sessionId), std::vector<Kind>{Kind::waiting});
  EXPECT_EQ(invitations(host)[0].sessionCode, registered.sessionCode);

  // The frame, cut text and control text carry a marker the relay must
  // never see in the clear.
  const std::string marker = "PLAINTEXT-MARKER-7f3a";
  // The 64 x 64 frame has 16384 bytes and the marker 21, so the frame holds 780 whole copies and
  // the first 4 bytes of another. Wherever pixels travelled unsealed, the marker would be easy to
  // find.
  Bytes pixels(64 * 64 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(marker[i % marker.size()]);
  const FrameBuffer frame(64, 64, pixels);
  // Published before the viewer joins, so the first fenced update already has this picture to
  // send.
  loop.run(host.listener->publishFrame(frame, {}));

  TestViewer viewer(loop, "Relay Viewer");
  std::string error;
  // The coroutine turns any exception into text, so a failure at any step of the join is shown
  // with its message by the assertion on `error` after the run.
  loop.run([](TestViewer& v, boost::urls::url base, std::string code, std::string& error) -> asio::awaitable<void> {
    try {
      co_await joinOverRelay(v, base, code);
      co_await v.receiveHello();
      co_await v.sendAck();
      // Raw is the only pixel encoding offered. The pixels thus cross the session uncompressed,
      // which makes the search for the marker in the relayed bytes meaningful.
      std::vector<RFBEncoding> encodings{RFBEncoding::raw, RFBEncoding::zanvoControl, RFBEncoding::lastRect,
                                         RFBEncoding::fence};
      co_await v.handshakeRFB(std::move(encodings));
      co_await v.nextFencedUpdate();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }(viewer, relay.baseURL(), registered.sessionCode, error), 20s);
  ASSERT_EQ(error, "");
  ASSERT_TRUE(waitForState(host, registered.sessionId, Kind::used));
  // The exact list also shows that each state was reported once and that the code was claimed
  // before it was used.
  EXPECT_EQ(states(host, registered.sessionId), (std::vector<Kind>{Kind::waiting, Kind::claimed, Kind::used}));

  // First contact: both ends asked, with the same code.
  ASSERT_EQ(host.challenges.size(), 1u);
  ASSERT_EQ(viewer.challenges.size(), 1u);
  EXPECT_EQ(host.challenges[0].verificationCode, viewer.challenges[0].verificationCode);
  EXPECT_EQ(host.challenges[0].peerFingerprint, viewer.identity->fingerprint());

  const auto clients = loop.run(host.listener->activeClients());
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].transportLabel, "E2EE Relay");
  EXPECT_EQ(clients[0].fingerprint, viewer.identity->fingerprint());
  EXPECT_EQ(clients[0].name, "Relay Viewer");
  // Compares all 16384 bytes, so the picture has to arrive unchanged through sealing and
  // forwarding.
  EXPECT_EQ(std::memcmp(viewer.screen.data(), frame.data(), pixels.size()), 0);

  // Both directions of cut text and control messages.
  const auto clientID = clients[0].id;
  // Both host messages are sent before the viewer starts to read; the loop below picks them up
  // from the stream in whichever order they come.
  loop.run(host.listener->sendClipboard(marker + " from the host"));
  loop.run(host.listener->sendControlError(clientID, "test", marker + " in a control message"));
  std::vector<std::string> cutSeen;
  int controlSeen = 0;
  loop.run([](TestViewer& v, std::string marker, std::vector<std::string>& cut, int& control) -> asio::awaitable<void> {
    RFBClientMessage::ClientCutText text{marker + " from the viewer"};
    co_await v.send(text);
    ZanvoControlClientMessage list = ZanvoControlClientMessage::ListDirectory{boost::uuids::random_generator()(),
                                                                             marker, std::nullopt, std::nullopt};
    co_await v.sendControl(list);
    // Reads until one cut text and one control message have been seen and skips everything else.
    // Any control message counts, be it the control error sent above or another one. A message
    // that is lost makes the 10 second limit fail the test.
    while (cut.empty() || control == 0) {
      RFBServerMessage m = co_await v.next();
      if (const auto* t = m.as<RFBServerMessage::ServerCutText>()) cut.push_back(t->text);
      if (m.is<RFBServerMessage::ZanvoControl>()) ++control;
    }
  }(viewer, marker, cutSeen, controlSeen), 10s);
  // The loop above may read on after the first cut text, so a duplicate that arrives before the
  // control message would make this two.
  ASSERT_EQ(cutSeen.size(), 1u);
  EXPECT_EQ(cutSeen[0], marker + " from the host");
  EXPECT_TRUE(host.waitUntil([&] {
    for (const auto& c : host.eventsOf<E::ClipboardReceived>())
      if (c.text == marker + " from the viewer") return true;
    return false;
  }));

  const Bytes relayed = relay.forwardedBytes();
  // Guards the two searches below against passing for nothing: more bytes than the raw frame holds
  // must have gone through the relay before the absence of the marker says anything.
  EXPECT_GT(relayed.size(), pixels.size());
  EXPECT_FALSE(contains(relayed, Bytes(marker.begin(), marker.end()))) << "the relay read the marker";
  // A second probe of three pixels from offset 256. Since 256 mod 21 is 4, these 12 bytes are
  // "NTEXT-MARKER", a piece that can still be found where a whole marker has been cut in two.
  EXPECT_FALSE(contains(relayed, Bytes(pixels.begin() + 256, pixels.begin() + 256 + 12)));
  EXPECT_EQ(host.counts().pendingHandshakes, 0u);
}

// Each case plays one registration and the poll answers that follow it, then checks the final
// state, the number of updates and the number of polls.
TEST_F(RelayInvitationTest, PollAnswersEndTheInvitationAsTheyShould) {
  // Every case scripts the registration answer itself (the double then
  // answers the polls as scripted); "after" is what the real double
  // answers later: the scripted session is unknown to it (404).
  const auto future = std::chrono::duration_cast<std::chrono::milliseconds>(
                          (std::chrono::system_clock::now() + 10min).time_since_epoch())
                          .count();
  const auto past = std::chrono::duration_cast<std::chrono::milliseconds>(
                        (std::chrono::system_clock::now() - 1min).time_since_epoch())
                        .count();
  auto registration = [](int64_t expires) {
    return RelayServiceDouble::Answer{200, R"({"sessionId":"s-1","sessionCode":"ABC-234","serverTicket":"t",)"
                                               R"("expiresAtMs":)" +
                                               std::to_string(expires) + "}"};
  };
  // The expiry in these poll answers is 1 ms after the epoch, long past. The cases that use them
  // still require a further poll, so this value must not end the invitation; the expiry that
  // counts there is the one from the registration.
  auto status = [](std::string extra) {
    return RelayServiceDouble::Answer{200, R"({"sessionId":"s-1","sessionCode":"ABC-234","serverFingerprint":"f",)"
                                           R"("expiresAtMs":1)" +
                                               extra + "}"};
  };
  const RelayServiceDouble::Answer serverError{500, "busy"};
  // `minimumPolls` is a lower bound on the GET requests of a case, with one exception: zero means
  // that no poll at all may be sent.
  struct Case {
    std::string name;
    std::vector<RelayServiceDouble::Answer> answers;
    RelayInvitationState expected;
    std::size_t minimumPolls;
  };
  // Built by the same factory the expected failure comes from, so the test does not repeat the
  // wording of the message.
  const std::string description500 = TransportError::rendezvousHTTP(500, "busy").what();
  std::vector<Case> cases = {
      {"404 expires", {registration(future), {404, "no such session"}}, RelayInvitationState::expired(), 1},
      {"410 fails with the message", {registration(future), {410, "gone for good"}},
       RelayInvitationState::failed("gone for good"), 1},
      {"eight 500s fail", {registration(future)}, RelayInvitationState::failed(description500), 8},
      {"seven 500s then an answer reset the count", {registration(future)}, RelayInvitationState::expired(), 9},
      {"a past expiry ends without a poll", {registration(past)}, RelayInvitationState::expired(), 0},
      {"a joined record with a bad key keeps waiting",
       {registration(future), status(R"(,"viewerJoined":true,"viewerFingerprint":"ab","viewerEphemeralPublicKeyBase64":"!!")")},
       RelayInvitationState::expired(), 2},
  };
  // The indices rely on the order of the list above. The registration takes the first answer, so
  // the eight errors meet polls one to eight, and the eighth in a row ends the invitation as
  // failed.
  for (int i = 0; i < 8; ++i) cases[2].answers.push_back(serverError);
  // One error fewer than it takes to fail. Seven errors, one good answer and then the double's own
  // 404 make nine polls, and the end is expired instead of failed.
  for (int i = 0; i < 7; ++i) cases[3].answers.push_back(serverError);
  cases[3].answers.push_back(status(R"(,"viewerJoined":false)"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host(loop, fastPolls());
    host.start();
    // The double's log runs through all cases, so only the difference from this baseline belongs
    // to the present one.
    const std::size_t pollsBefore = requestsMatching("GET");
    relay.scriptNextAnswers(c.answers);
    const auto registered = registerCode(host);
    // Two updates are the first waiting and the end. Waiting for "at least two" and then requiring
    // exactly two below separates a missing end from a surplus update.
    ASSERT_TRUE(host.waitUntil([&] { return states(host, registered.sessionId).size() >= 2; }));
    const auto seen = invitations(host);
    EXPECT_EQ(seen.back().state, c.expected);
    EXPECT_EQ(states(host, registered.sessionId).size(), 2u) << "nothing between waiting and the end";
    EXPECT_GE(requestsMatching("GET") - pollsBefore, c.minimumPolls);
    // The lower bound above cannot fail for zero, so the case that expects no poll needs this
    // exact comparison.
    if (c.minimumPolls == 0) {
      EXPECT_EQ(requestsMatching("GET"), pollsBefore);
    }
    EXPECT_FALSE(host.counts().relayPolling);
    relay.scriptNextAnswers({});
  }
}

// The code is bound to `expected`, while the silent viewer announces another fingerprint. The
// refusal comes from the announcement alone: the history goes from waiting straight to failed,
// without claimed and without a question to the host's person.
TEST_F(RelayInvitationTest, ACodeForOneDeviceRefusesAnotherAndWithdrawsIt) {
  TestHost host(loop, fastPolls());
  host.start();
  TestViewer expected(loop, "Expected");
  const auto registered = registerCode(host, expected.identity->fingerprint());
  loop.run(joinSilently(relay.baseURL(), registered.sessionCode), 10s);
  ASSERT_TRUE(waitForState(host, registered.sessionId, Kind::failed));
  EXPECT_EQ(states(host, registered.sessionId), (std::vector<Kind>{Kind::waiting, Kind::failed}));
  EXPECT_EQ(invitations(host).back().state, RelayInvitationState::failed("This invitation is for another device."));
  // Waited for separately, because the failed state does not yet show that the request to withdraw
  // the session has reached the service.
  EXPECT_TRUE(host.waitUntil([&] { return requestsMatching("DELETE /v1/sessions/" + registered.sessionId) == 1; }));
  EXPECT_TRUE(host.challenges.empty());
  EXPECT_TRUE(loop.run(host.listener->activeClients()).empty());
}

TEST_F(RelayInvitationTest, TheRightDeviceInAnyLetterCaseIsAdmitted) {
  TestHost host(loop, fastPolls());
  host.start();
  TestViewer viewer(loop);
  std::string t = viewer.identity->fingerprint().sha256Hex();
  // The lambda takes an unsigned char because `toupper` is undefined for negative values. Digits
  // stay as they are; only the hex letters change.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::toupper(c); });
  const auto registered = registerCode(host, viewer.identity->fingerprint());
  std::string error;
  loop.run([](TestViewer& v, boost::urls::url base, std::string code, std::string upper,
              std::string& error) -> asio::awaitable<void> {
    try {
      // `verbatim` keeps the upper-case text as the announcement, while the code was registered
      // with the fingerprint as the identity gives it. The host has to match the two and derive
      // the same cipher keys as the viewer.
      co_await joinOverRelay(v, base, code, DeviceFingerprint::verbatim(upper));
      co_await v.receiveHello();
      // The viewer stops after the acknowledgement, so the code has to become used without an RFB
      // handshake.
      co_await v.sendAck();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }(viewer, relay.baseURL(), registered.sessionCode, t, error), 20s);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(waitForState(host, registered.sessionId, Kind::used));
}

TEST_F(RelayInvitationTest, AttachFailuresEndTheInvitationFailedAndLeaveNothingBehind) {
  using Expected = std::function<std::string(const std::optional<DeviceFingerprint>&, const TestViewer&)>;
  // The expected failure is a function because the identities are made anew in each run, so the
  // short fingerprints in the message are known only once the viewer exists.
  struct Case {
    std::string name;
    bool hostApproves;
    bool announceAnother;
    Expected failure;
  };
  const Case cases[] = {
      {"a viewer that proves another key than it announced", true, true,
       [](const std::optional<DeviceFingerprint>& announced, const TestViewer& v) {
         // The announced fingerprint comes first and the proven one second. `announced` is
         // dereferenced unchecked, which holds only because this case sets `announceAnother`.
         return std::string(TransportError::peerIdentityMismatch(announced->shortFingerprint(),
                                                                 v.identity->fingerprint().shortFingerprint())
                                .what());
       }},
      {"a pairing the host refuses", false, false,
       [](const std::optional<DeviceFingerprint>&, const TestViewer& v) {
         return std::string(IdentityError::pairingRejected(v.identity->fingerprint().shortFingerprint()).what());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host(loop, fastPolls());
    host.approve = c.hostApproves;
    host.start();
    TestViewer viewer(loop);
    const auto registered = registerCode(host);
    std::optional<DeviceFingerprint> announced;
    // The temporary viewer only lends its fingerprint. Its identity is gone afterwards, so nobody
    // in this test could prove the announced key.
    if (c.announceAnother) announced = TestViewer(loop, "Someone Else").identity->fingerprint();
    std::string viewerError;
    loop.run([](TestViewer& v, boost::urls::url base, std::string code, std::optional<DeviceFingerprint> announced,
                std::string& error) -> asio::awaitable<void> {
      try {
        co_await joinOverRelay(v, base, code, announced);
        // The viewer may get through its own proofs before the host refuses, so it also reads the
        // hello to meet the failure either way.
        co_await v.receiveHello();
      } catch (const std::exception& e) {
        error = e.what();
      }
    }(viewer, relay.baseURL(), registered.sessionCode, announced, viewerError), 20s);
    EXPECT_NE(viewerError, "");
    ASSERT_TRUE(waitForState(host, registered.sessionId, Kind::failed));
    EXPECT_EQ(invitations(host).back().state.failure, c.failure(announced, viewer));
    // A mismatch is found before the host's person is asked, hence no challenge. A refused pairing
    // needs exactly one, since the refusal is the answer to it.
    EXPECT_EQ(host.challenges.size(), c.announceAnother ? 0u : 1u);
    EXPECT_TRUE(host.eventsOf<E::ClientConnected>().empty());
    EXPECT_TRUE(host.waitUntilNothingLeft());
    EXPECT_FALSE(host.counts().relayPolling);
    // The rendezvous session is left to expire on its own.
    EXPECT_EQ(requestsMatching("DELETE"), 0u);
  }
}

TEST_F(RelayInvitationTest, AStopDuringTheProofsClosesTheRelayAndAdmitsNobody) {
  TestHost host(loop, fastPolls());
  host.start();
  const auto registered = registerCode(host);
  loop.run(joinSilently(relay.baseURL(), registered.sessionCode), 10s);
  ASSERT_TRUE(waitForState(host, registered.sessionId, Kind::claimed));
  // Claimed alone does not show that the attach is under way. The pending handshake does, and the
  // stop has to hit it in the middle.
  ASSERT_TRUE(host.waitUntil([&] { return host.counts().pendingHandshakes == 1; }));
  host.stop();
  EXPECT_TRUE(host.waitUntilNothingLeft());
  EXPECT_FALSE(host.counts().relayPolling);
  // A stop clears the invitation; the end of its attach is not reported.
  EXPECT_EQ(states(host, registered.sessionId).back(), Kind::claimed);
  EXPECT_TRUE(host.eventsOf<E::ClientConnected>().empty());
  EXPECT_FALSE(loop.run(host.listener->activeRelayInvitation()).has_value());
}

TEST_F(RelayInvitationTest, RegistrationsFollowTheRulesOfOneActiveCode) {
  TestHost host(loop, fastPolls());
  host.start();
  TestViewer bound(loop);

  // Two at once: the second is refused while the first is on its way.
  std::vector<std::string> outcomes(2);
  loop.run([](ZanvoServerListener& l, boost::urls::url base, std::vector<std::string>& out) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Each registration writes its session id or its error text into its own slot and lets no
    // exception out, so both tasks can simply be waited for.
    auto one = [](ZanvoServerListener& l, boost::urls::url base, std::string& out) -> asio::awaitable<void> {
      try {
        out = (co_await l.registerRelayInvitation(base, std::nullopt)).sessionId;
      } catch (const std::exception& e) {
        out = e.what();
      }
    };
    // Both tasks are started before either is waited for, which lets the second registration meet
    // the first while its request is still out.
    Task a = Task::start(executor, one(l, base, out[0]));
    Task b = Task::start(executor, one(l, base, out[1]));
    co_await a.wait();
    co_await b.wait();
  }(*host.listener, relay.baseURL(), outcomes), 10s);
  const std::string preparing = TransportError::connectionFailed(
                                    "A connection is already being prepared. Try again in a moment.")
                                    .what();
  // Exactly one refusal: zero would mean that both got through, two that neither did. The test
  // does not fix which of them wins.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), preparing), 1);
  const std::string first = outcomes[0] == preparing ? outcomes[1] : outcomes[0];

  // A code bound to a viewer does not displace an unexpired one.
  const std::string connecting =
      TransportError::connectionFailed("Another viewer is connecting. Try again in a moment.").what();
  // A try block instead of `EXPECT_THROW`, because the message matters too: it tells this refusal
  // from the one for a registration still being prepared.
  try {
    registerCode(host, bound.identity->fingerprint());
    ADD_FAILURE() << "a bound code displaced a waiting one";
  } catch (const TransportError& e) {
    EXPECT_EQ(std::string(e.what()), connecting);
  }
  // The host's own new code replaces it: canceled, withdrawn, new one waiting.
  const auto second = registerCode(host);
  // The old code is already canceled when the new registration returns, whereas its DELETE may
  // arrive later and is waited for.
  EXPECT_EQ(states(host, first), (std::vector<Kind>{Kind::waiting, Kind::canceled}));
  EXPECT_EQ(states(host, second.sessionId), std::vector<Kind>{Kind::waiting});
  EXPECT_TRUE(host.waitUntil([&] { return requestsMatching("DELETE /v1/sessions/" + first) == 1; }));

  // Cancelling another id changes nothing; its own id withdraws it.
  loop.run(host.listener->cancelRelayInvitation("not-this-one"));
  EXPECT_EQ(states(host, second.sessionId), std::vector<Kind>{Kind::waiting});
  loop.run(host.listener->cancelRelayInvitation(second.sessionId));
  EXPECT_EQ(states(host, second.sessionId), (std::vector<Kind>{Kind::waiting, Kind::canceled}));
  EXPECT_FALSE(host.counts().relayPolling);

  // While a code is claimed, no registration gets through, and cancelling it
  // does nothing: a viewer has joined but never opens its relay stream.
  const auto third = registerCode(host);
  loop.run(joinSilently(relay.baseURL(), third.sessionCode), 10s);
  ASSERT_TRUE(waitForState(host, third.sessionId, Kind::claimed));
  // Unlike a waiting code, a claimed one is not displaced by the host's own registration either;
  // both kinds are refused with the same message.
  for (bool forViewer : {false, true}) {
    try {
      if (forViewer) {
        registerCode(host, bound.identity->fingerprint());
      } else {
        registerCode(host);
      }
      ADD_FAILURE() << "a registration displaced a claimed code";
    } catch (const TransportError& e) {
      EXPECT_EQ(std::string(e.what()), connecting);
    }
  }
  loop.run(host.listener->cancelRelayInvitation(third.sessionId));
  EXPECT_EQ(states(host, third.sessionId).back(), Kind::claimed);
  // The silent viewer's proofs time out (3 s here): failed, phase named.
  ASSERT_TRUE(waitForState(host, third.sessionId, Kind::failed, 10s));
  EXPECT_EQ(invitations(host).back().state.failure,
            std::string(TransportError::phaseTimeout("relay identity proof").what()));
}

TEST_F(RelayInvitationTest, StopWithdrawsAWaitingCode) {
  TestHost host(loop, fastPolls());
  host.start();
  const auto registered = registerCode(host);
  host.stop();
  // The waiting code is reported as canceled by the time the stop returns. A claimed code, in
  // contrast, gets no further update from a stop.
  EXPECT_EQ(states(host, registered.sessionId), (std::vector<Kind>{Kind::waiting, Kind::canceled}));
  EXPECT_TRUE(host.waitUntil([&] { return requestsMatching("DELETE /v1/sessions/" + registered.sessionId) == 1; }));
  EXPECT_FALSE(host.counts().relayPolling);
  EXPECT_FALSE(loop.run(host.listener->activeRelayInvitation()).has_value());
}

TEST_F(RelayInvitationTest, EveryCodeHasAKeyOfItsOwnThatMakesOneCipherOnly) {
  TestHost host(loop, fastPolls());
  host.start();
  std::set<std::string> keys;
  // Each registration replaces the code before it, so all three go out to the service, and each
  // carries its own public key in the request body.
  for (int i = 0; i < 3; ++i) registerCode(host);
  for (const auto& body : relay.requestBodies()) {
    // The double keeps the bodies of other requests as well; only a registration has this member.
    // The set drops equal keys, so three entries mean three different ones.
    if (body.is_object() && body.contains("serverEphemeralPublicKeyBase64")) {
      keys.insert(body["serverEphemeralPublicKeyBase64"].get<std::string>());
    }
  }
  EXPECT_EQ(keys.size(), 3u);

  auto key = RelayInvitationKey::generate();
  auto peer = X25519PrivateKey::generate();
  const DeviceFingerprint v(std::string(64, 'a')), s(std::string(64, 'b'));
  EXPECT_TRUE(key->isUnused());
  RelaySessionCipher cipher = key->makeServerCipher(peer.publicKeyRaw(), v, s);
  EXPECT_FALSE(key->isUnused());
  // The arguments are the same as in the first call, so the refusal comes from the key having been
  // used and not from its input.
  EXPECT_THROW(key->makeServerCipher(peer.publicKeyRaw(), v, s), RelayCryptoError);
  // A refused peer key uses the key up as well.
  auto refused = RelayInvitationKey::generate();
  EXPECT_THROW(refused->makeServerCipher(Bytes(32, 0), v, s), RelayCryptoError);
  EXPECT_FALSE(refused->isUnused());
  // The cipher is the one the viewer's side agrees with.
  RelaySessionCipher viewerSide(peer, key->publicKeyRaw(), v, s, SessionRole::viewer);
  const Bytes aad{1, 2, 3};
  const Bytes hello{'h', 'i'};
  // The two ciphers were made from opposite halves of the same key pairs. The round trip succeeds
  // only if both derived the same keys and both calls pass the same additional data.
  EXPECT_EQ(viewerSide.open(cipher.seal(hello, aad), aad), hello);
}

}  // namespace
}  // namespace zanvo
