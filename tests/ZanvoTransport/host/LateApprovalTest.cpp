// A person who says yes too late to a first contact (its viewer has gone, or
// the prompt's time ran out): the viewer is neither admitted nor remembered.
#include "HostTestSupport.hpp"

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"

#include "ZanvoIdentity/DeviceIdentityStore.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <future>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TestHost;
using testing::TestViewer;
using E = ZanvoServerEvent;

/// Starts `listener`'s native port with `approval`, its events kept in `events`.
uint16_t startRecording(IoContextMainActor& loop, ZanvoServerListener& listener, ApprovalHandler approval,
                        std::vector<ZanvoServerEvent>& events) {
  ServerEventHandler record = [&events](ZanvoServerEvent event) -> asio::awaitable<void> {
    events.push_back(std::move(event));
    co_return;
  };
  return loop.run(listener.start(0, false, "_pellimor._tcp", std::string(ZanvoTLSParameters::defaultALPN),
                                 std::move(approval), record));
}

TEST(LateApproval, AYesGivenAfterTheViewerLeftAdmitsAndRemembersNobody) {
  struct Case {
    const char* name;
    /// The handler goes on to say yes even when its prompt was withdrawn.
    bool ignoresWithdrawal;
  };
  for (const Case& c : {Case{"says yes despite the withdrawal", true}, Case{"says yes once it sees the viewer gone", false}}) {
    SCOPED_TRACE(c.name);
    IoContextMainActor loop;
    bool asked = false, viewerGone = false, answered = false;
    std::vector<ZanvoServerEvent> events;
    TestHost host(loop);  // after what its handlers use, so it goes first
    ApprovalHandler late = [&, c](PairingChallenge) -> asio::awaitable<bool> {
      asked = true;
      try {
        while (!viewerGone) co_await sleepFor(5ms);
      } catch (const CancellationError&) {
        if (!c.ignoresWithdrawal) throw;
      }
      answered = true;
      co_return true;
    };
    const uint16_t port = startRecording(loop, *host.listener, late, events);
    TestViewer viewer(loop);
    Task connecting = Task::start(loop.executor(), viewer.connect(port));
    ASSERT_TRUE(host.waitUntil([&] { return asked; }));
    // The viewer goes away while the host's prompt is open.
    loop.run(viewer.stream->close());
    viewerGone = true;
    loop.run(connecting.wait(), 20s);
    if (c.ignoresWithdrawal) {
      EXPECT_TRUE(host.waitUntil([&] { return answered; }));
    }
    EXPECT_TRUE(host.waitUntilNothingLeft());
    for (const auto& e : events) EXPECT_FALSE(e.is<E::ClientConnected>());
    EXPECT_FALSE(loop.run(host.trustStore->isTrusted(viewer.identity->fingerprint())));
    EXPECT_TRUE(loop.run(host.trustStore->allPeers()).empty());
  }
}

// The viewer is gone before the prompt could appear (the host was still
// looking the viewer up): the pairing exchange that precedes every prompt
// finds it gone, so nobody is asked and nothing is remembered.
TEST(LateApproval, AViewerThatLeftWhileTheHostLookedItUpIsNeverAskedNorRemembered) {
  IoContextMainActor loop;
  int asked = 0;
  std::vector<ZanvoServerEvent> events;
  boost::asio::thread_pool storeThreads(1), encoders(1);
  auto trustStore = std::make_shared<TrustStore>(storeThreads.get_executor(), std::nullopt);
  auto capabilities = ServerCapabilities::currentHost(true, ClipboardPolicy::bidirectional, false,
                                                      FileTransferPolicy::disabled, {}, std::nullopt);
  auto listener = ZanvoServerListener::create(loop.executor(), encoders.get_executor(),
                                              DeviceIdentityStore::createEphemeral("Test Host"), trustStore,
                                              "Test Host", capabilities, ClipboardPolicy::bidirectional, {});
  ApprovalHandler yesAtOnce = [&](PairingChallenge) -> asio::awaitable<bool> {
    ++asked;
    co_return true;
  };
  const uint16_t port = startRecording(loop, *listener, yesAtOnce, events);
  // The trust store is busy: the host's look-up of the viewer waits.
  std::promise<void> release;
  boost::asio::post(trustStore->strand(), [done = release.get_future().share()] { done.wait(); });

  TestViewer viewer(loop);
  Task connecting = Task::start(loop.executor(), viewer.connect(port));
  // The viewer's TLS is through and it waits for the host's commitment,
  // which the host sends only after its look-up; it hangs up meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (loop.run(listener->counts()).pendingHandshakes == 0 && std::chrono::steady_clock::now() < deadline) {
    loop.run(sleepFor(5ms));
  }
  loop.run(sleepFor(300ms));
  EXPECT_TRUE(viewer.challenges.empty()) << "the viewer saw a code before the host revealed its nonce";
  loop.run(viewer.stream->close());
  release.set_value();
  loop.run(connecting.wait(), 20s);

  const auto settled = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const auto counts = loop.run(listener->counts());
    if (counts.pendingHandshakes == 0 && counts.sessions == 0 && counts.runningAdmissions == 0) break;
    if (std::chrono::steady_clock::now() > settled) {
      ADD_FAILURE() << "the connection never ended";
      break;
    }
    loop.run(sleepFor(5ms));
  }
  EXPECT_EQ(asked, 0) << "the person was asked about a viewer that had gone";
  for (const auto& e : events) EXPECT_FALSE(e.is<E::ClientConnected>());
  EXPECT_TRUE(loop.run(trustStore->allPeers()).empty()) << "a viewer that had gone was remembered";
  loop.run(listener->stop());
  storeThreads.join();
  encoders.join();
}

TEST(LateApproval, AYesAfterThePromptsTimeRanOutAdmitsAndRemembersNobody) {
  IoContextMainActor loop;
  ServerListenerTimings timings;
  timings.approvalTimeout = 300ms;
  bool answered = false;
  std::vector<ZanvoServerEvent> events;
  TestHost host(loop, timings);
  ApprovalHandler slow = [&](PairingChallenge) -> asio::awaitable<bool> {
    try {
      co_await sleepFor(1h);
    } catch (const CancellationError&) {
      // The prompt was withdrawn; this person clicks yes all the same.
    }
    answered = true;
    co_return true;
  };
  const uint16_t port = startRecording(loop, *host.listener, slow, events);
  TestViewer viewer(loop);
  Task connecting = Task::start(loop.executor(), viewer.connect(port));
  loop.run(connecting.wait(), 20s);
  // Whatever its own side of TLS said, the viewer never hears the host's hello.
  bool ended = false;
  if (!connecting.error()) {
    try {
      loop.run(viewer.receiveHello(), 20s);
    } catch (const std::exception&) {
      ended = true;
    }
  }
  EXPECT_TRUE(connecting.error() || ended) << "the host greeted a viewer nobody approved in time";
  EXPECT_TRUE(host.waitUntil([&] { return answered; }));
  EXPECT_TRUE(host.waitUntilNothingLeft());
  for (const auto& e : events) EXPECT_FALSE(e.is<E::ClientConnected>());
  EXPECT_TRUE(loop.run(host.trustStore->allPeers()).empty());
}

}  // namespace
}  // namespace zanvo
