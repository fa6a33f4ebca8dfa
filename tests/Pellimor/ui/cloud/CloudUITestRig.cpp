/*
 * Puts a viewer model, its cloud account and a host controller on one loop that the test thread
 * drives, alternating asio handlers with Qt events. Construction points relay TLS at the double's
 * CA before it builds the browser and the viewer; destruction disconnects, drains the loop and
 * restores system trust. Recorded sessions and the listing client share one journal with the
 * service's requests. Both copy outstanding requests in before adding their own line, which keeps
 * the journal in order. Work on the loop advances while a helper pumps it, so a test pumps before
 * it checks results.
 */
#include "CloudUITestRig.hpp"

#include "Pellimor/models/account/BrandConfig.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/RelayServiceTLS.hpp"
#include "ui/OffscreenApplication.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QWidget>

#include <stdexcept>

namespace pellimor::testing {

namespace asio = boost::asio;

namespace {

// The listing the host's stop clears, noted in the rig's journal.
class JournalListingClient : public HostListingClient {
 public:
  explicit JournalListingClient(CloudUITestRig& rig) : rig_(rig) {}
  asio::awaitable<void> clearHostListing() override {
    rig_.noteServiceRequests();
    rig_.journal.push_back("host listing cleared");
    co_return;
  }

 private:
  CloudUITestRig& rig_;
};

}  // namespace

// Plays the page's part: requests the last start address and passes the redirect's location to the
// held sign-in. A sign-in must have been started first, and the caller still pumps the loop for
// the model to react.
void CloudUITestRig::finishBrowserSignIn() {
  std::optional<std::string> location = browser->fetchLocation(browser->lastStartURL());
  if (!location) throw std::runtime_error("the sign-in page did not redirect");
  browser->complete(std::move(location), std::nullopt);
}

// The approval handler and event callback are dropped, so no event is reported and the attempt
// stays pending until a stop or a cancellation.
asio::awaitable<void> RecordingViewerSession::connectDirect(zanvo::NetworkEndpoint, std::string,
                                                            zanvo::ApprovalHandler, zanvo::ZanvoClientEventCallback) {
  calls.push_back("connectDirect");
  co_await waitUntilStopped();
}

asio::awaitable<void> RecordingViewerSession::connectVeNCrypt(zanvo::NetworkEndpoint, std::string,
                                                              zanvo::ApprovalHandler,
                                                              zanvo::ZanvoClientEventCallback) {
  calls.push_back("connectVeNCrypt");
  co_await waitUntilStopped();
}

asio::awaitable<void> RecordingViewerSession::connectRelay(boost::urls::url baseURL, std::string sessionCode,
                                                           std::optional<zanvo::DeviceFingerprint> expected,
                                                           zanvo::ApprovalHandler, zanvo::ZanvoClientEventCallback) {
  calls.push_back("connectRelay");
  // Stored before the wait, so a test can read it while the attempt is pending. An absent
  // fingerprint stays nullopt and can't be mistaken for an empty one.
  relayJoin = RelayJoin{std::string(baseURL.buffer()), sessionCode,
                        expected ? std::optional<std::string>(expected->sha256Hex()) : std::nullopt};
  co_await waitUntilStopped();
}

asio::awaitable<void> RecordingViewerSession::waitUntilStopped() {
  // A stop that came before the connect found no timer to cancel; without this check the wait
  // would not end.
  if (stops > 0) co_return;
  // With its expiry at the clock's maximum the timer serves as a signal: it fires when cancelled,
  // not by time.
  if (!stopped_) stopped_ = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
  auto timer = stopped_;
  boost::system::error_code ignored;
  // Cancelling the timer completes the wait with an error. Redirecting it keeps that from
  // throwing, so after a plain stop the connect returns normally.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  // A cancelled attempt throws, as a real session's connect does.
  co_await zanvo::throwIfCancelled();
}

asio::awaitable<void> RecordingViewerSession::stop() {
  // Counted before the timer is cancelled, so a connect that starts later sees the stop and
  // returns at once.
  ++stops;
  calls.push_back("stop");
  if (journal_) journal_("viewer session stopped");
  if (stopped_) stopped_->cancel();
  co_return;
}

CloudUITestRig::CloudUITestRig() {
  offscreenApplication();
  zanvo::RelayServiceTLS::useTrustAnchors(relay.caCertificatePEM());
  browser = std::make_shared<FakeWebAuth>(relay.caCertificatePEM());
  browser->setMode(FakeWebAuth::Mode::hold);

  ViewerSessionModel::Services viewerServices;
  viewerServices.cloudAccount.relayBaseURL = relay.baseURL();
  viewerServices.cloudAccount.items = items;
  viewerServices.cloudAccount.webAuth = browser;
  viewerServices.cloudAccount.settingsFile = scratch.path() / "config" / "settings.json";
  viewerServices.mainActor = controller.loop.executor();
  viewerServices.sessionFactory = [this](const ViewerClientSessionParameters&) {
    auto session = std::make_shared<RecordingViewerSession>(controller.loop.executor(), [this](const std::string& line) {
      noteServiceRequests();
      journal.push_back(line);
    });
    // The rig keeps a share of the session, so its recorded calls stay readable after the model
    // lets go of it.
    sessions.push_back(session);
    return session;
  };
  viewerServices.discoveryFactory = [](const std::string&) -> std::unique_ptr<ViewerDiscovery> { return nullptr; };
  viewerServices.downloadStagingParent = scratch.path() / "cache";
  viewer = std::make_unique<ViewerSessionModel>(std::move(viewerServices),
                                                zanvo::DeviceIdentityStore::createEphemeral("Cloud UI Viewer"),
                                                std::make_shared<zanvo::TrustStore>(controller.loop.executor(),
                                                                                    std::nullopt),
                                                "Cloud UI Viewer", std::nullopt);
  // Not owned: it points into the viewer, and the destructor nulls it before the viewer goes.
  account = &viewer->cloudAccount();
  settle();
}

CloudUITestRig::~CloudUITestRig() {
  // A timed-out or failed body makes run() throw, and an exception leaving a destructor would end
  // the program.
  try {
    run(viewer->disconnect());
    run(controller.controller->stopSharing());
  } catch (...) {
  }
  // The account's close-request tasks and the like finish before it goes.
  settle();
  account = nullptr;
  viewer.reset();
  settle();
  browser->join();
  zanvo::RelayServiceTLS::useSystemTrust();
}

bool CloudUITestRig::pumpUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto& context = controller.loop.context();
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // A context that ran out of work stays stopped, and run_for would then return at once without
    // running newly posted handlers.
    context.restart();
    context.run_for(std::chrono::milliseconds(5));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // No Qt event loop is executing here, so objects passed to deleteLater need this explicit
    // delivery to be destroyed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return done();
}

void CloudUITestRig::run(asio::awaitable<void> body) {
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(controller.loop.executor(), std::move(body), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  if (!pumpUntil([&] { return finished; })) throw std::runtime_error("the main actor's body did not finish in time");
  if (failure) std::rethrow_exception(failure);
}

// Runs what is ready without waiting for timers or the network; those need pumpUntil. Several
// rounds let a handler on one side queue work for the other.
void CloudUITestRig::settle() {
  for (int round = 0; round < 5; ++round) {
    auto& context = controller.loop.context();
    context.restart();
    context.poll();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

std::string CloudUITestRig::signIn(const std::string& accountName, std::chrono::seconds lifetime) {
  const std::string token = service().issueSession(accountName, viewerFingerprint(), lifetime);
  CloudAccountSession session;
  session.token = token;
  // Measured on the account's own clock in seconds: the default lifetime of one hour adds 3600.
  session.expiresAt = account->now() + static_cast<double>(lifetime.count());
  account->saveSession(session);
  run(account->restoreSessionIfNeeded());
  if (!account->session() || account->session()->token != token) throw std::runtime_error("the restore did not sign in");
  return token;
}

std::string CloudUITestRig::viewerFingerprint() const { return viewer->identity()->fingerprint().sha256Hex(); }

void CloudUITestRig::enableRemoteAccess() {
  // The lambda captures nothing, and must not: the closure is gone once this statement ends, while
  // the coroutine goes on. Its hour of sleep outlasts the rig's default 20-second wait.
  auto presence = zanvo::Task::start(controller.loop.executor(), []() -> asio::awaitable<void> {
    co_await zanvo::sleepFor(std::chrono::hours(1));
  }());
  controller.controller->adoptCloudPresence(std::move(presence), std::make_shared<JournalListingClient>(*this));
}

// Appends just the requests not yet noted: with two noted and three seen, it adds the third. The
// index relies on the service's list growing at its end.
void CloudUITestRig::noteServiceRequests() {
  const auto requests = service().requests();
  for (; requestsNoted_ < requests.size(); ++requestsNoted_) {
    journal.push_back("service saw " + requests[requestsNoted_].method + " " + requests[requestsNoted_].path);
  }
}

std::filesystem::path CloudUITestRig::saveScreenshot(QWidget& widget, const std::string& name) {
  const std::filesystem::path folder = std::filesystem::current_path() / "screenshots";
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / (name + ".png");
  if (!widget.grab().save(QString::fromStdString(file.string()))) throw std::runtime_error("could not save " + name);
  return file;
}

}  // namespace pellimor::testing
