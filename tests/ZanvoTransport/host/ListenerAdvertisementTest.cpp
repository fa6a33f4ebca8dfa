// The listener's Bonjour advertisement, browsed with the real discovery
// against a real avahi-daemon on a private bus.
#include "HostTestSupport.hpp"

#include "ZanvoTransport/BonjourDiscovery.hpp"
#include "ZanvoTransport/BonjourEventStream.hpp"
#include "support/TestEnvironment.hpp"
#include "support/relay/AvahiSandbox.hpp"

#include <gtest/gtest.h>

namespace zanvo {
namespace {

using namespace std::chrono_literals;
using testing::TestHost;

// Consumes events until a peer list satisfies the condition; other events and earlier lists are
// dropped, so successive calls on one stream continue where the last stopped. A timeout also
// returns an empty list, and the recorded failure is what tells it from an accepted empty one.
std::vector<DiscoveredPeer> waitForPeers(IoContextMainActor& loop, BonjourEventStream& events,
                                         const std::function<bool(const std::vector<DiscoveredPeer>&)>& accept) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = loop.run(events.next(), 10s);
    if (!event) break;
    if (auto* peers = std::get_if<BonjourDiscoveryEvent::Peers>(&event->value); peers && accept(peers->list)) {
      return peers->list;
    }
  }
  ADD_FAILURE() << "the expected peer list did not arrive";
  return {};
}

TEST(ListenerAdvertisement, TheTXTRecordFollowsRemoteInputAndTheServiceGoesWithStop) {
  if (testing::requireProgram("avahi-daemon", "avahi-daemon").empty() ||
      testing::requireProgram("dbus-daemon", "dbus").empty() || testing::requireProgram("ip", "iproute2").empty()) {
    return;
  }
  // Declared first so that it is destroyed last, after the host and the discovery that use its
  // daemon.
  testing::AvahiSandbox sandbox;
  if (!sandbox.ready()) GTEST_SKIP() << sandbox.problem();
  IoContextMainActor loop;
  TestHost host(loop);
  const uint16_t port = host.start(true);
  BonjourDiscovery discovery(loop.executor());
  auto events = discovery.browseEvents();
  const std::string shortCode = host.identity->fingerprint().shortFingerprint();
  auto peers = waitForPeers(loop, events, [](const auto& list) { return list.size() == 1; });
  // Stops the test here after a timeout, before peers[0] would index an empty list.
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].name, "Test Host");
  EXPECT_EQ(peers[0].shortFingerprint, shortCode);
  EXPECT_EQ(peers[0].platform, ZanvoPlatform::macOS);
  EXPECT_TRUE(peers[0].remoteInputSupported);
  EXPECT_EQ(std::get<NetworkEndpoint::Service>(peers[0].endpoint.value).port, port);

  loop.run(host.listener->setRemoteInputEnabled(false));
  // The condition also checks the flag, because a list still showing remote input as supported may
  // arrive before the updated record does.
  peers = waitForPeers(loop, events, [](const auto& list) { return list.size() == 1 && !list[0].remoteInputSupported; });
  ASSERT_EQ(peers.size(), 1u);

  // Discovery keeps browsing while the host stops, so the service's removal can be seen as an
  // empty list.
  host.stop();
  peers = waitForPeers(loop, events, [](const auto& list) { return list.empty(); });
  EXPECT_TRUE(peers.empty());
  discovery.stop();
}

}  // namespace
}  // namespace zanvo
