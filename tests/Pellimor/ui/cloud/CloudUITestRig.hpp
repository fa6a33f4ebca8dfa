#pragma once
// The account screens' test bench: the real account model over the local
// account service double (HTTPS on loopback under a test CA), the real
// viewer model with a session that records its connect, and the real host
// controller over the scripted parts of its own tests; all on one main
// actor run by the test thread, which is also Qt's GUI thread (offscreen).
#include "Pellimor/models/account/CloudAccountModel.hpp"
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"
#include "ZanvoIdentity/InMemorySecretItemStore.hpp"
#include "models/account/FakeWebAuth.hpp"
#include "models/host/ControllerFakes.hpp"
#include "support/TestEnvironment.hpp"
#include "support/relay/RelayServiceDouble.hpp"

#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace pellimor::testing {

/// A client session that records its connect and then waits, as one that
/// is still joining, until its attempt is cancelled or the session stopped.
class RecordingViewerSession final : public ViewerClientSession {
 public:
  struct RelayJoin {
    std::string baseURL;
    std::string code;
    std::optional<std::string> expectedFingerprint;
  };

  RecordingViewerSession(boost::asio::any_io_executor executor, std::function<void(const std::string&)> journal)
      : executor_(std::move(executor)), journal_(std::move(journal)) {}

  std::vector<std::string> calls;
  std::optional<RelayJoin> relayJoin;
  int stops = 0;

  boost::asio::awaitable<void> setVideoDecodingEnabled(bool) override { co_return; }
  boost::asio::awaitable<void> connectDirect(zanvo::NetworkEndpoint, std::string, zanvo::ApprovalHandler,
                                             zanvo::ZanvoClientEventCallback) override;
  boost::asio::awaitable<void> connectVeNCrypt(zanvo::NetworkEndpoint, std::string, zanvo::ApprovalHandler,
                                               zanvo::ZanvoClientEventCallback) override;
  boost::asio::awaitable<void> connectRelay(boost::urls::url baseURL, std::string sessionCode,
                                            std::optional<zanvo::DeviceFingerprint> expectedServerFingerprint,
                                            zanvo::ApprovalHandler, zanvo::ZanvoClientEventCallback) override;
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
                                             std::optional<int64_t>) override {
    co_return;
  }
  boost::asio::awaitable<void> downloadFile(boost::uuids::uuid, std::string) override { co_return; }
  boost::asio::awaitable<void> uploadFile(std::filesystem::path, std::string, boost::uuids::uuid,
                                          zanvo::UploadConflictPolicy) override {
    co_return;
  }
  boost::asio::awaitable<void> cancelTransfer(boost::uuids::uuid) override { co_return; }

 private:
  boost::asio::awaitable<void> waitUntilStopped();

  boost::asio::any_io_executor executor_;
  std::function<void(const std::string&)> journal_;
  std::shared_ptr<boost::asio::steady_timer> stopped_;
};

/// The three models and the service, plus helpers to drive the loop.
class CloudUITestRig {
 public:
  CloudUITestRig();
  ~CloudUITestRig();

  /// Runs the main actor and Qt's events until `done` holds or `limit`
  /// passes; returns `done()`.
  bool pumpUntil(const std::function<bool()>& done,
                 std::chrono::steady_clock::duration limit = std::chrono::seconds(20));
  /// Runs `body` on the main actor to its end (Qt's events run meanwhile).
  void run(boost::asio::awaitable<void> body);
  /// Lets whatever is ready run, a few rounds.
  void settle();

  /// A session of `account` for this viewer, saved and restored as at
  /// start-up: the model is signed in and has asked for the device list.
  std::string signIn(const std::string& account = "account-1", std::chrono::seconds lifetime = std::chrono::hours(1));
  /// Turns Remote Access on as the presence loop would: a presence task and
  /// the client whose listing the stop clears.
  void enableRemoteAccess();

  zanvo::testing::AccountServiceDouble& service() { return relay.account(); }
  std::size_t count(const std::string& method, const std::string& path) { return service().count(method, path); }
  MacZanvoServerController& host() { return *controller.controller; }

  /// The widget painted into a PNG under the build folder's screenshots.
  static std::filesystem::path saveScreenshot(QWidget& widget, const std::string& name);

  /// What happened, in order, on the models' seams: "host listing cleared",
  /// "viewer session stopped", and "service saw <METHOD> <path>" lines that
  /// `noteService` adds.
  std::vector<std::string> journal;
  void noteServiceRequests();

  zanvo::testing::TemporaryDirectory scratch;
  ControllerRig controller;
  zanvo::testing::RelayServiceDouble relay;
  /// The person's browser: it keeps the sign-in page open until the test
  /// completes it.
  std::shared_ptr<FakeWebAuth> browser;
  /// The page signs the person in: the service's redirect comes back.
  void finishBrowserSignIn();
  std::shared_ptr<zanvo::InMemorySecretItemStore> items = std::make_shared<zanvo::InMemorySecretItemStore>();
  std::vector<std::shared_ptr<RecordingViewerSession>> sessions;
  std::unique_ptr<ViewerSessionModel> viewer;
  /// The viewer model's.
  CloudAccountModel* account = nullptr;
  /// This viewer's fingerprint, the account of its saved session.
  std::string viewerFingerprint() const;

 private:
  std::size_t requestsNoted_ = 0;
};

}  // namespace pellimor::testing
