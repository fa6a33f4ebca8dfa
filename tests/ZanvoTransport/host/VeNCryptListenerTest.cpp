// The interop port on loopback: a hand-written VeNCrypt X509None viewer that
// can answer RFB 3.7 or 3.8, stop at any step or send garbage, against the
// real listener with its real TLS, approval race and rate limit.
#include "HostTestSupport.hpp"
#include "InteropTestClient.hpp"
#include "../../ZanvoIdentity/LogCapture.hpp"

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/TransportError.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <set>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::InteropTestClient;
using testing::TestHost;
using E = ZanvoServerEvent;

const std::string reasonText(ZanvoServerListener::vencryptRefusalReason);

/// A host with its interop port open; the approval handler records every
/// request and answers as `answer` says ("yes", "no", or "never": it waits
/// until it is cancelled, and records that).
struct InteropHost {
  explicit InteropHost(IoContextMainActor& loop, ServerListenerTimings timings = shortTimings())
      : loop(loop), host(loop, std::move(timings)) {
    host.start();
    VeNCryptApprovalHandler handler = [this](VeNCryptApprovalRequest request) -> asio::awaitable<bool> {
      requests.push_back(request);
      if (answer == "never") {
        try {
          co_await sleepFor(1h);
        } catch (...) {
          ++cancelledApprovals;
          throw;
        }
      }
      co_return answer == "yes";
    };
    port = loop.run(host.listener->startVeNCryptListener(0, handler));
  }

  static ServerListenerTimings shortTimings() {
    ServerListenerTimings timings;
    timings.vencryptReadySeconds = 0.5;
    timings.vencryptApprovalTimeout = 300ms;
    return timings;
  }

  IoContextMainActor& loop;
  TestHost host;
  uint16_t port = 0;
  std::string answer = "yes";
  std::vector<VeNCryptApprovalRequest> requests;
  int cancelledApprovals = 0;
};

// gtest's macros cannot sit inside a g++ 12 coroutine: coroutines record,
// the test body checks.
struct Outcome {
  std::string error;
  Bytes received;
  std::chrono::steady_clock::duration elapsed{};
};

TEST(VeNCryptListener, ApprovedViewersGetInteropSessionsOfTheirOwn) {
  IoContextMainActor loop;
  InteropHost interop(loop);
  loop.run(interop.host.listener->publishFrame(testing::corpusFrame("desktop"), {}));
  const auto listening = interop.host.eventsOf<E::VencryptListening>();
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0].port, interop.port);

  // Two viewers at once, from two machines (one prompt per address): two
  // requests, two ids, two sessions.
  InteropTestClient first(loop.executor()), second(loop.executor());
  std::array<Bytes, 2> serverInits;
  loop.run([](InteropTestClient& a, InteropTestClient& b, uint16_t port,
              std::array<Bytes, 2>& inits) -> asio::awaitable<void> {
    auto reach = [](InteropTestClient& c, uint16_t port, Bytes& init, std::string source) -> asio::awaitable<void> {
      co_await c.connect(port, source);
      co_await c.reachTLS();
      Bytes result = co_await c.readExact(4);
      if (testing::bigEndian32(result) != 0) co_return;
      Bytes message1{1};
      co_await c.write(std::move(message1));  // ClientInit, shared
      init = co_await c.readExact(24);
      const uint32_t nameLength = testing::bigEndian32(init, 20);
      Bytes name = co_await c.readExact(nameLength);
      init.insert(init.end(), name.begin(), name.end());
    };
    auto executor = co_await asio::this_coro::executor;
    Task ta = Task::start(executor, reach(a, port, inits[0], "127.0.0.1"));
    Task tb = Task::start(executor, reach(b, port, inits[1], "127.0.0.2"));
    co_await ta.wait();
    co_await tb.wait();
  }(first, second, interop.port, serverInits), 15s);

  ASSERT_EQ(interop.requests.size(), 2u);
  EXPECT_NE(interop.requests[0].id, interop.requests[1].id);
  std::set<std::string> machines;
  for (const auto& request : interop.requests) machines.insert(request.peerEndpoint.substr(0, 10));
  EXPECT_EQ(machines, (std::set<std::string>{"127.0.0.1:", "127.0.0.2:"}));
  EXPECT_EQ(first.peerFingerprint, interop.host.identity->fingerprint());
  const FrameBuffer desktop = testing::corpusFrame("desktop");
  for (const Bytes& init : serverInits) {
    ASSERT_GE(init.size(), 24u);
    EXPECT_EQ((init[0] << 8) | init[1], desktop.width());
    EXPECT_EQ((init[2] << 8) | init[3], desktop.height());
    EXPECT_EQ(std::string(init.begin() + 24, init.end()), "Test Host");
  }
  ASSERT_TRUE(interop.host.waitUntil([&] { return interop.host.eventsOf<E::ClientConnected>().size() == 2; }));
  std::set<boost::uuids::uuid> requested{interop.requests[0].id, interop.requests[1].id};
  for (const auto& connected : interop.host.eventsOf<E::ClientConnected>()) {
    const ActiveClientInfo& info = connected.info;
    EXPECT_EQ(requested.count(info.id), 1u);
    EXPECT_EQ(info.name, "VeNCrypt Client");
    EXPECT_EQ(info.transportLabel, "VeNCrypt X509");
    EXPECT_EQ(info.fingerprint.sha256Hex(), "vencrypt-" + boost::uuids::to_string(info.id).substr(0, 12));
    EXPECT_TRUE(info.remoteInputPreferred);
    EXPECT_EQ(info.clipboardPolicy, ClipboardPolicy::bidirectional);
    // The session has no native extension to offer.
    auto session = loop.run(interop.host.listener->sessionForTesting(info.id));
    ASSERT_NE(session, nullptr);
  }
  EXPECT_TRUE(interop.host.challenges.empty());
}

TEST(VeNCryptListener, RefusalCarriesTheReasonOnlyWhereTheViewersVersionHasOne) {
  struct Case {
    std::string version;
    std::string answer;
    bool withReason;
  };
  const Case cases[] = {
      {"RFB 003.008\n", "no", true},
      {"RFB 003.007\n", "no", false},
      {"RFB 003.008\n", "never", true},
      {"RFB 003.007\n", "never", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.substr(0, 11) + " " + c.answer);
    IoContextMainActor loop;
    InteropHost interop(loop);
    interop.answer = c.answer;
    InteropTestClient client(loop.executor());
    Outcome outcome;
    loop.run([](InteropTestClient& client, uint16_t port, std::string version, Outcome& out) -> asio::awaitable<void> {
      try {
        co_await client.connect(port);
        co_await client.reachTLS(version);
        out.received = co_await client.readToEnd();
      } catch (const std::exception& e) {
        out.error = e.what();
      }
    }(client, interop.port, c.version, outcome), 10s);
    EXPECT_EQ(outcome.error, "");
    Bytes expected{0, 0, 0, 1};
    if (c.withReason) {
      expected.insert(expected.end(), {0, 0, 0, static_cast<uint8_t>(reasonText.size())});
      expected.insert(expected.end(), reasonText.begin(), reasonText.end());
    }
    EXPECT_EQ(outcome.received, expected);
    EXPECT_EQ(interop.requests.size(), 1u);
    EXPECT_EQ(interop.cancelledApprovals, c.answer == "never" ? 1 : 0);
    EXPECT_TRUE(interop.host.eventsOf<E::ClientConnected>().empty());
    EXPECT_TRUE(interop.host.waitUntilNothingLeft());
  }
}

asio::awaitable<void> versionOnly(InteropTestClient& c, std::string version) {
  co_await c.exchangeVersion(std::move(version));
}

// Connects, runs `script`, then reads until the host closes.
asio::awaitable<void> misbehave(InteropTestClient& client, uint16_t port,
                                std::function<asio::awaitable<void>(InteropTestClient&)> script, Outcome& out) {
  const auto started = std::chrono::steady_clock::now();
  try {
    co_await client.connect(port);
    co_await script(client);
    co_await client.readToEnd();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  out.elapsed = std::chrono::steady_clock::now() - started;
}

TEST(VeNCryptListener, ViewersThatMisbehaveBeforeTLSAreDroppedWithoutAPromptWhileOthersGoOn) {
  using Script = std::function<asio::awaitable<void>(InteropTestClient&)>;
  struct Case {
    std::string name;
    Script script;
  };
  const std::vector<Case> cases = {
      {"garbage instead of a version",
       [](InteropTestClient& c) -> asio::awaitable<void> {
         co_await c.readExact(12);
         const std::string junk = "GET / HTTP/1";
         co_await c.write(Bytes(junk.begin(), junk.end()));
       }},
      {"a version below 3.7", [](InteropTestClient& c) { return versionOnly(c, "RFB 003.003\n"); }},
      {"another security type",
       [](InteropTestClient& c) -> asio::awaitable<void> {
         co_await c.exchangeVersion();
         co_await c.readExact(2);
         Bytes message2{2};
         co_await c.write(std::move(message2));
       }},
      {"stalls before answering the version",
       [](InteropTestClient& c) -> asio::awaitable<void> { co_await c.readExact(12); }},
      {"stalls after the version", [](InteropTestClient& c) { return versionOnly(c, "RFB 003.008\n"); }},
      {"stalls before TLS",
       [](InteropTestClient& c) -> asio::awaitable<void> {
         co_await c.exchangeVersion();
         co_await c.negotiateX509None();
       }},
      {"garbage in place of TLS",
       [](InteropTestClient& c) -> asio::awaitable<void> {
         co_await c.exchangeVersion();
         co_await c.negotiateX509None();
         co_await c.write(Bytes(300, 0x41));
       }},
      {"TLS started and abandoned",
       [](InteropTestClient& c) -> asio::awaitable<void> {
         co_await c.exchangeVersion();
         co_await c.negotiateX509None();
         Bytes message3{0x16, 0x03, 0x01, 0x00, 0x40};
         co_await c.write(std::move(message3));  // a record header, and no record
       }},
  };
  IoContextMainActor loop;
  InteropHost interop(loop);
  loop.run(interop.host.listener->publishFrame(testing::corpusFrame("desktop"), {}));

  // An honest viewer first, admitted and in session.
  InteropTestClient honest(loop.executor());
  loop.run([](InteropTestClient& c, uint16_t port) -> asio::awaitable<void> {
    co_await c.connect(port);
    co_await c.reachTLS();
    co_await c.readExact(4);
    Bytes message4{1};
    co_await c.write(std::move(message4));
    Bytes init = co_await c.readExact(24);
    co_await c.readExact(testing::bigEndian32(init, 20));
  }(honest, interop.port), 10s);
  ASSERT_EQ(interop.requests.size(), 1u);

  // Then all the others at once, three of each.
  std::vector<std::unique_ptr<InteropTestClient>> clients;
  std::vector<Outcome> outcomes(cases.size() * 3);
  for (std::size_t i = 0; i < outcomes.size(); ++i) clients.push_back(std::make_unique<InteropTestClient>(loop.executor()));
  loop.run([](std::vector<std::unique_ptr<InteropTestClient>>& clients, const std::vector<Case>& cases,
              uint16_t port, std::vector<Outcome>& outcomes) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<Task> tasks;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      tasks.push_back(Task::start(executor, misbehave(*clients[i], port, cases[i % cases.size()].script, outcomes[i])));
    }
    for (auto& task : tasks) co_await task.wait();
  }(clients, cases, interop.port, outcomes), 20s);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(cases[i % cases.size()].name);
    // The readiness deadline is half a second; closing takes no longer.
    EXPECT_LT(outcomes[i].elapsed, 3s) << outcomes[i].error;
  }
  EXPECT_EQ(interop.requests.size(), 1u) << "a prompt was raised before TLS completed";
  ASSERT_TRUE(interop.host.waitUntil([&] { return interop.host.counts().pendingHandshakes == 0; }));

  // The honest viewer's session went on: it still gets updates.
  uint8_t type = 0xff;
  loop.run([](InteropTestClient& c, uint8_t& type) -> asio::awaitable<void> {
    Bytes message5{2, 0, 0, 1, 0, 0, 0, 0};
    co_await c.write(std::move(message5));                      // SetEncodings: raw
    Bytes message6{3, 0, 0, 0, 0, 0, 0, 16, 0, 16};
    co_await c.write(std::move(message6));              // 16x16, full
    type = (co_await c.readExact(1))[0];
  }(honest, type), 10s);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(interop.host.eventsOf<E::ClientConnected>().size(), 1u);
}

TEST(VeNCryptListener, TheTwentyFirstAttemptFromOneAddressIsCancelledAndNativeAttemptsCountApart) {
  IoContextMainActor loop;
  InteropHost interop(loop);
  std::vector<std::string> firstLines;
  loop.run([](uint16_t port, std::vector<std::string>& lines) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 21; ++i) {
      InteropTestClient c(executor);
      co_await c.connect(port);
      Bytes first = co_await c.readToEnd(12);
      lines.push_back(std::string(first.begin(), first.end()));
    }
  }(interop.port, firstLines), 20s);
  ASSERT_EQ(firstLines.size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(firstLines[i], "RFB 003.008\n") << i;
  EXPECT_EQ(firstLines[20], "") << "the 21st attempt was served";
  EXPECT_TRUE(interop.requests.empty());

  testing::TestViewer viewer(loop);
  loop.run(viewer.join(interop.host.port));
  EXPECT_TRUE(interop.host.waitUntil([&] { return interop.host.eventsOf<E::ClientConnected>().size() == 1; }));
}

TEST(VeNCryptListener, StopDuringAnApprovalClosesWithoutAWordAndWithdrawsThePrompt) {
  IoContextMainActor loop;
  InteropHost interop(loop, [] {
    auto timings = InteropHost::shortTimings();
    timings.vencryptApprovalTimeout = 30s;
    return timings;
  }());
  interop.answer = "never";
  InteropTestClient client(loop.executor());
  Outcome outcome;
  loop.run([](InteropTestClient& c, uint16_t port, Outcome& out, InteropHost& interop) -> asio::awaitable<void> {
    co_await c.connect(port);
    co_await c.reachTLS();
    while (interop.requests.empty()) co_await sleepFor(5ms);
    auto executor = co_await asio::this_coro::executor;
    Task stopping = Task::start(executor, interop.host.listener->stop());
    out.received = co_await c.readToEnd();
    co_await stopping.wait();
  }(client, interop.port, outcome, interop), 10s);
  EXPECT_TRUE(outcome.received.empty());
  EXPECT_TRUE(interop.host.waitUntil([&] { return interop.cancelledApprovals == 1; }));
  EXPECT_TRUE(interop.host.eventsOf<E::ClientConnected>().empty());
  EXPECT_FALSE(interop.host.counts().vencryptListening);
  EXPECT_TRUE(interop.host.waitUntilNothingLeft());
}

TEST(VeNCryptListener, APortInUseFailsTheStart) {
  IoContextMainActor loop;
  InteropHost interop(loop);
  std::string error;
  try {
    VeNCryptApprovalHandler none;
    loop.run(interop.host.listener->startVeNCryptListener(interop.host.port, none));
  } catch (const TransportError& e) {
    error = e.what();
    EXPECT_EQ(e.kind(), TransportError::Kind::listenerFailed);
  }
  EXPECT_EQ(error.rfind("Network listener failed: ", 0), 0u) << error;
}

ServerListenerTimings patientTimings() {
  auto timings = InteropHost::shortTimings();
  timings.vencryptApprovalTimeout = 60s;
  return timings;
}

// Connects from `source` and completes TLS; the prompt (if any) is then the host's.
asio::awaitable<void> reachTLSFrom(InteropTestClient& client, uint16_t port, std::string source) {
  co_await client.connect(port, std::move(source));
  co_await client.reachTLS();
}

Bytes refusalBytes() {
  Bytes expected{0, 0, 0, 1, 0, 0, 0, static_cast<uint8_t>(reasonText.size())};
  expected.insert(expected.end(), reasonText.begin(), reasonText.end());
  return expected;
}

TEST(VeNCryptListener, PromptsAreCappedPerAddressAndInAllWithACountApartFromTheNativeRoad) {
  testing::LogCapture log;
  IoContextMainActor loop;
  InteropHost interop(loop, patientTimings());
  interop.answer = "never";
  const struct {
    const char* source;
    bool prompted;
  } cases[] = {
      {"127.0.0.1", true},  {"127.0.0.1", false},  // one prompt per address
      {"127.0.0.2", true},  {"127.0.0.3", true}, {"127.0.0.4", true},
      {"127.0.0.5", false},  // four in all
  };
  std::vector<std::unique_ptr<InteropTestClient>> waiting;
  std::size_t prompts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto client = std::make_unique<InteropTestClient>(loop.executor());
    loop.run(reachTLSFrom(*client, interop.port, c.source), 10s);
    if (c.prompted) {
      ++prompts;
      EXPECT_TRUE(interop.host.waitUntil([&] { return interop.requests.size() == prompts; }));
      waiting.push_back(std::move(client));
      continue;
    }
    // Turned away at once, told why, and nobody is asked.
    const Bytes received = loop.run(client->readToEnd(), 10s);
    EXPECT_EQ(received, refusalBytes());
    EXPECT_EQ(interop.requests.size(), prompts);
  }
  EXPECT_EQ(interop.host.counts().vencryptApprovals, 4);
  std::vector<std::string> refusals;
  for (const auto& line : log.lines()) {
    if (line.message.rfind("Refused a VeNCrypt viewer from <private> without a prompt", 0) == 0) {
      refusals.push_back(line.message);
    }
  }
  EXPECT_EQ(refusals, (std::vector<std::string>{
                          "Refused a VeNCrypt viewer from <private> without a prompt: a viewer from that address is "
                          "waiting",
                          "Refused a VeNCrypt viewer from <private> without a prompt: 4 viewers are waiting"}));

  // The native road counts its own prompts: a first contact is still asked about.
  testing::TestViewer viewer(loop);
  loop.run(viewer.join(interop.host.port));
  EXPECT_EQ(interop.host.challenges.size(), 1u);
  EXPECT_TRUE(interop.host.waitUntil([&] { return interop.host.eventsOf<E::ClientConnected>().size() == 1; }));

  // The viewers leave: every prompt is withdrawn and every place freed.
  for (auto& client : waiting) client->close();
  EXPECT_TRUE(interop.host.waitUntil([&] { return interop.cancelledApprovals == 4; }));
  EXPECT_TRUE(interop.host.waitUntil([&] {
    const auto counts = interop.host.counts();
    return counts.vencryptApprovals == 0 && counts.vencryptAdmissionPlaces == 0 && counts.pendingHandshakes == 0;
  }));
}

TEST(VeNCryptListener, APromptIsWithdrawnAsSoonAsItsViewerLeaves) {
  const struct {
    const char* name;
    bool halfClose;
  } cases[] = {{"closes its socket", false}, {"ends its sending side and waits", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoContextMainActor loop;
    InteropHost interop(loop, patientTimings());
    interop.answer = "never";
    InteropTestClient leaving(loop.executor());
    loop.run(reachTLSFrom(leaving, interop.port, "127.0.0.1"), 10s);
    ASSERT_TRUE(interop.host.waitUntil([&] { return interop.requests.size() == 1; }));
    Bytes received{0xff};
    if (c.halfClose) {
      leaving.shutdownSending();
      received = loop.run(leaving.readToEnd(), 10s);
    } else {
      leaving.close();
    }
    // Withdrawn long before its 60 s time-out, and never answered.
    EXPECT_TRUE(interop.host.waitUntil([&] { return interop.cancelledApprovals == 1; }, 5s));
    if (c.halfClose) {
      EXPECT_TRUE(received.empty());
    }
    EXPECT_TRUE(interop.host.waitUntil([&] { return interop.host.counts().vencryptApprovals == 0; }));
    EXPECT_TRUE(interop.host.eventsOf<E::ClientConnected>().empty());

    // Its address may ask again.
    InteropTestClient again(loop.executor());
    loop.run(reachTLSFrom(again, interop.port, "127.0.0.1"), 10s);
    EXPECT_TRUE(interop.host.waitUntil([&] { return interop.requests.size() == 2; }));
    interop.host.stop();
  }
}

}  // namespace
}  // namespace zanvo
