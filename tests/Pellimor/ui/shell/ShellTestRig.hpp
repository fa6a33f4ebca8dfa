#pragma once
// The application's two real models over scripted platform parts (capture,
// listener, client sessions, Bonjour browser) on one main actor that the
// test thread runs between Qt's events, so that widgets and models meet as
// they do in the application.
#include "ControllerFakes.hpp"
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"
#include "Pellimor/ui/shell/ApplicationStartup.hpp"
#include "support/TestEnvironment.hpp"

#include <QApplication>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pellimor::testing {

/// A client session that records its connect call and then waits until it
/// is stopped, so the model stays `connecting`.
class RecordingSession final : public ViewerClientSession {
 public:
  explicit RecordingSession(boost::asio::any_io_executor executor) : timer_(std::make_shared<boost::asio::steady_timer>(executor)) {}
  std::vector<std::string> calls;
  zanvo::ApprovalHandler approvalHandler;
  zanvo::ZanvoClientEventCallback eventCallback;

  boost::asio::awaitable<void> setVideoDecodingEnabled(bool) override { co_return; }
  boost::asio::awaitable<void> connectDirect(zanvo::NetworkEndpoint endpoint, std::string, zanvo::ApprovalHandler approval,
                                             zanvo::ZanvoClientEventCallback events) override;
  boost::asio::awaitable<void> connectVeNCrypt(zanvo::NetworkEndpoint endpoint, std::string,
                                               zanvo::ApprovalHandler approval,
                                               zanvo::ZanvoClientEventCallback events) override;
  boost::asio::awaitable<void> connectRelay(boost::urls::url baseURL, std::string sessionCode,
                                            std::optional<zanvo::DeviceFingerprint>, zanvo::ApprovalHandler approval,
                                            zanvo::ZanvoClientEventCallback events) override;
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<void> selectDisplay(uint32_t) override { co_return; }
  boost::asio::awaitable<void> setVideoMode(zanvo::VideoCodecPreference) override { co_return; }
  boost::asio::awaitable<void> sendPointer(uint8_t, uint16_t, uint16_t) override { co_return; }
  boost::asio::awaitable<void> sendKey(bool, uint32_t) override { co_return; }
  boost::asio::awaitable<void> sendKeySequence(std::vector<ViewerKeyStroke>) override { co_return; }
  boost::asio::awaitable<zanvo::ClipboardSendResult> sendClipboard(std::string) override {
    co_return zanvo::ClipboardSendResult::sent();
  }
  boost::asio::awaitable<void> listDirectory(boost::uuids::uuid, std::string, std::optional<std::string>,
                                             std::optional<int64_t>) override { co_return; }
  boost::asio::awaitable<void> downloadFile(boost::uuids::uuid, std::string) override { co_return; }
  boost::asio::awaitable<void> uploadFile(std::filesystem::path, std::string, boost::uuids::uuid,
                                          zanvo::UploadConflictPolicy) override { co_return; }
  boost::asio::awaitable<void> cancelTransfer(boost::uuids::uuid) override { co_return; }

 private:
  boost::asio::awaitable<void> hold(std::string line, zanvo::ApprovalHandler approval,
                                    zanvo::ZanvoClientEventCallback events);
  std::shared_ptr<boost::asio::steady_timer> timer_;
};

/// A Bonjour browser whose events the test pushes.
struct BrowserLog {
  std::shared_ptr<zanvo::BonjourEventStream::Channel> channel;
  int browses = 0;
  int stops = 0;
};

class ShellRig {
 public:
  ShellRig();
  ~ShellRig();

  /// The steps of start-up over this rig's parts; the identity and trust
  /// store are the test's.
  StartupSteps startupSteps();
  /// Runs start-up with `startupSteps()` and keeps the models.
  void start();

  /// Runs ready main-actor work and Qt events until neither has any.
  void pump();
  /// Pumps until `done` holds; false after `limit`.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

  ViewerSessionModel& viewer() { return *models.viewer; }
  MacZanvoServerController& server() { return *models.server; }

  // First: everything below holds timers or work of this loop.
  zanvo::IoContextMainActor loop;
  /// Sessions made so far; the last is the current attempt's.
  std::vector<std::shared_ptr<RecordingSession>> sessions;
  std::vector<std::shared_ptr<BrowserLog>> browsers;
  /// The approval handlers of the listener: viewers asking this host.
  std::vector<std::shared_ptr<FakeListener>> listeners;

  zanvo::testing::TemporaryDirectory scratch;
  Journal journal;
  std::shared_ptr<FakeCaptureBackend> backend = std::make_shared<FakeCaptureBackend>(journal);
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  std::shared_ptr<const zanvo::DeviceIdentity> identity = zanvo::DeviceIdentityStore::createEphemeral("Shell Test");
  /// Set before `start()`: the viewer's browser (else one the test pushes to).
  ViewerDiscoveryFactory discoveryFactory;
  /// Set before `start()`: the viewer's sessions (else recording ones).
  ViewerClientSessionFactory sessionFactory;
  ApplicationModels models;
  int viewersMade = 0;
  int serversMade = 0;
};

/// The test program's one application, on the offscreen platform.
QApplication& shellApplication();

}  // namespace pellimor::testing
