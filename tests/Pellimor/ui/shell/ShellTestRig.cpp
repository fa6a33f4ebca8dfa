/*
 * Builds the application's models over fakes and drives them from the test thread. Start-up is
 * given steps whose lambdas point back into the rig, so sessions, browsers and listeners are made
 * on demand and kept in its vectors for the test to inspect or steer. The executors handed out all
 * belong to one loop, which advances only while the test thread runs it, mainly through pump and
 * pumpUntil. Because the steps hold a plain pointer to the rig, the models must go first; the
 * destructor stops sharing and resets them while the loop can still run.
 */
#include "ShellTestRig.hpp"

#include <boost/asio/co_spawn.hpp>

namespace pellimor::testing {

namespace asio = boost::asio;

// Shared tail of the three connect calls: it records the line, keeps both callbacks for the test
// to invoke, then suspends until stop() cancels the timer. After the cancel it returns normally,
// so the connect ends without an exception.
asio::awaitable<void> RecordingSession::hold(std::string line, zanvo::ApprovalHandler approval,
                                             zanvo::ZanvoClientEventCallback events) {
  calls.push_back(std::move(line));
  approvalHandler = std::move(approval);
  eventCallback = std::move(events);
  boost::system::error_code ignored;
  // A timer that was never given an expiry counts as already expired and the wait would end at
  // once; the maximum time point leaves cancelling as the way out. Setting an expiry also cancels
  // a pending wait, so a second connect on the same session would release the first.
  timer_->expires_at(asio::steady_timer::time_point::max());
  // A cancelled wait completes with an error, which use_awaitable alone would throw into the
  // caller; the redirect puts it in a local that nobody reads.
  co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> RecordingSession::connectDirect(zanvo::NetworkEndpoint endpoint, std::string,
                                                      zanvo::ApprovalHandler approval,
                                                      zanvo::ZanvoClientEventCallback events) {
  // Named, not a temporary in the co_await: g++ 12 frees such a temporary
  // twice when it is moved into the callee's frame.
  const auto* target = std::get_if<zanvo::NetworkEndpoint::HostPort>(&endpoint.value);
  // The target is null when the endpoint is not a host and port, and the line then reads "direct
  // service". Host studio.local with port 5901 gives "direct studio.local:5901".
  std::string line = "direct " + (target ? target->host + ":" + std::to_string(target->port) : std::string("service"));
  co_await hold(std::move(line), std::move(approval), std::move(events));
}

asio::awaitable<void> RecordingSession::connectVeNCrypt(zanvo::NetworkEndpoint endpoint, std::string,
                                                        zanvo::ApprovalHandler approval,
                                                        zanvo::ZanvoClientEventCallback events) {
  const auto* target = std::get_if<zanvo::NetworkEndpoint::HostPort>(&endpoint.value);
  std::string line = "vencrypt " + (target ? target->host + ":" + std::to_string(target->port) : std::string("service"));
  co_await hold(std::move(line), std::move(approval), std::move(events));
}

asio::awaitable<void> RecordingSession::connectRelay(boost::urls::url baseURL, std::string sessionCode,
                                                     std::optional<zanvo::DeviceFingerprint>,
                                                     zanvo::ApprovalHandler approval,
                                                     zanvo::ZanvoClientEventCallback events) {
  std::string line = "relay " + std::string(baseURL.buffer()) + " " + sessionCode;
  co_await hold(std::move(line), std::move(approval), std::move(events));
}

asio::awaitable<void> RecordingSession::stop() {
  calls.push_back("stop");
  // Cancelling only queues the completion: hold() resumes when the loop next runs, not inside this
  // call. With no wait pending it does nothing, and a later connect would still wait.
  timer_->cancel();
  co_return;
}

namespace {

// The log is shared with the rig, so a test can still read the counts after the model has dropped
// its browser.
class PushedBrowser final : public ViewerDiscovery {
 public:
  explicit PushedBrowser(std::shared_ptr<BrowserLog> log) : log_(std::move(log)) {}
  zanvo::BonjourEventStream browse() override {
    ++log_->browses;
    // Each browse gets a fresh channel, so a test must take the channel from the log again after a
    // restart; events pushed to the earlier one do not reach the new stream.
    log_->channel = std::make_shared<zanvo::BonjourEventStream::Channel>();
    return zanvo::BonjourEventStream(log_->channel, [] {});
  }
  void stop() override {
    ++log_->stops;
    // The channel is null until the first browse, and stop() may come before that.
    if (log_->channel) log_->channel->finish();
  }

 private:
  std::shared_ptr<BrowserLog> log_;
};

}  // namespace

ShellRig::ShellRig() {
  shellApplication();
  backend->displays = {platformDisplay(11, 0, 640, 480)};
}

ShellRig::~ShellRig() {
  if (models.server) {
    try {
      // The host gets up to 20 seconds to stop in good order. An exception must not leave a
      // destructor, since that would end the whole test program, so it is swallowed and the
      // teardown goes on.
      loop.run(models.server->stopSharing(), std::chrono::seconds(20));
    } catch (...) {
    }
  }
  models.viewer.reset();
  models.server.reset();
  // Destroying the models can leave handlers and deferred deletions queued; they run here, while
  // the rig's other members still exist.
  pump();
}

StartupSteps ShellRig::startupSteps() {
  StartupSteps steps;
  steps.hostName = "Shell Test";
  steps.trustStoreLocation = [this] { return scratch.path() / "Pellimor" / "trusted-peers.json"; };
  steps.trustStoreExecutor = loop.executor();
  steps.bootstrapIdentity = [this](const std::string&) {
    zanvo::DeviceIdentityBootstrap bootstrap;
    bootstrap.identity = identity;
    return bootstrap;
  };
  steps.makeViewer = [this](std::shared_ptr<const zanvo::DeviceIdentity> id, std::shared_ptr<zanvo::TrustStore> trust,
                            std::string name, std::optional<std::string> warning) {
    ++viewersMade;
    ViewerSessionModel::Services services;
    services.mainActor = loop.executor();
    // The factory is chosen when the viewer is made, not when a session is needed, so assigning
    // sessionFactory afterwards has no effect on that viewer.
    services.sessionFactory = sessionFactory ? sessionFactory : [this](const ViewerClientSessionParameters&) {
      auto session = std::make_shared<RecordingSession>(loop.executor());
      sessions.push_back(session);
      return std::shared_ptr<ViewerClientSession>(session);
    };
    services.discoveryFactory = discoveryFactory ? discoveryFactory
                                                 : [this](const std::string&) -> std::unique_ptr<ViewerDiscovery> {
      browsers.push_back(std::make_shared<BrowserLog>());
      return std::make_unique<PushedBrowser>(browsers.back());
    };
    services.downloadStagingParent = scratch.path() / "cache";
    return std::make_unique<ViewerSessionModel>(std::move(services), std::move(id), std::move(trust), std::move(name),
                                                std::move(warning));
  };
  steps.makeServer = [this](std::shared_ptr<const zanvo::DeviceIdentity> id, std::shared_ptr<zanvo::TrustStore> trust,
                            std::string name, std::optional<std::string> warning) {
    ++serversMade;
    MacInputInjector::Callbacks callbacks;
    // The copy is of the shared pointer, so a test that changes the probe's accessibility later is
    // seen here and in the environment below.
    callbacks.permissionCheck = [probe = probe] { return probe->accessibility; };
    callbacks.emit = [](const SyntheticInputEvent&) {};
    callbacks.now = [] { return 0.0; };
    callbacks.doubleClickInterval = [] { return 0.5; };
    MacZanvoServerControllerEnvironment environment;
    // One loop serves as main actor, background and file executor, so this work runs on the test
    // thread and needs no locking against it.
    environment.mainActor = loop.executor();
    environment.backgroundExecutor = loop.executor();
    environment.fileTransferExecutor = loop.executor();
    environment.identity = std::move(id);
    environment.trustStore = std::move(trust);
    environment.persistenceWarning = std::move(warning);
    environment.inputInjector = std::make_shared<MacInputInjector>(callbacks);
    environment.captureBackend = backend;
    environment.pasteboard = std::make_shared<MemoryPasteboard>();
    environment.permissionProbe = probe;
    environment.deviceName = std::move(name);
    environment.makeListener = [this](HostListenerConfiguration configuration) {
      // The number is taken before the push: the first listener gets 1, the second 2.
      auto listener = std::make_shared<FakeListener>(loop.executor(), journal, std::move(configuration),
                                                     static_cast<int>(listeners.size()) + 1);
      listeners.push_back(listener);
      return listener;
    };
    return std::make_unique<MacZanvoServerController>(std::move(environment));
  };
  return steps;
}

void ShellRig::start() {
  models = startApplication(startupSteps());
  pump();
}

void ShellRig::pump() {
  // Qt's zero-time timers and the loop's handlers feed each other; a few
  // quiet rounds in a row mean both have run out.
  int quiet = 0;
  // Handler counts of 2, 0, 0, 0 end the loop after four rounds. The cap of 500 stops work that
  // keeps requeuing itself from hanging the test.
  for (int round = 0; round < 500 && quiet < 3; ++round) {
    // Once poll() has run out of work the context counts as stopped, and without a restart later
    // polls would return at once.
    loop.context().restart();
    const std::size_t handlers = loop.context().poll();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // processEvents() does not carry out deleteLater() when no event loop is running, so these
    // deletions are sent explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    quiet = handlers == 0 ? quiet + 1 : 0;
  }
}

bool ShellRig::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pump();
    if (done()) return true;
    loop.context().restart();
    // Waits up to 5 ms for a timer or other work to become ready instead of spinning, yet returns
    // soon enough for Qt's own timers to be served.
    loop.context().run_one_for(std::chrono::milliseconds(5));
  }
  // One last round after the deadline, so the condition is tested at least once even with a limit
  // of zero.
  pump();
  return done();
}

QApplication& shellApplication() {
  // Made on the first call and never deleted, so it is not torn down among the other statics at
  // exit. QApplication keeps references to argc and argv, which is why they are static too.
  static QApplication* app = [] {
    // Must come before the constructor, which picks the platform plugin; it also replaces a value
    // set in the environment.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "PellimorShellUITests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

}  // namespace pellimor::testing
