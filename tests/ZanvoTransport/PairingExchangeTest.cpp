// The commit-then-reveal pairing exchange on the native road, tried as an
// attacker would: a viewer driven by hand against our host (one that picks
// its key after the host's Finished, one that gives up on a miss, ones that
// break the order of the records), and a host driven by hand against our
// viewer.
#include "ScriptedTLSPeer.hpp"
#include "TestIdentities.hpp"

#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoIdentity/X509SelfSignedBuilder.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Log.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/PairingExchange.hpp"
#include "ZanvoTransport/SocketConnection.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/ZanvoConnectionIO.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LoopbackListener;
using testing::waitReady;
using testing::waitUntil;
using testing::ScriptedTLSClient;
using testing::ScriptedTLSServer;

// The complete outcome text, with the wording that each layer puts in front of the reason. Tests
// compare it for equality, so a reworded prefix in any of those layers shows up here.
const std::string refusedOutOfOrder =
    "Network connection failed: TLS peer verification failed: Invalid peer TLS certificate: Pairing exchange out of "
    "order";

DeviceFingerprint fingerprintOf(const testing::TestCertificate& made) {
  return X509SelfSignedBuilder::fingerprint(made.certificate.get());
}

Bytes record(PairingRecordType type, ByteView payload) { return PairingRecord::encode(type, payload); }

// Puts two records into one buffer, so that they leave in a single send and the receiver meets the
// second right behind the first.
Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// Our host as the listener runs it: one control with the host's
/// first-contact budget (on a clock the test moves), prompts that are never
/// answered unless told, each recorded with the budget's count at the time.
struct HostEnd {
  // The initialisers depend on one another in the order the members are declared: budget needs
  // now, and control needs budget. The clock function holds its own reference to the time point,
  // so a test moves the budget's minute by changing *now, without waiting.
  explicit HostEnd(IoContextMainActor& loop)
      : identity(DeviceIdentityStore::createEphemeral("Host")),
        trustStore(std::make_shared<TrustStore>(loop.executor(), std::nullopt)),
        now(std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now())),
        budget(std::make_shared<FirstContactBudget>(FirstContactBudget::defaultLimit, [n = now] { return *n; })),
        control(std::make_shared<TLSVerificationControl>([] { return true; }, budget)),
        listener(loop.executor()) {}

  ConnectionParameters parameters() {
    // The challenge is noted before the delay, so a test can see a prompt that is still open. With
    // the defaults the answer is a no after 60 s, long enough for the viewer to leave first. The
    // handler captures this, so the HostEnd has to outlive its connections.
    ApprovalHandler handler = [this](PairingChallenge challenge) -> asio::awaitable<bool> {
      challenges.push_back(challenge);
      co_await sleepFor(answerDelay);
      co_return answer;
    };
    return ZanvoTLSParameters::makeParameters(identity, trustStore, true, std::make_shared<PeerCertificateCapture>(),
                                              handler, std::string(ZanvoTLSParameters::defaultALPN), control, 120s);
  }

  /// Accepts one connection and waits for its readiness.
  asio::awaitable<void> serveOne(std::string* outcome) {
    // Takes a single connection, with new parameters but the same control, so that budget and open
    // approvals add up over all connections to this host. outcome is written through the pointer
    // and must outlive the coroutine.
    auto stream = ZanvoConnectionIO::create(SocketConnection::makeAccepted(co_await listener.accept(), parameters()),
                                            "test.server-client");
    co_await waitReady(stream, 20, control, false, outcome);
    if (*outcome == "ready") {
      // The viewer may still be asking its person: it hangs up once it has
      // this byte.
      try {
        Bytes hello{0x42};
        co_await stream->send(std::move(hello));
        (void)co_await stream->receiveChunk(1);
      } catch (const std::exception&) {
      }
    }
    co_await stream->close();
  }

  std::shared_ptr<const DeviceIdentity> identity;
  std::shared_ptr<TrustStore> trustStore;
  std::shared_ptr<std::chrono::steady_clock::time_point> now;
  std::shared_ptr<FirstContactBudget> budget;
  std::shared_ptr<TLSVerificationControl> control;
  LoopbackListener listener;
  std::vector<PairingChallenge> challenges;
  std::chrono::steady_clock::duration answerDelay = 60s;
  bool answer = false;
};

// Makes the keys in advance, so that a chooser can pick among them during the handshake by
// returning an index.
std::vector<testing::TestCertificate> keyTable(std::size_t count) {
  std::vector<testing::TestCertificate> table;
  for (std::size_t i = 0; i < count; ++i) table.push_back(testing::makeTestCertificate("Viewer"));
  return table;
}

/// What one hand-driven viewer saw of the host.
struct Sighting {
  std::optional<Bytes> first;   // the host's first record
  std::optional<Bytes> second;  // its second, when asked for
  // The budget's count, read directly after the second record came in. It tells whether the prompt
  // had been counted by the time the nonce was out.
  uint64_t countedAtReveal = 0;
  std::size_t presented = 0;
  Bytes exporterAtChoice;
  std::string codeAfterReveal;
  std::string hostOutcome = "pending";
};

TEST(PairingExchange, AKeyPickedAfterTheHostsFinishedStillSeesNoNonceBeforeAPromptIsCounted) {
  IoContextMainActor loop;
  HostEnd host(loop);
  // The channel-bound code alone is fixed at the host's Finished: from a
  // table of keys made in advance the interceptor takes the one whose code
  // comes closest to the code the viewer it holds shows.
  const auto table = keyTable(24);
  const std::string viewersCode = "123 456";
  // All rounds run against the same host, so its budget and its list of challenges keep growing:
  // round 0 expects a count of 1, round 2 a count of 3.
  std::vector<Sighting> sightings(3);
  for (std::size_t round = 0; round < sightings.size(); ++round) {
    Sighting& seen = sightings[round];
    loop.run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Runs once the exporter value is known and returns the index of the key to present. This is
      // the strongest choice open to a viewer that has not seen the host's nonce.
      ScriptedTLSClient::KeyChooser choose = [&](ByteView exporter) {
        seen.exporterAtChoice.assign(exporter.begin(), exporter.end());
        std::size_t best = 0;
        // Larger than the gap between any two six-digit codes, which is at most 999999, so the
        // first key in the table always replaces it.
        long bestDistance = 1'000'000;
        for (std::size_t i = 0; i < table.size(); ++i) {
          const auto code = DeviceFingerprint::pairingCode(host.identity->fingerprint(), fingerprintOf(table[i]), exporter);
          // Cuts the space out of the code before comparing numbers: "123 456" becomes 123456, and
          // a code of "123 400" would be 56 away from it.
          const long distance = std::labs(std::stol(code.substr(0, 3) + code.substr(4)) -
                                          std::stol(viewersCode.substr(0, 3) + viewersCode.substr(4)));
          if (distance < bestDistance) best = i, bestDistance = distance;
        }
        return best;
      };
      ScriptedTLSClient interceptor(ex, table, choose);
      Task serving = Task::start(ex, host.serveOne(&seen.hostOutcome));
      co_await interceptor.connect(host.listener.port());
      seen.first = co_await interceptor.receive(PairingRecord::wireBytes);
      const Bytes nonce = PairingNonces::randomNonce();
      Bytes nonceRecord = record(PairingRecordType::viewerNonce, nonce);
      co_await interceptor.send(std::move(nonceRecord));
      seen.second = co_await interceptor.receive(PairingRecord::wireBytes);
      // Read before anything else is awaited, so that a count made later cannot pass for one made
      // before the reveal.
      seen.countedAtReveal = host.budget->totalCounted();
      seen.presented = interceptor.presentedIndex();
      // Hanging up sooner could end the connection before the handler has recorded its challenge,
      // and the checks after the loop need one for each round.
      co_await waitUntil([&] { return host.challenges.size() == round + 1; });
      // It has the code now, and gives up: the host's prompt goes with it.
      interceptor.close();
      co_await serving.wait();
      // The next round starts once the abandoned prompt has gone, so that approvals of two rounds
      // do not overlap.
      co_await waitUntil([&] { return host.control->activeApprovals() == 0; });
      // The code as the interceptor can work it out once the nonce is in.
      if (seen.second && seen.second->size() == PairingRecord::wireBytes) {
        // The first byte of a record is its type and the rest is the payload, here the nonce.
        const Bytes hostNonce(seen.second->begin() + 1, seen.second->end());
        // The viewer's fingerprint goes in first here, while the scripted-host test puts the
        // host's first. Both results must equal a code from the real exchange, so the tests count
        // on the order of the two not mattering.
        seen.codeAfterReveal = DeviceFingerprint::pairingCode(fingerprintOf(table[seen.presented]),
                                                              host.identity->fingerprint(), seen.exporterAtChoice,
                                                              nonce, hostNonce);
      }
    }(), 60s);
  }
  // Stops the test on a mismatch, because the loop below indexes challenges by round.
  ASSERT_EQ(host.challenges.size(), sightings.size());
  for (std::size_t round = 0; round < sightings.size(); ++round) {
    const Sighting& seen = sightings[round];
    SCOPED_TRACE(round);
    ASSERT_TRUE(seen.first && seen.second);
    EXPECT_EQ((*seen.first)[0], static_cast<uint8_t>(PairingRecordType::commitment));
    ASSERT_EQ((*seen.second)[0], static_cast<uint8_t>(PairingRecordType::hostNonce));
    // The late choice took effect, and the reveal came only after this
    // connection's prompt had been counted.
    EXPECT_EQ(host.challenges[round].peerFingerprint, fingerprintOf(table[seen.presented]));
    EXPECT_EQ(seen.countedAtReveal, round + 1);
    // The host had committed to that nonce before it saw the interceptor's.
    const Bytes hostNonce(seen.second->begin() + 1, seen.second->end());
    // Recomputes the commitment from the nonce revealed later. A match shows that the first record
    // already fixed that nonce, bound to both fingerprints and to this session's exporter value.
    EXPECT_EQ(Bytes(seen.first->begin() + 1, seen.first->end()),
              PairingNonces::commitment(hostNonce, host.identity->fingerprint(), fingerprintOf(table[seen.presented]),
                                        seen.exporterAtChoice));
    // The exporter value it chose its key on was this session's: only the
    // host's nonce kept the code from it until the prompt was counted.
    EXPECT_EQ(seen.codeAfterReveal, host.challenges[round].verificationCode);
    EXPECT_TRUE(seen.hostOutcome.find("Pairing rejected") != std::string::npos) << seen.hostOutcome;
  }
}

/// A genuine viewer of its own device and store, connecting once.
struct GenuineViewer {
  // Its control is made without a budget, unlike the host's: the limit on first contacts is tested
  // at the host's end.
  explicit GenuineViewer(IoContextMainActor& loop)
      : identity(DeviceIdentityStore::createEphemeral("Viewer")),
        trustStore(std::make_shared<TrustStore>(loop.executor(), std::nullopt)),
        control(std::make_shared<TLSVerificationControl>()) {}

  asio::awaitable<void> connect(uint16_t port, std::string* outcome) {
    auto ex = co_await asio::this_coro::executor;
    // Approves at once and records what it was shown, so a test can compare the viewer's code with
    // the host's, or check that no prompt appeared.
    ApprovalHandler handler = [this](PairingChallenge challenge) -> asio::awaitable<bool> {
      challenges.push_back(challenge);
      co_return true;
    };
    auto parameters = ZanvoTLSParameters::makeParameters(identity, trustStore, false,
                                                         std::make_shared<PeerCertificateCapture>(), handler,
                                                         std::string(ZanvoTLSParameters::defaultALPN), control);
    auto stream = ZanvoConnectionIO::create(SocketConnection::makeClient(ex, "127.0.0.1", port, parameters),
                                            "test.client");
    co_await waitReady(stream, 20, control, true, outcome);
    // Waits for the one byte that serveOne sends after readiness. Hanging up earlier could close
    // the connection while the host is still waiting for its own approval.
    if (*outcome == "ready") {
      try {
        (void)co_await stream->receiveExact(1);
      } catch (const std::exception&) {
      }
    }
    co_await stream->close();
  }

  std::shared_ptr<const DeviceIdentity> identity;
  std::shared_ptr<TrustStore> trustStore;
  std::shared_ptr<TLSVerificationControl> control;
  std::vector<PairingChallenge> challenges;
};

/// One connection of `viewer` to `host`: the viewer's and the host's outcome.
std::pair<std::string, std::string> connectOnce(IoContextMainActor& loop, HostEnd& host, GenuineViewer& viewer) {
  // The host serves as a separate task on the same loop while the viewer connects. Both are
  // awaited before the strings are read, so neither is still "pending" because its end had not
  // finished.
  std::string viewerOutcome = "pending", hostOutcome = "pending";
  loop.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Task serving = Task::start(ex, host.serveOne(&hostOutcome));
    co_await viewer.connect(host.listener.port(), &viewerOutcome);
    co_await serving.wait();
  }(), 60s);
  return {viewerOutcome, hostOutcome};
}

TEST(PairingExchange, GivingUpOnAMissCostsAPromptPerGuessAndTheMinutesBudgetEndsTheGuessing) {
  std::vector<std::string> lines;
  // The sink refers to the local vector, so it has to be taken out again before that vector goes
  // out of scope; this happens after the last connection below.
  Logger::setSinkForTesting([&lines](const Logger::Line& line) {
    if (line.category == "TLSParameters") lines.push_back(line.message);
  });
  IoContextMainActor loop;
  HostEnd host(loop);
  // An interceptor that tries one key per connection and hangs up as soon
  // as it knows it missed: half of the tries hang up as soon as the
  // commitment is in, the other half once the nonce has told them the code.
  const std::size_t tries = FirstContactBudget::defaultLimit + 2;
  std::vector<Sighting> sightings(tries);
  for (std::size_t attempt = 0; attempt < tries; ++attempt) {
    Sighting& seen = sightings[attempt];
    const bool waitsForTheNonce = attempt % 2 == 1;
    loop.run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      ScriptedTLSClient guess(ex, keyTable(1));
      Task serving = Task::start(ex, host.serveOne(&seen.hostOutcome));
      co_await guess.connect(host.listener.port());
      seen.first = co_await guess.receive(PairingRecord::wireBytes);
      // Past the budget the first record is the busy answer. No nonce is sent then, and second
      // stays empty, which keeps those attempts out of the reveal count below.
      const bool committed = seen.first && (*seen.first)[0] == static_cast<uint8_t>(PairingRecordType::commitment);
      if (committed && waitsForTheNonce) {
        Bytes nonceRecord = record(PairingRecordType::viewerNonce, PairingNonces::randomNonce());
        co_await guess.send(std::move(nonceRecord));
        seen.second = co_await guess.receive(PairingRecord::wireBytes);
        seen.countedAtReveal = host.budget->totalCounted();
        // Leaves only once the prompt is open, so that each guess that learned the code also left
        // a challenge behind for the count below.
        co_await waitUntil([&] { return !host.challenges.empty() && host.control->isAwaitingHumanApproval(); });
      }
      guess.close();
      co_await serving.wait();
      co_await waitUntil([&] { return host.control->activeApprovals() == 0; });
    }(), 60s);
  }
  // A genuine first contact now, while the budget is spent, and one a
  // minute later.
  GenuineViewer early(loop), late(loop);
  // The test's clock has not moved during the attempts, so all counted contacts are still within
  // the window and this honest viewer is turned away as well.
  const auto [earlyOutcome, earlyHost] = connectOnce(loop, host, early);
  *host.now += FirstContactBudget::window;
  // From here on the host says yes after a short delay. This is set after the early viewer, whose
  // refusal must come from the budget and not from an answer.
  host.answer = true;
  host.answerDelay = 10ms;
  const auto [lateOutcome, lateHost] = connectOnce(loop, host, late);
  Logger::setSinkForTesting(nullptr);

  std::size_t reveals = 0;
  for (std::size_t attempt = 0; attempt < tries; ++attempt) {
    const Sighting& seen = sightings[attempt];
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(seen.first);
    if (attempt < FirstContactBudget::defaultLimit) {
      // Within the budget every attempt is answered with a commitment, whether or not it stays for
      // the nonce.
      EXPECT_EQ((*seen.first)[0], static_cast<uint8_t>(PairingRecordType::commitment));
    } else {
      // Past the budget: no commitment, no prompt, only the busy answer.
      EXPECT_EQ(*seen.first, record(PairingRecordType::hostBusy, Bytes(32, 0)));
      EXPECT_EQ(seen.hostOutcome, "Network connection failed: TLS peer verification failed: too many new devices asked "
                                  "to pair in the last minute");
    }
    if (seen.second) {
      ++reveals;
      EXPECT_EQ((*seen.second)[0], static_cast<uint8_t>(PairingRecordType::hostNonce));
      // The count includes the attempts that left at the commitment: attempt 1 is the first to see
      // a nonce and already reads 2. Hanging up early therefore saves the guesser nothing.
      EXPECT_EQ(seen.countedAtReveal, attempt + 1) << "every reveal follows a prompt counted for it";
    }
  }
  // Just the odd attempts within the budget get this far. With a limit of 6, for example, these
  // are 1, 3 and 5, which is 6 / 2.
  EXPECT_EQ(reveals, FirstContactBudget::defaultLimit / 2);
  // A prompt for each guess that got as far as a code, none for the others.
  EXPECT_EQ(host.challenges.size(), reveals + 1);
  // Three refusals are logged: the two attempts beyond the limit and the early genuine viewer.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Closed a pairing request from <private> without a prompt: too many new devices asked to pair "
                       "in the last minute"),
            3);
  EXPECT_EQ(earlyOutcome, "Network connection failed: TLS peer verification failed: The host has had too many new "
                          "pairing requests. Try again in a minute.");
  EXPECT_TRUE(early.challenges.empty());
  EXPECT_EQ(lateOutcome, "ready");
  EXPECT_EQ(lateHost, "ready");
  ASSERT_EQ(late.challenges.size(), 1u);
  // Both people must be looking at the same code. The late viewer's prompt is the last one the
  // host recorded, hence back().
  EXPECT_EQ(late.challenges[0].verificationCode, host.challenges.back().verificationCode);
  // The late viewer adds the one on top of the limit. Refused contacts are not counted, or the
  // total would be higher by three.
  EXPECT_EQ(host.budget->totalCounted(), FirstContactBudget::defaultLimit + 1);
}

// Trust goes both ways here: each store knows the other's fingerprint. The budget limits prompts
// for unknown devices, so a known one must get in even when nothing is left of it, and neither end
// may ask its person.
TEST(PairingExchange, ATrustedViewerIsAdmittedWhileTheBudgetIsSpentAndShowsNoCode) {
  IoContextMainActor loop;
  HostEnd host(loop);
  // Takes counts until one is refused. The clock stands still in this test, so none of them falls
  // out of the window before the viewer connects.
  while (host.budget->tryCount()) {
  }
  GenuineViewer viewer(loop);
  const auto now = TrustedPeer::now();
  loop.run(host.trustStore->trust(TrustedPeer{viewer.identity->fingerprint(), "Viewer", now, now, true}));
  loop.run(viewer.trustStore->trust(TrustedPeer{host.identity->fingerprint(), "Host", now, now, true}));
  const auto [viewerOutcome, hostOutcome] = connectOnce(loop, host, viewer);
  EXPECT_EQ(viewerOutcome, "ready");
  EXPECT_EQ(hostOutcome, "ready");
  EXPECT_TRUE(host.challenges.empty());
  EXPECT_TRUE(viewer.challenges.empty());
}

TEST(PairingExchange, AViewerThatSpeaksOutOfTurnIsRefusedBeforeTheReveal) {
  struct Case {
    const char* name;
    bool nonceWithFinished;  // sent with its handshake, before any commitment could arrive
    // Left empty when the viewer has nothing more to send after its handshake; otherwise it is
    // given the commitment as received, so a case can echo it.
    std::function<Bytes(const Bytes& commitment)> answer;  // after the commitment
    bool hangsUp;
    std::string hostOutcome;
  };
  const Bytes nonce = record(PairingRecordType::viewerNonce, PairingNonces::randomNonce());
  // The first four cases break the order or the type and are refused for it. The last two send 20
  // bytes of a record that has a type byte and 32 bytes of payload, so the host has to wait for
  // the rest: hanging up then gives the closed-connection outcome, staying silent the time-out.
  const Case cases[] = {
      {"its nonce before the commitment", true, nullptr, false, refusedOutOfOrder},
      {"its nonce twice", false, [&](const Bytes&) { return joined(nonce, nonce); }, false, refusedOutOfOrder},
      {"the commitment sent back", false, [](const Bytes& c) { return c; }, false, refusedOutOfOrder},
      {"a nonce of another type byte", false,
       [&](const Bytes&) { return record(PairingRecordType::hostNonce, Bytes(32, 7)); }, false, refusedOutOfOrder},
      {"a short nonce, then the end", false, [&](const Bytes&) { return Bytes(nonce.begin(), nonce.begin() + 20); },
       true, "Network connection failed: TLS peer verification failed: Remote peer closed the connection"},
      {"a short nonce, then silence", false, [&](const Bytes&) { return Bytes(nonce.begin(), nonce.begin() + 20); },
       false, "Network connection failed: TLS peer verification failed: Session initialization timed out during "
              "pairing exchange"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoContextMainActor loop;
    HostEnd host(loop);
    std::string hostOutcome = "pending";
    std::vector<Bytes> received;
    loop.run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      ScriptedTLSClient rogue(ex, keyTable(1));
      Task serving = Task::start(ex, host.serveOne(&hostOutcome));
      Bytes early;
      // Handed to connect so that it travels with the handshake, before the host can have sent its
      // commitment.
      if (c.nonceWithFinished) early = nonce;
      co_await rogue.connect(host.listener.port(), std::move(early));
      if (c.answer) {
        auto commitment = co_await rogue.receive(PairingRecord::wireBytes);
        if (commitment) {
          received.push_back(*commitment);
          Bytes answer = c.answer(*commitment);
          co_await rogue.send(std::move(answer));
        }
      }
      if (c.hangsUp) rogue.close();
      // Whatever the host sends until it ends the connection; a reveal
      // would be all the rogue wanted.
      while (!c.hangsUp) {
        auto more = co_await rogue.receive(PairingRecord::wireBytes);
        if (!more) break;
        received.push_back(*more);
        // Leaves as soon as a nonce shows up. The record is already in received by then, so the
        // checks below still see the reveal and fail.
        if ((*more)[0] == static_cast<uint8_t>(PairingRecordType::hostNonce)) rogue.close();
      }
      co_await serving.wait();
    }(), 30s);
    EXPECT_EQ(hostOutcome, c.hostOutcome);
    EXPECT_TRUE(host.challenges.empty());
    // At most the commitment went out; never the host's nonce.
    EXPECT_LE(received.size(), 1u);
    // The commitment need not have arrived: in the case of the early nonce the host may refuse
    // before it sends one.
    if (!received.empty()) {
      EXPECT_EQ(received[0][0], static_cast<uint8_t>(PairingRecordType::commitment));
    }
    EXPECT_EQ(host.control->activeApprovals(), 0);
  }
}

/// A host driven by hand with a real host identity, against our viewer.
struct ScriptedHostRun {
  std::string viewerOutcome = "pending";
  std::vector<PairingChallenge> viewerChallenges;
  // Empty when the viewer refused before giving its nonce away, which some cases require.
  std::optional<Bytes> viewerNonce;
  Bytes hostNonce;
  Bytes exporter;
  DeviceFingerprint viewerFingerprint, hostFingerprint;
};

using HostScript = std::function<asio::awaitable<void>(ScriptedTLSServer&, ScriptedHostRun&, const DeviceFingerprint&,
                                                       const DeviceFingerprint&)>;

ScriptedHostRun runAgainstScriptedHost(HostScript script) {
  IoContextMainActor loop;
  auto hostIdentity = DeviceIdentityStore::createEphemeral("Scripted Host");
  auto hostTrust = std::make_shared<TrustStore>(loop.executor(), std::nullopt);
  // Only the TLS context of these parameters is used below. The pairing records come from the
  // script, which is why handler and control can be null.
  auto hostParameters = ZanvoTLSParameters::makeParameters(hostIdentity, hostTrust, true,
                                                           std::make_shared<PeerCertificateCapture>(), nullptr,
                                                           std::string(ZanvoTLSParameters::defaultALPN), nullptr);
  GenuineViewer viewer(loop);
  LoopbackListener listener(loop.executor());
  ScriptedHostRun run;
  loop.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Started before the accept, which would otherwise wait for a viewer that never comes.
    Task viewing = Task::start(ex, viewer.connect(listener.port(), &run.viewerOutcome));
    ScriptedTLSServer host(co_await listener.accept(), hostParameters.tls->context);
    co_await host.handshake();
    // Read after the handshake, since the value derives from the session's keys. The script needs
    // it for a commitment that fits this session.
    run.exporter = host.exporter();
    co_await script(host, run, hostIdentity->fingerprint(), viewer.identity->fingerprint());
    co_await viewing.wait();
  }(), 30s);
  // Copied out because the viewer and the loop end with this function.
  run.viewerChallenges = viewer.challenges;
  run.viewerFingerprint = viewer.identity->fingerprint();
  run.hostFingerprint = hostIdentity->fingerprint();
  return run;
}

TEST(PairingExchange, OurViewerChecksTheHostsRecordsAndOpening) {
  struct Case {
    const char* name;
    // Given the commitment of nonce A, the reveal of A and of another nonce B.
    std::function<std::vector<Bytes>(const Bytes& commit, const Bytes& revealA, const Bytes& revealB)> beforeNonce,
        afterNonce;
    std::string viewerOutcome;
    bool viewerSendsItsNonce;
  };
  const std::string prefix = "Network connection failed: TLS peer verification failed: ";
  using V = std::vector<Bytes>;
  // beforeNonce is what the host sends at once, afterNonce what it sends when the viewer's nonce
  // has come. In the cases without an afterNonce the viewer must refuse while its own nonce is
  // still unsent. The case of the nonce right behind the commitment joins both into one send, so
  // the viewer holds surplus bytes at its turn to speak.
  const Case cases[] = {
      {"an honest host", [](auto& c, auto&, auto&) { return V{c}; }, [](auto&, auto& a, auto&) { return V{a}; }, "ready",
       true},
      {"a nonce that does not open the commitment", [](auto& c, auto&, auto&) { return V{c}; },
       [](auto&, auto&, auto& b) { return V{b}; },
       prefix + "Invalid peer TLS certificate: Pairing commitment does not match the host's nonce", true},
      {"its nonce before the commitment", [](auto&, auto& a, auto&) { return V{a}; }, nullptr,
       prefix + "Invalid peer TLS certificate: Pairing exchange out of order", false},
      {"its nonce right behind the commitment", [](auto& c, auto& a, auto&) { return V{joined(c, a)}; }, nullptr,
       prefix + "Invalid peer TLS certificate: Pairing exchange out of order", false},
      {"the commitment twice", [](auto& c, auto&, auto&) { return V{c}; }, [](auto& c, auto&, auto&) { return V{c}; },
       prefix + "Invalid peer TLS certificate: Pairing exchange out of order", true},
      {"the busy answer", [](auto&, auto&, auto&) { return V{record(PairingRecordType::hostBusy, Bytes(32, 0))}; },
       nullptr, prefix + "The host has had too many new pairing requests. Try again in a minute.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHostRun run = runAgainstScriptedHost(
        [&c](ScriptedTLSServer& host, ScriptedHostRun& r, const DeviceFingerprint& hostFingerprint,
             const DeviceFingerprint& viewerFingerprint) -> asio::awaitable<void> {
          const Bytes nonceA = PairingNonces::randomNonce(), nonceB = PairingNonces::randomNonce();
          // Always nonce A, even in the case that reveals B. The value is used only for the honest
          // host, which does reveal A.
          r.hostNonce = nonceA;
          const Bytes commit = record(PairingRecordType::commitment,
                                      PairingNonces::commitment(nonceA, hostFingerprint, viewerFingerprint, r.exporter));
          const Bytes revealA = record(PairingRecordType::hostNonce, nonceA);
          const Bytes revealB = record(PairingRecordType::hostNonce, nonceB);
          for (const Bytes& bytes : c.beforeNonce(commit, revealA, revealB)) co_await host.send(bytes);
          // Comes back empty when the viewer has hung up instead of answering, and afterNonce is
          // then skipped.
          r.viewerNonce = co_await host.receive(PairingRecord::wireBytes);
          if (r.viewerNonce && c.afterNonce) {
            for (const Bytes& bytes : c.afterNonce(commit, revealA, revealB)) co_await host.send(bytes);
          }
          // The first session byte; the viewer hangs up once it has it, or
          // when it refuses.
          const Bytes first{0x42};
          co_await host.send(first);
          (void)co_await host.receive(1);
        });
    EXPECT_EQ(run.viewerOutcome, c.viewerOutcome);
    EXPECT_EQ(run.viewerNonce.has_value(), c.viewerSendsItsNonce);
    if (run.viewerOutcome == "ready") {
      ASSERT_EQ(run.viewerChallenges.size(), 1u);
      ASSERT_TRUE(run.viewerNonce);
      // The code of the wire's values, as the host works it out.
      const Bytes viewerNonce(run.viewerNonce->begin() + 1, run.viewerNonce->end());
      // Worked out from the bytes that crossed the wire and the host's own exporter value, so the
      // viewer's prompt is checked against an independent source.
      EXPECT_EQ(run.viewerChallenges[0].verificationCode,
                DeviceFingerprint::pairingCode(run.hostFingerprint, run.viewerFingerprint, run.exporter, viewerNonce,
                                               run.hostNonce));
    } else {
      EXPECT_TRUE(run.viewerChallenges.empty()) << "a refused exchange shows no prompt";
    }
  }
}

TEST(PairingExchange, TheHalvesRefuseRecordsOutOfTurnWithoutIO) {
  // Fixed fingerprints, exporter value and nonces, with no sockets, so that the expected records
  // can be written down exactly.
  const PairingExchangeInputs inputs{DeviceFingerprint(std::string(64, 'a')), DeviceFingerprint(std::string(64, 'b')),
                                     Bytes(32, 0x5A)};
  HostPairingExchange host(inputs, Bytes(32, 0x01));
  ViewerPairingExchange viewer(inputs, Bytes(32, 0x02));
  const Bytes commitment = host.commitmentRecord();
  // True just for the out-of-order reason. A step that does not throw, or an IdentityError with
  // another reason, gives false; other exception types pass through and fail the test.
  const auto refusesAsOutOfOrder = [](auto&& step) {
    try {
      step();
    } catch (const IdentityError& e) {
      return e.reason() == PairingRecord::outOfOrderReason;
    }
    return false;
  };
  // Records cut short or grown, and records of the wrong type.
  EXPECT_TRUE(refusesAsOutOfOrder([&] { host.receive(Bytes(commitment.begin(), commitment.end() - 1)); }));
  // Refused input must leave the host half as it was: this same object has turned down two records
  // when it accepts the honest nonce further down. The viewer's bad records go to throwaway
  // objects instead.
  EXPECT_TRUE(refusesAsOutOfOrder([&] { host.receive(commitment); }));
  EXPECT_TRUE(refusesAsOutOfOrder([&] {
    ViewerPairingExchange(inputs, Bytes(32, 0x02)).receive(record(PairingRecordType::hostNonce, Bytes(32, 0x01)));
  }));
  EXPECT_TRUE(refusesAsOutOfOrder([&] { ViewerPairingExchange(inputs, Bytes(32, 0x02)).receive(joined(commitment, {0})); }));
  // The honest order, then nothing more.
  const Bytes nonceRecord = viewer.receive(commitment);
  EXPECT_TRUE(viewer.holdsCommitment());
  EXPECT_EQ(nonceRecord, record(PairingRecordType::viewerNonce, Bytes(32, 0x02)));
  const Bytes reveal = host.receive(nonceRecord);
  EXPECT_TRUE(refusesAsOutOfOrder([&] { host.receive(nonceRecord); }));
  // The viewer has nothing to send after the reveal, so an empty result here means success and not
  // an error.
  EXPECT_TRUE(viewer.receive(reveal).empty());
  EXPECT_TRUE(viewer.isFinished());
  EXPECT_EQ(viewer.nonces(), host.nonces());
  EXPECT_TRUE(refusesAsOutOfOrder([&] { viewer.receive(reveal); }));
  // A commitment for the other direction does not open.
  ViewerPairingExchange swapped({inputs.viewer, inputs.host, inputs.channelBinding}, Bytes(32, 0x02));
  // The commitment is accepted for now, because it cannot be checked until the nonce is known. The
  // roles are part of what was committed to, so the reveal then fails as a mismatch and not as out
  // of order.
  swapped.receive(commitment);
  try {
    swapped.receive(reveal);
    ADD_FAILURE() << "a commitment for the other direction opened";
  } catch (const IdentityError& e) {
    EXPECT_EQ(e.reason(), PairingRecord::mismatchReason);
  }
}

// Moves a clock by hand instead of waiting. The counts are a second apart, so they leave the
// window one by one and not all together.
TEST(FirstContactBudget, CountsTheLimitWithinASlidingMinute) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  FirstContactBudget budget(FirstContactBudget::defaultLimit, [now] { return *now; });
  const auto start = *now;
  for (int i = 0; i < FirstContactBudget::defaultLimit; ++i) {
    *now = start + std::chrono::seconds(i);  // one a second
    EXPECT_TRUE(budget.tryCount()) << i;
  }
  EXPECT_FALSE(budget.tryCount());
  *now = start + FirstContactBudget::window - 1ms;
  EXPECT_FALSE(budget.tryCount()) << "the first is still within its minute";
  // Still exactly the limit after two refusals: a refused try takes no place in the window and
  // does not prolong the wait.
  EXPECT_EQ(budget.countInWindow(), FirstContactBudget::defaultLimit);
  *now = start + FirstContactBudget::window;
  EXPECT_TRUE(budget.tryCount()) << "the first has left the window";
  // One place came free, not all of them: the second count was made at start + 1 s and stays in
  // the window for another second.
  EXPECT_FALSE(budget.tryCount());
  *now = start + 2 * FirstContactBudget::window + 10s;
  // The newest count dates from start + window, so it is now window + 10 s old and nothing is
  // left. The total keeps the counts that have expired: the limit, plus the one that was let in
  // later.
  EXPECT_EQ(budget.countInWindow(), 0);
  EXPECT_EQ(budget.totalCounted(), static_cast<uint64_t>(FirstContactBudget::defaultLimit + 1));
}

}  // namespace
}  // namespace zanvo
