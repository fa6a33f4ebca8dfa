#include "TestIdentities.hpp"

#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoIdentity/X509SelfSignedBuilder.hpp"
#include "ZanvoTransport/SocketConnection.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/ZanvoConnectionIO.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"

#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Log.hpp"
#include "support/TestEnvironment.hpp"
#include "ZanvoSupport/Task.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>

#include <fstream>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LoopbackListener;

/// One device: identity, trust store, capture, and an approval handler
/// that records every challenge and answers after `delay` with `answer`.
struct Device {
  Device(IoContextMainActor& loop, const std::string& name)
      : identity(DeviceIdentityStore::createEphemeral(name)),
        trustStore(std::make_shared<TrustStore>(loop.executor(), std::nullopt)),
        capture(std::make_shared<PeerCertificateCapture>()),
        control(std::make_shared<TLSVerificationControl>()) {}

  ApprovalHandler handler() {
    return [this](PairingChallenge challenge) -> asio::awaitable<bool> {
      challenges.push_back(challenge);
      co_await sleepFor(delay);
      co_return answer;
    };
  }

  std::shared_ptr<const DeviceIdentity> identity;
  std::shared_ptr<TrustStore> trustStore;
  std::shared_ptr<PeerCertificateCapture> capture;
  std::shared_ptr<TLSVerificationControl> control;
  std::vector<PairingChallenge> challenges;
  bool answer = true;
  std::chrono::steady_clock::duration delay = 10ms;
  std::chrono::steady_clock::duration approvalTimeout = 5s;
  bool hasHandler = true;
};

struct Attempt {
  std::string viewerOutcome = "pending", hostOutcome = "pending";
  std::shared_ptr<ZanvoConnectionIO> viewer, host;
  Bytes viewerReceivedBeforeFailure;
};

asio::awaitable<void> waitReady(std::shared_ptr<ZanvoConnectionIO> stream, double timeout,
                                std::shared_ptr<TLSVerificationControl> control, bool cancelOnAbort,
                                std::string* out) {
  try {
    co_await stream->startAndWaitReady(timeout, control, cancelOnAbort);
    *out = "ready";
  } catch (const std::exception& e) {
    *out = e.what();
  }
}

Attempt connect(IoContextMainActor& loop, Device& viewer, Device& host, double timeout = 10) {
  Attempt attempt;
  LoopbackListener listener(loop.executor());
  auto viewerParameters = ZanvoTLSParameters::makeParameters(
      viewer.identity, viewer.trustStore, false, viewer.capture, viewer.hasHandler ? viewer.handler() : nullptr,
      std::string(ZanvoTLSParameters::defaultALPN), viewer.control, viewer.approvalTimeout);
  auto hostParameters = ZanvoTLSParameters::makeParameters(
      host.identity, host.trustStore, true, host.capture, host.hasHandler ? host.handler() : nullptr,
      std::string(ZanvoTLSParameters::defaultALPN), host.control, host.approvalTimeout);
  loop.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    attempt.viewer = ZanvoConnectionIO::create(
        SocketConnection::makeClient(ex, "127.0.0.1", listener.port(), viewerParameters), "test.client");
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
    attempt.viewerReceivedBeforeFailure = co_await attempt.viewer->drainStaging();
  }(), 30s);
  return attempt;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(TLSVerification, FirstContactAsksBothEndsThenPinningAdmits) {
  IoContextMainActor loop;
  Device viewer(loop, "Viewer Mac"), host(loop, "Host Mac");
  Attempt first = connect(loop, viewer, host);
  ASSERT_EQ(first.viewerOutcome, "ready");
  ASSERT_EQ(first.hostOutcome, "ready");
  ASSERT_EQ(viewer.challenges.size(), 1u);
  ASSERT_EQ(host.challenges.size(), 1u);
  EXPECT_EQ(viewer.challenges[0].verificationCode, host.challenges[0].verificationCode);
  EXPECT_EQ(viewer.challenges[0].verificationCode,
            DeviceFingerprint::pairingCode(viewer.identity->fingerprint(), host.identity->fingerprint()));
  EXPECT_EQ(viewer.challenges[0].peerDisplayName, "Host Mac");
  EXPECT_EQ(host.challenges[0].peerFingerprint, viewer.identity->fingerprint());
  EXPECT_EQ(viewer.capture->fingerprint(), host.identity->fingerprint());
  EXPECT_EQ(host.capture->fingerprint(), viewer.identity->fingerprint());
  auto stored = loop.run(host.trustStore->peer(viewer.identity->fingerprint()));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->allowRemoteInput);
  EXPECT_EQ(stored->pairedAt, stored->lastSeenAt);
  EXPECT_EQ(loop.run(first.viewer->receiveExact(1)), Bytes{0x42});
  EXPECT_EQ(host.control->activeApprovals(), 0);

  Attempt second = connect(loop, viewer, host);
  EXPECT_EQ(second.viewerOutcome, "ready");
  EXPECT_EQ(second.hostOutcome, "ready");
  EXPECT_EQ(viewer.challenges.size(), 1u);  // pinning alone
  EXPECT_EQ(host.challenges.size(), 1u);
  auto seen = loop.run(host.trustStore->peer(viewer.identity->fingerprint()));
  EXPECT_GE(seen->lastSeenAt, stored->lastSeenAt);
}

TEST(TLSVerification, RefusalsFailWithoutDeliveringBytes) {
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
    EXPECT_TRUE(viewerFailed || hostFailed) << c.name << ": " << attempt.viewerOutcome << " / " << attempt.hostOutcome;
    if (!c.viewerAnswer || !c.viewerHasHandler) {
      EXPECT_TRUE(viewerFailed) << c.name;
      EXPECT_TRUE(attempt.viewerReceivedBeforeFailure.empty()) << c.name;
      EXPECT_FALSE(viewer.capture->fingerprint()) << c.name;
      EXPECT_FALSE(loop.run(viewer.trustStore->isTrusted(host.identity->fingerprint())));
    }
    if (!c.hostAnswer) {
      EXPECT_TRUE(hostFailed) << c.name;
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
  Task watcher = Task::start(loop.executor(), [](std::shared_ptr<TLSVerificationControl> c, bool* saw) -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      if (c->isAwaitingHumanApproval()) *saw = true;
      co_await sleepFor(10ms);
    }
  }(host.control, &sawApprovalOnScreen));
  Attempt attempt = connect(loop, viewer, host);
  EXPECT_TRUE(startsWith(attempt.hostOutcome, "Network connection failed: TLS peer verification failed: Pairing rejected"))
      << attempt.hostOutcome;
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
  Attempt attempt = connect(loop, viewer, host, 1.0);
  EXPECT_EQ(attempt.viewerOutcome, "ready");
  EXPECT_EQ(attempt.hostOutcome, "ready");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2400ms);
}

TEST(TLSVerification, CancelAllEndsAPendingApproval) {
  IoContextMainActor loop;
  Device viewer(loop, "Viewer"), host(loop, "Host");
  host.delay = 30s;
  Task canceller = Task::start(loop.executor(), [](std::shared_ptr<TLSVerificationControl> c) -> asio::awaitable<void> {
    while (!c->isAwaitingHumanApproval()) co_await sleepFor(10ms);
    c->cancelAll();
  }(host.control));
  const auto began = std::chrono::steady_clock::now();
  Attempt attempt = connect(loop, viewer, host);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(startsWith(attempt.hostOutcome, "Network connection failed: TLS peer verification")) << attempt.hostOutcome;
  EXPECT_EQ(host.control->activeApprovals(), 0);
  EXPECT_FALSE(loop.run(host.trustStore->isTrusted(viewer.identity->fingerprint())));
  EXPECT_TRUE(host.control->isCancelled());
}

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
    viewer.identity = identityFrom(c.certificate, c.name);
    Attempt attempt = connect(loop, viewer, host);
    EXPECT_TRUE(startsWith(attempt.hostOutcome, "Network connection failed: TLS peer verification failed: certificate evaluation failed"))
        << c.name << ": " << attempt.hostOutcome;
    EXPECT_TRUE(host.challenges.empty()) << c.name;
  }
}

TEST(TLSVerification, EvaluationNamesPeersWithoutCommonNameByProduct) {
  IoContextMainActor loop;
  const auto made = testing::makeTestCertificate("");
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
  Logger::setSinkForTesting([&lines](const Logger::Line& line) {
    if (line.category == "TLSParameters") lines.push_back(line.message);
  });
  IoContextMainActor loop;
  Device viewer(loop, "Viewer"), host(loop, "Host");
  host.trustStore = std::make_shared<TrustStore>(loop.executor(), blocker / "Pellimor" / "trusted-peers.json");
  Attempt attempt = connect(loop, viewer, host);
  Logger::setSinkForTesting(nullptr);
  EXPECT_EQ(attempt.hostOutcome, "ready");
  EXPECT_EQ(attempt.viewerOutcome, "ready");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Failed to persist newly trusted peer: <private>");
  EXPECT_FALSE(loop.run(host.trustStore->isTrusted(viewer.identity->fingerprint())));
}

TEST(TLSVerificationControl, SupersededOrCancelledControlsRefuse) {
  bool current = true;
  TLSVerificationControl control([&current] { return current; });
  EXPECT_FALSE(control.isCancelled());
  EXPECT_TRUE(control.beginApproval());
  EXPECT_TRUE(control.isAwaitingHumanApproval());
  control.endApproval();
  control.endApproval();  // never below zero
  EXPECT_EQ(control.activeApprovals(), 0);
  current = false;  // the listener moved on to a new generation
  EXPECT_TRUE(control.isCancelled());
  EXPECT_FALSE(control.beginApproval());
  current = true;
  int cancelled = 0;
  const auto a = boost::uuids::random_generator()(), b = boost::uuids::random_generator()();
  control.registerVerification([&] { ++cancelled; }, a);
  control.registerVerification([&] { ++cancelled; }, b);
  control.unregister(b);
  control.cancelAll();
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(control.registeredCount(), 0u);
  control.registerVerification([&] { ++cancelled; }, b);  // too late: cancelled at once
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(control.registeredCount(), 0u);
  EXPECT_FALSE(control.beginApproval());
}

}  // namespace
}  // namespace zanvo
