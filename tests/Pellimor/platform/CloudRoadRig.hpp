#pragma once
// The cloud road with real parts, for its end-to-end test and its benchmark:
// the host controller with the real listener and a synthetic capture, the
// viewer model with the real client session, both signed in to one account
// at the local account and relay service double on loopback.
#include "Pellimor/models/account/CloudAccountModel.hpp"
#include "Pellimor/models/host/MacZanvoServerController.hpp"
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"
#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoIdentity/InMemorySecretItemStore.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "support/TestEnvironment.hpp"
#include "support/relay/RelayServiceDouble.hpp"

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pellimor::testing {

/// The host's display: a picture no codec gets right by accident, shown a
/// frame every 100 ms.
inline constexpr int64_t cloudRoadWidth = 320, cloudRoadHeight = 200;
zanvo::FrameBuffer cloudRoadPattern();
/// Whether `frame` is `cloudRoadPattern()` (colour channels; alpha aside).
bool showsCloudRoadPattern(const zanvo::FrameBuffer& frame);

class CloudRoadRig {
 public:
  /// Trusts the double's CA for relay and account requests and collects the
  /// system log in memory, both until the rig is destroyed.
  CloudRoadRig();
  ~CloudRoadRig();
  CloudRoadRig(const CloudRoadRig&) = delete;
  CloudRoadRig& operator=(const CloudRoadRig&) = delete;

  /// Builds the host controller, its account and the viewer model, and signs
  /// both accounts in to account-1 through a saved session. Throws when a
  /// sign-in does not take.
  void start();
  /// Disconnects the viewer and stops sharing.
  void stop();

  /// Runs the loop until `condition` holds (checked every 10 ms) or `limit`
  /// has passed; returns whether it held.
  bool waitUntil(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit = std::chrono::seconds(30));
  /// Answers both ends' first-contact prompts as the two people would.
  void approvePrompts();
  /// Whether either end shows a first-contact prompt.
  bool promptShown();
  /// Waits until the viewer shows the host's picture, answering prompts.
  bool viewerShowsThePattern();
  /// Refreshes the viewer's device list and returns the host's row.
  std::optional<CloudDevice> listedHost();
  /// Each end trusts the other, as after an earlier approved pairing.
  void pretrustEachOther();

  std::vector<std::string> logLines();
  zanvo::testing::AccountServiceDouble& service() { return relay.account(); }
  /// One presence period and a little more.
  void run2s();

  zanvo::testing::RelayServiceDouble relay;
  boost::asio::thread_pool pool{4};
  zanvo::IoContextMainActor loop;
  zanvo::testing::TemporaryDirectory scratch;
  std::shared_ptr<const zanvo::DeviceIdentity> hostIdentity = zanvo::DeviceIdentityStore::createEphemeral("Cloud Desk");
  std::shared_ptr<zanvo::TrustStore> hostTrust = std::make_shared<zanvo::TrustStore>(loop.executor(), std::nullopt);
  std::shared_ptr<const zanvo::DeviceIdentity> viewerIdentity =
      zanvo::DeviceIdentityStore::createEphemeral("Cloud Viewer");
  std::shared_ptr<zanvo::TrustStore> viewerTrust = std::make_shared<zanvo::TrustStore>(loop.executor(), std::nullopt);
  std::shared_ptr<zanvo::InMemorySecretItemStore> hostItems = std::make_shared<zanvo::InMemorySecretItemStore>();
  std::shared_ptr<zanvo::InMemorySecretItemStore> viewerItems = std::make_shared<zanvo::InMemorySecretItemStore>();
  std::unique_ptr<MacZanvoServerController> controller;
  std::unique_ptr<CloudAccountModel> hostAccount;
  std::unique_ptr<ViewerSessionModel> viewer;

 private:
  CloudAccountModel::Services accountServices(const std::shared_ptr<zanvo::InMemorySecretItemStore>& items,
                                              const std::string& name);
  // A saved session of account-1 for this device, restored.
  void signIn(CloudAccountModel& account, zanvo::InMemorySecretItemStore& items, const std::string& fingerprint);

  std::mutex logMutex_;
  std::vector<std::string> log_;
};

}  // namespace pellimor::testing
