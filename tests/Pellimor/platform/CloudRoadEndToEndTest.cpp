// The whole cloud road with real parts (see CloudRoadRig): the host lists
// itself, the viewer asks for it from the device list, the host's presence
// prepares an invitation bound to the viewer and publishes its code, and the
// viewer joins over the relay.
#include "CloudRoadRig.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace pellimor {
namespace {

using namespace std::chrono_literals;
using zanvo::testing::AccountServiceDouble;

class CloudRoadEndToEnd : public ::testing::Test, protected testing::CloudRoadRig {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }
};

TEST_F(CloudRoadEndToEnd, AViewerOfTheAccountReachesTheListedHostThroughItsCode) {
  controller->enableRemoteAccess(*hostAccount);
  controller->enableRemoteAccess(*hostAccount);
  EXPECT_TRUE(controller->isRemoteAccessEnabled());
  ASSERT_TRUE(waitUntil([&] { return controller->isCloudOnline(); })) << controller->lastError().value_or("");
  EXPECT_EQ(controller->lifecycle(), MacHostLifecycleState::running(true));

  const auto host = listedHost();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->name, "Cloud Desk");
  EXPECT_TRUE(host->online);

  viewer->connectToCloudDevice(*host);
  ASSERT_TRUE(viewer->state().is<ViewerConnectionState::Connecting>());
  ASSERT_TRUE(viewerShowsThePattern()) << (viewer->state().as<ViewerConnectionState::Failed>()
                                               ? viewer->state().as<ViewerConnectionState::Failed>()->message
                                               : std::string("no picture"));
  EXPECT_TRUE(viewer->state().is<ViewerConnectionState::Connected>());

  // One request filed by the viewer, bound to its fingerprint, answered and closed once.
  EXPECT_EQ(service().count("POST", "requests"), 1u);
  ASSERT_TRUE(waitUntil([&] { return service().count("DELETE", "requests/*") == 1; }));
  run2s();
  EXPECT_EQ(service().count("DELETE", "requests/*"), 1u);
  EXPECT_EQ(service().count("PUT", "requests/*"), 1u);
  EXPECT_TRUE(service().connectRequests().empty());
  // The listing is refreshed every 2 s.
  const std::size_t puts = service().count("PUT", "host");
  run2s();
  EXPECT_GE(service().count("PUT", "host"), puts + 1);

  // The same host still serves a one-time relay code (cloud_road_bench times
  // both roads).
  loop.run(viewer->disconnect(), 20s);
  controller->setRelayURLInput(std::string(relay.baseURL().buffer()));
  loop.run(controller->createRelayCode(), 30s);
  ASSERT_TRUE(waitUntil([&] { return controller->shareableRelayCode().has_value(); }));
  viewer->connectToRelayTarget(ValidatedRelayTarget{relay.baseURL(), *controller->shareableRelayCode()});
  ASSERT_TRUE(viewerShowsThePattern());

  // No token, code, proof or fingerprint of the road reached the log.
  std::vector<std::string> secrets = service().secretsSeen();
  secrets.push_back(viewerIdentity->fingerprint().sha256Hex());
  for (const std::string& line : logLines()) {
    for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST_F(CloudRoadEndToEnd, TheHostStopsSharingOnA401WithAMessageAndOnASessionChangeSilently) {
  controller->enableRemoteAccess(*hostAccount);
  ASSERT_TRUE(waitUntil([&] { return controller->isCloudOnline(); }));
  AccountServiceDouble::Fault refused;
  refused.method = "PUT";
  refused.path = "host";
  refused.status = 401;
  service().injectFault(refused);
  ASSERT_TRUE(waitUntil([&] { return controller->lifecycle() == MacHostLifecycleState::stopped(); }));
  EXPECT_FALSE(controller->isRemoteAccessEnabled());
  EXPECT_EQ(controller->lastError(), "Sign in again to keep Remote Access available.");

  // A sign-out ends it without a word.
  controller->enableRemoteAccess(*hostAccount);
  ASSERT_TRUE(waitUntil([&] { return controller->isCloudOnline(); }));
  const auto errorBefore = controller->lastError();
  loop.run(hostAccount->signOut(), 20s);
  ASSERT_TRUE(waitUntil([&] { return controller->lifecycle() == MacHostLifecycleState::stopped(); }));
  EXPECT_FALSE(controller->isRemoteAccessEnabled());
  EXPECT_EQ(controller->lastError(), errorBefore);
  // Without a session, enabling does nothing.
  controller->enableRemoteAccess(*hostAccount);
  EXPECT_FALSE(controller->isRemoteAccessEnabled());
}

TEST_F(CloudRoadEndToEnd, AnOutageIsLoggedOnceAndTheHostIsListedAgainAfterIt) {
  controller->enableRemoteAccess(*hostAccount);
  ASSERT_TRUE(waitUntil([&] { return controller->isCloudOnline(); }));
  AccountServiceDouble::Fault outage;
  outage.method = "PUT";
  outage.path = "host";
  outage.status = 503;
  outage.times = 3;
  service().injectFault(outage);
  ASSERT_TRUE(waitUntil([&] { return !controller->isCloudOnline(); }));
  ASSERT_TRUE(waitUntil([&] { return controller->isCloudOnline(); }, 40s));
  const auto lines = logLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "MacServer: Device directory is unavailable: <private>"), 1);
  EXPECT_TRUE(controller->isRemoteAccessEnabled());
}

}  // namespace
}  // namespace pellimor
