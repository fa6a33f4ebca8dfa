// The host pane on Xvfb over the real host controller: X11 capture and
// input, the real listener on port 0 with real identities, the project's own
// viewer session on the other end and the local relay double for codes. The
// pane is clicked as a person would; screenshots of each state are saved.
// GoogleTest comes before Xlib, whose macros (None, Bool) it would trip over.
#include <gtest/gtest.h>

#include "ControllerFakes.hpp"
#include "Pellimor/ui/host/HostPaneWidgets.hpp"
#include "Pellimor/ui/host/MacHostServerPane.hpp"
#include "Pellimor/ui/host/MacTrustedDevicesPane.hpp"
#include "ViewerTestHost.hpp"

#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoTransport/RelayServiceTLS.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"
#include "ZanvoTransport/viewer/ZanvoClientSession.hpp"
#include "support/LoopWait.hpp"
#include "support/relay/RelayServiceDouble.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <cstdlib>

#include <boost/asio/thread_pool.hpp>
#include <boost/uuid/uuid_io.hpp>

// Last: Xlib's macros clash with Qt's headers.
#include "Pellimor/platform/x11/X11InputEmitter.hpp"
#include "Pellimor/platform/x11/X11PermissionProbe.hpp"
#include "Pellimor/platform/x11/X11ScreenCaptureBackend.hpp"
#include "XvfbServer.hpp"

namespace pellimor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using VE = zanvo::ZanvoClientSessionEvent;

// The fixture's pane is 820 by 1460 at the origin, so it fits on this screen whole.
constexpr int kWidth = 1024, kHeight = 1500;

std::filesystem::path screenshotDir() {
  auto dir = std::filesystem::current_path() / "screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

/// One X server and one Qt application for the whole program: Qt binds to
/// the display it starts on.
struct Display {
  testing::XvfbServer xvfb{kWidth, kHeight};
  std::unique_ptr<testing::TestXClient> x;
  std::unique_ptr<QApplication> app;
  Display() {
    // Leaves `app` null, which SetUp takes as the sign that the server did not start.
    if (!xvfb.ok()) return;
    x = std::make_unique<testing::TestXClient>(xvfb.display());
    x->addMonitor("PellimorPane", 0, 0, kWidth, kHeight, true, true);
    // Qt reads both variables while QApplication is being constructed, so they have to be set
    // before it.
    qputenv("DISPLAY", QByteArray::fromStdString(xvfb.display()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    // QApplication keeps references to argc and argv for its whole life, hence the statics: locals
    // would dangle after the constructor.
    static int argc = 1;
    static char name[] = "PellimorHostPaneEndToEndTests";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
  }
};

Display& display() {
  // Never destroyed (Qt must not outlive its display in a static
  // destructor), but its X server is stopped when the program ends.
  static Display* shared = [] {
    auto* made = new Display;
    // The handler runs after `shared` has been set, so its call to display() returns the existing
    // object and doesn't build a second one.
    std::atexit([] { display().xvfb.kill(); });
    return made;
  }();
  return *shared;
}

// Scoped trust in the relay double's CA. The destructor also runs when an ASSERT leaves the test
// body early, so later tests don't inherit the anchors.
struct TrustedRelay {
  explicit TrustedRelay(const zanvo::testing::RelayServiceDouble& relay) {
    zanvo::RelayServiceTLS::useTrustAnchors(relay.caCertificatePEM());
  }
  ~TrustedRelay() { zanvo::RelayServiceTLS::useSystemTrust(); }
};

// Joins a real controller and its pane on one loop that the test thread runs, with capture,
// listener and file work given the pool's executor. Tests act through the pane's widgets and read
// results from both the pane and the controller.
class HostPaneEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, yet GoogleTest still calls TearDown, which is why
    // TearDown checks its pointers first.
    ASSERT_TRUE(display().app) << "Xvfb did not start";
    const std::string name = display().xvfb.display();
    emitter = std::make_unique<X11InputEmitter>(name);
    probe = std::make_shared<X11PermissionProbe>(name);
    // The callbacks reach the emitter through the fixture. It is declared before the injector and
    // so outlives the fixture's share of it.
    injector = std::make_shared<MacInputInjector>(MacInputInjector::Callbacks{
        [this] { return emitter->permissionCheck(); }, [this](const SyntheticInputEvent& e) { emitter->emit(e); },
        [] { return 0.0; }, [] { return 0.5; }});
    HostSettings settings;
    // Port 0 lets the system choose a free port, so the test can't collide with a listener already
    // running. The number is read back with boundPort() once sharing has started.
    settings.listenPort = 0;
    MacZanvoServerControllerEnvironment environment;
    environment.mainActor = loop.executor();
    environment.backgroundExecutor = pool.get_executor();
    environment.fileTransferExecutor = pool.get_executor();
    environment.identity = hostIdentity;
    environment.trustStore = hostTrust;
    environment.inputInjector = injector;
    environment.captureBackend = std::make_shared<X11ScreenCaptureBackend>(pool.get_executor(), name);
    // Separate from the fixture's `pasteboard`, which goes to the pane below; the copy test
    // therefore sees what the pane's button wrote, not what the controller put on its own.
    environment.pasteboard = std::make_shared<testing::MemoryPasteboard>();
    environment.permissionProbe = probe;
    environment.deviceName = "Xvfb Host";
    environment.settings = settings;
    // Takes the same identity and trust store as the environment, so the listener and the
    // controller agree on who the host is and whom it trusts.
    environment.makeListener =
        makeZanvoHostListenerFactory(loop.executor(), pool.get_executor(), hostIdentity, hostTrust);
    controller = std::make_unique<MacZanvoServerController>(std::move(environment));

    MacHostServerPaneServices services;
    services.mainActor = loop.executor();
    services.pasteboard = pasteboard;
    // The probe is asked anew on each call, so the pane can follow a change in what the X server
    // offers.
    services.missingScreenCaptureParts = [this] { return probe->missingScreenCaptureParts(); };
    services.missingInputParts = [this] { return probe->missingInputParts(); };
    pane = std::make_unique<MacHostServerPane>(*controller, std::move(services));
    pane->resize(820, kHeight - 40);
    pane->move(0, 0);
    pane->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(pane.get()));
  }

  void TearDown() override {
    // The viewer leaves before the host stops. The pane then goes before the controller it was
    // built on.
    if (session) loop.run(session->stop(), 20s);
    if (controller) loop.run(controller->stopSharing(), 30s);
    pane.reset();
    controller.reset();
    session.reset();
    // Gives handlers left on the loop by the destroyed objects a short time to run before the
    // fixture's members go.
    loop.run(zanvo::sleepFor(50ms));
  }

  /// Runs the main actor and Qt's events until `condition` holds.
  bool waitUntil(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit = 30s) {
    // Qt's events are handled before the condition is read, so a widget update that is already
    // queued counts in the same check.
    return zanvo::testing::waitOnLoop(loop, [&] {
      QCoreApplication::processEvents();
      return condition();
    }, limit);
  }

  template <class T = QWidget>
  T* child(const char* name) {
    // Searches descendants at any depth, hidden ones included; whether a person could see the
    // widget needs its own isVisibleTo check. The pane keeps ownership.
    auto* found = pane->findChild<T*>(QString::fromLatin1(name));
    EXPECT_TRUE(found) << name;
    return found;
  }
  void trigger(const char* action) { child<QAction>(action)->trigger(); }
  std::vector<QWidget*> viewerRows() {
    std::vector<QWidget*> rows;
    for (auto* row : pane->findChildren<QWidget*>(QStringLiteral("viewerRow"))) rows.push_back(row);
    return rows;
  }
  // Gives an empty string when there is no message or the log is folded, so a test has to open the
  // log's disclosure before relying on it.
  std::string firstLogLine() {
    auto* message = pane->findChild<QLabel*>(QStringLiteral("activityMessage"));
    return message && message->isVisibleTo(pane.get()) ? message->text().toStdString() : std::string();
  }
  // Unlike firstLogLine, accepts the line anywhere among the visible messages, for entries that
  // others may already have followed.
  bool logShows(const std::string& line) {
    for (auto* message : pane->findChildren<QLabel*>(QStringLiteral("activityMessage"))) {
      if (message->isVisibleTo(pane.get()) && message->text().toStdString() == line) return true;
    }
    return false;
  }
  void screenshot(const std::string& name) {
    // The condition can't hold, so this pumps the loop and Qt for the full 300 ms; its false
    // result is expected and ignored.
    waitUntil([] { return false; }, 300ms);  // let the pictures settle
    // An ASSERT returns from this helper alone: a failed save marks the test as failed, but its
    // remaining steps still run.
    ASSERT_TRUE(pane->grab().save(QString::fromStdString((screenshotDir() / name).string())));
  }

  asio::thread_pool pool{4};
  // Declared ahead of the trust stores and the event recorder, whose initializers call
  // loop.executor(). Moving it below them would use the loop before it is constructed.
  zanvo::IoContextMainActor loop;
  std::unique_ptr<X11InputEmitter> emitter;
  std::shared_ptr<X11PermissionProbe> probe;
  std::shared_ptr<MacInputInjector> injector;
  std::shared_ptr<testing::MemoryPasteboard> pasteboard = std::make_shared<testing::MemoryPasteboard>();
  std::shared_ptr<const zanvo::DeviceIdentity> hostIdentity = zanvo::DeviceIdentityStore::createEphemeral("Xvfb Host");
  std::shared_ptr<zanvo::TrustStore> hostTrust = std::make_shared<zanvo::TrustStore>(loop.executor(), std::nullopt);
  std::shared_ptr<const zanvo::DeviceIdentity> viewerIdentity = zanvo::DeviceIdentityStore::createEphemeral("Test Viewer");
  std::shared_ptr<zanvo::TrustStore> viewerTrust = std::make_shared<zanvo::TrustStore>(loop.executor(), std::nullopt);
  std::unique_ptr<MacZanvoServerController> controller;
  std::unique_ptr<MacHostServerPane> pane;
  std::shared_ptr<zanvo::ZanvoClientSession> session;
  zanvo::Task connecting;
  zanvo::testing::EventRecorder events{loop.executor()};
};

// Walks one host through its states in a single run. The steps build on each other: the viewer
// admitted early on is the one disconnected later, and the log opened at the start is read at the
// end.
TEST_F(HostPaneEndToEnd, ShareAViewerDisconnectPauseResumeAndTheKillSwitch) {
  ASSERT_TRUE(waitUntil([&] { return child<QLabel>("statusTitle")->text() == QStringLiteral("Sharing Off"); }));
  EXPECT_TRUE(child("screenRecordingGranted")->isVisibleTo(pane.get())) << "Xvfb has MIT-SHM, DAMAGE and RANDR";
  // The pane lists the displays once it is on screen with the permission.
  ASSERT_TRUE(waitUntil([&] { return !controller->availableDisplays().empty(); }));
  // Opened now because the log helpers ignore hidden labels; with the log folded, the checks near
  // the end would find nothing.
  child<QToolButton>("activityLogDisclosure")->click();
  child<QToolButton>("shareCodeDisclosure")->click();
  screenshot("host-pane-stopped.png");

  // One action both starts and stops sharing; its text tells which comes next, "Stop Sharing"
  // while running and "Share Nearby" once stopped.
  trigger("sharingAction");
  ASSERT_TRUE(waitUntil([&] { return controller->lifecycle() == MacHostLifecycleState::running(true); }))
      << controller->lastError().value_or("");
  ASSERT_TRUE(waitUntil([&] { return child<QLabel>("statusTitle")->text() == QStringLiteral("Sharing On"); }));
  EXPECT_EQ(child<QAction>("sharingAction")->text().toStdString(), "Stop Sharing");

  // A viewer connects; the person answers its first contact.
  session = zanvo::ZanvoClientSession::create(loop.executor(), pool.get_executor(), viewerIdentity, viewerTrust,
                                              "Test Viewer", zanvo::ClipboardPolicy::off);
  // The viewer accepts whatever host it meets, which leaves the host's own approval as the one
  // decision the test has to make.
  zanvo::ApprovalHandler approve = [](zanvo::PairingChallenge) -> asio::awaitable<bool> { co_return true; };
  zanvo::NetworkEndpoint endpoint{zanvo::NetworkEndpoint::HostPort{"127.0.0.1", controller->boundPort()}};
  // Started as a task and not awaited here: the connect needs the host's approval, which this same
  // thread gives a few lines below. Waiting for it first would block both.
  connecting = zanvo::Task::start(loop.executor(), session->connectDirect(endpoint,
                                                                          std::string(zanvo::ZanvoTLSParameters::defaultALPN),
                                                                          approve, events.callback()));
  ASSERT_TRUE(waitUntil([&] { return controller->incomingApprovals().currentChallenge().has_value(); }));
  controller->incomingApprovals().resolveCurrent(true);
  // Skips other events until Connected arrives. The inner limit of 30 seconds is shorter than the
  // loop's 40, so the recorder gives up before the loop does.
  loop.run(events.nextSkipping<VE::Connected>(30s), 40s);
  // The viewer's event says nothing about the pane, whose row may appear later, so it is awaited
  // separately.
  ASSERT_TRUE(waitUntil([&] { return viewerRows().size() == 1; }));
  auto* row = viewerRows().front();
  // Kept for the log check after the disconnect, when the client can no longer be looked up among
  // the active ones.
  const auto clientID = controller->activeClients().at(0).id;
  EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("viewerName"))->text().toStdString(), "Test Viewer");
  EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("transportBadge"))->text().toStdString(), "TLS 1.3");
  EXPECT_EQ(child<QGroupBox>("viewersSection")->title().toStdString(), "Viewers (1)");
  EXPECT_EQ(child<QLabel>("viewerCountLabel")->text().toStdString(), "Viewer");
  screenshot("host-pane-running.png");

  // Capture pauses (the system stopped it) and resumes from the toolbar.
  controller->captureDidStop(CaptureTerminationReason::userStopped());
  ASSERT_TRUE(waitUntil([&] { return child<QAction>("resumeAction")->isVisible(); }));
  EXPECT_EQ(child<QLabel>("statusTitle")->text().toStdString(), "Capture Paused");
  screenshot("host-pane-paused.png");
  trigger("resumeAction");
  ASSERT_TRUE(waitUntil([&] { return controller->lifecycle() == MacHostLifecycleState::running(true); }));
  EXPECT_TRUE(waitUntil([&] { return !child<QAction>("resumeAction")->isVisible(); }));

  // "Disconnect" drops the viewer. RFB carries no reason for a close: the
  // viewer sees its connection end, the host keeps "Disconnected by host"
  // for its own record of the session.
  row = viewerRows().front();
  row->findChild<QPushButton*>(QStringLiteral("disconnectButton"))->click();
  const auto ended = loop.run(events.nextSkipping<VE::Disconnected>(30s), 40s);
  EXPECT_TRUE(ended.reason);
  EXPECT_TRUE(waitUntil([&] { return viewerRows().empty() && !child("viewersSection")->isVisibleTo(pane.get()); }));
  EXPECT_EQ(child<QLabel>("viewerCount")->text().toStdString(), "0");
  // The log names a client by the first eight characters of its UUID in capitals: an id starting
  // "3f2a9c1e-" is logged as "3F2A9C1E".
  std::string shortID = boost::uuids::to_string(clientID).substr(0, 8);
  std::transform(shortID.begin(), shortID.end(), shortID.begin(), ::toupper);
  EXPECT_TRUE(waitUntil([&] { return logShows("Disconnected client " + shortID); })) << firstLogLine();

  // "Stop Sharing" is the kill switch, and the log says so.
  trigger("sharingAction");
  ASSERT_TRUE(waitUntil([&] { return controller->lifecycle() == MacHostLifecycleState::stopped(); }));
  // Stricter than the check above: the kill switch's sentence has to be the first message in the
  // log, not just somewhere in it.
  EXPECT_TRUE(waitUntil([&] { return firstLogLine() == MacZanvoServerController::killSwitchSentence; }))
      << firstLogLine();
  EXPECT_EQ(child<QAction>("sharingAction")->text().toStdString(), "Share Nearby");
  screenshot("host-pane-stopped-after.png");
}

TEST_F(HostPaneEndToEnd, AOneTimeCodeFromTheLocalRelayIsShownAndCopied) {
  zanvo::testing::RelayServiceDouble relay;
  // Has to come before the code is requested, so that the relay's certificate is accepted.
  // Declared after the relay, it is also destroyed before it.
  TrustedRelay trusted(relay);
  child<QToolButton>("advancedDisclosure")->click();
  child<QToolButton>("shareCodeDisclosure")->click();
  auto* address = child<QLineEdit>("relayAddressField");
  // Typing replaces the selection; without this, the keys would be added to whatever address the
  // field already holds.
  address->selectAll();
  // A well-formed address with the wrong scheme: the button must stay disabled, so no request can
  // be started from it.
  QTest::keyClicks(address, QStringLiteral("ftp://nowhere"));
  EXPECT_FALSE(child<QPushButton>("createCodeButton")->isEnabled());
  address->selectAll();
  QTest::keyClicks(address, QString::fromStdString(std::string(relay.baseURL().buffer())));
  ASSERT_TRUE(child<QPushButton>("createCodeButton")->isEnabled());
  child<QPushButton>("createCodeButton")->click();
  ASSERT_TRUE(waitUntil([&] { return child("codeBox")->isVisibleTo(pane.get()); }))
      << controller->lastError().value_or("");
  const auto code = controller->shareableRelayCode();
  ASSERT_TRUE(code);
  EXPECT_EQ(child<QLabel>("codeText")->text().toStdString(), *code);
  // With a start position of 0, rfind can match at the very beginning or not at all, which makes
  // this a prefix test. What follows depends on the time and isn't compared.
  EXPECT_EQ(child<QLabel>("codeStatus")->text().toStdString().rfind("Expires ", 0), 0u);
  // The test never triggered the sharing action, so a running host shows that asking for a code
  // was enough to start it.
  EXPECT_TRUE(controller->lifecycle().isRunning()) << "the code started sharing";
  child<QToolButton>("copyCodeButton")->click();
  EXPECT_EQ(pasteboard->text, code);
  EXPECT_TRUE(pane->isCodeCopied());
  screenshot("host-pane-code.png");
  // The feedback ends on the pane's own timer.
  EXPECT_TRUE(waitUntil([&] { return !pane->isCodeCopied(); }, 10s));
}

TEST_F(HostPaneEndToEnd, TheTrustedPaneWithTwoPairedDevices) {
  // One name has a typographic apostrophe, outside ASCII, and the other is too long for one line,
  // so the picture shows both cases.
  for (auto [digit, name] : {std::pair{'a', "Ann\u2019s Laptop"}, std::pair{'b', "A viewer with a long name that has to wrap "
                                                                                 "onto a second line in the row"}}) {
    zanvo::TrustedPeer peer;
    // A SHA-256 fingerprint is 64 hex digits. Repeating 'a' or 'b' gives two valid values that
    // differ, so the peers stay separate entries.
    peer.fingerprint = zanvo::DeviceFingerprint(std::string(64, digit));
    peer.displayName = name;
    peer.pairedAt = peer.lastSeenAt = zanvo::TrustedPeer::now();
    loop.run(hostTrust->trust(peer));
  }
  zanvo::testing::TemporaryDirectory scratch;
  ViewerSessionModel::Services services;
  services.mainActor = loop.executor();
  // No connection is opened in this test, so a null session is enough to fill the slot.
  services.sessionFactory = [](const ViewerClientSessionParameters&) -> std::shared_ptr<ViewerClientSession> {
    return nullptr;
  };
  services.downloadStagingParent = scratch.path();
  // Built on the store that has just received the two peers, which is how the pane comes to list
  // them.
  ViewerSessionModel model(std::move(services), hostIdentity, hostTrust, "Xvfb Host", std::nullopt);
  // Declared after the model it shows, so it is destroyed first.
  MacTrustedDevicesPane trusted(model, pasteboard);
  trusted.resize(560, 520);
  trusted.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&trusted));
  // Looks the rows up afresh on each call, since they may not be there yet when the window is
  // first exposed.
  auto rows = [&] { return trusted.findChildren<QWidget*>(QStringLiteral("peerRow")); };
  ASSERT_TRUE(waitUntil([&] { return rows().size() == 2; }));
  trusted.findChild<QToolButton*>(QStringLiteral("thisDeviceDetails"))->click();
  // Just the first row is toggled, so the picture shows one row in each state.
  rows().front()->findChild<QToolButton*>(QStringLiteral("peerToggle"))->click();
  waitUntil([] { return false; }, 300ms);
  ASSERT_TRUE(trusted.grab().save(QString::fromStdString((screenshotDir() / "trusted-pane.png").string())));
}

}  // namespace
}  // namespace pellimor
