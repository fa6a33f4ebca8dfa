// Discovery's generations and states, and trusted-peer removal, over a
// scripted browser and a real trust store.
#include "ScriptedViewerSession.hpp"

namespace pellimor::testing {
namespace {

using Field = ViewerSessionModel::Field;
using Event = zanvo::BonjourDiscoveryEvent;

// Two calls with the same name build equal values, which is what the list comparisons below rely
// on. The address and port come back in the connect call that AConnectAttemptStopsTheSearch
// expects.
zanvo::DiscoveredPeer peer(const std::string& name) {
  zanvo::NetworkEndpoint::HostPort target{"192.0.2.1", 5901};
  return zanvo::DiscoveredPeer{name + "-AAAA", name, zanvo::NetworkEndpoint{target}, zanvo::ZanvoPlatform::macOS,
                               true, "AAAA"};
}

class ViewerDiscoveryTest : public ScriptedModelFixture {
 protected:
  int count(Field field) const { return static_cast<int>(std::count(notifications.begin(), notifications.end(), field)); }
};

TEST_F(ViewerDiscoveryTest, StartingTwiceRunsOneSearch) {
  makeModel();
  model->startDiscovery();
  model->startDiscovery();
  settle();
  EXPECT_EQ(discoveries.size(), 1u);
  EXPECT_EQ(lastDiscovery().browses, 1);
  EXPECT_EQ(model->discoveryGeneration(), 1u);
  EXPECT_EQ(model->discoveryState(), BonjourDiscoveryState::searching());
}

TEST_F(ViewerDiscoveryTest, ResultsFollowTheSearchAndAStopDropsLateOnes) {
  makeModel();
  model->startDiscovery();
  // This reference stays on the first search's browser, so events can still be pushed into it
  // around the stop.
  auto& browser = lastDiscovery();
  browser.push(Event::waiting("No network"));
  settle();
  EXPECT_EQ(model->discoveryState(), BonjourDiscoveryState::waiting("No network"));
  browser.push(Event::peers({peer("Studio")}));
  settle();
  EXPECT_EQ(model->discoveredPeers(), std::vector<zanvo::DiscoveredPeer>{peer("Studio")});
  EXPECT_EQ(model->discoveryState(), BonjourDiscoveryState::searching());

  // An equal list notifies nobody but still means searching.
  browser.push(Event::waiting("again"));
  settle();
  // Cleared only after the second waiting state has settled, so the count below covers the equal
  // list alone.
  notifications.clear();
  browser.push(Event::peers({peer("Studio")}));
  settle();
  EXPECT_EQ(count(Field::discoveredPeers), 0);
  EXPECT_EQ(model->discoveryState(), BonjourDiscoveryState::searching());

  // Stopped right away: a result on its way changes nothing, the list stays.
  browser.push(Event::peers({}));
  // There is no settle() between the push and this stop, so the empty list is still on its way
  // when the search ends. If it were applied, the one known peer would vanish and the size check
  // below would fail.
  model->stopDiscovery();
  settle();
  EXPECT_EQ(browser.stops, 1);
  EXPECT_EQ(model->discoveryState(), BonjourDiscoveryState::idle());
  EXPECT_EQ(model->discoveredPeers().size(), 1u);
  EXPECT_FALSE(model->isDiscoveryRunning());
}

TEST_F(ViewerDiscoveryTest, AFailureOutlivesTheSearchUntilTheNextStarts) {
  makeModel();
  model->startDiscovery();
  lastDiscovery().push(Event::failed("Avahi daemon not running"));
  // Failure and end of stream arrive in one go: the end must not replace the failed state with
  // idle.
  lastDiscovery().finish();
  settle();
  // The stream ended on its own: the search can be started again.
  EXPECT_FALSE(model->isDiscoveryRunning());
  EXPECT_EQ(model->discoveryState(), BonjourDiscoveryState::failed("Avahi daemon not running"));
  // Stopping a search that has already ended keeps the failure text; the next start is what
  // replaces it.
  model->stopDiscovery();
  EXPECT_EQ(model->discoveryState(), BonjourDiscoveryState::failed("Avahi daemon not running"));
  model->startDiscovery();
  EXPECT_EQ(model->discoveryState(), BonjourDiscoveryState::searching());
  EXPECT_EQ(discoveries.size(), 2u);
  // A stream that ends while searching goes back to idle.
  lastDiscovery().finish();
  settle();
  EXPECT_EQ(model->discoveryState(), BonjourDiscoveryState::idle());
}

TEST_F(ViewerDiscoveryTest, AConnectAttemptStopsTheSearch) {
  makeModel();
  model->startDiscovery();
  model->connectToPeer(peer("Studio"));
  settle();
  EXPECT_FALSE(model->isDiscoveryRunning());
  EXPECT_EQ(lastDiscovery().stops, 1);
  // Index 1, because the first call a session records is the one that sets video decoding.
  EXPECT_EQ(lastSession().calls.at(1), "connectDirect 192.0.2.1:5901 pellimor/1");
}

TEST_F(ViewerDiscoveryTest, RevokingAnUnknownPeerOnlyReloads) {
  makeModel("kept");
  // No stored peer has this fingerprint. The reload meets no store error, so the warning given at
  // creation survives it.
  run(model->revokeTrustedPeer(zanvo::DeviceFingerprint(std::string(64, 'c'))));
  EXPECT_TRUE(model->trustedPeers().empty());
  EXPECT_EQ(model->persistenceWarning(), "kept");
}

}  // namespace
}  // namespace pellimor::testing
