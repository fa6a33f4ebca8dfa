#pragma once

#include "FakeWebAuth.hpp"
#include "Pellimor/models/account/CloudAccountModel.hpp"
#include "ZanvoIdentity/InMemorySecretItemStore.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoTransport/RelayServiceTLS.hpp"
#include "support/TestEnvironment.hpp"
#include "support/relay/RelayServiceDouble.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace pellimor::testing {

inline constexpr const char* kViewerFingerprint = "bb00000000000000000000000000000000000000000000000000000000000002";
inline constexpr const char* kHostFingerprint = "aa00000000000000000000000000000000000000000000000000000000000001";
inline const std::string kItemService = "org.pellimor.Pellimor.cloud-account";

/// The account model's surroundings: the local service double, an
/// in-memory secret store that can fail, the fake web sign-in, a settings
/// file in a scratch folder, and the test thread's main actor.
class AccountModelFixture {
 public:
  AccountModelFixture();
  ~AccountModelFixture();

  std::unique_ptr<CloudAccountModel> makeModel(std::string fingerprint = kViewerFingerprint);
  /// Runs the loop until `done` holds (fails the test after `limit`).
  void runUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration limit = std::chrono::seconds(20));
  /// Runs `body` on the loop to its end.
  void run(boost::asio::awaitable<void> body);
  /// A web sign-in through the service's pages, run to its end.
  void signIn(CloudAccountModel& model);

  zanvo::testing::AccountServiceDouble& service() { return relay_.account(); }
  std::string itemAccount(const std::string& fingerprint = kViewerFingerprint) const { return "session-" + fingerprint; }
  /// The saved session's JSON, or "" without an item.
  std::string savedJSON(const std::string& fingerprint = kViewerFingerprint) const;

  zanvo::testing::RelayServiceDouble relay_;
  zanvo::IoContextMainActor loop_;
  std::shared_ptr<zanvo::InMemorySecretItemStore> items_ = std::make_shared<zanvo::InMemorySecretItemStore>();
  std::shared_ptr<FakeWebAuth> web_;
  zanvo::testing::TemporaryDirectory settings_;
  /// The models' clock (seconds since 1970); none: the system's.
  std::function<double()> now_;
  std::function<boost::asio::awaitable<CloudCredentialState>(std::string)> credentialState_;
  std::chrono::steady_clock::duration signInTimeout_ = std::chrono::minutes(10);
};

}  // namespace pellimor::testing
