/*
 * Connects models to the doubles and runs the loop they share. The hooks and the timeout are
 * copied when makeModel is called, so a test sets them first; the store and the web sign-in are
 * shared by successive models.
 */
#include "CloudAccountModelTestSupport.hpp"

#include "ZanvoSupport/Task.hpp"

#include <gtest/gtest.h>

namespace pellimor::testing {

namespace asio = boost::asio;

AccountModelFixture::AccountModelFixture() : web_(std::make_shared<FakeWebAuth>(relay_.caCertificatePEM())) {
  zanvo::RelayServiceTLS::useTrustAnchors(relay_.caCertificatePEM());
}

// The web sign-in's work is finished first, while the double's certificate is still trusted and
// the members still exist.
AccountModelFixture::~AccountModelFixture() {
  web_->join();
  zanvo::RelayServiceTLS::useSystemTrust();
}

std::unique_ptr<CloudAccountModel> AccountModelFixture::makeModel(std::string fingerprint) {
  CloudAccountModel::Services services;
  services.mainActor = loop_.executor();
  services.relayBaseURL = relay_.baseURL();
  services.items = items_;
  services.webAuth = web_;
  services.settingsFile = settings_.path() / "config" / "settings.json";
  services.now = now_;
  services.credentialState = credentialState_;
  services.signInTimeout = signInTimeout_;
  return std::make_unique<CloudAccountModel>(std::move(services), std::move(fingerprint));
}

// Checks `done` every 5 ms from inside the loop, so the model's work goes on between checks. The
// loop's own limit is 5 s longer, so a timeout is reported by the check below.
void AccountModelFixture::runUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool reached = false;
  loop_.run([](const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline,
               bool& reached) -> asio::awaitable<void> {
    while (!(reached = done()) && std::chrono::steady_clock::now() < deadline) {
      co_await zanvo::sleepFor(std::chrono::milliseconds(5));
    }
  }(done, deadline, reached), limit + std::chrono::seconds(5));
  EXPECT_TRUE(reached) << "the condition did not come true in time";
}

void AccountModelFixture::run(asio::awaitable<void> body) { loop_.run(std::move(body)); }

// Returns when signing in has ended, successful or not; callers check the session themselves.
void AccountModelFixture::signIn(CloudAccountModel& model) {
  model.beginBrowserSignIn();
  runUntil([&] { return !model.isSigningIn(); });
}

std::string AccountModelFixture::savedJSON(const std::string& fingerprint) const {
  auto item = items_->item(kItemService, itemAccount(fingerprint));
  return item ? std::string(item->begin(), item->end()) : std::string();
}

}  // namespace pellimor::testing
