#pragma once
// A client session and a Bonjour browser that the test steers, under a real
// viewer model on an io_context that the test drives by hand: every rule
// that a real session cannot be made to break on cue.
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"
#include "support/TestEnvironment.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace pellimor::testing {

/// Opens once; every waiter (also later ones) goes on. A waiter whose task
/// is cancelled throws `zanvo::CancellationError`.
class Gate {
 public:
  explicit Gate(boost::asio::any_io_executor executor);
  void open();
  bool isOpen() const { return open_; }
  boost::asio::awaitable<void> wait();

 private:
  bool open_ = false;
  std::shared_ptr<boost::asio::steady_timer> timer_;
};

/// Records every call in `calls` (one line each) and answers as scripted.
class ScriptedViewerSession final : public ViewerClientSession {
 public:
  ScriptedViewerSession(boost::asio::any_io_executor executor, ViewerClientSessionParameters parameters)
      : parameters(std::move(parameters)), executor_(std::move(executor)) {}

  // Script
  /// The connect operations wait for it when set, then throw `connectFailure`.
  std::shared_ptr<Gate> connectGate;
  std::exception_ptr connectFailure;
  /// Input sends wait for it when set.
  std::shared_ptr<Gate> sendGate;
  /// Display and video-mode sends wait for it when set, then throw `controlFailure`.
  std::shared_ptr<Gate> controlGate;
  std::exception_ptr controlFailure;
  std::exception_ptr requestFailure;  // listings and download requests
  std::exception_ptr uploadFailure;
  std::shared_ptr<Gate> uploadGate;
  zanvo::ClipboardSendResult clipboardResult = zanvo::ClipboardSendResult::sent();

  // What happened
  ViewerClientSessionParameters parameters;
  std::vector<std::string> calls;
  zanvo::ApprovalHandler approvalHandler;
  zanvo::ZanvoClientEventCallback eventCallback;
  int stops = 0;
  /// Sends that have started and not returned.
  int sendsInFlight = 0;

  /// Hands `event` to the model as the session would (awaited).
  boost::asio::awaitable<void> deliver(zanvo::ZanvoClientSessionEvent event);

  boost::asio::awaitable<void> setVideoDecodingEnabled(bool enabled) override;
  boost::asio::awaitable<void> connectDirect(zanvo::NetworkEndpoint endpoint, std::string applicationProtocol,
                                             zanvo::ApprovalHandler approvalHandler,
                                             zanvo::ZanvoClientEventCallback eventCallback) override;
  boost::asio::awaitable<void> connectVeNCrypt(zanvo::NetworkEndpoint endpoint, std::string displayName,
                                               zanvo::ApprovalHandler approvalHandler,
                                               zanvo::ZanvoClientEventCallback eventCallback) override;
  boost::asio::awaitable<void> connectRelay(boost::urls::url baseURL, std::string sessionCode,
                                            std::optional<zanvo::DeviceFingerprint> expectedServerFingerprint,
                                            zanvo::ApprovalHandler approvalHandler,
                                            zanvo::ZanvoClientEventCallback eventCallback) override;
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<void> selectDisplay(uint32_t displayID) override;
  boost::asio::awaitable<void> setVideoMode(zanvo::VideoCodecPreference preference) override;
  boost::asio::awaitable<void> sendPointer(uint8_t buttonMask, uint16_t x, uint16_t y) override;
  boost::asio::awaitable<void> sendKey(bool down, uint32_t keysym) override;
  boost::asio::awaitable<void> sendKeySequence(std::vector<ViewerKeyStroke> strokes) override;
  boost::asio::awaitable<zanvo::ClipboardSendResult> sendClipboard(std::string text) override;
  boost::asio::awaitable<void> listDirectory(boost::uuids::uuid requestID, std::string relativePath,
                                             std::optional<std::string> cursor,
                                             std::optional<int64_t> limit) override;
  boost::asio::awaitable<void> downloadFile(boost::uuids::uuid requestID, std::string relativePath) override;
  boost::asio::awaitable<void> uploadFile(std::filesystem::path localURL, std::string relativePath,
                                          boost::uuids::uuid transferID,
                                          zanvo::UploadConflictPolicy conflictPolicy) override;
  boost::asio::awaitable<void> cancelTransfer(boost::uuids::uuid transferID) override;

  /// The calls whose line starts with `prefix`.
  std::vector<std::string> callsStartingWith(const std::string& prefix) const;

 private:
  boost::asio::awaitable<void> connectCommon(std::string line, zanvo::ApprovalHandler approvalHandler,
                                             zanvo::ZanvoClientEventCallback eventCallback);
  boost::asio::awaitable<void> gatedSend(std::string line);

  boost::asio::any_io_executor executor_;
};

/// What a scripted browser did, kept by the test beyond the browser's life.
struct DiscoveryRecord {
  void push(zanvo::BonjourDiscoveryEvent event) { channel->yield(std::move(event)); }
  void finish() { channel->finish(); }

  std::shared_ptr<zanvo::BonjourEventStream::Channel> channel;
  int browses = 0;
  int stops = 0;
};

/// A browser whose events the test pushes.
class ScriptedDiscovery final : public ViewerDiscovery {
 public:
  explicit ScriptedDiscovery(std::shared_ptr<DiscoveryRecord> record) : record_(std::move(record)) {}
  zanvo::BonjourEventStream browse() override;
  void stop() override;

 private:
  std::shared_ptr<DiscoveryRecord> record_;
};

/// The model over scripted sessions and discovery, on a hand-driven loop.
class ScriptedModelFixture : public ::testing::Test {
 protected:
  ScriptedModelFixture();
  ~ScriptedModelFixture() override;

  /// Runs every handler that is ready, until none is.
  void settle();
  /// Runs `body` on the loop and settles.
  void run(boost::asio::awaitable<void> body);
  /// Delivers an event through a session's callback and settles.
  void deliver(ScriptedViewerSession& session, zanvo::ZanvoClientSessionEvent event);

  /// Creates the model (after the test set up the store and the script).
  ViewerSessionModel& makeModel(std::optional<std::string> warning = std::nullopt);
  /// Connects to a scripted host and delivers its `connected` event.
  ScriptedViewerSession& connectAndAccept(zanvo::ServerCapabilities caps = defaultCapabilities());

  static zanvo::ServerCapabilities defaultCapabilities();
  static zanvo::ZanvoClientSessionEvent connectedEvent(zanvo::ServerCapabilities caps, std::string name = "Host");

  ScriptedViewerSession& session(std::size_t index) { return *sessions.at(index); }
  ScriptedViewerSession& lastSession() { return *sessions.back(); }
  DiscoveryRecord& lastDiscovery() { return *discoveries.back(); }

  boost::asio::io_context loop;
  zanvo::testing::TemporaryDirectory scratch;
  std::shared_ptr<const zanvo::DeviceIdentity> identity;
  std::shared_ptr<zanvo::TrustStore> trustStore;
  /// Applied to every new session before the model uses it.
  std::function<void(ScriptedViewerSession&)> script;
  std::vector<std::shared_ptr<ScriptedViewerSession>> sessions;
  std::vector<std::shared_ptr<DiscoveryRecord>> discoveries;
  std::unique_ptr<ViewerSessionModel> model;
  /// Every notification of the model, in order.
  std::vector<ViewerSessionModel::Field> notifications;
  ObserverHook<ViewerSessionModel::Field>::Subscription subscription;
};

}  // namespace pellimor::testing
