// The host's cloud presence over scripted listener and capture, against the
// local account service double: which request it serves, what it publishes
// and what it leaves alone.
#include "ControllerFakes.hpp"
#include "Pellimor/models/account/CloudAccountModel.hpp"
#include "ZanvoIdentity/InMemorySecretItemStore.hpp"
#include "ZanvoTransport/RelayServiceTLS.hpp"
#include "support/TestEnvironment.hpp"
#include "support/relay/RelayServiceDouble.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellimor::testing {
namespace {

using namespace std::chrono_literals;
using Fault = zanvo::testing::AccountServiceDouble::Fault;

// Written in upper case on purpose, so that the first test can see the host turn it into lower
// case.
constexpr const char* kViewer = "BB00000000000000000000000000000000000000000000000000000000000002";
constexpr const char* kRequestA = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr const char* kRequestB = "1A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// Builds one element of the host's request list; callers add the brackets and commas around it. A
// missing code or error leaves its key out altogether instead of writing null.
std::string requestJSON(const char* id, bool prepared, std::optional<std::string> code = {},
                        std::optional<std::string> error = {}) {
  nlohmann::json out{{"id", id}, {"viewerFingerprint", kViewer}, {"isPrepared", prepared}};
  if (code) out["code"] = *code;
  if (error) out["error"] = *error;
  return out.dump();
}

// Each test scripts the listings, enables remote access, waits some passes and then looks at two
// places: what the fake listener was asked and what the double received.
class CloudPresenceTest : public ::testing::Test {
 protected:
  // The order matters: the trust anchors come before the first call to the double, and the session
  // is in the store before the account restores it. The period is static, so it is shortened here
  // for every controller in the process.
  CloudPresenceTest() {
    zanvo::RelayServiceTLS::useTrustAnchors(relay.caCertificatePEM());
    MacZanvoServerController::cloudPresencePeriod = 50ms;
    CloudAccountModel::Services services;
    services.mainActor = rig.loop.executor();
    services.relayBaseURL = relay.baseURL();
    services.items = items;
    services.settingsFile = scratch.path() / "settings.json";
    account = std::make_unique<CloudAccountModel>(services, "aa01");
    const std::string token = relay.account().issueSession("account-1", "aa01");
    // One hour ahead, in seconds since the epoch, so the session does not run out during a test.
    const double expiresAt =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    const std::string json = CloudAccountSession{token, expiresAt, std::nullopt}.toJSON();
    // The item name ends in the same "aa01" that the account model and the issued token were
    // given.
    items->putItem("org.pellimor.Pellimor.cloud-account", "session-aa01", zanvo::Bytes(json.begin(), json.end()));
    rig.run(account->restoreSessionIfNeeded());
    int next = 0;
    // The counter lives in this stored closure, and the inner lambda refers to it there. So the
    // closure must stay in place once a listener was made from it. The first call gives "relay-1"
    // with "COD-123", the second "relay-2" with "COD-223".
    rig.prepareListener = [next](FakeListener& listener) mutable {
      listener.registerRelay = [&next] {
        ++next;
        return zanvo::RelayRegisteredSession{"relay-" + std::to_string(next), "COD-" + std::to_string(next) + "23", "t", 0};
      };
    };
  }
  // Both values belong to the process and would otherwise leak into tests that run later.
  ~CloudPresenceTest() override {
    MacZanvoServerController::cloudPresencePeriod = 2s;
    zanvo::RelayServiceTLS::useSystemTrust();
  }

  // The next `times` presence updates list exactly these requests.
  void listRequests(std::string json, std::size_t times = 1) {
    // A fault with status 200 stands in for the double's own answer. Several calls queue up: a
    // later list is used once the earlier one has been served its number of times.
    Fault fault;
    fault.method = "PUT";
    fault.path = "host";
    fault.status = 200;
    fault.body = std::move(json);
    fault.times = times;
    relay.account().injectFault(fault);
  }

  // Runs until `count` presence updates were answered and their pass has ended.
  void passes(std::size_t count) {
    // Waits for one update more than asked for, because the next update shows that the pass before
    // it has ended. With 3 updates so far, passes(2) sets the target to 5 and waits for the sixth.
    const std::size_t target = relay.account().count("PUT", "host") + count;
    rig.run([](CloudPresenceTest& t, std::size_t target) -> boost::asio::awaitable<void> {
      // Shorter than the 20 seconds of rig.run, so a stalled host ends the wait quietly and the
      // test's own checks then fail.
      const auto deadline = std::chrono::steady_clock::now() + 15s;
      while (t.relay.account().count("PUT", "host") < target + 1 && std::chrono::steady_clock::now() < deadline) {
        co_await zanvo::sleepFor(5ms);
      }
    }(*this, target));
  }

  // Gives "id body" for each publication, in the order received. The prefix "requests/" is 9
  // characters long, so substr(9) leaves the id.
  std::vector<std::string> publications() const {
    std::vector<std::string> out;
    for (const auto& r : relay.account().requests()) {
      if (r.method == "PUT" && r.path.rfind("requests/", 0) == 0) out.push_back(r.path.substr(9) + " " + r.body);
    }
    return out;
  }

  // Declared first and so destroyed last, after the controller and the account that talk to it.
  zanvo::testing::RelayServiceDouble relay;
  ControllerRig rig;
  zanvo::testing::TemporaryDirectory scratch;
  std::shared_ptr<zanvo::InMemorySecretItemStore> items = std::make_shared<zanvo::InMemorySecretItemStore>();
  std::unique_ptr<CloudAccountModel> account;
};

TEST_F(CloudPresenceTest, OnlyTheFirstRequestIsServedAndBoundToItsViewer) {
  // Two passes see both requests, then the first has left and the second stays.
  listRequests("[" + requestJSON(kRequestA, false) + "," + requestJSON(kRequestB, false) + "]", 2);
  // Far more times than the passes here can use up, so the second request stays listed to the end.
  listRequests("[" + requestJSON(kRequestB, false) + "]", 1000);
  rig.controller->enableRemoteAccess(*account);
  passes(4);
  ASSERT_EQ(rig.listeners.size(), 1u);
  // One registration per request, for its viewer in lower case.
  ASSERT_EQ(rig.listener().relayViewers.size(), 2u);
  EXPECT_EQ(rig.listener().relayViewers[0]->sha256Hex(),
            "bb00000000000000000000000000000000000000000000000000000000000002");
  const std::string lowerA = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string lowerB = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const auto published = publications();
  // The first: once while preparing and once more while still not prepared; then the second.
  ASSERT_GE(published.size(), 3u);
  EXPECT_EQ(published[0], lowerA + " {\"code\":\"COD-123\"}");
  EXPECT_EQ(published[1], lowerA + " {\"code\":\"COD-123\"}");
  EXPECT_EQ(published[2], lowerB + " {\"code\":\"COD-223\"}");
  // The first's invitation was withdrawn when it left the list.
  EXPECT_EQ(rig.listener().cancelledRelays, std::vector<std::string>{"relay-1"});
  EXPECT_TRUE(rig.controller->isRemoteAccessEnabled());
}

TEST_F(CloudPresenceTest, RequestsWithAFailureOrAnAnswerFromElsewhereAreLeftAlone) {
  rig.controller->enableRemoteAccess(*account);
  listRequests("[" + requestJSON(kRequestA, false, std::nullopt, "Busy") + "]", 2);
  passes(2);
  // Prepared, with a code that this host never handed out.
  listRequests("[" + requestJSON(kRequestA, true, "XYZ-789") + "]", 2);
  passes(2);
  // There is a listener, so the empty lists below come from the host's choice and not from a
  // missing listener.
  ASSERT_EQ(rig.listeners.size(), 1u);
  EXPECT_TRUE(rig.listener().relayViewers.empty());
  EXPECT_TRUE(publications().empty());
}

TEST_F(CloudPresenceTest, ARegistrationFailureIsPublishedCutTo300Characters) {
  // Replaces the fixture's script, which must happen before remote access is enabled, as the
  // script runs when a listener is made.
  rig.prepareListener = [](FakeListener& listener) {
    listener.registerRelay = []() -> zanvo::RelayRegisteredSession {
      throw zanvo::TransportError::connectionFailed(std::string(400, 'x'));
    };
  };
  rig.controller->enableRemoteAccess(*account);
  listRequests("[" + requestJSON(kRequestA, false) + "]");
  passes(1);
  const auto published = publications();
  ASSERT_EQ(published.size(), 1u);
  // Drops the id and the space in front of the JSON body.
  const auto body = nlohmann::json::parse(published[0].substr(published[0].find(' ') + 1));
  EXPECT_EQ(body["error"].get<std::string>().size(), 300u);
}

TEST_F(CloudPresenceTest, AnotherCodeInTheDirectoryWithdrawsTheInvitation) {
  testing::LogLines log;
  // Prepared in one pass; the next ones show another code on the same request.
  listRequests("[" + requestJSON(kRequestA, false) + "]");
  // The fake listener handed out "COD-123" for this request, so "NOT-234" cannot be its own.
  listRequests("[" + requestJSON(kRequestA, true, "NOT-234") + "]", 3);
  rig.controller->enableRemoteAccess(*account);
  passes(4);
  ASSERT_EQ(rig.listeners.size(), 1u);
  EXPECT_EQ(rig.listener().cancelledRelays, std::vector<std::string>{"relay-1"});
  EXPECT_EQ(rig.listener().relayViewers.size(), 1u);  // not prepared again while marked prepared
  const auto lines = log.lines();
  // Three listings show the wrong code, yet the line is logged once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Directory invitation does not match the prepared relay"), 1);
}

TEST_F(CloudPresenceTest, AFailedPublicationIsRepeatedWithTheSameCode) {
  rig.controller->enableRemoteAccess(*account);
  Fault refused;
  refused.method = "PUT";
  // The star stands for the request id, so the refusal hits a publication and not the listing.
  refused.path = "requests/*";
  refused.status = 503;
  relay.account().injectFault(refused);
  listRequests("[" + requestJSON(kRequestA, false) + "]", 2);
  passes(2);
  const auto published = publications();
  // The double records the refused attempt too, so both appear here.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0], published[1]);
  EXPECT_EQ(rig.listener().relayViewers.size(), 1u);
}

TEST_F(CloudPresenceTest, TheListingCarriesTheTrimmedNameAtMost64Characters) {
  struct Case {
    std::string deviceName;
    std::string listed;
  };
  // Blank names become "Mac". The last case has 65 characters in 67 bytes and keeps 64 characters
  // in 65 bytes, so the limit counts characters and does not split one.
  const Case cases[] = {{"   ", "Mac"},
                        {"", "Mac"},
                        {std::string(100, 'n'), std::string(64, 'n')},
                        {" Desk\n", "Desk"},
                        {std::string(63, 'a') + "\u00e9\u00e9", std::string(63, 'a') + "\u00e9"}};
  for (const Case& c : cases) EXPECT_EQ(MacZanvoServerController::cloudPresenceName(c.deviceName), c.listed);
  rig.controller->enableRemoteAccess(*account);
  passes(1);
  const auto requests = relay.account().requests();
  const auto put = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "PUT" && r.path == "host"; });
  ASSERT_NE(put, requests.end());
  // Compares the whole body, so an additional key would fail as well.
  EXPECT_EQ(nlohmann::json::parse(put->body), (nlohmann::json{{"name", "Test Host"}}));
}

}  // namespace
}  // namespace pellimor::testing
