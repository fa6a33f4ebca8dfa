/*
 * Runs complete TLS connections between two in-process devices on loopback and checks who is
 * admitted, who is asked and which bytes arrive. connect() builds each end's parameters from its
 * Device, waits for both ends and returns their outcomes as text, which the tests match against
 * error wording. An untrusted peer with a valid certificate leads to the device's approval
 * handler, whose answer and delay the test sets beforehand; a pinned peer skips it. Other tests
 * put an interceptor between the ends, hold several viewers pending on one host, or drive the
 * verification control and certificate evaluation directly.
 */
#include "TestIdentities.hpp"

#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoIdentity/X509SelfSignedBuilder.hpp"
#include "ZanvoTransport/SocketConnection.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/ZanvoConnectionIO.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Log.hpp"
#include "support/TestEnvironment.hpp"
#include "ZanvoSupport/Task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/uuid/random_generator.hpp>

#include <fstream>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::LoopbackListener;
using testing::waitReady;
using testing::waitUntil;

/// One device: identity, trust store, capture, and an approval handler
/// that records every challenge and answers after `delay` with `answer`.
struct Device {
  // The trust store gets no file path, so each Device starts out trusting nobody, and two devices
  // share nothing unless a test assigns it.
  Device(IoContextMainActor& loop, const std::string& name)
      : identity(DeviceIdentityStore::createEphemeral(name)),
        trustStore(std::make_shared<TrustStore>(loop.executor(), std::nullopt)),
        capture(std::make_shared<PeerCertificateCapture>()),
        control(std::make_shared<TLSVerificationControl>()) {}

  // The returned handler captures this, so the Device must stay at its address while a connection
  // may still ask. It reads delay and answer when it runs, whereas hasHandler and approvalTimeout
  // are read when the parameters are built.
  ApprovalHandler handler() {
    return [this](PairingChallenge challenge) -> asio::awaitable<bool> {
      // Recorded before the delay, so challenges also counts prompts that are cancelled or time
      // out without an answer.
      challenges.push_back(challenge);
      try {
        co_await sleepFor(delay);
      } catch (const CancellationError&) {
        ++withdrawn;  // the prompt was taken off the screen
        // Rethrown so that whoever cancelled the prompt sees a cancellation and not an answer.
        throw;
      }
      co_return answer;
    };
  }

  std::shared_ptr<const DeviceIdentity> identity;
  std::shared_ptr<TrustStore> trustStore;
  std::shared_ptr<PeerCertificateCapture> capture;
  std::shared_ptr<TLSVerificationControl> control;
  std::vector<PairingChallenge> challenges;
  // Counts prompts cancelled while they waited. An answer of false is a refusal and does not count
  // here.
  int withdrawn = 0;
  bool answer = true;
  // A delay longer than approvalTimeout means that the prompt times out. With the defaults, 10 ms
  // against 5 s, the answer comes in time.
  std::chrono::steady_clock::duration delay = 10ms;
  std::chrono::steady_clock::duration approvalTimeout = 5s;
  bool hasHandler = true;
};

struct Attempt {
  // Both read "pending" until the wait for that end finishes, then "ready" or the text of the
  // error.
  std::string viewerOutcome = "pending", hostOutcome = "pending";
  std::shared_ptr<ZanvoConnectionIO> viewer, host;
  Bytes viewerReceivedBeforeFailure;
};

/// A party in the middle of a first contact: it terminates the viewer's TLS
/// with a key of its own, opens its own TLS to the host with the same key,
/// approves both at once, and then copies bytes both ways; when either side
/// ends, it ends the other.
struct Interceptor {
  explicit Interceptor(IoContextMainActor& loop)
      : identity(DeviceIdentityStore::createEphemeral("Host Mac")),
        trustStore(std::make_shared<TrustStore>(loop.executor(), std::nullopt)) {}
  std::shared_ptr<const DeviceIdentity> identity;
  std::shared_ptr<TrustStore> trustStore;
};

// Each piece is sent before the next is read, so order is kept and one piece at most is held. The
// end of either stream arrives as an exception and is the normal way out. The streams are passed
// as shared pointers and so stay alive while copying.
asio::awaitable<void> copyUntilEnd(std::shared_ptr<ZanvoConnectionIO> from, std::shared_ptr<ZanvoConnectionIO> to) {
  try {
    for (;;) {
      Bytes piece = co_await from->receiveChunk(65536);
      co_await to->send(std::move(piece));
    }
  } catch (const std::exception&) {
  }
}

// front and self are held by reference; connect() waits for this coroutine before it returns.
asio::awaitable<void> intercept(LoopbackListener& front, uint16_t hostPort, Interceptor& self) {
  auto ex = co_await asio::this_coro::executor;
  ApprovalHandler approveAll = [](PairingChallenge) -> asio::awaitable<bool> { co_return true; };
  const std::string alpn(ZanvoTLSParameters::defaultALPN);
  // Towards the viewer the interceptor acts as the server, and towards the host as a client, with
  // the same identity on both sides. These are two separate TLS sessions.
  auto frontParameters = ZanvoTLSParameters::makeParameters(
      self.identity, self.trustStore, true, std::make_shared<PeerCertificateCapture>(), approveAll, alpn, nullptr);
  auto backParameters = ZanvoTLSParameters::makeParameters(
      self.identity, self.trustStore, false, std::make_shared<PeerCertificateCapture>(), approveAll, alpn, nullptr);
  auto viewerSide = ZanvoConnectionIO::create(
      SocketConnection::makeAccepted(co_await front.accept(), frontParameters), "test.interceptor-front");
  auto hostSide = ZanvoConnectionIO::create(SocketConnection::makeClient(ex, "127.0.0.1", hostPort, backParameters),
                                            "test.interceptor-back");
  try {
    // Returns once the interceptor's own side has approved, without the viewer's answer. The host
    // can therefore be prompted while the viewer's prompt is still open, which the test with the
    // interceptor relies on.
    co_await viewerSide->startAndWaitReady(10, nullptr, false);
    co_await hostSide->startAndWaitReady(10, nullptr, false);
    auto up = copyUntilEnd(viewerSide, hostSide);
    auto down = copyUntilEnd(hostSide, viewerSide);
    // The operator waits for the first success and then cancels the other side. copyUntilEnd
    // swallows its exceptions, so the end of either direction counts as that success.
    auto both = std::move(up) || std::move(down);
    co_await std::move(both);
  } catch (const std::exception&) {
  }
  // Also reached when one of the starts failed, so a refusal at one end closes the connection to
  // the other as well.
  co_await viewerSide->close();
  co_await hostSide->close();
}

// timeout is the readiness deadline of each end in seconds; the whole attempt is limited to 30 s
// separately. With an interceptor the viewer dials the front listener, and the host's listener
// receives the interceptor's connection instead.
Attempt connect(IoContextMainActor& loop, Device& viewer, Device& host, double timeout = 10,
                Interceptor* interceptor = nullptr) {
  Attempt attempt;
  LoopbackListener listener(loop.executor());
  std::optional<LoopbackListener> front;
  if (interceptor) front.emplace(loop.executor());
  const uint16_t viewerTarget = front ? front->port() : listener.port();
  // Identity, trust store and handler are taken from the Device here, so a test has to replace
  // them before it calls connect().
  auto viewerParameters = ZanvoTLSParameters::makeParameters(
      viewer.identity, viewer.trustStore, false, viewer.capture, viewer.hasHandler ? viewer.handler() : nullptr,
      std::string(ZanvoTLSParameters::defaultALPN), viewer.control, viewer.approvalTimeout);
  auto hostParameters = ZanvoTLSParameters::makeParameters(
      host.identity, host.trustStore, true, host.capture, host.hasHandler ? host.handler() : nullptr,
      std::string(ZanvoTLSParameters::defaultALPN), host.control, host.approvalTimeout);
  loop.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Task middle;
    // Has to be running before the host's accept below, because in this setup it is the
    // interceptor that dials the host.
    if (interceptor) middle = Task::start(ex, intercept(*front, listener.port(), *interceptor));
    attempt.viewer = ZanvoConnectionIO::create(
        SocketConnection::makeClient(ex, "127.0.0.1", viewerTarget, viewerParameters), "test.client");
    // Runs as a task because the viewer must connect and shake hands while this coroutine accepts
    // and drives the host's end.
    Task viewerWait = Task::start(ex, waitReady(attempt.viewer, timeout, viewer.control, true, &attempt.viewerOutcome));
    auto socket = co_await listener.accept();
    attempt.host = ZanvoConnectionIO::create(SocketConnection::makeAccepted(std::move(socket), hostParameters),
                                             "test.server-client");
    co_await waitReady(attempt.host, timeout, host.control, false, &attempt.hostOutcome);
    // The host writes at once when it is ready; a viewer that refuses must
    // never hand that byte to its reader.
    if (attempt.hostOutcome == "ready") {
      try {
        co_await attempt.host->send(Bytes(1, 0x42));
      } catch (const TransportError&) {
        // the viewer may have refused and closed already
      }
    }
    co_await viewerWait.wait();
    // Read only after the viewer's verdict is in, so that it shows whether anything reached the
    // reader of a viewer that refused.
    attempt.viewerReceivedBeforeFailure = co_await attempt.viewer->drainStaging();
    // Closing both ends stops the interceptor's copying; otherwise the wait for it would last
    // until the 30 s limit. Without an interceptor the streams stay open, and a test can still
    // read from attempt.viewer.
    if (interceptor) {
      co_await attempt.viewer->close();
      co_await attempt.host->close();
      co_await middle.wait();
    }
  }(), 30s);
  return attempt;
}

// A backward search from position 0 can match only at the start of the text.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(TLSVerification, FirstContactAsksBothEndsThenPinningAdmits) {
  IoContextMainActor loop;
  Device viewer(loop, "Viewer Mac"), host(loop, "Host Mac");
  Attempt first = connect(loop, viewer, host);
  ASSERT_EQ(first.viewerOutcome, "ready");
  ASSERT_EQ(first.hostOutcome, "ready");
  ASSERT_EQ(viewer.challenges.size(), 1u);
  ASSERT_EQ(host.challenges.size(), 1u);
  // The people at both ends compare these codes, so in a direct connection they have to agree.
  EXPECT_EQ(viewer.challenges[0].verificationCode, host.challenges[0].verificationCode);
  // Bound to the session, so not the static code of the two devices.
  EXPECT_NE(viewer.challenges[0].verificationCode,
            DeviceFingerprint::pairingCode(viewer.identity->fingerprint(), host.identity->fingerprint()));
  EXPECT_EQ(viewer.challenges[0].peerDisplayName, "Host Mac");
  EXPECT_EQ(host.challenges[0].peerFingerprint, viewer.identity->fingerprint());
  EXPECT_EQ(viewer.capture->fingerprint(), host.identity->fingerprint());
  EXPECT_EQ(host.capture->fingerprint(), viewer.identity->fingerprint());
  // Approval alone must have stored the viewer at the host, with remote input allowed and both
  // times equal, as this is the first meeting.
  auto stored = loop.run(host.trustStore->peer(viewer.identity->fingerprint()));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->allowRemoteInput);
  EXPECT_EQ(stored->pairedAt, stored->lastSeenAt);
  // This is the byte the host sent inside connect() as soon as it was ready.
  EXPECT_EQ(loop.run(first.viewer->receiveExact(1)), Bytes{0x42});
  EXPECT_EQ(host.control->activeApprovals(), 0);

  // The same devices and trust stores again: both ends must become ready while the challenge
  // counts stay at 1.
  Attempt second = connect(loop, viewer, host);
  EXPECT_EQ(second.viewerOutcome, "ready");
  EXPECT_EQ(second.hostOutcome, "ready");
  EXPECT_EQ(viewer.challenges.size(), 1u);  // pinning alone
  EXPECT_EQ(host.challenges.size(), 1u);
  auto seen = loop.run(host.trustStore->peer(viewer.identity->fingerprint()));
  // Equality is allowed because the clock may show the same time for both connections.
  EXPECT_GE(seen->lastSeenAt, stored->lastSeenAt);
}

TEST(TLSVerification, RefusalsFailWithoutDeliveringBytes) {
  // In the last case the viewer's answer is true, so the refusal can only come from the missing
  // handler.
  struct Case {
    const char* name;
    bool viewerAnswer;
    bool hostAnswer;
    bool viewerHasHandler;
  } cases[] = {
      {"viewer refuses", false, true, true},
      {"host refuses", true, false, true},
      {"viewer without approval handler", true, true, false},
  };
  for (const auto& c : cases) {
    IoContextMainActor loop;
    Device viewer(loop, "Viewer"), host(loop, "Host");
    viewer.answer = c.viewerAnswer;
    host.answer = c.hostAnswer;
    viewer.hasHandler = c.viewerHasHandler;
    Attempt attempt = connect(loop, viewer, host);
    const bool viewerFailed = startsWith(attempt.viewerOutcome, "Network connection failed: TLS peer verification");
    const bool hostFailed = startsWith(attempt.hostOutcome, "Network connection failed: TLS peer verification");
    // The end that refuses reports a verification failure, while the other may only see its
    // connection break. The strict checks below therefore apply to the refusing end alone.
    EXPECT_TRUE(viewerFailed || hostFailed) << c.name << ": " << attempt.viewerOutcome << " / " << attempt.hostOutcome;
    if (!c.viewerAnswer || !c.viewerHasHandler) {
      EXPECT_TRUE(viewerFailed) << c.name;
      EXPECT_TRUE(attempt.viewerReceivedBeforeFailure.empty()) << c.name;
      // A refused peer must leave no trace: its fingerprint is neither captured nor added to the
      // trust store.
      EXPECT_FALSE(viewer.capture->fingerprint()) << c.name;
      EXPECT_FALSE(loop.run(viewer.trustStore->isTrusted(host.identity->fingerprint())));
    }
    if (!c.hostAnswer) {
      EXPECT_TRUE(hostFailed) << c.name;
      // The host's error names the short form of the viewer's fingerprint, which tells the
      // rejected device from others.
      EXPECT_NE(attempt.hostOutcome.find("Pairing rejected for device " + viewer.identity->fingerprint().shortID()),
                std::string::npos);
      EXPECT_FALSE(loop.run(host.trustStore->isTrusted(viewer.identity->fingerprint())));
    }
  }
}

TEST(TLSVerification, ApprovalTimeOutRefusesAndClearsTheApprovalCount) {
  IoContextMainActor loop;
  Device viewer(loop, "Viewer"), host(loop, "Host");
  host.delay = 30s;  // never answers in time
  host.approvalTimeout = 400ms;
  bool sawApprovalOnScreen = false;
  // Must start before connect(), which runs the loop until the attempt is over. It samples every
  // 10 ms for about 1 s, long enough to catch a prompt that stays open for 400 ms.
  Task watcher = Task::start(loop.executor(), [](std::shared_ptr<TLSVerificationControl> c, bool* saw) -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      if (c->isAwaitingHumanApproval()) *saw = true;
      co_await sleepFor(10ms);
    }
  }(host.control, &sawApprovalOnScreen));
  Attempt attempt = connect(loop, viewer, host);
  EXPECT_TRUE(startsWith(attempt.hostOutcome, "Network connection failed: TLS peer verification failed: Pairing rejected"))
      << attempt.hostOutcome;
  // Shows that a prompt really was open, so that the cleared state checked next is the result of
  // the timeout.
  EXPECT_TRUE(sawApprovalOnScreen);
  EXPECT_FALSE(host.control->isAwaitingHumanApproval());
  EXPECT_EQ(host.control->registeredCount(), 0u);
}

TEST(TLSVerification, DeadlineDoesNotCountWhileApprovalIsOnScreen) {
  IoContextMainActor loop;
  Device viewer(loop, "Viewer"), host(loop, "Host");
  viewer.delay = 2500ms;
  host.delay = 2500ms;
  const auto began = std::chrono::steady_clock::now();
  // Each end has 1 s to become ready but answers only after 2.5 s. Both can succeed only if the
  // time spent on the prompts is left out of the deadline.
  Attempt attempt = connect(loop, viewer, host, 1.0);
  EXPECT_EQ(attempt.viewerOutcome, "ready");
  EXPECT_EQ(attempt.hostOutcome, "ready");
  // Shows that the prompts really took their time; the 100 ms below the delay are tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2400ms);
}

TEST(TLSVerification, CancelAllEndsAPendingApproval) {
  IoContextMainActor loop;
  Device viewer(loop, "Viewer"), host(loop, "Host");
  host.delay = 30s;
  Task canceller = Task::start(loop.executor(), [](std::shared_ptr<TLSVerificationControl> c) -> asio::awaitable<void> {
    while (!c->isAwaitingHumanApproval()) co_await sleepFor(10ms);
    // Called only once a prompt is open, so that this ends a pending approval and does not merely
    // block a later one.
    c->cancelAll();
  }(host.control));
  const auto began = std::chrono::steady_clock::now();
  Attempt attempt = connect(loop, viewer, host);
  // The host's approval timeout is 5 s, so an earlier end shows that the cancellation closed the
  // prompt and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(startsWith(attempt.hostOutcome, "Network connection failed: TLS peer verification")) << attempt.hostOutcome;
  EXPECT_EQ(host.control->activeApprovals(), 0);
  EXPECT_FALSE(loop.run(host.trustStore->isTrusted(viewer.identity->fingerprint())));
  EXPECT_TRUE(host.control->isCancelled());
}

// Lets a test present a certificate of its own making. The fingerprint is computed from that
// certificate, so it matches what the other end computes from the handshake.
std::shared_ptr<const DeviceIdentity> identityFrom(const testing::TestCertificate& made, const std::string& name) {
  return std::make_shared<const DeviceIdentity>(made.key, made.certificate, made.der,
                                                TLSIdentity{made.certificate, made.key},
                                                X509SelfSignedBuilder::fingerprint(made.certificate.get()), name);
}

TEST(TLSVerification, BadCertificatesAreRefusedWithoutAsking) {
  struct Case {
    const char* name;
    testing::TestCertificate certificate;
  } cases[] = {
      {"expired", testing::makeTestCertificate("Old", -std::chrono::hours(24 * 365 * 3), 1)},
      {"not yet valid", testing::makeTestCertificate("Future", std::chrono::hours(24 * 30), 1)},
      {"tampered", testing::makeTestCertificate("Tampered", {}, 1, true)},
  };
  for (auto& c : cases) {
    IoContextMainActor loop;
    Device viewer(loop, "Viewer"), host(loop, "Host");
    // Only the viewer's certificate is bad, so it is the host that has to refuse it.
    viewer.identity = identityFrom(c.certificate, c.name);
    Attempt attempt = connect(loop, viewer, host);
    EXPECT_TRUE(startsWith(attempt.hostOutcome, "Network connection failed: TLS peer verification failed: certificate evaluation failed"))
        << c.name << ": " << attempt.hostOutcome;
    // A certificate that fails evaluation is refused before the prompt, so nobody can approve it
    // by hand.
    EXPECT_TRUE(host.challenges.empty()) << c.name;
  }
}

TEST(TLSVerification, EvaluationNamesPeersWithoutCommonNameByProduct) {
  IoContextMainActor loop;
  const auto made = testing::makeTestCertificate("");
  // The result holds either an evaluated peer or a text. Without a common name the peer still
  // passes, under a fixed display name, while a null certificate yields the text.
  auto evaluated = TLSPeerVerifier::evaluate(made.certificate.get());
  ASSERT_TRUE(std::holds_alternative<EvaluatedPeer>(evaluated));
  EXPECT_EQ(std::get<EvaluatedPeer>(evaluated).displayName, "Pellimor Peer");
  EXPECT_EQ(std::get<EvaluatedPeer>(evaluated).fingerprint, X509SelfSignedBuilder::fingerprint(made.certificate.get()));
  EXPECT_TRUE(std::holds_alternative<std::string>(TLSPeerVerifier::evaluate(nullptr)));
}

}  // namespace
}  // namespace zanvo

namespace zanvo {
namespace {

TEST(TLSVerification, FailingTrustStoreWriteIsLoggedAndTheConnectionStands) {
  testing::TemporaryDirectory dir;
  // A folder that cannot be created: its parent is a regular file.
  const auto blocker = dir.path() / "blocker";
  { std::ofstream(blocker) << "x"; }
  std::vector<std::string> lines;
  // The sink refers to the local lines, so it must be removed before they go out of scope. The
  // category filter keeps unrelated log output out of the count.
  Logger::setSinkForTesting([&lines](const Logger::Line& line) {
    if (line.category == "TLSParameters") lines.push_back(line.message);
  });
  IoContextMainActor loop;
  Device viewer(loop, "Viewer"), host(loop, "Host");
  // Only the host's store is replaced, and before connect(). The viewer can save its new peer, so
  // a single failure is logged.
  host.trustStore = std::make_shared<TrustStore>(loop.executor(), blocker / "Pellimor" / "trusted-peers.json");
  Attempt attempt = connect(loop, viewer, host);
  Logger::setSinkForTesting(nullptr);
  // The approval has been given, so a failed save must not cost either end the connection.
  EXPECT_EQ(attempt.hostOutcome, "ready");
  EXPECT_EQ(attempt.viewerOutcome, "ready");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Failed to persist newly trusted peer: <private>");
  // After the failed write the peer does not count as trusted, so the host would have to ask about
  // it again.
  EXPECT_FALSE(loop.run(host.trustStore->isTrusted(viewer.identity->fingerprint())));
}

TEST(TLSVerificationControl, SupersededOrCancelledControlsRefuse) {
  bool current = true;
  // The callback tells whether this control is still the current one; while it returns false the
  // control acts as cancelled.
  TLSVerificationControl control([&current] { return current; });
  EXPECT_FALSE(control.isCancelled());
  EXPECT_EQ(control.beginApproval(), TLSVerificationControl::Admission::admitted);
  EXPECT_TRUE(control.isAwaitingHumanApproval());
  control.endApproval();
  control.endApproval();  // never below zero
  EXPECT_EQ(control.activeApprovals(), 0);
  current = false;  // the listener moved on to a new generation
  EXPECT_TRUE(control.isCancelled());
  EXPECT_EQ(control.beginApproval(), TLSVerificationControl::Admission::cancelled);
  // Staleness is not remembered: once the callback returns true, registrations are accepted again.
  // cancelAll below is final even though the callback still returns true.
  current = true;
  int cancelled = 0;
  const auto a = boost::uuids::random_generator()(), b = boost::uuids::random_generator()();
  control.registerVerification([&] { ++cancelled; }, a);
  control.registerVerification([&] { ++cancelled; }, b);
  // An unregistered verification must not be called, so cancelAll reaches only a and the count
  // becomes 1.
  control.unregister(b);
  control.cancelAll();
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(control.registeredCount(), 0u);
  // Registering after cancelAll calls the callback at once and does not store it. Otherwise a
  // verification that starts late would miss the cancellation and run on.
  control.registerVerification([&] { ++cancelled; }, b);  // too late: cancelled at once
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(control.registeredCount(), 0u);
  EXPECT_EQ(control.beginApproval(), TLSVerificationControl::Admission::cancelled);
}

}  // namespace
}  // namespace zanvo

namespace zanvo {
namespace {

TEST(TLSVerification, EachConnectionOfTheSamePairShowsItsOwnCode) {
  IoContextMainActor loop;
  Device viewer(loop, "Viewer"), host(loop, "Host");
  std::vector<std::string> codes;
  for (int round = 0; round < 2; ++round) {
    // Fresh stores: each round is a first contact of the same two devices.
    viewer.trustStore = std::make_shared<TrustStore>(loop.executor(), std::nullopt);
    host.trustStore = std::make_shared<TrustStore>(loop.executor(), std::nullopt);
    Attempt attempt = connect(loop, viewer, host);
    ASSERT_EQ(attempt.viewerOutcome, "ready");
    ASSERT_EQ(attempt.hostOutcome, "ready");
    ASSERT_EQ(viewer.challenges.size(), host.challenges.size());
    // Challenges pile up over both rounds, so the last entry is the one of this round. Within a
    // round both ends must show the same code.
    EXPECT_EQ(viewer.challenges.back().verificationCode, host.challenges.back().verificationCode);
    codes.push_back(host.challenges.back().verificationCode);
  }
  // A fresh TLS session gives a fresh code (a repeat has odds of 1 in 10^6).
  EXPECT_NE(codes[0], codes[1]);
}

TEST(TLSVerification, PartyInTheMiddleShowsEachEndADifferentCodeAndIsAdmittedNowhere) {
  struct Case {
    const char* name;
    bool viewerRefuses;  // else the host refuses; the other end would wait 30 s
  } cases[] = {{"viewer refuses", true}, {"host refuses", false}};
  for (const auto& c : cases) {
    IoContextMainActor loop;
    Device viewer(loop, "Viewer"), host(loop, "Host");
    Interceptor middle(loop);
    // The two references let one body cover both directions: one end says no after 300 ms, the
    // other leaves its prompt open.
    Device& refusing = c.viewerRefuses ? viewer : host;
    Device& waiting = c.viewerRefuses ? host : viewer;
    refusing.answer = false;
    // Gives the other end time to open its prompt as well; the test needs a challenge at both ends
    // to compare the codes.
    refusing.delay = 300ms;
    waiting.delay = 30s;
    // Longer than the 30 s delay, so the waiting end's own timeout cannot be what closes its
    // prompt.
    waiting.approvalTimeout = 60s;
    const auto began = std::chrono::steady_clock::now();
    Attempt attempt = connect(loop, viewer, host, 10, &middle);
    // Well short of the 30 s delay, so the waiting end did not reach its answer of true.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << c.name;
    ASSERT_EQ(viewer.challenges.size(), 1u) << c.name;
    ASSERT_EQ(host.challenges.size(), 1u) << c.name;
    // Both ends meet the interceptor's key, on two different TLS sessions.
    EXPECT_EQ(viewer.challenges[0].peerFingerprint, middle.identity->fingerprint()) << c.name;
    EXPECT_EQ(host.challenges[0].peerFingerprint, middle.identity->fingerprint()) << c.name;
    // The code is bound to the TLS session, and the interceptor holds two of them. People who
    // compare the codes would see that they differ.
    EXPECT_NE(viewer.challenges[0].verificationCode, host.challenges[0].verificationCode) << c.name;
    // The refusal on one end takes the other end's prompt off the screen.
    EXPECT_EQ(waiting.withdrawn, 1) << c.name;
    EXPECT_TRUE(startsWith(attempt.viewerOutcome, "Network connection failed")) << c.name << attempt.viewerOutcome;
    EXPECT_TRUE(startsWith(attempt.hostOutcome, "Network connection failed")) << c.name << attempt.hostOutcome;
    EXPECT_TRUE(attempt.viewerReceivedBeforeFailure.empty()) << c.name;
    // Neither end may have pinned the interceptor's key, or its next connection would be admitted
    // without a prompt.
    EXPECT_FALSE(loop.run(viewer.trustStore->isTrusted(middle.identity->fingerprint()))) << c.name;
    EXPECT_FALSE(loop.run(host.trustStore->isTrusted(middle.identity->fingerprint()))) << c.name;
  }
}

TEST(TLSVerification, ARefusalOnOneEndWithdrawsTheOtherEndsPrompt) {
  struct Case {
    const char* name;
    bool viewerRefuses;
  } cases[] = {{"viewer refuses", true}, {"host refuses", false}};
  // The same two directions as with the interceptor, but on a direct connection, where the
  // refusing end's close reaches the other end without a relay.
  for (const auto& c : cases) {
    IoContextMainActor loop;
    Device viewer(loop, "Viewer"), host(loop, "Host");
    Device& refusing = c.viewerRefuses ? viewer : host;
    Device& waiting = c.viewerRefuses ? host : viewer;
    refusing.answer = false;
    refusing.delay = 200ms;
    waiting.delay = 30s;
    waiting.approvalTimeout = 60s;
    const auto began = std::chrono::steady_clock::now();
    Attempt attempt = connect(loop, viewer, host);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << c.name;
    EXPECT_EQ(waiting.withdrawn, 1) << c.name;
    // Withdrawing the prompt must also give back its place in the approval count; a leaked place
    // would block later prompts.
    EXPECT_EQ(waiting.control->activeApprovals(), 0) << c.name;
    EXPECT_FALSE(waiting.capture->fingerprint()) << c.name;
    EXPECT_FALSE(loop.run(host.trustStore->isTrusted(viewer.identity->fingerprint()))) << c.name;
    EXPECT_FALSE(loop.run(viewer.trustStore->isTrusted(host.identity->fingerprint()))) << c.name;
  }
}

TEST(TLSVerification, PeerPresentingThisDevicesOwnIdentityIsRefusedWithoutAsking) {
  // The second pass stores the device's own fingerprint as trusted at both ends. The refusal must
  // still hold, so the check for one's own identity cannot depend on the trust store.
  for (const bool ownFingerprintTrusted : {false, true}) {
    IoContextMainActor loop;
    Device viewer(loop, "Same Mac"), host(loop, "Same Mac");
    host.identity = viewer.identity;  // this device's viewer reaching its own host
    if (ownFingerprintTrusted) {
      const auto now = TrustedPeer::now();
      for (Device* d : {&viewer, &host}) {
        loop.run(d->trustStore->trust(TrustedPeer{viewer.identity->fingerprint(), "Same Mac", now, now, true}));
      }
    }
    Attempt attempt = connect(loop, viewer, host);
    EXPECT_TRUE(startsWith(attempt.hostOutcome, "Network connection failed: TLS peer verification failed: the peer "
                                                "presented this device's own identity"))
        << attempt.hostOutcome;
    // The viewer may notice only that the host closed the connection, so just the start of its
    // error is compared.
    EXPECT_TRUE(startsWith(attempt.viewerOutcome, "Network connection failed")) << attempt.viewerOutcome;
    EXPECT_TRUE(viewer.challenges.empty());
    EXPECT_TRUE(host.challenges.empty());
    EXPECT_FALSE(host.capture->fingerprint());
    EXPECT_FALSE(viewer.capture->fingerprint());
  }
}

/// Opens TLS connections to one host and keeps them pending; for tests that
/// need several viewers on one listener.
struct Crowd {
  explicit Crowd(IoContextMainActor& loop) : listener(loop.executor()) {}
  LoopbackListener listener;
  // Devices and outcome texts are held through pointers because handlers and waiting tasks keep
  // their addresses. Stored directly, they would move when a vector grows.
  std::vector<std::unique_ptr<Device>> viewers;
  std::vector<std::shared_ptr<ZanvoConnectionIO>> viewerStreams, hostStreams;
  std::vector<std::unique_ptr<std::string>> hostOutcomes;
  std::vector<Task> tasks;

  /// Starts one more viewer and the host's side of its connection.
  asio::awaitable<void> add(IoContextMainActor& loop, Device& host, ConnectionParameters& hostParameters) {
    auto ex = co_await asio::this_coro::executor;
    viewers.push_back(std::make_unique<Device>(loop, "Viewer " + std::to_string(viewers.size())));
    Device& viewer = *viewers.back();
    // The viewer's own prompt stays open far longer than the tests need, so the outcome of each
    // connection is decided at the host.
    viewer.delay = 30s;
    viewer.approvalTimeout = 60s;
    auto parameters = ZanvoTLSParameters::makeParameters(viewer.identity, viewer.trustStore, false, viewer.capture,
                                                         viewer.handler(), std::string(ZanvoTLSParameters::defaultALPN),
                                                         viewer.control, viewer.approvalTimeout);
    viewerStreams.push_back(ZanvoConnectionIO::create(
        SocketConnection::makeClient(ex, "127.0.0.1", listener.port(), parameters), "test.client"));
    viewerOutcomes.push_back(std::make_unique<std::string>("pending"));
    tasks.push_back(Task::start(ex, waitReady(viewerStreams.back(), 60, viewer.control, true, viewerOutcomes.back().get())));
    // Takes the next connection in the queue, so calls to add must be awaited one after another.
    // Then entry i of each vector belongs to the same viewer.
    auto socket = co_await listener.accept();
    hostStreams.push_back(ZanvoConnectionIO::create(SocketConnection::makeAccepted(std::move(socket), hostParameters),
                                                    "test.server-client"));
    hostOutcomes.push_back(std::make_unique<std::string>("pending"));
    // Every connection has its own outcome text, but all share the host's control, which is where
    // prompts are counted.
    tasks.push_back(Task::start(ex, waitReady(hostStreams.back(), 60, host.control, false, hostOutcomes.back().get())));
  }
  std::vector<std::unique_ptr<std::string>> viewerOutcomes;

  asio::awaitable<void> closeAll() {
    // All streams are closed before any task is awaited. Closing is what ends the pending waits,
    // which would otherwise run towards their 60 s deadline.
    for (auto& s : viewerStreams) co_await s->close();
    for (auto& s : hostStreams) co_await s->close();
    for (auto& t : tasks) co_await t.wait();
  }
};

TEST(TLSVerification, OnePromptPerAddressFurtherRequestsAreClosedUnaskedAndLogged) {
  std::vector<std::string> lines;
  Logger::setSinkForTesting([&lines](const Logger::Line& line) {
    if (line.category == "TLSParameters") lines.push_back(line.message);
  });
  IoContextMainActor loop;
  Device host(loop, "Host");
  host.delay = 30s;
  host.approvalTimeout = 60s;
  auto hostParameters = ZanvoTLSParameters::makeParameters(host.identity, host.trustStore, true, host.capture,
                                                           host.handler(), std::string(ZanvoTLSParameters::defaultALPN),
                                                           host.control, host.approvalTimeout);
  Crowd crowd(loop);
  loop.run([&]() -> asio::awaitable<void> {
    co_await crowd.add(loop, host, hostParameters);
    // The first viewer's prompt must be open before more are added, so that it is certain which
    // connection holds the only prompt for this address.
    co_await waitUntil([&] { return host.control->isAwaitingHumanApproval(); }, 5s);
    // Every further untrusted peer from the same address is turned away.
    for (int i = 0; i < 3; ++i) co_await crowd.add(loop, host, hostParameters);
    // Skips entry 0, which is meant to stay pending, and waits until the three later connections
    // have been turned away.
    co_await waitUntil(
        [&] {
          return std::all_of(crowd.hostOutcomes.begin() + 1, crowd.hostOutcomes.end(),
                             [](const auto& o) { return *o != "pending"; });
        },
        5s);
    EXPECT_EQ(*crowd.hostOutcomes[0], "pending");
    co_await crowd.closeAll();
  }(), 30s);
  Logger::setSinkForTesting(nullptr);
  EXPECT_EQ(host.challenges.size(), 1u);
  for (std::size_t i = 1; i < crowd.hostOutcomes.size(); ++i) {
    EXPECT_EQ(*crowd.hostOutcomes[i], "Network connection failed: TLS peer verification failed: a pairing request "
                                      "from this address is already waiting");
  }
  // Each of the three refused requests leaves one log line, with the address masked.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Closed a pairing request from <private> without a prompt: a request from that address is on "
                       "screen"),
            3);
  EXPECT_EQ(host.control->activeApprovals(), 0);
}

TEST(TLSVerification, OnlyTheConnectionWhosePromptIsOnScreenHasItsDeadlinePaused) {
  IoContextMainActor loop;
  Device host(loop, "Host");
  host.delay = 30s;
  host.approvalTimeout = 60s;
  auto hostParameters = ZanvoTLSParameters::makeParameters(host.identity, host.trustStore, true, host.capture,
                                                           host.handler(), std::string(ZanvoTLSParameters::defaultALPN),
                                                           host.control, host.approvalTimeout);
  Crowd crowd(loop);
  std::string stalledOutcome;
  std::chrono::steady_clock::duration stalledTook{};
  loop.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    co_await crowd.add(loop, host, hostParameters);
    co_await waitUntil([&] { return host.control->isAwaitingHumanApproval(); }, 5s);
    // A client that opens TCP and never starts TLS, while a prompt is up.
    asio::ip::tcp::socket silent(ex);
    co_await silent.async_connect({asio::ip::make_address("127.0.0.1"), crowd.listener.port()}, asio::use_awaitable);
    // Uses the same parameters and control as the connection with the open prompt. If the pause
    // applied to the whole control, this deadline would stop as well.
    auto stalled = ZanvoConnectionIO::create(
        SocketConnection::makeAccepted(co_await crowd.listener.accept(), hostParameters), "test.server-client");
    const auto began = std::chrono::steady_clock::now();
    // The client sends nothing, so the 1 s deadline has to end this wait although a prompt is open
    // elsewhere on the host.
    co_await waitReady(stalled, 1.0, host.control, false, &stalledOutcome);
    stalledTook = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(*crowd.hostOutcomes[0], "pending");  // the prompted one waits on
    co_await stalled->close();
    co_await crowd.closeAll();
  }(), 30s);
  EXPECT_EQ(stalledOutcome, "Session handshake timed out");
  // The bound leaves 2 s of slack above the deadline but is far below the 30 s for which the
  // prompt stays up.
  EXPECT_LT(stalledTook, 3s);
}

TEST(TLSVerificationControl, LimitsPromptsPerAddressAndOverall) {
  using Admission = TLSVerificationControl::Admission;
  TLSVerificationControl control;
  // Four of the seven steps are admitted, which fills the control. A second request from a busy
  // address is turned away without using a place, and once all four are taken even a new address
  // gets full.
  struct Step {
    const char* address;
    Admission expected;
  } steps[] = {
      {"192.0.2.1", Admission::admitted},   {"192.0.2.1", Admission::addressBusy}, {"192.0.2.2", Admission::admitted},
      {"2001:db8::1", Admission::admitted}, {"", Admission::admitted},             {"192.0.2.3", Admission::full},
      {"", Admission::full},
  };
  for (const auto& step : steps) EXPECT_EQ(control.beginApproval(step.address), step.expected) << step.address;
  EXPECT_EQ(control.activeApprovals(), TLSVerificationControl::maximumPendingApprovals);
  control.endApproval("192.0.2.1");
  EXPECT_EQ(control.beginApproval("192.0.2.3"), Admission::admitted);  // room again
  EXPECT_EQ(control.beginApproval("192.0.2.1"), Admission::full);
  control.endApproval("192.0.2.3");
  EXPECT_EQ(control.beginApproval("192.0.2.1"), Admission::admitted);  // its address is free again
  control.endApproval("192.0.2.9");  // unknown: only the overall count moves
  EXPECT_EQ(control.activeApprovals(), 3);
}

// Turns a transport error into its text, so that expected failures can be collected and compared.
// Other exceptions pass through.
asio::awaitable<std::string> outcomeOf(asio::awaitable<void> op) {
  try {
    co_await std::move(op);
  } catch (const TransportError& e) {
    co_return e.what();
  }
  co_return "passed";
}

// Drops the received bytes, because outcomeOf takes an operation without a result. The stream is
// passed by value and so stays alive until the read ends.
asio::awaitable<void> receiveSome(std::shared_ptr<ZanvoConnectionIO> stream, bool exact) {
  if (exact) {
    (void)co_await stream->receiveExact(1);
  } else {
    (void)co_await stream->receiveChunk(16);
  }
}

TEST(TLSVerification, TheHostCannotWriteToAViewerWhosePromptIsOpen) {
  IoContextMainActor loop;
  Device viewer(loop, "Viewer"), host(loop, "Host");
  // Both prompts stay open for 800 ms, and the three probes below have to run within that time.
  viewer.delay = 800ms;
  host.delay = 800ms;
  LoopbackListener listener(loop.executor());
  auto viewerParameters = ZanvoTLSParameters::makeParameters(viewer.identity, viewer.trustStore, false, viewer.capture,
                                                             viewer.handler(), std::string(ZanvoTLSParameters::defaultALPN),
                                                             viewer.control, viewer.approvalTimeout);
  auto hostParameters = ZanvoTLSParameters::makeParameters(host.identity, host.trustStore, true, host.capture,
                                                           host.handler(), std::string(ZanvoTLSParameters::defaultALPN),
                                                           host.control, host.approvalTimeout);
  std::vector<std::string> early;
  Bytes viewerGot;
  loop.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto viewerStream = ZanvoConnectionIO::create(
        SocketConnection::makeClient(ex, "127.0.0.1", listener.port(), viewerParameters), "test.client");
    std::string viewerOutcome, hostOutcome;
    Task viewerWait = Task::start(ex, waitReady(viewerStream, 10, viewer.control, true, &viewerOutcome));
    auto hostStream = ZanvoConnectionIO::create(
        SocketConnection::makeAccepted(co_await listener.accept(), hostParameters), "test.server-client");
    Task hostWait = Task::start(ex, waitReady(hostStream, 10, host.control, false, &hostOutcome));
    co_await waitUntil([&] { return host.control->isAwaitingHumanApproval(); }, 5s);
    // Probes from both ends while the prompts are open.
    const std::string_view text = "EARLY-HOST-BYTES";
    const Bytes probe(text.begin(), text.end());
    // A send by the host and one read of each kind must fail at once. If one of them waited for
    // readiness instead, it would finish after the prompts closed and report something else.
    early.push_back(co_await outcomeOf(hostStream->send(probe)));
    early.push_back(co_await outcomeOf(receiveSome(viewerStream, false)));
    early.push_back(co_await outcomeOf(receiveSome(hostStream, true)));
    // The refused probes must not harm the connection: both ends still become ready afterwards.
    co_await hostWait.wait();
    co_await viewerWait.wait();
    EXPECT_EQ(viewerOutcome, "ready");
    EXPECT_EQ(hostOutcome, "ready");
    co_await hostStream->send(Bytes(1, 0x42));
    // Asks for up to 64 bytes, room for the 16 probe bytes and the real one. Had the probe been
    // queued or staged, it would show up here ahead of 0x42.
    viewerGot = co_await viewerStream->receiveChunk(64);
  }(), 30s);
  const std::string refused = "Network connection failed: the connection is not ready";
  EXPECT_EQ(early, (std::vector<std::string>{refused, refused, refused}));
  EXPECT_EQ(viewerGot, Bytes{0x42});  // the first byte after readiness, nothing before it
}

}  // namespace
}  // namespace zanvo

namespace zanvo {
namespace {

TEST(TLSVerification, OnlyTheKeyTypesOfEachRoadAreAccepted) {
  // The two policies differ only for RSA-2048. RSA-1024 is refused even where RSA is allowed, and
  // another curve such as P-384 does not pass as P-256.
  struct Case {
    const char* keyType;
    bool native;      // our devices: P-256 only
    bool standardVNC;  // standard VeNCrypt servers our viewer meets
  } cases[] = {
      {"P-256", true, true},      {"RSA-2048", false, true}, {"RSA-1024", false, false},
      {"P-384", false, false},    {"Ed25519", false, false},
  };
  for (const auto& c : cases) {
    const auto made = testing::makeCertificateWithKeyType(c.keyType, "Peer");
    const auto native = TLSPeerVerifier::evaluate(made.certificate.get(), PeerKeyPolicy::p256Only);
    const auto standard = TLSPeerVerifier::evaluate(made.certificate.get(), PeerKeyPolicy::p256OrRSA);
    EXPECT_EQ(std::holds_alternative<EvaluatedPeer>(native), c.native) << c.keyType;
    EXPECT_EQ(std::holds_alternative<EvaluatedPeer>(standard), c.standardVNC) << c.keyType;
  }
}

TEST(TLSVerification, ANativePeerWithAnotherKeyTypeIsRefusedWithoutAsking) {
  for (const char* keyType : {"P-384", "RSA-2048", "Ed25519"}) {
    IoContextMainActor loop;
    Device viewer(loop, "Viewer"), host(loop, "Host");
    // Goes through a real connection, which shows that the parameters built for native peers apply
    // the P-256 rule and not only that evaluate can.
    viewer.identity = identityFrom(testing::makeCertificateWithKeyType(keyType, "Odd Key"), "Odd Key");
    Attempt attempt = connect(loop, viewer, host);
    EXPECT_TRUE(startsWith(attempt.hostOutcome, "Network connection failed: TLS peer verification failed: the "
                                                "certificate's key is not a P-256 key"))
        << keyType << ": " << attempt.hostOutcome;
    // The key type is checked before the prompt, so approval by hand cannot admit such a peer.
    EXPECT_TRUE(host.challenges.empty()) << keyType;
  }
}

}  // namespace
}  // namespace zanvo
