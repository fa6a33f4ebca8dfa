// The whole cloud road with real parts: the host controller with the real
// listener and a synthetic capture, the viewer model with the real client
// session, both signed in to one account at the local account and relay
// service double. The host lists itself, the viewer asks for it from the
// device list, the host's presence prepares an invitation bound to the
// viewer and publishes its code, and the viewer joins over the relay.
#include "ControllerFakes.hpp"
#include "Pellimor/models/account/CloudAccountModel.hpp"
#include "Pellimor/models/host/MacZanvoServerController.hpp"
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"
#include "Pellimor/models/viewer/ZanvoViewerClientSession.hpp"
#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoIdentity/InMemorySecretItemStore.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Log.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/RelayServiceTLS.hpp"
#include "support/TestEnvironment.hpp"
#include "support/relay/RelayServiceDouble.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <mutex>

namespace pellimor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zanvo::testing::AccountServiceDouble;

constexpr int64_t kWidth = 320, kHeight = 200;

// A picture no codec gets right by accident.
zanvo::FrameBuffer pattern() {
  zanvo::Bytes pixels(static_cast<std::size_t>(kWidth * kHeight * 4));
  for (int64_t y = 0; y < kHeight; ++y) {
    for (int64_t x = 0; x < kWidth; ++x) {
      uint8_t* p = pixels.data() + (y * kWidth + x) * 4;
      p[0] = static_cast<uint8_t>(x * 3 + y);
      p[1] = static_cast<uint8_t>(y * 5);
      p[2] = static_cast<uint8_t>((x ^ y) * 7);
      p[3] = 255;
    }
  }
  return zanvo::FrameBuffer(kWidth, kHeight, std::move(pixels));
}

// A display that shows `pattern()`, a frame every 100 ms.
class SyntheticStream final : public CaptureStream {
 public:
  SyntheticStream(asio::any_io_executor executor, CaptureFrameHandler onFrame)
      : executor_(std::move(executor)), onFrame_(std::move(onFrame)) {}
  asio::awaitable<void> startCapture() override {
    task_ = zanvo::Task::start(executor_, emit(onFrame_));
    co_return;
  }
  asio::awaitable<void> stopCapture() override {
    task_.cancel();
    co_await task_.wait();
  }

 private:
  static asio::awaitable<void> emit(CaptureFrameHandler onFrame) {
    auto frame = std::make_shared<const zanvo::CapturedFrame>(pattern());
    for (;;) {
      onFrame(frame, zanvo::FrameDamageHints::unknown());
      co_await zanvo::sleepFor(100ms);
    }
  }
  asio::any_io_executor executor_;
  CaptureFrameHandler onFrame_;
  zanvo::Task task_;
};

class SyntheticCaptureBackend final : public ScreenCaptureBackend {
 public:
  explicit SyntheticCaptureBackend(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  bool preflightScreenCaptureAccess() override { return true; }
  asio::awaitable<std::vector<PlatformDisplay>> shareableDisplays() override {
    co_return std::vector<PlatformDisplay>{testing::platformDisplay(7, 0, kWidth, kHeight)};
  }
  uint32_t mainDisplayID() override { return 7; }
  std::shared_ptr<CaptureStream> makeStream(const CaptureStreamConfiguration&, CaptureFrameHandler onFrame,
                                            CaptureStopHandler) override {
    return std::make_shared<SyntheticStream>(executor_, std::move(onFrame));
  }

 private:
  asio::any_io_executor executor_;
};

class CloudRoadEndToEnd : public ::testing::Test {
 protected:
  CloudRoadEndToEnd() {
    zanvo::RelayServiceTLS::useTrustAnchors(relay.caCertificatePEM());
    zanvo::Logger::setSinkForTesting([this](const zanvo::Logger::Line& line) {
      std::lock_guard lock(logMutex);
      log.push_back(line.category + ": " + line.message);
    });
  }
  ~CloudRoadEndToEnd() override {
    zanvo::Logger::setSinkForTesting(nullptr);
    zanvo::RelayServiceTLS::useSystemTrust();
  }

  void SetUp() override {
    MacInputInjector::Callbacks callbacks;
    callbacks.permissionCheck = [] { return true; };
    callbacks.emit = [](const SyntheticInputEvent&) {};
    callbacks.now = [] { return 0.0; };
    callbacks.doubleClickInterval = [] { return 0.5; };
    MacZanvoServerControllerEnvironment environment;
    environment.mainActor = loop.executor();
    environment.backgroundExecutor = pool.get_executor();
    environment.fileTransferExecutor = pool.get_executor();
    environment.identity = hostIdentity;
    environment.trustStore = hostTrust;
    environment.inputInjector = std::make_shared<MacInputInjector>(callbacks);
    environment.captureBackend = std::make_shared<SyntheticCaptureBackend>(loop.executor());
    environment.pasteboard = std::make_shared<testing::MemoryPasteboard>();
    environment.permissionProbe = std::make_shared<testing::FakeProbe>();
    environment.deviceName = "  Cloud Desk  ";
    // Free ports, so that the road's tests can run side by side.
    environment.settings.listenPort = 0;
    environment.settings.vencryptPort = 0;
    environment.makeListener =
        makeZanvoHostListenerFactory(loop.executor(), pool.get_executor(), hostIdentity, hostTrust);
    controller = std::make_unique<MacZanvoServerController>(std::move(environment));

    hostAccount = std::make_unique<CloudAccountModel>(accountServices(hostItems, "host"),
                                                      hostIdentity->fingerprint().sha256Hex());
    ViewerSessionModel::Services services;
    services.mainActor = loop.executor();
    services.sessionFactory = ZanvoViewerClientSession::factory(loop.executor(), pool.get_executor());
    services.downloadStagingParent = scratch.path() / "cache";
    services.cloudAccount = accountServices(viewerItems, "viewer");
    viewer = std::make_unique<ViewerSessionModel>(std::move(services), viewerIdentity, viewerTrust, "Cloud Viewer",
                                                  std::nullopt);
    signIn(*hostAccount, *hostItems, hostIdentity->fingerprint().sha256Hex());
    signIn(viewer->cloudAccount(), *viewerItems, viewerIdentity->fingerprint().sha256Hex());
  }

  void TearDown() override {
    loop.run(viewer->disconnect(), 20s);
    loop.run(controller->stopSharing(), 30s);
    loop.run(zanvo::sleepFor(200ms));
  }

  CloudAccountModel::Services accountServices(const std::shared_ptr<zanvo::InMemorySecretItemStore>& items,
                                              const std::string& name) {
    CloudAccountModel::Services services;
    services.mainActor = loop.executor();
    services.relayBaseURL = relay.baseURL();
    services.items = items;
    services.settingsFile = scratch.path() / name / "settings.json";
    return services;
  }

  // A saved session of account-1 for this device, restored.
  void signIn(CloudAccountModel& account, zanvo::InMemorySecretItemStore& items, const std::string& fingerprint) {
    const std::string token = relay.account().issueSession("account-1", fingerprint);
    const double expiresAt =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    const std::string json = CloudAccountSession{token, expiresAt, std::nullopt}.toJSON();
    items.putItem("org.pellimor.Pellimor.cloud-account", "session-" + fingerprint, zanvo::Bytes(json.begin(), json.end()));
    loop.run(account.restoreSessionIfNeeded(), 20s);
    ASSERT_TRUE(account.session());
  }

  bool waitUntil(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit = 30s) {
    return loop.run([](std::function<bool()> condition, std::chrono::steady_clock::duration limit) -> asio::awaitable<bool> {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await zanvo::sleepFor(10ms);
      }
      co_return true;
    }(condition, limit), limit + 10s);
  }

  // Answers both ends' first-contact prompts as the two people would.
  void approvePrompts() {
    if (controller->incomingApprovals().currentChallenge()) controller->incomingApprovals().resolveCurrent(true);
    if (const auto& shown = viewer->pairingQueue().currentChallenge()) viewer->approvePairing(shown->id);
  }

  bool viewerShowsThePattern() {
    const zanvo::FrameBuffer expected = pattern();
    return waitUntil([&] {
      approvePrompts();
      const auto& frame = viewer->framebuffer();
      if (!frame || frame->width() != kWidth || frame->height() != kHeight) return false;
      for (int64_t y = 0; y < kHeight; ++y) {
        for (int64_t x = 0; x < kWidth; ++x) {
          const uint8_t* a = frame->data() + y * frame->bytesPerRow() + x * 4;
          const uint8_t* b = expected.data() + y * expected.bytesPerRow() + x * 4;
          if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) return false;
        }
      }
      return true;
    });
  }

  std::optional<CloudDevice> listedHost() {
    loop.run(viewer->cloudAccount().refreshDevices(), 20s);
    for (const auto& device : viewer->cloudAccount().devices()) {
      if (device.id == hostIdentity->fingerprint().sha256Hex()) return device;
    }
    return std::nullopt;
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(logMutex);
    return log;
  }

  AccountServiceDouble& service() { return relay.account(); }
  // One presence period and a little more.
  void run2s() { loop.run(zanvo::sleepFor(2500ms)); }

  zanvo::testing::RelayServiceDouble relay;
  asio::thread_pool pool{4};
  zanvo::IoContextMainActor loop;
  zanvo::testing::TemporaryDirectory scratch;
  std::mutex logMutex;
  std::vector<std::string> log;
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

  const auto clicked = std::chrono::steady_clock::now();
  viewer->connectToCloudDevice(*host);
  ASSERT_TRUE(viewer->state().is<ViewerConnectionState::Connecting>());
  ASSERT_TRUE(viewerShowsThePattern()) << (viewer->state().as<ViewerConnectionState::Failed>()
                                               ? viewer->state().as<ViewerConnectionState::Failed>()->message
                                               : std::string("no picture"));
  const auto cloudRoad = std::chrono::steady_clock::now() - clicked;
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

  // The direct relay-code road in the same run, for comparison.
  loop.run(viewer->disconnect(), 20s);
  controller->setRelayURLInput(std::string(relay.baseURL().buffer()));
  const auto direct = std::chrono::steady_clock::now();
  loop.run(controller->createRelayCode(), 30s);
  ASSERT_TRUE(waitUntil([&] { return controller->shareableRelayCode().has_value(); }));
  viewer->connectToRelayTarget(ValidatedRelayTarget{relay.baseURL(), *controller->shareableRelayCode()});
  ASSERT_TRUE(viewerShowsThePattern());
  const auto directRoad = std::chrono::steady_clock::now() - direct;
  using ms = std::chrono::milliseconds;
  std::printf("cloud road: device-list click to first framebuffer %lld ms; one-time code road %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<ms>(cloudRoad).count()),
              static_cast<long long>(std::chrono::duration_cast<ms>(directRoad).count()));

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
