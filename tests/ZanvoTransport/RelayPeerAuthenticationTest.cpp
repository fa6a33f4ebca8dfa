/*
 * Drives authenticateRelayPeer over streams opened through a local relay double and judges each
 * end by its error text, the approval prompts it raised and what its trust store holds afterwards.
 * openSession registers, joins and polls, then builds one context per end; a test alters those
 * contexts before handing them to authenticateBoth, runViewerAgainst or run, which play them on
 * the shared loop_. In the hand-driven and reflecting fixtures one end is replaced by code that
 * writes raw bytes to the handshake stream. Coroutines put their outcome into an EndResult, and
 * the test body asserts on it once the loop returns. Identities and trust stores belong to the
 * fixture, so a second session in the same test meets the trust left by the first.
 */
#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoRelayProtocol/ControlEnvelopeCodec.hpp"
#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/PairingExchange.hpp"
#include "ZanvoTransport/RelayPeerAuthentication.hpp"
#include "ZanvoTransport/RelayServiceTLS.hpp"
#include "ZanvoTransport/RendezvousClient.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "support/relay/RelayServiceDouble.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RelayServiceDouble;

// Rethrows the stored exception to reach its what(), since an exception_ptr gives no direct access
// to the object. A null pointer skips the throw and yields "no error", so a comparison with an
// expected message fails readably when an end succeeded. Anything not derived from std::exception
// would leave this function as an exception.
std::string authTextOf(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
  return "no error";
}

// gtest's macros cannot sit inside a g++ 12 coroutine; coroutines record and
// the test body checks.
struct EndResult {
  // Once runEnd has finished, one of these two is set: peer when authentication returned, error
  // when it threw.
  std::optional<RelayVerifiedPeer> peer;
  std::exception_ptr error;
};

/// One relay session between a host and a viewer device, each with its own
/// identity and trust store, paired on the relay double.
class RelayPeerAuthenticationTest : public ::testing::Test {
 protected:
  // The anchors are set through a static call and so outlast the fixture object; the destructor
  // puts system trust back for whatever runs next. relay_ can be used here because members are
  // initialised before the constructor body runs.
  RelayPeerAuthenticationTest() { RelayServiceTLS::useTrustAnchors(relay_.caCertificatePEM()); }
  ~RelayPeerAuthenticationTest() override { RelayServiceTLS::useSystemTrust(); }

  // The contexts hold shared pointers to streams, identities and stores, so a copied context still
  // acts on the same session.
  struct Session {
    RelayAuthContext host;
    RelayAuthContext viewer;
  };

  /// Registers, joins and opens both relay streams the way the two ends do.
  /// A relay may announce other fingerprints than the devices' own.
  Session openSession(std::optional<DeviceFingerprint> announcedHost = {},
                      std::optional<DeviceFingerprint> announcedViewer = {}) {
    // Reads the fixture's identity and trust members at the time of the call, so a test that
    // replaces one of them gets the new one in its next session.
    return openSessionBetween(hostIdentity_, hostTrust_, viewerIdentity_, viewerTrust_, announcedHost, announcedViewer);
  }

  /// The same between any two devices.
  Session openSessionBetween(std::shared_ptr<const DeviceIdentity> hostIdentity, std::shared_ptr<TrustStore> hostTrust,
                             std::shared_ptr<const DeviceIdentity> viewerIdentity,
                             std::shared_ptr<TrustStore> viewerTrust, std::optional<DeviceFingerprint> announcedHost = {},
                             std::optional<DeviceFingerprint> announcedViewer = {}) {
    // New ephemeral keys on each call, so two sessions of the same devices do not share a
    // transcript.
    auto hostKey = X25519PrivateKey::generate();
    auto viewerKey = X25519PrivateKey::generate();
    RelayRegistrationParams reg;
    reg.baseURL = relay_.baseURL();
    // An announced fingerprint changes only what the service is told. The host's context further
    // down still carries hostIdentity and signs with it.
    reg.serverFingerprint = announcedHost.value_or(hostIdentity->fingerprint());
    reg.serverName = hostIdentity->commonName();
    reg.serverEphemeralPublicKey.assign(hostKey.publicKeyRaw().begin(), hostKey.publicKeyRaw().end());
    auto registered = loop_.run(RendezvousClient::registerSession(reg));
    RelayJoinParams join;
    join.baseURL = relay_.baseURL();
    join.sessionCode = registered.sessionCode;
    join.viewerFingerprint = announcedViewer.value_or(viewerIdentity->fingerprint());
    join.viewerName = viewerIdentity->commonName();
    join.viewerEphemeralPublicKey.assign(viewerKey.publicKeyRaw().begin(), viewerKey.publicKeyRaw().end());
    auto joined = loop_.run(RendezvousClient::joinSession(join));
    // Polled after the join, because the viewer's key and fingerprint are optional in the status
    // and the value() calls below throw while they are absent.
    auto status = loop_.run(RendezvousClient::fetchSessionStatus(relay_.baseURL(), registered.sessionId));

    // The viewer's side, from the join answer.
    auto hostPublic = StrictBase64::decode(joined.serverEphemeralPublicKeyBase64).value();
    DeviceFingerprint hostFingerprint(joined.serverFingerprint);
    // Both ciphers take the viewer's fingerprint before the host's, and both use the announced
    // values. The two ends therefore agree on the pair even when a test announces a fingerprint
    // that is not the device's own.
    RelaySessionCipher viewerCipher(viewerKey, hostPublic, join.viewerFingerprint, hostFingerprint,
                                    SessionRole::viewer);
    // Each end connects under its own role name and with its own ticket: the viewer's comes from
    // the join answer, the host's from the registration.
    auto viewerIO = ZanvoRelaySessionIO::make(
        loop_.executor(),
        RendezvousClient::makeWebSocketURL(relay_.baseURL(), joined.sessionId, "viewer", joined.viewerTicket),
        joined.sessionId, viewerCipher);
    // The host's side, from the status poll.
    auto viewerPublic = StrictBase64::decode(status.viewerEphemeralPublicKeyBase64.value()).value();
    DeviceFingerprint viewerFingerprint(status.viewerFingerprint.value());
    RelaySessionCipher hostCipher(hostKey, viewerPublic, viewerFingerprint, reg.serverFingerprint,
                                  SessionRole::server);
    auto hostIO = ZanvoRelaySessionIO::make(
        loop_.executor(),
        RendezvousClient::makeWebSocketURL(relay_.baseURL(), registered.sessionId, "server", registered.serverTicket),
        registered.sessionId, hostCipher);
    // Host key first and viewer key second in both calls. Each end puts its own public key in its
    // own place and the one it received in the other, so the transcripts are equal as long as the
    // service passed both keys on unchanged.
    auto transcriptHost = ZanvoRelaySessionIO::buildTranscript(registered.sessionId, hostKey.publicKeyRaw(),
                                                               viewerPublic);
    auto transcriptViewer = ZanvoRelaySessionIO::buildTranscript(joined.sessionId, hostPublic,
                                                                 viewerKey.publicKeyRaw());
    // Keeps both streams alive until the fixture is destroyed, even after the contexts that point
    // to them are gone.
    streams_.push_back(hostIO);
    streams_.push_back(viewerIO);
    Session session;
    // The expected fingerprint is the one the service reported for the other end, not one read
    // from the peer's identity object. That is how a false announcement reaches the context.
    session.host = RelayAuthContext{hostIO, hostIdentity, hostTrust, viewerFingerprint, transcriptHost, {}, 15};
    // Only the host's role is assigned; the viewer's context keeps the type's default.
    session.host.localRole = SessionRole::server;
    session.viewer =
        RelayAuthContext{viewerIO, viewerIdentity, viewerTrust, hostFingerprint, transcriptViewer, {}, 15};
    return session;
  }

  /// Runs both authentications at once and waits for both to end.
  std::pair<EndResult, EndResult> authenticateBoth(RelayAuthContext host, RelayAuthContext viewer) {
    EndResult hostResult, viewerResult;
    // The lambda captures nothing: parameters are kept in the coroutine frame, while captures
    // would live in the closure object. The results are passed by reference, which works because
    // this function's locals outlive the blocking run.
    loop_.run([](RelayAuthContext h, RelayAuthContext v, EndResult& hr, EndResult& vr) -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      // Both tasks start before either is waited for. Each end needs the other's proof, so running
      // them one after the other would leave the first waiting for a peer that has not begun.
      Task hostTask = Task::start(executor, runEnd(std::move(h), hr));
      Task viewerTask = Task::start(executor, runEnd(std::move(v), vr));
      co_await hostTask.wait();
      co_await viewerTask.wait();
    }(std::move(host), std::move(viewer), hostResult, viewerResult), 20s);
    return {hostResult, viewerResult};
  }

  // Catches everything, cancellation included, so a failure on one end neither stops the
  // surrounding coroutine nor hides the other end's outcome. The context is taken by value and
  // lives in this frame; result is a reference and must outlive the task.
  static asio::awaitable<void> runEnd(RelayAuthContext context, EndResult& result) {
    try {
      result.peer = co_await authenticateRelayPeer(std::move(context));
    } catch (...) {
      result.error = std::current_exception();
    }
  }

  // The handler keeps a reference to asked, so that vector must outlive the authentication, while
  // answer is copied. The challenge is recorded before the answer is given, so a refused prompt
  // counts too. One vector may serve both ends when a test only wants to know whether anybody was
  // asked.
  static RelayApprovalHandler recordingHandler(std::vector<PairingChallenge>& asked, bool answer) {
    return [&asked, answer](PairingChallenge challenge) -> asio::awaitable<bool> {
      asked.push_back(challenge);
      co_return answer;
    };
  }

  /// A first contact that both users approve: both ends authenticate, and
  /// each was asked once, with the same code.
  struct FirstContact {
    Session session;
    EndResult host, viewer;
    std::vector<PairingChallenge> hostAsked, viewerAsked;
  };
  FirstContact approveFirstContact() {
    FirstContact contact{openSession(), {}, {}, {}, {}};
    contact.session.host.approvalHandler = recordingHandler(contact.hostAsked, true);
    contact.session.viewer.approvalHandler = recordingHandler(contact.viewerAsked, true);
    std::tie(contact.host, contact.viewer) = authenticateBoth(contact.session.host, contact.session.viewer);
    // The ASSERT macros leave the enclosing function with a plain return, which does not compile
    // in a function that returns a value, hence the lambda. A failure leaves only the lambda, so
    // callers check HasFatalFailure before they touch peer or index the prompt lists.
    [&] {
      ASSERT_TRUE(contact.host.peer) << authTextOf(contact.host.error);
      ASSERT_TRUE(contact.viewer.peer) << authTextOf(contact.viewer.error);
      ASSERT_EQ(contact.hostAsked.size(), 1u);
      ASSERT_EQ(contact.viewerAsked.size(), 1u);
      EXPECT_EQ(contact.hostAsked[0].verificationCode, contact.viewerAsked[0].verificationCode);
    }();
    return contact;
  }

  // Declaration order matters here. The trust stores take loop_'s executor when they are
  // initialised, and members are destroyed in reverse, so the streams and stores let go of their
  // objects before loop_ and relay_ end.
  RelayServiceDouble relay_;
  IoContextMainActor loop_;
  std::shared_ptr<const DeviceIdentity> hostIdentity_ = DeviceIdentityStore::createEphemeral("Studio Host");
  std::shared_ptr<const DeviceIdentity> viewerIdentity_ = DeviceIdentityStore::createEphemeral("Laptop Viewer");
  // One store per end, so a test can tell which device has saved the other.
  std::shared_ptr<TrustStore> hostTrust_ = std::make_shared<TrustStore>(loop_.executor(), std::nullopt);
  std::shared_ptr<TrustStore> viewerTrust_ = std::make_shared<TrustStore>(loop_.executor(), std::nullopt);
  std::vector<std::shared_ptr<ZanvoRelaySessionIO>> streams_;
};

TEST_F(RelayPeerAuthenticationTest, FirstContactIsApprovedOnBothEndsThenPinningAloneAdmits) {
  auto contact = approveFirstContact();
  ASSERT_FALSE(HasFatalFailure());
  auto& [session, host, viewer, hostAsked, viewerAsked] = contact;
  EXPECT_EQ(host.peer->fingerprint, viewerIdentity_->fingerprint());
  EXPECT_EQ(host.peer->displayName, "Laptop Viewer");
  EXPECT_EQ(viewer.peer->fingerprint, hostIdentity_->fingerprint());
  // Not the code of the transcript alone: both nonces of the exchange are in it.
  EXPECT_NE(hostAsked[0].verificationCode,
            DeviceFingerprint::pairingCode(hostIdentity_->fingerprint(), viewerIdentity_->fingerprint(),
                                           session.host.transcript));
  EXPECT_EQ(hostAsked[0].peerDisplayName, "Laptop Viewer");

  // The session goes on over the authenticated streams: hello, acknowledgement, RFB.
  const std::string marker = "HELLO-PLAINTEXT-MARKER";
  Bytes hello = ControlEnvelopeCodec::encodeJSON(nlohmann::json{{"hello", marker}});
  Bytes ack = ControlEnvelopeCodec::encodeJSON(nlohmann::json{{"ack", true}});
  Bytes rfb = bytesOf("RFB 003.008\n");
  Bytes gotHello, gotAck, gotRFB;
  // The turns alternate within a single coroutine, and each receiveExact takes its length from the
  // buffer that was sent. A byte left over from authentication would shift the data and show up in
  // the comparisons below.
  loop_.run([&]() -> asio::awaitable<void> {
    co_await host.peer->io->send(hello);
    gotHello = co_await viewer.peer->io->receiveExact(hello.size());
    co_await viewer.peer->io->send(ack);
    gotAck = co_await host.peer->io->receiveExact(ack.size());
    co_await host.peer->io->send(rfb);
    gotRFB = co_await viewer.peer->io->receiveExact(rfb.size());
  }());
  EXPECT_EQ(gotHello, hello);
  EXPECT_EQ(gotAck, ack);
  EXPECT_EQ(gotRFB, rfb);
  // std::search returns the end iterator when a text does not occur, so equality with end() means
  // the relay forwarded no readable copy of it. The text is streamed into the message to name the
  // one that was found.
  const Bytes seen = relay_.forwardedBytes();
  for (const std::string& plain : {marker, std::string("RFB 003.008"), std::string("certificateDERBase64"),
                                   std::string("ready")}) {
    EXPECT_EQ(std::search(seen.begin(), seen.end(), plain.begin(), plain.end()), seen.end()) << plain;
  }
  // Approval wrote each device into the other's store. The second session depends on exactly this
  // state.
  bool hostTrusts = loop_.run(hostTrust_->isTrusted(viewerIdentity_->fingerprint()));
  bool viewerTrusts = loop_.run(viewerTrust_->isTrusted(hostIdentity_->fingerprint()));
  EXPECT_TRUE(hostTrusts);
  EXPECT_TRUE(viewerTrusts);

  // A second session: nobody is asked.
  auto second = openSession();
  std::vector<PairingChallenge> askedAgain;
  // These handlers answer false, so a prompt would both appear in askedAgain and fail the pairing.
  // Success together with an empty list shows that the stored entries alone let both ends in.
  second.host.approvalHandler = recordingHandler(askedAgain, false);
  second.viewer.approvalHandler = recordingHandler(askedAgain, false);
  auto [host2, viewer2] = authenticateBoth(second.host, second.viewer);
  EXPECT_TRUE(host2.peer) << authTextOf(host2.error);
  EXPECT_TRUE(viewer2.peer) << authTextOf(viewer2.error);
  EXPECT_TRUE(askedAgain.empty());
}

TEST_F(RelayPeerAuthenticationTest, ARefusedApprovalFailsThatEndAndClosesThePeersWait) {
  auto session = openSession();
  std::vector<PairingChallenge> hostAsked, viewerAsked;
  session.host.approvalHandler = recordingHandler(hostAsked, true);
  session.viewer.approvalHandler = recordingHandler(viewerAsked, false);
  auto [host, viewer] = authenticateBoth(session.host, session.viewer);
  EXPECT_EQ(authTextOf(viewer.error), "Pairing rejected for device " + hostIdentity_->fingerprint().shortID());
  // The host had approved and was left waiting, so it learns only that the stream ended. A
  // readiness message of false gives another text, "Peer rejected pairing", as the "readiness
  // false" case further down shows for a viewer.
  EXPECT_EQ(authTextOf(host.error), "Remote peer closed the connection");
  bool viewerTrusts = loop_.run(viewerTrust_->isTrusted(hostIdentity_->fingerprint()));
  EXPECT_FALSE(viewerTrusts);
}

TEST_F(RelayPeerAuthenticationTest, AnUntrustedPeerWithoutAHandlerIsRefused) {
  auto session = openSession();
  std::vector<PairingChallenge> hostAsked;
  session.host.approvalHandler = recordingHandler(hostAsked, true);
  auto [host, viewer] = authenticateBoth(session.host, session.viewer);
  // The viewer's handler was left unset, so there is nobody to ask about an unknown device. That
  // is an error of its own, worded differently from a prompt answered with no.
  EXPECT_EQ(authTextOf(viewer.error), "Untrusted peer device " + hostIdentity_->fingerprint().shortID());
  // Pins the length of the short form that the error texts show: nine characters.
  EXPECT_EQ(hostIdentity_->fingerprint().shortID().size(), 9u);
}

TEST_F(RelayPeerAuthenticationTest, AProofForAnotherDeviceIsAMismatch) {
  auto session = openSession();
  auto other = DeviceIdentityStore::createEphemeral("Someone Else");
  // The host's proof itself is in order; only the viewer's expectation is changed. The error names
  // the presented fingerprint first and the expected one second. It also shows the order of the
  // checks: the viewer has neither a stored entry nor a handler for this peer, yet the mismatch is
  // what it reports.
  session.viewer.expectedFingerprint = other->fingerprint();
  auto [host, viewer] = authenticateBoth(session.host, session.viewer);
  EXPECT_EQ(authTextOf(viewer.error), "Control hello fingerprint " + hostIdentity_->fingerprint().shortID() +
                                      " did not match authenticated TLS certificate " +
                                      other->fingerprint().shortID());
}

TEST_F(RelayPeerAuthenticationTest, ATranscriptWithTheKeysSwappedFailsTheSignature) {
  auto session = openSession();
  // One flipped bit is enough. The viewer verifies against its own unchanged transcript, so a
  // signature made over the altered copy cannot match.
  session.host.transcript[0] ^= 0x01;  // the host signs something else
  auto [host, viewer] = authenticateBoth(session.host, session.viewer);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The detail
  // after the last colon is left open.
  EXPECT_EQ(authTextOf(viewer.error).rfind("Invalid peer TLS certificate: Peer transcript signature failed: ", 0), 0u)
      << authTextOf(viewer.error);
}

/// A peer driven by hand: it sends what the test says and then stays silent.
class HandDrivenPeerTest : public RelayPeerAuthenticationTest {
 protected:
  // Builds the proof a genuine host would send. The signature covers the server role, the session
  // transcript and both fingerprints, host first, so it does not hold for the other role or
  // another session. The final 1 is approvalReadinessVersion, which makes the viewer go through
  // the pairing exchange and then wait for readiness.
  RelayIdentityProof validHostProof(const Session& session) {
    auto signature = hostIdentity_->signTranscript(buildRoleTranscript(
        SessionRole::server, session.host.transcript, hostIdentity_->fingerprint(), viewerIdentity_->fingerprint()));
    return {StrictBase64::encode(hostIdentity_->certificateDER()), StrictBase64::encode(signature), 1};
  }

  /// What the hand-driven host does once its proof is out.
  using HostScript = std::function<asio::awaitable<void>(std::shared_ptr<ZanvoStreamIO>, PairingExchangeInputs)>;

  /// The host's half of the pairing exchange, played honestly.
  static asio::awaitable<void> playHonestHost(std::shared_ptr<ZanvoStreamIO> raw, PairingExchangeInputs inputs) {
    // The order is the point of the exchange: the host commits to its nonce before it sees the
    // viewer's and reveals it only afterwards, so neither side can pick a nonce to suit the
    // other's. The script ends with the reveal and sends no readiness; a test that needs one
    // supplies it through afterExchange.
    HostPairingExchange exchange(std::move(inputs), PairingNonces::randomNonce());
    Bytes commitment = exchange.commitmentRecord();
    co_await raw->send(std::move(commitment));
    const Bytes nonce = co_await raw->receiveExact(PairingRecord::wireBytes);
    Bytes reveal = exchange.receive(nonce);
    co_await raw->send(std::move(reveal));
  }

  // The three values both ends feed into the exchange: host fingerprint, viewer fingerprint, and
  // the transcript as channel binding. Swapping the first two gives a different commitment, which
  // one of the cases below uses.
  PairingExchangeInputs inputsOf(const Session& session) {
    return {hostIdentity_->fingerprint(), viewerIdentity_->fingerprint(), session.host.transcript};
  }

  /// Sends `beforeExchange`, plays `script` (none: stays silent) against the
  /// viewer's exchange, then sends `afterExchange`.
  EndResult runViewerAgainst(Session& session, std::vector<Bytes> beforeExchange, HostScript script = {},
                             std::vector<Bytes> afterExchange = {}) {
    EndResult result;
    loop_.run([](RelayAuthContext v, std::shared_ptr<ZanvoRelaySessionIO> hostIO, std::vector<Bytes> before,
                 HostScript play, PairingExchangeInputs inputs, std::vector<Bytes> after,
                 EndResult& r) -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      // Raw bytes have to go through the handshake stream. The session stream refuses to send
      // while its peer is not authenticated, as ReflectingRelayTest checks.
      auto raw = hostIO->handshakeStream();
      // An empty list leaves the viewer without any proof, which is how the proof time-out is
      // provoked.
      for (auto& bytes : before) co_await raw->send(bytes);
      Task viewerTask = Task::start(executor, runEnd(std::move(v), r));
      try {
        // The viewer's envelope has to be read off before the script runs: scripts read records of
        // PairingRecord::wireBytes, and would otherwise take the start of the envelope for the
        // viewer's nonce.
        if (play) {
          // The viewer's own proof comes first.
          Bytes header = co_await raw->receiveExact(ControlEnvelopeCodec::headerBytes);
          (void)co_await raw->receiveExact(ControlEnvelopeCodec::decodeLength(header));
          co_await play(raw, std::move(inputs));
        }
        // Reached only when the script ran to its end. If the viewer has already closed, the
        // script or this send throws, and the verdict is left to the viewer's own result.
        for (auto& bytes : after) co_await raw->send(bytes);
      } catch (const std::exception&) {
        // The viewer refused and closed first.
      }
      // Waited for outside the try block, so the viewer's result is complete even when the script
      // broke off early.
      co_await viewerTask.wait();
    }(session.viewer, session.host.io, std::move(beforeExchange), std::move(script), inputsOf(session),
      std::move(afterExchange), result), 20s);
    return result;
  }
};

TEST_F(HandDrivenPeerTest, APeerThatNeverSendsItsProofTimesOut) {
  auto session = openSession();
  session.viewer.networkTimeoutSeconds = 0.4;
  const auto start = std::chrono::steady_clock::now();
  auto viewer = runViewerAgainst(session, {});
  EXPECT_EQ(authTextOf(viewer.error), "Session initialization timed out during relay identity proof");
  // The limit is 0.4 s. Asking for 350 ms leaves 50 ms of slack for the clock and still shows that
  // the viewer waited instead of failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  bool closed = false;
  try {
    // Sends a single byte after the failure. It must throw a TransportError, because a session
    // that timed out may not carry data.
    loop_.run(session.viewer.io->send(Bytes(1, 1)));
  } catch (const TransportError&) {
    closed = true;
  }
  EXPECT_TRUE(closed);
}

TEST_F(HandDrivenPeerTest, APeerThatNeverGetsReadyTimesOut) {
  auto session = openSession();
  session.viewer.readinessTimeoutSeconds = 0.4;
  // With the host already in the store the viewer needs no prompt and no handler, so the wait for
  // the host's readiness is the stage that is left to run out.
  loop_.run(viewerTrust_->trust(TrustedPeer{hostIdentity_->fingerprint(), "Studio Host", {}, {}, true}));
  auto viewer = runViewerAgainst(session, {ControlEnvelopeCodec::encode(validHostProof(session))}, playHonestHost);
  EXPECT_EQ(authTextOf(viewer.error), "Session initialization timed out during peer approval");
}

TEST_F(HandDrivenPeerTest, ProofAnswersThatFailTheirChecks) {
  struct Case {
    const char* name;
    // Turns a valid proof into the bytes to send, so a case can spoil one detail and leave the
    // rest correct.
    std::function<std::vector<Bytes>(RelayIdentityProof)> sends;
    bool playsExchange;
    // Sent once the script is over. The readiness message belongs here because the viewer reads it
    // only after the pairing exchange.
    std::vector<Bytes> afterExchange;
    std::string expected;
  };
  // The oversized case sends nothing but a header. 00 00 40 01, read with the high byte first, is
  // 0x40 * 256 + 1 = 16385, one more than the limit of 16384. No body follows, so the viewer has
  // to refuse on the length alone, before it waits for the content.
  const Case cases[] = {
      {"line break in the signature",
       [](RelayIdentityProof p) {
         // The break goes in after four characters, on the boundary of a base64 group, so the
         // character itself is what the decoder objects to and not a disturbed group.
         p.signatureBase64.insert(4, "\n");
         return std::vector<Bytes>{ControlEnvelopeCodec::encode(p)};
       },
       false, {}, "Invalid peer TLS certificate: Invalid base64 encoding in relay identity proof"},
      {"readiness false",
       [](RelayIdentityProof p) { return std::vector<Bytes>{ControlEnvelopeCodec::encode(p)}; }, true,
       {ControlEnvelopeCodec::encode(PeerApprovalReadiness{false})}, "Network connection failed: Peer rejected pairing"},
      {"oversized envelope",
       [](RelayIdentityProof) { return std::vector<Bytes>{Bytes{0, 0, 0x40, 0x01}}; }, false, {},
       "Control envelope size 16385 exceeds limit 16384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = openSession();
    // Storing the host first rules out an error about an unknown device. It spares the viewer the
    // prompt but not the exchange: the readiness case still has to play the host's half before its
    // message is read.
    loop_.run(viewerTrust_->trust(TrustedPeer{hostIdentity_->fingerprint(), "Studio Host", {}, {}, true}));
    auto viewer = runViewerAgainst(session, c.sends(validHostProof(session)),
                                   c.playsExchange ? HostScript(playHonestHost) : HostScript(), c.afterExchange);
    EXPECT_EQ(authTextOf(viewer.error), c.expected);
  }
}

TEST_F(HandDrivenPeerTest, AProofWithoutReadinessSkipsTheExchange) {
  // An absent version and a version the viewer does not know, here 2, must act alike. No
  // afterExchange is passed, so success also shows that the viewer does not wait for a readiness
  // message from such a host.
  for (std::optional<int64_t> version : {std::optional<int64_t>(), std::optional<int64_t>(2)}) {
    auto session = openSession();
    loop_.run(viewerTrust_->trust(TrustedPeer{hostIdentity_->fingerprint(), "Studio Host", {}, {}, true}));
    auto proof = validHostProof(session);
    proof.approvalReadinessVersion = version;
    auto viewer = runViewerAgainst(session, {ControlEnvelopeCodec::encode(proof)}, playHonestHost);
    EXPECT_TRUE(viewer.peer) << authTextOf(viewer.error);
  }
}

TEST_F(HandDrivenPeerTest, CancellingDuringTheProofExchangeIsNotATimeOut) {
  auto session = openSession();
  EndResult result;
  loop_.run([](RelayAuthContext v, EndResult& r) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    Task viewerTask = Task::start(executor, runEnd(std::move(v), r));
    // Gives the viewer time to get into its wait for a proof; nobody acts for the host in this
    // test, so none arrives.
    co_await sleepFor(300ms);
    viewerTask.cancel();
    co_await viewerTask.wait();
  }(session.viewer, result), 10s);
  // Checks the kind of exception and not its text: the cancellation has to come out as such and
  // not be turned into the proof time-out.
  EXPECT_TRUE(Task::isCancellation(result.error)) << authTextOf(result.error);
}

}  // namespace
}  // namespace zanvo

namespace zanvo {
namespace {

TEST_F(RelayPeerAuthenticationTest, EndsThatBothClaimOneRoleRefuseEachOther) {
  auto session = openSession();
  // The host keeps its key and the shared transcript; only the role changes. Each end now signs as
  // viewer while it checks its peer's proof as a server's, so verification fails on both sides.
  session.host.localRole = SessionRole::viewer;
  // Each device is stored on the other side beforehand, so the refusal cannot come from a missing
  // approval.
  loop_.run(hostTrust_->trust(TrustedPeer{viewerIdentity_->fingerprint(), "Laptop Viewer", {}, {}, true}));
  loop_.run(viewerTrust_->trust(TrustedPeer{hostIdentity_->fingerprint(), "Studio Host", {}, {}, true}));
  auto [host, viewer] = authenticateBoth(session.host, session.viewer);
  for (const auto* end : {&host, &viewer}) {
    EXPECT_FALSE(end->peer);
    EXPECT_EQ(authTextOf(end->error).rfind("Invalid peer TLS certificate: Peer transcript signature failed", 0), 0u)
        << authTextOf(end->error);
  }
}

/// The rendezvous and relay in one hostile hand: it announces the victim's
/// own fingerprint as the peer's, joins with an ephemeral key of its own,
/// and sends every envelope the victim writes straight back to it.
class ReflectingRelayTest : public RelayPeerAuthenticationTest {
 protected:
  struct Outcome {
    EndResult victim;
    std::size_t envelopesFromVictim = 0;
  };

  static asio::awaitable<void> reflect(std::shared_ptr<ZanvoStreamIO> relaySide, std::size_t* count) {
    try {
      // The loop has no exit of its own. It ends when the stream closes and a pending read or send
      // throws, which the empty catch turns into a normal return.
      for (;;) {
        Bytes header = co_await relaySide->receiveExact(ControlEnvelopeCodec::headerBytes);
        Bytes body = co_await relaySide->receiveExact(ControlEnvelopeCodec::decodeLength(header));
        // Counted only when header and body have both arrived, so an envelope that was cut off
        // does not add to the total.
        ++*count;
        // Header and body are joined again and go back in one send, byte for byte as the victim
        // wrote them.
        Bytes envelope = header;
        envelope.insert(envelope.end(), body.begin(), body.end());
        co_await relaySide->send(std::move(envelope));
      }
    } catch (const std::exception&) {
    }
  }

  Outcome run(RelayAuthContext victim, std::shared_ptr<ZanvoRelaySessionIO> relaySide) {
    Outcome outcome;
    loop_.run([](RelayAuthContext v, std::shared_ptr<ZanvoStreamIO> mirror, Outcome& o) -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      // The mirror starts before the victim, so it is there for the first envelope. It writes
      // through a pointer into the outcome, which is why the task has to be finished before this
      // coroutine ends.
      Task mirrorTask = Task::start(executor, reflect(mirror, &o.envelopesFromVictim));
      co_await runEnd(std::move(v), o.victim);
      // Closing comes before the wait: the mirror leaves its loop only on an exception, and
      // waiting on a stream that is still open could go on without end.
      co_await mirror->close();
      co_await mirrorTask.wait();
    }(std::move(victim), relaySide->handshakeStream(), outcome), 20s);
    return outcome;
  }
};

TEST_F(ReflectingRelayTest, AReflectedProofIsRefusedInEitherRoleTrustedOrNot) {
  struct Case {
    const char* name;
    bool victimIsViewer;
    bool ownFingerprintTrusted;
  } cases[] = {
      {"viewer, own fingerprint not trusted", true, false},
      {"viewer, own fingerprint trusted", true, true},
      {"host, own fingerprint not trusted", false, false},
      {"host, own fingerprint trusted", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& victimIdentity = c.victimIsViewer ? viewerIdentity_ : hostIdentity_;
    // A store of its own for each case, so an entry made in one case cannot change the next.
    auto store = std::make_shared<TrustStore>(loop_.executor(), std::nullopt);
    if (c.ownFingerprintTrusted) {
      // As after this device's viewer once reached its own host.
      loop_.run(store->trust(TrustedPeer{victimIdentity->fingerprint(), victimIdentity->commonName(), {}, {}, true}));
    }
    // The relay announces the victim itself as the other end.
    auto session = c.victimIsViewer ? openSession(viewerIdentity_->fingerprint(), std::nullopt)
                                    : openSession(std::nullopt, hostIdentity_->fingerprint());
    // Only the victim's context is used. Of the other end just the stream is taken, which stands
    // for the relay holding the second leg.
    RelayAuthContext victim = c.victimIsViewer ? session.viewer : session.host;
    auto relaySide = c.victimIsViewer ? session.host.io : session.viewer.io;
    // Makes sure the false announcement reached the context. Otherwise the fingerprint comparison
    // would fail first and the signature check would not be tested.
    ASSERT_EQ(victim.expectedFingerprint, victimIdentity->fingerprint());
    victim.localIdentity = victimIdentity;
    victim.trustStore = store;
    std::vector<PairingChallenge> asked;
    victim.approvalHandler = recordingHandler(asked, true);
    auto outcome = run(victim, relaySide);
    EXPECT_FALSE(outcome.victim.peer);
    // The reflected proof was signed in the victim's own role, and the victim checks it in the
    // opposite one. It therefore fails although certificate, key and expected fingerprint all
    // belong together. The text also shows that the signature is checked before the test for the
    // device's own identity.
    EXPECT_EQ(authTextOf(outcome.victim.error).rfind("Invalid peer TLS certificate: Peer transcript signature failed", 0),
              0u)
        << authTextOf(outcome.victim.error);
    EXPECT_TRUE(asked.empty());
    // Only the proof left the victim: no readiness, no session byte.
    EXPECT_EQ(outcome.envelopesFromVictim, 1u);
    // And the stream, which its caller closes after the failure, carries no
    // session byte meanwhile.
    std::exception_ptr afterwards;
    try {
      loop_.run(victim.io->send(Bytes(1, 1)));
    } catch (...) {
      afterwards = std::current_exception();
    }
    // The text shows that the stream's own check stopped the send, not the mirror having closed
    // its end.
    EXPECT_EQ(authTextOf(afterwards), "Network connection failed: the relay peer is not authenticated");
  }
}

TEST_F(RelayPeerAuthenticationTest, APeerWithThisDevicesOwnIdentityIsRefusedEvenWhenTrusted) {
  // The viewer runs with the host's own identity: a relay that could use the
  // host's key still gets nothing from the host.
  auto session = openSession(std::nullopt, hostIdentity_->fingerprint());
  // The viewer now signs correctly, in the viewer role, with a certificate that matches the
  // announced fingerprint. Signature and fingerprint checks both pass, which leaves the comparison
  // with the host's own identity to refuse it.
  session.viewer.localIdentity = hostIdentity_;
  loop_.run(hostTrust_->trust(TrustedPeer{hostIdentity_->fingerprint(), "Studio Host", {}, {}, true}));
  std::vector<PairingChallenge> asked;
  // The handler would say yes, so together with the stored entry above it shows that neither trust
  // nor a willing user overrides the refusal.
  session.host.approvalHandler = recordingHandler(asked, true);
  auto [host, viewer] = authenticateBoth(session.host, session.viewer);
  EXPECT_EQ(authTextOf(host.error), "Invalid peer TLS certificate: Peer presented this device's own identity");
  EXPECT_TRUE(asked.empty());
}

TEST_F(RelayPeerAuthenticationTest, APeerThatRefusesWithdrawsThisEndsOpenPrompt) {
  auto session = openSession();
  int withdrawn = 0;
  // Sleeps for 30 s against a bound of 5 s for the whole run, so the test can pass only if the
  // prompt is cancelled from outside.
  session.viewer.approvalHandler = [&withdrawn](PairingChallenge) -> asio::awaitable<bool> {
    try {
      co_await sleepFor(30s);
    } catch (const CancellationError&) {
      ++withdrawn;
      // The cancellation has to go on. Swallowed here, it would fall through to co_return true and
      // count as an approval.
      throw;
    }
    co_return true;
  };
  // The delay of 200 ms gives the viewer's prompt time to open before the host refuses.
  session.host.approvalHandler = [](PairingChallenge) -> asio::awaitable<bool> {
    co_await sleepFor(200ms);
    co_return false;
  };
  const auto began = std::chrono::steady_clock::now();
  auto [host, viewer] = authenticateBoth(session.host, session.viewer);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(withdrawn, 1);
  EXPECT_EQ(authTextOf(host.error), "Pairing rejected for device " + viewerIdentity_->fingerprint().shortID());
  // The viewer reports the closed connection that caused the withdrawal, not the cancellation its
  // handler saw.
  EXPECT_EQ(authTextOf(viewer.error), "Remote peer closed the connection");
  EXPECT_FALSE(loop_.run(viewerTrust_->isTrusted(hostIdentity_->fingerprint())));
}

}  // namespace
}  // namespace zanvo

namespace zanvo {
namespace {

TEST_F(RelayPeerAuthenticationTest, EachRelaySessionOfTheSamePairShowsItsOwnCode) {
  std::vector<std::string> codes;
  // The identities stay the same in both rounds, so a difference between the codes cannot come
  // from the fingerprints.
  for (int round = 0; round < 2; ++round) {
    // Fresh stores: each round is a first contact of the same two devices.
    hostTrust_ = std::make_shared<TrustStore>(loop_.executor(), std::nullopt);
    viewerTrust_ = std::make_shared<TrustStore>(loop_.executor(), std::nullopt);
    auto contact = approveFirstContact();
    ASSERT_FALSE(HasFatalFailure());
    codes.push_back(contact.hostAsked[0].verificationCode);
  }
  // Fresh ephemeral keys give a fresh code (a repeat has odds of 1 in 10^6).
  EXPECT_NE(codes[0], codes[1]);
}

}  // namespace
}  // namespace zanvo

namespace zanvo {
namespace {

TEST_F(HandDrivenPeerTest, OurViewerRefusesAHostThatBreaksTheExchange) {
  struct Case {
    const char* name;
    HostScript script;
    std::string expected;
  };
  // Encodes a well-formed commitment for whatever inputs it is given, so the cases below differ in
  // order or content and not in the record format.
  const auto commitmentOf = [](const PairingExchangeInputs& inputs, const Bytes& nonce) {
    return PairingRecord::encode(PairingRecordType::commitment,
                                 PairingNonces::commitment(nonce, inputs.host, inputs.viewer, inputs.channelBinding));
  };
  // Commits to one nonce (for the roles as given, or swapped) and reveals another.
  const auto commitThenReveal = [commitmentOf](uint8_t committed, uint8_t revealed, bool swapRoles) -> HostScript {
    // The first two arguments are fill bytes. commitThenReveal(1, 2, false) commits to 32 bytes of
    // 1 and reveals 32 bytes of 2. commitThenReveal(1, 1, true) reveals the very nonce it
    // committed to, but the commitment was computed with host and viewer exchanged. Both end in
    // the mismatch error.
    return [=](std::shared_ptr<ZanvoStreamIO> raw, PairingExchangeInputs inputs) -> asio::awaitable<void> {
      if (swapRoles) std::swap(inputs.host, inputs.viewer);
      Bytes commitment = commitmentOf(inputs, Bytes(32, committed));
      co_await raw->send(std::move(commitment));
      (void)co_await raw->receiveExact(PairingRecord::wireBytes);
      Bytes reveal = PairingRecord::encode(PairingRecordType::hostNonce, Bytes(32, revealed));
      co_await raw->send(std::move(reveal));
    };
  };
  const std::string outOfOrder = "Invalid peer TLS certificate: Pairing exchange out of order";
  const std::string mismatch = "Invalid peer TLS certificate: Pairing commitment does not match the host's nonce";
  const Case cases[] = {
      {"a nonce that does not open the commitment", commitThenReveal(1, 2, false), mismatch},
      {"a commitment made for the other direction", commitThenReveal(1, 1, true), mismatch},
      {"its nonce before the commitment",
       [](std::shared_ptr<ZanvoStreamIO> raw, PairingExchangeInputs) -> asio::awaitable<void> {
         // A valid record in the wrong place: the viewer expects a commitment first, and the
         // record's type alone is enough to refuse it.
         Bytes reveal = PairingRecord::encode(PairingRecordType::hostNonce, Bytes(32, 1));
         co_await raw->send(std::move(reveal));
       },
       outOfOrder},
      {"its nonce in the commitment's frame",
       [commitmentOf](std::shared_ptr<ZanvoStreamIO> raw, PairingExchangeInputs inputs) -> asio::awaitable<void> {
         // Both records leave in one send, before the viewer has given its nonce. If the viewer
         // kept the second for later, the host would have revealed without waiting its turn, so
         // extra bytes behind the commitment count as out of order.
         Bytes both = commitmentOf(inputs, Bytes(32, 1));
         const Bytes reveal = PairingRecord::encode(PairingRecordType::hostNonce, Bytes(32, 1));
         both.insert(both.end(), reveal.begin(), reveal.end());
         co_await raw->send(std::move(both));
       },
       outOfOrder},
      {"the commitment twice",
       [commitmentOf](std::shared_ptr<ZanvoStreamIO> raw, PairingExchangeInputs inputs) -> asio::awaitable<void> {
         Bytes commitment = commitmentOf(inputs, Bytes(32, 1));
         co_await raw->send(commitment);
         (void)co_await raw->receiveExact(PairingRecord::wireBytes);
         // The second commitment arrives after the viewer's nonce, where only the reveal is due.
         // Being identical to the first does not help it.
         co_await raw->send(std::move(commitment));
       },
       outOfOrder},
      {"the busy answer",
       [](std::shared_ptr<ZanvoStreamIO> raw, PairingExchangeInputs) -> asio::awaitable<void> {
         // A busy record may stand in place of the commitment. The viewer reports it as a host
         // with too many requests and not as a broken exchange.
         Bytes busy = PairingRecord::encode(PairingRecordType::hostBusy, Bytes(32, 0));
         co_await raw->send(std::move(busy));
       },
       "Network connection failed: The host has had too many new pairing requests. Try again in a minute."},
      {"silence", nullptr, "Session initialization timed out during pairing exchange"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = openSession();
    // Half a second keeps the silent case short. Its null script makes an empty HostScript, so
    // runViewerAgainst sends the proof and nothing more.
    session.viewer.pairingExchangeTimeoutSeconds = 0.5;
    std::vector<PairingChallenge> asked;
    // This handler would approve, and the viewer's store does not know the host. An empty list
    // afterwards therefore means the exchange has to succeed before the user is asked.
    session.viewer.approvalHandler = recordingHandler(asked, true);
    auto viewer = runViewerAgainst(session, {ControlEnvelopeCodec::encode(validHostProof(session))}, c.script);
    EXPECT_EQ(authTextOf(viewer.error), c.expected);
    EXPECT_TRUE(asked.empty()) << "a broken exchange shows no prompt";
    EXPECT_FALSE(loop_.run(viewerTrust_->isTrusted(hostIdentity_->fingerprint())));
  }
}

TEST_F(HandDrivenPeerTest, OurHostRefusesAViewerThatSpeaksOutOfTurnBeforeItReveals) {
  struct Case {
    const char* name;
    bool nonceWithProof;
    // Null when the viewer has nothing to answer; the reader below then only listens.
    std::function<Bytes(const Bytes& nonce)> answer;  // to the commitment
    std::string expected;
  };
  const std::string outOfOrder = "Invalid peer TLS certificate: Pairing exchange out of order";
  // The short nonce ends in a time-out and not in an order error: 20 bytes are less than one
  // record, which carries 32 bytes of nonce alone, so the host goes on waiting for the rest until
  // its 0.5 s are over.
  const Case cases[] = {
      {"its nonce in the proof's frame", true, nullptr, outOfOrder},
      {"its nonce twice", false,
       [](const Bytes& nonce) {
         // Two copies in one send. The first is a correct answer; the second is what the host must
         // object to before it reveals its nonce.
         Bytes twice = nonce;
         twice.insert(twice.end(), nonce.begin(), nonce.end());
         return twice;
       },
       outOfOrder},
      {"a record of the host's type", false,
       [](const Bytes&) { return PairingRecord::encode(PairingRecordType::hostNonce, Bytes(32, 3)); }, outOfOrder},
      {"a short nonce", false, [](const Bytes& nonce) { return Bytes(nonce.begin(), nonce.begin() + 20); },
       "Session initialization timed out during pairing exchange"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = openSession();
    session.host.pairingExchangeTimeoutSeconds = 0.5;
    std::vector<PairingChallenge> asked;
    session.host.approvalHandler = recordingHandler(asked, true);
    // Signed in the viewer's role, yet the fingerprints stay in the same order as for the host:
    // host first, viewer second.
    const auto signature = viewerIdentity_->signTranscript(buildRoleTranscript(
        SessionRole::viewer, session.viewer.transcript, hostIdentity_->fingerprint(), viewerIdentity_->fingerprint()));
    const RelayIdentityProof proof{StrictBase64::encode(viewerIdentity_->certificateDER()),
                                   StrictBase64::encode(signature), 1};
    const Bytes nonce = PairingRecord::encode(PairingRecordType::viewerNonce, PairingNonces::randomNonce());
    Bytes first = ControlEnvelopeCodec::encode(proof);
    // Appended to the proof so that both go out in one send, before the host has committed to
    // anything.
    if (c.nonceWithProof) first.insert(first.end(), nonce.begin(), nonce.end());
    EndResult host;
    std::vector<Bytes> heard;
    loop_.run([](RelayAuthContext h, std::shared_ptr<ZanvoRelaySessionIO> viewerIO, Bytes first,
                 std::function<Bytes(const Bytes&)> answer, Bytes nonce, EndResult& r,
                 std::vector<Bytes>& heard) -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto raw = viewerIO->handshakeStream();
      Task hostTask = Task::start(executor, runEnd(std::move(h), r));
      co_await raw->send(std::move(first));
      try {
        // The host's proof, then whatever pairing records it sends.
        Bytes header = co_await raw->receiveExact(ControlEnvelopeCodec::headerBytes);
        (void)co_await raw->receiveExact(ControlEnvelopeCodec::decodeLength(header));
        // A host that refuses at once may send no record. The read then throws and heard stays
        // empty, which the check at the end allows.
        heard.push_back(co_await raw->receiveExact(PairingRecord::wireBytes));
        if (answer) {
          Bytes reply = answer(nonce);
          co_await raw->send(std::move(reply));
        }
        // Reads on until the stream closes, so a nonce the host sent late would be caught as well.
        for (;;) heard.push_back(co_await raw->receiveExact(PairingRecord::wireBytes));
      } catch (const std::exception&) {
      }
      co_await hostTask.wait();
    }(session.host, session.viewer.io, first, c.answer, nonce, host, heard), 20s);
    EXPECT_EQ(authTextOf(host.error), c.expected);
    EXPECT_TRUE(asked.empty());
    // The commitment at most, never the host's nonce.
    for (const Bytes& record : heard) EXPECT_NE(record[0], static_cast<uint8_t>(PairingRecordType::hostNonce));
  }
}

TEST_F(RelayPeerAuthenticationTest, AHostOverItsMinutesBudgetTellsANewViewerToTryAgain) {
  // The budget admits one first contact and is shared by both host contexts, so what the first
  // session uses up is missing in the second.
  auto budget = std::make_shared<FirstContactBudget>(1);
  auto first = openSession();
  std::vector<PairingChallenge> hostAsked, viewerAsked;
  first.host.firstContactBudget = budget;
  first.host.approvalHandler = recordingHandler(hostAsked, true);
  first.viewer.approvalHandler = recordingHandler(viewerAsked, true);
  auto [host1, viewer1] = authenticateBoth(first.host, first.viewer);
  EXPECT_TRUE(host1.peer) << authTextOf(host1.error);
  EXPECT_TRUE(viewer1.peer) << authTextOf(viewer1.error);

  // A second new device within the minute.
  viewerIdentity_ = DeviceIdentityStore::createEphemeral("Second Laptop");
  // The second laptop starts with an empty store. The host keeps its identity and its store, which
  // by now holds the first laptop but not this one, so it counts as a new device.
  viewerTrust_ = std::make_shared<TrustStore>(loop_.executor(), std::nullopt);
  auto second = openSession();
  second.host.firstContactBudget = budget;
  second.host.approvalHandler = recordingHandler(hostAsked, true);
  second.viewer.approvalHandler = recordingHandler(viewerAsked, true);
  auto [host2, viewer2] = authenticateBoth(second.host, second.viewer);
  // The two ends get different texts. The viewer's is the same as for the busy record in the
  // hand-driven test, while the host names the limit it applied.
  EXPECT_EQ(authTextOf(viewer2.error),
            "Network connection failed: The host has had too many new pairing requests. Try again in a minute.");
  EXPECT_EQ(authTextOf(host2.error), "Network connection failed: too many new devices asked to pair in the last minute");
  // Both lists were filled by the first session and are still at one entry, so the second attempt
  // prompted nobody on either side.
  EXPECT_EQ(hostAsked.size(), 1u);
  EXPECT_EQ(viewerAsked.size(), 1u);
  // The refused attempt is not added; the count stays at the one contact that was let through.
  EXPECT_EQ(budget->totalCounted(), 1u);
}

TEST_F(RelayPeerAuthenticationTest, ALyingServiceWithKeysOfItsOwnMakesTheEndsShowDifferentCodes) {
  // The service announces a device of its own to each end and holds both
  // legs, each with ephemeral keys it chose itself once it knew the host's
  // and the viewer's: it can work out both transcripts, and with them the
  // channel-bound codes, before anyone has shown a code.
  auto middle = DeviceIdentityStore::createEphemeral("Studio Host");
  auto middleTrust = std::make_shared<TrustStore>(loop_.executor(), std::nullopt);
  // The middle device plays the viewer towards the host and the host towards the viewer, with
  // separate sessions, keys and transcripts. It bears the same name as the real host, so the name
  // shown in a prompt cannot give it away.
  auto towardsHost = openSessionBetween(hostIdentity_, hostTrust_, middle, middleTrust);
  auto towardsViewer = openSessionBetween(middle, middleTrust, viewerIdentity_, viewerTrust_);
  std::vector<PairingChallenge> hostAsked, viewerAsked, middleAskedByHost, middleAskedByViewer;
  towardsHost.host.approvalHandler = recordingHandler(hostAsked, true);
  towardsHost.viewer.approvalHandler = recordingHandler(middleAskedByHost, true);
  towardsViewer.host.approvalHandler = recordingHandler(middleAskedByViewer, true);
  towardsViewer.viewer.approvalHandler = recordingHandler(viewerAsked, true);
  std::array<EndResult, 4> ends;
  loop_.run([](std::array<RelayAuthContext, 4> contexts, std::array<EndResult, 4>& results) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<Task> tasks;
    // All four ends start before any is waited for, since each leg needs both of its ends running.
    // Every task writes to its own slot of an array that stays in place until run returns.
    for (std::size_t i = 0; i < contexts.size(); ++i) tasks.push_back(Task::start(executor, runEnd(contexts[i], results[i])));
    for (auto& task : tasks) co_await task.wait();
  }({towardsHost.host, towardsHost.viewer, towardsViewer.host, towardsViewer.viewer}, ends), 20s);
  // All four ends are meant to succeed. Within a leg each proof is genuine and each prompt is
  // answered yes, so no check made by the program notices the middle; that is left to the people
  // comparing codes.
  for (const auto& end : ends) ASSERT_TRUE(end.peer) << authTextOf(end.error);
  ASSERT_EQ(hostAsked.size(), 1u);
  ASSERT_EQ(viewerAsked.size(), 1u);
  // Each person was in fact asked about the middle's fingerprint and not about the other person's
  // device.
  EXPECT_EQ(hostAsked[0].peerFingerprint, middle->fingerprint());
  EXPECT_EQ(viewerAsked[0].peerFingerprint, middle->fingerprint());
  // Each leg is a pairing of its own; the two people compare different codes.
  EXPECT_NE(hostAsked[0].verificationCode, viewerAsked[0].verificationCode);
  // Each leg's code is settled between the middle and that end alone: the
  // middle sees each end's code only as that end does, too late to steer
  // the other leg.
  ASSERT_EQ(middleAskedByHost.size(), 1u);
  ASSERT_EQ(middleAskedByViewer.size(), 1u);
  EXPECT_EQ(middleAskedByHost[0].verificationCode, hostAsked[0].verificationCode);
  EXPECT_EQ(middleAskedByViewer[0].verificationCode, viewerAsked[0].verificationCode);
}

}  // namespace
}  // namespace zanvo
