/*
 * Runs a host controller and a viewer model against one relay, so that a test can drive both ends
 * from a single loop. The constructor sets up relay trust and log capture; start() then builds the
 * host around a synthetic display, builds the viewer, and signs both in to the same account.
 * Frames of a fixed pattern go in at the host's capture stream and are checked in the viewer's
 * framebuffer. The helpers that touch the controller or the viewer need start() to have run, and
 * stop() has to run before the rig is destroyed, because it still uses the loop.
 */
#include "CloudRoadRig.hpp"

#include "ControllerFakes.hpp"
#include "Pellimor/models/viewer/ZanvoViewerClientSession.hpp"
#include "ZanvoSupport/Log.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/RelayServiceTLS.hpp"
#include "support/LoopWait.hpp"

#include <stdexcept>

namespace pellimor::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Colour depends on position, so a shifted or mirrored picture does not match. Pixel (10, 3) gets
// 10*3+3 = 33, 3*5 = 15 and (10^3)*7 = 63. The casts keep the low eight bits, so a value of 300
// would be stored as 44.
zanvo::FrameBuffer cloudRoadPattern() {
  zanvo::Bytes pixels(static_cast<std::size_t>(cloudRoadWidth * cloudRoadHeight * 4));
  for (int64_t y = 0; y < cloudRoadHeight; ++y) {
    for (int64_t x = 0; x < cloudRoadWidth; ++x) {
      uint8_t* p = pixels.data() + (y * cloudRoadWidth + x) * 4;
      p[0] = static_cast<uint8_t>(x * 3 + y);
      p[1] = static_cast<uint8_t>(y * 5);
      p[2] = static_cast<uint8_t>((x ^ y) * 7);
      p[3] = 255;
    }
  }
  return zanvo::FrameBuffer(cloudRoadWidth, cloudRoadHeight, std::move(pixels));
}

// The match is exact, with no tolerance for lossy encoding. The size is checked first, so the
// loops cannot read past a smaller frame. Rows are stepped by each buffer's own bytesPerRow, which
// allows for padding, and the fourth byte is ignored.
bool showsCloudRoadPattern(const zanvo::FrameBuffer& frame) {
  static const zanvo::FrameBuffer expected = cloudRoadPattern();
  if (frame.width() != cloudRoadWidth || frame.height() != cloudRoadHeight) return false;
  for (int64_t y = 0; y < cloudRoadHeight; ++y) {
    for (int64_t x = 0; x < cloudRoadWidth; ++x) {
      const uint8_t* a = frame.data() + y * frame.bytesPerRow() + x * 4;
      const uint8_t* b = expected.data() + y * expected.bytesPerRow() + x * 4;
      if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) return false;
    }
  }
  return true;
}

namespace {

// A display that shows `cloudRoadPattern()`, a frame every 100 ms.
class SyntheticStream final : public CaptureStream {
 public:
  SyntheticStream(asio::any_io_executor executor, CaptureFrameHandler onFrame)
      : executor_(std::move(executor)), onFrame_(std::move(onFrame)) {}
  asio::awaitable<void> startCapture() override {
    // Returns at once while the task goes on emitting. emit() is static and takes the handler by
    // value, so the running coroutine does not reach into this object.
    task_ = zanvo::Task::start(executor_, emit(onFrame_));
    co_return;
  }
  // The loop in emit() has no exit of its own, so the cancel is what ends it. The wait then holds
  // the caller until the task has finished.
  asio::awaitable<void> stopCapture() override {
    task_.cancel();
    co_await task_.wait();
  }

 private:
  static asio::awaitable<void> emit(CaptureFrameHandler onFrame) {
    auto frame = std::make_shared<const zanvo::CapturedFrame>(cloudRoadPattern());
    for (;;) {
      onFrame(frame, zanvo::FrameDamageHints::unknown());
      co_await zanvo::sleepFor(100ms);
    }
  }
  asio::any_io_executor executor_;
  CaptureFrameHandler onFrame_;
  zanvo::Task task_;
};

// Offers a single display whose id, 7, has to agree with mainDisplayID(). The requested stream
// configuration and the stop handler are ignored: frames keep the pattern's size, and a stream
// does not report a stop by itself.
class SyntheticCaptureBackend final : public ScreenCaptureBackend {
 public:
  explicit SyntheticCaptureBackend(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  bool preflightScreenCaptureAccess() override { return true; }
  asio::awaitable<std::vector<PlatformDisplay>> shareableDisplays() override {
    co_return std::vector<PlatformDisplay>{platformDisplay(7, 0, cloudRoadWidth, cloudRoadHeight)};
  }
  uint32_t mainDisplayID() override { return 7; }
  std::shared_ptr<CaptureStream> makeStream(const CaptureStreamConfiguration&, CaptureFrameHandler onFrame,
                                            CaptureStopHandler) override {
    return std::make_shared<SyntheticStream>(executor_, std::move(onFrame));
  }

 private:
  asio::any_io_executor executor_;
};

}  // namespace

CloudRoadRig::CloudRoadRig() {
  zanvo::RelayServiceTLS::useTrustAnchors(relay.caCertificatePEM());
  zanvo::Logger::setSinkForTesting([this](const zanvo::Logger::Line& line) {
    // Lines can also come from the pool's threads, hence the lock, which logLines() shares.
    std::lock_guard lock(logMutex_);
    log_.push_back(line.category + ": " + line.message);
  });
}

// The sink captured this rig's address, so it has to be removed before the members it writes to
// are gone.
CloudRoadRig::~CloudRoadRig() {
  zanvo::Logger::setSinkForTesting(nullptr);
  zanvo::RelayServiceTLS::useSystemTrust();
}

void CloudRoadRig::start() {
  MacInputInjector::Callbacks callbacks;
  // Input permission is always granted and events are dropped, so a test cannot move the real
  // pointer. The clock stands still at 0.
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
  environment.pasteboard = std::make_shared<MemoryPasteboard>();
  environment.permissionProbe = std::make_shared<FakeProbe>();
  // The padding is deliberate: the end-to-end test expects the listing to show "Cloud Desk"
  // without it.
  environment.deviceName = "  Cloud Desk  ";
  // Free ports, so that several rigs can run side by side.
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
  // Signing in comes last because the viewer's account model belongs to the viewer built above.
  signIn(*hostAccount, *hostItems, hostIdentity->fingerprint().sha256Hex());
  signIn(viewer->cloudAccount(), *viewerItems, viewerIdentity->fingerprint().sha256Hex());
}

// signIn() can throw out of start(), so either object may be missing here. The viewer leaves
// before the host stops, and the final sleep gives leftover work on the loop time to finish.
void CloudRoadRig::stop() {
  if (viewer) loop.run(viewer->disconnect(), 20s);
  if (controller) loop.run(controller->stopSharing(), 30s);
  loop.run(zanvo::sleepFor(200ms));
}

CloudAccountModel::Services CloudRoadRig::accountServices(const std::shared_ptr<zanvo::InMemorySecretItemStore>& items,
                                                          const std::string& name) {
  CloudAccountModel::Services services;
  services.mainActor = loop.executor();
  services.relayBaseURL = relay.baseURL();
  services.items = items;
  // The name keeps the two sides' settings in separate folders, "host" and "viewer".
  services.settingsFile = scratch.path() / name / "settings.json";
  return services;
}

// Skips the interactive sign-in: a token bound to the fingerprint is stored as a saved session,
// valid for an hour, and the model is asked to restore it. If the service name or key differs from
// what the model looks up, the check at the end throws.
void CloudRoadRig::signIn(CloudAccountModel& account, zanvo::InMemorySecretItemStore& items,
                          const std::string& fingerprint) {
  const std::string token = relay.account().issueSession("account-1", fingerprint);
  const double expiresAt =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  const std::string json = CloudAccountSession{token, expiresAt, std::nullopt}.toJSON();
  items.putItem("org.pellimor.Pellimor.cloud-account", "session-" + fingerprint, zanvo::Bytes(json.begin(), json.end()));
  loop.run(account.restoreSessionIfNeeded(), 20s);
  if (!account.session()) throw std::runtime_error("the saved session of account-1 was not restored");
}

bool CloudRoadRig::waitUntil(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit) {
  return zanvo::testing::waitOnLoop(loop, condition, limit);
}

// Answers at most one prompt on each side per call; further ones are left to later calls.
void CloudRoadRig::approvePrompts() {
  if (controller->incomingApprovals().currentChallenge()) controller->incomingApprovals().resolveCurrent(true);
  if (const auto& shown = viewer->pairingQueue().currentChallenge()) viewer->approvePairing(shown->id);
}

bool CloudRoadRig::promptShown() {
  return controller->incomingApprovals().currentChallenge() || viewer->pairingQueue().currentChallenge();
}

bool CloudRoadRig::viewerShowsThePattern() {
  return waitUntil([&] {
    // Repeated on every poll, since a prompt may appear at any moment before the picture arrives.
    approvePrompts();
    const auto& frame = viewer->framebuffer();
    return frame && showsCloudRoadPattern(*frame);
  });
}

// Refreshes the list first, then finds the host by its fingerprint, which serves as the device id.
// Empty if the host is not listed.
std::optional<CloudDevice> CloudRoadRig::listedHost() {
  loop.run(viewer->cloudAccount().refreshDevices(), 20s);
  for (const auto& device : viewer->cloudAccount().devices()) {
    if (device.id == hostIdentity->fingerprint().sha256Hex()) return device;
  }
  return std::nullopt;
}

// Trust is stored crosswise, the viewer's fingerprint with the host and the reverse; one direction
// alone would leave the other side with an unknown peer.
void CloudRoadRig::pretrustEachOther() {
  loop.run(hostTrust->trust(zanvo::TrustedPeer{viewerIdentity->fingerprint(), "Cloud Viewer", zanvo::TrustedPeer::now(),
                                               zanvo::TrustedPeer::now(), false}));
  loop.run(viewerTrust->trust(zanvo::TrustedPeer{hostIdentity->fingerprint(), "Cloud Desk", zanvo::TrustedPeer::now(),
                                                 zanvo::TrustedPeer::now(), false}));
}

// Returns a copy, so callers can iterate while new lines are still being added.
std::vector<std::string> CloudRoadRig::logLines() {
  std::lock_guard lock(logMutex_);
  return log_;
}

// Runs half a second longer than the 2 s listing interval, so that a refresh falls inside the
// window.
void CloudRoadRig::run2s() { loop.run(zanvo::sleepFor(2500ms)); }

}  // namespace pellimor::testing
