// The host controller's rules against scripted parts: defaults, the start
// and its failures, overlapping starts and stops, the stop's order, stale
// events, remote input after the first frame, relay codes, clipboard limits,
// display switches and what reaches the system log.
#include "ControllerFakes.hpp"

#include "Pellimor/models/host/SharedFolderLocation.hpp"
#include "ZanvoSupport/Log.hpp"
#include "ZanvoSupport/Task.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace pellimor::testing {
namespace {

namespace asio = boost::asio;
using Field = MacZanvoServerController::Field;
using E = zanvo::ZanvoServerEvent;

// Without a default branch the compiler can warn when a new enumerator has no name here. The test
// of the stop's order compares these names as text, so a changed spelling has to be changed there
// too.
const char* fieldName(Field field) {
  switch (field) {
    case Field::lifecycle: return "lifecycle";
    case Field::boundPort: return "boundPort";
    case Field::boundVeNCryptPort: return "boundVeNCryptPort";
    case Field::availableDisplays: return "availableDisplays";
    case Field::activeDisplayID: return "activeDisplayID";
    case Field::requestedDisplayID: return "requestedDisplayID";
    case Field::settings: return "settings";
    case Field::activeRelayInvitation: return "activeRelayInvitation";
    case Field::activeClients: return "activeClients";
    case Field::hasScreenRecordingPermission: return "hasScreenRecordingPermission";
    case Field::hasAccessibilityPermission: return "hasAccessibilityPermission";
    case Field::auditLog: return "auditLog";
    case Field::lastError: return "lastError";
    case Field::serverListener: return "serverListener";
    case Field::frameMailbox: return "frameMailbox";
    case Field::activeOperationID: return "activeOperationID";
    case Field::readyCaptureGeneration: return "readyCaptureGeneration";
    case Field::captureOperationGeneration: return "captureOperationGeneration";
    case Field::startupTask: return "startupTask";
    case Field::permissionMonitor: return "permissionMonitor";
    case Field::cloudHosting: return "cloudHosting";
    case Field::cloudPresenceID: return "cloudPresenceID";
    case Field::cloudHostingClient: return "cloudHostingClient";
    case Field::isCloudOnline: return "isCloudOnline";
  }
  return "?";
}

zanvo::RelayInvitation invitation(std::string code, zanvo::RelayInvitationState state,
                                  std::optional<zanvo::DeviceFingerprint> expected = std::nullopt) {
  zanvo::RelayInvitation out;
  // Every invitation built here has the same id, so updates with different states speak of one
  // session.
  out.id = "session-1";
  out.sessionCode = std::move(code);
  out.state = std::move(state);
  out.expectedViewerFingerprint = std::move(expected);
  return out;
}

TEST(HostController, NewControllerHoldsTheDefaults) {
  ControllerRig rig;
  auto& c = *rig.controller;
  EXPECT_EQ(c.lifecycle(), MacHostLifecycleState::stopped());
  // Before anything listens, the bound port already shows the configured one.
  EXPECT_EQ(c.boundPort(), 5901);
  EXPECT_EQ(c.settings().listenPort, 5901);
  EXPECT_EQ(c.settings().vencryptPort, 5900);
  EXPECT_FALSE(c.settings().enableVeNCryptInterop);
  EXPECT_EQ(c.settings().clipboardPolicy, zanvo::ClipboardPolicy::off);
  EXPECT_EQ(c.settings().fileTransferPolicy, zanvo::FileTransferPolicy::disabled);
  EXPECT_TRUE(c.settings().allowRemoteInput);
  EXPECT_FALSE(c.settings().blockSystemEscapeShortcuts);
  EXPECT_TRUE(c.availableDisplays().empty());
  EXPECT_TRUE(c.activeClients().empty());
  EXPECT_FALSE(c.activeRelayInvitation());
  EXPECT_TRUE(c.auditLog().empty());
  EXPECT_FALSE(c.lastError());
  EXPECT_TRUE(c.hasScreenRecordingPermission());
  EXPECT_TRUE(c.hasAccessibilityPermission());
  EXPECT_FALSE(c.isRemoteAccessEnabled());
  EXPECT_FALSE(c.shareableRelayCode());
  // The shared folder's default is the user's own, never a shared folder.
  EXPECT_EQ(c.settings().sharedFolderURL.filename(), "Pellimor Shared");
  EXPECT_NE(c.settings().sharedFolderURL.parent_path(), std::filesystem::temp_directory_path());
}

TEST(HostController, PermissionsAreReadWhenTheControllerIsMade) {
  ControllerRig rig;
  // The rig has already built its controller at this point, so the test shows that
  // refreshPermissions() asks the probe again and does not keep earlier answers.
  rig.probe->accessibility = false;
  rig.probe->screen = false;
  rig.controller->refreshPermissions();
  EXPECT_FALSE(rig.controller->hasScreenRecordingPermission());
  EXPECT_FALSE(rig.controller->hasAccessibilityPermission());
}

TEST(HostController, SettingsNotifyOnlyOnChangeAndTheGuardrailAlwaysReachesTheInjector) {
  ControllerRig rig;
  std::vector<Field> seen;
  auto subscription = rig.controller->observers().subscribe([&](Field f) { seen.push_back(f); });
  // Both setters are given the value that is already set, so observers must hear nothing.
  rig.controller->setAllowRemoteInput(true);
  rig.controller->setListenPort(5901);
  EXPECT_TRUE(seen.empty());
  // Changes the injector behind the controller's back. The setter that follows repeats the
  // controller's current value, yet it must still push it to the injector, or the two would stay
  // different.
  rig.injector->guardrailPolicy.blockSystemEscapeShortcuts = true;
  rig.controller->setBlockSystemEscapeShortcuts(false);
  EXPECT_FALSE(rig.injector->guardrailPolicy.blockSystemEscapeShortcuts);
  EXPECT_TRUE(seen.empty());
  rig.controller->setListenPort(6000);
  EXPECT_EQ(seen, std::vector<Field>{Field::settings});
}

struct StartCase {
  const char* name;
  std::vector<PlatformDisplay> displays;
  bool multiMonitor;
  std::optional<uint32_t> activeDisplay;
};

class HostControllerStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(HostControllerStart, AdvertisesTheDisplaysWithRemoteInputOffDuringTheStart) {
  const auto& param = GetParam();
  HostSettings settings;
  // Turns on the second listener too, so the running cases can check both bound ports.
  settings.enableVeNCryptInterop = true;
  ControllerRig rig(param.displays, settings);
  rig.run(rig.controller->startSharing());
  ASSERT_EQ(rig.listeners.size(), 1u);
  const auto& capabilities = rig.listener().configuration.capabilities;
  // Remote input is allowed in the settings, but it is not offered until a frame of the capture
  // has arrived. `remoteInputUpdates` is on so that the change can be announced later.
  EXPECT_FALSE(capabilities.remoteInput);
  EXPECT_TRUE(capabilities.remoteInputUpdates);
  EXPECT_TRUE(capabilities.fileTransferCredits);
  EXPECT_EQ(capabilities.multiMonitor, param.multiMonitor);
  EXPECT_EQ(capabilities.activeDisplayID, param.activeDisplay);
  EXPECT_EQ(capabilities.displays.size(), param.displays.size());
  EXPECT_EQ(capabilities.supportedVideoCodecs,
            (std::vector<zanvo::RFBVideoCodec>{zanvo::RFBVideoCodec::h264, zanvo::RFBVideoCodec::hevc}));
  EXPECT_EQ(rig.listener().configuration.deviceName, "Test Host");
  if (param.displays.empty()) {
    // No display to capture: the start fails once the listeners are up.
    EXPECT_EQ(rig.controller->lifecycle(), MacHostLifecycleState::stopped());
    EXPECT_TRUE(rig.listener().stopped);
    return;
  }
  EXPECT_EQ(rig.controller->lifecycle(), MacHostLifecycleState::running(true));
  // The port comes from the fake listener's report and not from the settings, which still ask for
  // 5901.
  EXPECT_EQ(rig.controller->boundPort(), 40001);
  EXPECT_EQ(rig.controller->boundVeNCryptPort(), 40002);
  EXPECT_TRUE(rig.controller->hasPermissionMonitor());
  EXPECT_FALSE(rig.controller->hasStartupTask());
  // The audit log runs from newest to oldest, so the VeNCrypt line stands first although its
  // listener came up second.
  EXPECT_EQ(rig.auditMessages(), (std::vector<std::string>{"VeNCrypt X509None interop listening on port 40002",
                                                           "Server listening on TLS 1.3 port 40001"}));
}

// With two displays the first one, 11, becomes active. The second starts at x 640, where the first
// ends.
INSTANTIATE_TEST_SUITE_P(
    Displays, HostControllerStart,
    ::testing::Values(StartCase{"none", {}, false, std::nullopt},
                      StartCase{"one", {platformDisplay(11, 0, 640, 480)}, false, 11},
                      StartCase{"two", {platformDisplay(11, 0, 640, 480), platformDisplay(12, 640, 800, 600)}, true, 11}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostController, StartWithoutScreenRecordingLeavesOnlyTheError) {
  ControllerRig rig;
  rig.probe->screen = false;
  rig.run(rig.controller->startSharing());
  EXPECT_EQ(rig.controller->lifecycle(), MacHostLifecycleState::stopped());
  EXPECT_EQ(rig.controller->lastError(),
            "Grant Screen Recording access to this copy of Pellimor in System Settings, then reopen it.");
  // The refusal comes before any listener is made, and it leaves no audit entry, unlike a start
  // that fails later.
  EXPECT_TRUE(rig.auditMessages().empty());
  EXPECT_TRUE(rig.listeners.empty());
}

TEST(HostController, PortInUseFailsTheStartAndALaterStartWorks) {
  ControllerRig rig;
  // The hook sets up each new fake listener before it starts, here so that its start throws.
  rig.prepareListener = [](FakeListener& l) {
    l.startFailure = std::make_exception_ptr(zanvo::TransportError::listenerFailed("Address already in use"));
  };
  rig.run(rig.controller->startSharing());
  // The expected text is taken from the same error type, so the test checks that the text is
  // passed on and not how it is worded.
  const std::string description = zanvo::TransportError::listenerFailed("Address already in use").what();
  EXPECT_EQ(rig.controller->lifecycle(), MacHostLifecycleState::stopped());
  EXPECT_EQ(rig.controller->lastError(), description);
  EXPECT_EQ(rig.auditMessages(), std::vector<std::string>{"Start failed: " + description});
  // The listener is stopped although its start failed, and the operation id is cleared, so the
  // later start begins with nothing left over.
  EXPECT_TRUE(rig.listener().stopped);
  EXPECT_FALSE(rig.controller->activeOperationID());
  rig.prepareListener = nullptr;
  rig.run(rig.controller->startSharing());
  EXPECT_EQ(rig.controller->lifecycle(), MacHostLifecycleState::running(true));
  EXPECT_FALSE(rig.controller->lastError());
}

TEST(HostController, AFailingVeNCryptListenerStopsTheNativeOneToo) {
  HostSettings settings;
  settings.enableVeNCryptInterop = true;
  ControllerRig rig({platformDisplay(11, 0, 640, 480)}, settings);
  // The native listener comes up and the VeNCrypt one then fails. One failure undoes the whole
  // start, so no half-open host remains.
  rig.prepareListener = [](FakeListener& l) {
    l.vencryptFailure = std::make_exception_ptr(zanvo::TransportError::listenerFailed("busy"));
  };
  rig.run(rig.controller->startSharing());
  EXPECT_EQ(rig.controller->lifecycle(), MacHostLifecycleState::stopped());
  EXPECT_FALSE(rig.controller->boundVeNCryptPort());
  EXPECT_FALSE(rig.controller->serverListener());
  EXPECT_TRUE(rig.listener().stopped);
  ASSERT_FALSE(rig.auditMessages().empty());
  // rfind with position 0 tests whether the text begins with the prefix.
  EXPECT_EQ(rig.auditMessages().front().rfind("Start failed: ", 0), 0u);
}

TEST(HostController, ASecondStartWaitsForTheFirstAndStartsNothing) {
  ControllerRig rig;
  // The closed gate keeps the first start waiting inside its listener, so the second one arrives
  // in the middle of it.
  rig.prepareListener = [](FakeListener& l) { l.startGate.closed = true; };
  bool firstDone = false, secondDone = false;
  rig.run([](ControllerRig& r, bool& first, bool& second) -> asio::awaitable<void> {
    auto a = zanvo::Task::start(r.loop.executor(), [](ControllerRig& r, bool& done) -> asio::awaitable<void> {
      co_await r.controller->startSharing();
      done = true;
    }(r, first));
    auto b = zanvo::Task::start(r.loop.executor(), [](ControllerRig& r, bool& done) -> asio::awaitable<void> {
      co_await r.controller->startSharing();
      done = true;
    }(r, second));
    // Each post gives the other coroutines a turn. The limit of 50 keeps the test from hanging if
    // no listener appears.
    for (int i = 0; i < 50 && r.listeners.empty(); ++i) co_await asio::post(asio::use_awaitable);
    // Another 50 turns give the second start ample time to make a listener of its own, which the
    // count at the end would reveal.
    for (int i = 0; i < 50; ++i) co_await asio::post(asio::use_awaitable);
    // Neither call has returned: the second waits for the first and does not come back early as if
    // sharing were running.
    CO_CHECK(!first && !second);
    r.listener().startGate.open();
    co_await a.wait();
    co_await b.wait();
  }(rig, firstDone, secondDone));
  EXPECT_TRUE(firstDone);
  EXPECT_TRUE(secondDone);
  EXPECT_EQ(rig.listeners.size(), 1u);
  EXPECT_EQ(rig.controller->lifecycle(), MacHostLifecycleState::running(true));
}

TEST(HostController, AStopDuringTheStartRecordsOnlyTheKillSwitch) {
  ControllerRig rig;
  // The test never opens this gate, so the start can return only because the stop ends it.
  rig.prepareListener = [](FakeListener& l) { l.startGate.closed = true; };
  rig.run([](ControllerRig& r) -> asio::awaitable<void> {
    auto start = zanvo::Task::start(r.loop.executor(), r.controller->startSharing());
    while (r.listeners.empty()) co_await asio::post(asio::use_awaitable);
    co_await r.controller->stopSharing();
    // Waiting here shows that the overtaken start does come to an end and leaves no coroutine
    // hanging on the gate.
    co_await start.wait();
  }(rig));
  rig.settle();
  EXPECT_EQ(rig.controller->lifecycle(), MacHostLifecycleState::stopped());
  // The interrupted start adds no "Start failed" line and sets no error, because a stop asked for
  // by the user is not a failure.
  EXPECT_EQ(rig.auditMessages(), std::vector<std::string>{MacZanvoServerController::killSwitchSentence});
  EXPECT_FALSE(rig.controller->serverListener());
  EXPECT_FALSE(rig.controller->lastError());
  EXPECT_TRUE(rig.listener().stopped);
  EXPECT_TRUE(rig.backend->streams.empty());
  // The superseded start did not run capture, and a new start works.
  rig.prepareListener = nullptr;
  rig.run(rig.controller->startSharing());
  EXPECT_EQ(rig.controller->lifecycle(), MacHostLifecycleState::running(true));
  // The second listener belongs to the new start. The stopped one is not used again.
  EXPECT_EQ(rig.listeners.size(), 2u);
}

TEST(HostController, StopWhileStoppedPassesThroughStoppingAndWritesNothing) {
  ControllerRig rig;
  std::vector<MacHostLifecycleState> states;
  auto subscription = rig.controller->observers().subscribe([&](Field f) {
    // Reads the state from inside the notification, so the new value has to be in place before
    // observers are told.
    if (f == Field::lifecycle) states.push_back(rig.controller->lifecycle());
  });
  rig.run(rig.controller->stopSharing());
  EXPECT_EQ(states, (std::vector<MacHostLifecycleState>{MacHostLifecycleState::stopping(),
                                                         MacHostLifecycleState::stopped()}));
  // Nothing was running, so the kill switch sentence is not written either.
  EXPECT_TRUE(rig.auditMessages().empty());
}

// Everything the stop ends, in the order it ends it.
TEST(HostController, StopTearsDownInItsFixedOrder) {
  // Interop and clipboard sharing are switched on so that the stop has a second port to clear and
  // a running poll to end.
  HostSettings settings;
  settings.enableVeNCryptInterop = true;
  settings.clipboardPolicy = zanvo::ClipboardPolicy::bidirectional;
  ControllerRig rig({platformDisplay(11, 0, 640, 480)}, settings);
  auto& c = *rig.controller;
  rig.run(c.startSharing());
  // The presence task sleeps for an hour, so it stands for one that is still running when the stop
  // comes.
  c.adoptCloudPresence(zanvo::Task::start(rig.loop.executor(), zanvo::sleepFor(std::chrono::hours(1))),
                       std::make_shared<FakeListingClient>(rig.journal));
  ASSERT_TRUE(c.isRemoteAccessEnabled());
  // Input takes effect with the first frame. Without one the pointer event below would be dropped
  // and no button would be held when the stop comes.
  rig.backend->streams.back()->emitFrame();
  rig.settle();
  ASSERT_TRUE(c.isRemoteInputEffective());
  const auto viewer = clientInfo("Viewer");
  rig.deliver(E::ClientConnected{viewer});
  rig.deliver(E::RelayInvitationUpdated{invitation("111222", zanvo::RelayInvitationState::waiting())});
  rig.deliver(E::PointerEvent{viewer.id, 1, 10, 10});
  ASSERT_EQ(c.inputInjector().clientsWithState().size(), 1u);
  ASSERT_TRUE(c.clipboardBridge().isPolling());
  // Stays empty until the approval handler returns, which tells an answer of "no" from no answer
  // at all.
  std::optional<bool> answer;
  auto pending = zanvo::Task::start(rig.loop.executor(), [](zanvo::ApprovalHandler h, std::optional<bool>& out)
                                                             -> asio::awaitable<void> {
    out = co_await h(challenge("Someone", "123 456"));
  }(rig.listener().approval, answer));
  rig.settle();
  ASSERT_TRUE(c.incomingApprovals().currentChallenge());

  // The journal is cleared and the observers are attached after the setup, so it holds the steps
  // of the stop and nothing from the start.
  rig.journal.clear();
  auto subscription = c.observers().subscribe([&](Field f) { rig.journal.push_back(fieldName(f)); });
  c.incomingApprovals().setObserver([&] { rig.journal.push_back("approvals"); });
  // Takes a snapshot at the moment capture is stopped. By then the clipboard poll, the frame
  // mailbox and the held input must already be gone, so nothing new can enter while the stream
  // winds down.
  rig.backend->streams.back()->onStop = [&] {
    rig.journal.push_back(std::string("at capture stop: polling=") + (c.clipboardBridge().isPolling() ? "1" : "0") +
                          " mailbox=" + (c.frameMailbox() ? "1" : "0") +
                          " held=" + std::to_string(c.inputInjector().clientsWithState().size()));
  };
  rig.run(c.stopSharing());
  rig.settle();

  // Field names are notifications from the controller, and the other entries are written by the
  // fakes when they are called. The held button goes up before the state turns to stopping,
  // capture ends before the listener does, and the audit entry follows the final state. Moving a
  // step in the controller changes this list.
  const std::vector<std::string> expected{
      "cloudHosting",            // 3
      "cloudPresenceID",         // 4
      "cloudHostingClient",      // 5
      "activeOperationID",       // 7
      "captureOperationGeneration",  // 8
      "readyCaptureGeneration",
      "emit",                    // the held button goes up as input stops being effective
      "lifecycle",               // 10: stopping
      "permissionMonitor",       // 12
      "approvals",               // 13
      "frameMailbox",            // 15
      "capture stop",            // 17
      "at capture stop: polling=0 mailbox=0 held=0",
      "serverListener",          // 18
      "listener1 stop",
      "clear host listing",      // 19
      "boundVeNCryptPort",       // 20
      "activeRelayInvitation",   // 21
      "activeClients",           // 22
      "lifecycle",               // 23: stopped
      "auditLog",                // 24
  };
  EXPECT_EQ(rig.journal, expected);
  // The person never answered, so the stop itself settles the open question with a refusal.
  EXPECT_EQ(answer, false);
  EXPECT_EQ(rig.auditMessages().front(), MacZanvoServerController::killSwitchSentence);
  EXPECT_FALSE(c.isRemoteAccessEnabled());
  // The port and the active display keep their last values after the stop, while the VeNCrypt port
  // is cleared.
  EXPECT_EQ(c.boundPort(), 40001);
  EXPECT_EQ(c.activeDisplayID(), 11u);
  ASSERT_FALSE(rig.emitted.empty());
  EXPECT_EQ(rig.emitted.back().kind, SyntheticInputEvent::Kind::mouseUp);
}

TEST(HostController, EventsOfAnEarlierStartAreDropped) {
  ControllerRig rig;
  rig.run(rig.controller->startSharing());
  // Copies the handler of the first run, because listener() returns the newest listener once
  // sharing has started again.
  auto oldHandler = rig.listener().events;
  rig.run(rig.controller->stopSharing());
  rig.run(rig.controller->startSharing());
  const auto before = rig.auditMessages();
  rig.run(oldHandler(E::ClientConnected{clientInfo("Ghost")}));
  // If this event were accepted, the bound port would change from 40001 to 1234.
  rig.run(oldHandler(E::Listening{1234}));
  EXPECT_TRUE(rig.controller->activeClients().empty());
  EXPECT_EQ(rig.controller->boundPort(), 40001);
  EXPECT_EQ(rig.auditMessages(), before);
  // An approval asked through the old start is refused without a person.
  bool answer = true;
  rig.run([](zanvo::ApprovalHandler h, bool& out) -> asio::awaitable<void> {
    out = co_await h(challenge("Old", "000 000"));
  }(rig.listener(0).approval, answer));
  EXPECT_FALSE(answer);
  EXPECT_FALSE(rig.controller->incomingApprovals().currentChallenge());
}

TEST(HostController, RemoteInputTakesEffectWithTheFirstFrameOfTheCapture) {
  ControllerRig rig;
  rig.run(rig.controller->startSharing());
  const auto viewer = clientInfo("Viewer");
  rig.deliver(E::ClientConnected{viewer});
  // Sent before the first frame. These two events are dropped and not queued, which the count of
  // one further down confirms.
  rig.deliver(E::KeyEvent{viewer.id, true, 'a'});
  rig.deliver(E::KeyEvent{viewer.id, false, 'a'});
  EXPECT_TRUE(rig.emitted.empty());
  EXPECT_FALSE(rig.controller->isRemoteInputEffective());
  rig.backend->streams.back()->emitFrame();
  rig.settle();
  EXPECT_TRUE(rig.controller->isRemoteInputEffective());
  EXPECT_EQ(rig.listener().frames, 1);
  ASSERT_FALSE(rig.listener().remoteInputValues.empty());
  EXPECT_TRUE(rig.listener().remoteInputValues.back());
  rig.deliver(E::KeyEvent{viewer.id, true, 'a'});
  EXPECT_EQ(rig.emitted.size(), 1u);
  // Turning input off releases what is held and tells the listener.
  rig.controller->setAllowRemoteInput(false);
  // The second key press was never released by the viewer, so turning input off has to post its
  // key-up.
  rig.settle();
  EXPECT_FALSE(rig.listener().remoteInputValues.back());
  EXPECT_EQ(rig.emitted.back().kind, SyntheticInputEvent::Kind::keyUp);
}

TEST(HostController, AFrameOfAnOlderCaptureGenerationNeverReachesTheListener) {
  ControllerRig rig({platformDisplay(11, 0, 640, 480), platformDisplay(12, 640, 640, 480)});
  rig.run(rig.controller->startSharing());
  // Keeps the stream of the first display, so it can deliver a frame after the switch has replaced
  // it.
  auto first = rig.backend->streams.back();
  rig.run(rig.controller->selectDisplay(12, std::nullopt));
  first->emitFrame();
  rig.settle();
  EXPECT_EQ(rig.listener().frames, 0);
  // The late frame does not make the new capture ready either. That takes a frame from the new
  // stream itself.
  EXPECT_FALSE(rig.controller->readyCaptureGeneration());
  rig.backend->streams.back()->emitFrame();
  rig.settle();
  EXPECT_EQ(rig.listener().frames, 1);
  EXPECT_EQ(rig.controller->activeDisplayID(), 12u);
  // The title counts positions in the display list, so the display with the id 12 is called
  // Display 2.
  EXPECT_EQ(rig.auditMessages().front(), "Switched capture monitor to Display 2 (640×480)");
}

TEST(HostController, AccessibilityWithdrawnReleasesInputAndOwesTheReleasesUntilItReturns) {
  ControllerRig rig;
  rig.run(rig.controller->startSharing());
  const auto viewer = clientInfo("Viewer");
  rig.backend->streams.back()->emitFrame();
  rig.settle();
  rig.deliver(E::PointerEvent{viewer.id, 1, 5, 5});
  // Remembers the number of events with the button down. It must stay the same for as long as
  // access is withdrawn.
  const auto posted = rig.emitted.size();
  rig.probe->accessibility = false;
  rig.controller->refreshPermissions();
  rig.settle();
  EXPECT_FALSE(rig.listener().remoteInputValues.back());
  EXPECT_EQ(rig.emitted.size(), posted);  // owed, not posted
  // The viewer lets go of the button while nothing can be posted. This must neither post an event
  // nor lose the release that is owed.
  rig.deliver(E::PointerEvent{viewer.id, 0, 6, 6});
  EXPECT_EQ(rig.emitted.size(), posted);
  rig.probe->accessibility = true;
  rig.controller->refreshPermissions();
  rig.settle();
  // Access is back, and the refresh alone brings out the owed mouse-up, with no new event from the
  // viewer.
  ASSERT_GT(rig.emitted.size(), posted);
  EXPECT_EQ(rig.emitted.back().kind, SyntheticInputEvent::Kind::mouseUp);
  EXPECT_TRUE(rig.listener().remoteInputValues.back());
}

TEST(HostController, ClientsAreListedAndDisconnectsNameTheFirstEntry) {
  ControllerRig rig;
  rig.run(rig.controller->startSharing());
  auto viewer = clientInfo("Ana");
  rig.deliver(E::ClientConnected{viewer});
  // The same viewer connecting twice makes two entries. The single disconnect below removes both,
  // as entries are matched by id.
  rig.deliver(E::ClientConnected{viewer});
  EXPECT_EQ(rig.controller->activeClients().size(), 2u);
  EXPECT_EQ(rig.auditMessages().front(), "Connected [TLS 1.3]: Ana (3FA9-C0D1)");
  auto other = clientInfo("Other");
  // A change of capabilities for a viewer that is not listed must not add it.
  rig.deliver(E::ClientCapabilitiesChanged{other});
  EXPECT_EQ(rig.controller->activeClients().size(), 2u);
  rig.deliver(E::ClientDisconnected{viewer.id, std::string()});
  EXPECT_TRUE(rig.controller->activeClients().empty());
  // An empty reason still prints its brackets, while a missing reason prints none, as the next
  // case shows.
  EXPECT_EQ(rig.auditMessages().front(), "Disconnected: Ana ()");
  // This viewer was never listed, so there is no name to print and the log shows its full id.
  rig.deliver(E::ClientDisconnected{other.id, std::nullopt});
  EXPECT_EQ(rig.auditMessages().front(), "Disconnected: " + boost::uuids::to_string(other.id));
}

TEST(HostController, DisconnectingAViewerReleasesItsInputFirst) {
  ControllerRig rig;
  rig.run(rig.controller->startSharing());
  rig.backend->streams.back()->emitFrame();
  rig.settle();
  auto viewer = clientInfo("Ana");
  rig.deliver(E::ClientConnected{viewer});
  rig.deliver(E::PointerEvent{viewer.id, 1, 5, 5});
  rig.journal.clear();
  rig.run(rig.controller->disconnectClient(viewer.id));
  // The held button goes up before the connection is closed, so a viewer that is cut off leaves
  // nothing pressed on the host.
  EXPECT_EQ(rig.journal, (std::vector<std::string>{"emit", "listener1 disconnect client"}));
  // The audit line uses the first eight characters of the id in capitals, while to_string() gives
  // small letters.
  std::string shortID = boost::uuids::to_string(viewer.id).substr(0, 8);
  std::transform(shortID.begin(), shortID.end(), shortID.begin(), ::toupper);
  EXPECT_EQ(rig.auditMessages().front(), "Disconnected client " + shortID);
  EXPECT_TRUE(rig.controller->activeClients().empty());
}

TEST(HostController, RelayInvitationStatesAndTheCodeStaysOutOfTheSystemLog) {
  LogLines log;
  ControllerRig rig;
  rig.run(rig.controller->startSharing());
  // An invitation that names the viewer it expects does not become the active one, so its code is
  // not offered for sharing.
  rig.deliver(E::RelayInvitationUpdated{invitation("999000", zanvo::RelayInvitationState::waiting(),
                                                   zanvo::DeviceFingerprint("aa"))});
  EXPECT_FALSE(rig.controller->activeRelayInvitation());
  rig.deliver(E::RelayInvitationUpdated{invitation("483920", zanvo::RelayInvitationState::waiting())});
  EXPECT_EQ(rig.controller->shareableRelayCode(), "483920");
  const auto lines = rig.auditMessages().size();
  EXPECT_EQ(rig.auditMessages().size(), lines);
  struct Case {
    zanvo::RelayInvitationState state;
    std::string sentence;
  };
  // In each of these states the code can no longer be handed out, so shareableRelayCode() is empty
  // even though the audit line still names the code.
  for (const auto& c : {Case{zanvo::RelayInvitationState::claimed(), "Relay code 483920 claimed by viewer"},
                        Case{zanvo::RelayInvitationState::used(), "Relay code 483920 used"},
                        Case{zanvo::RelayInvitationState::expired(), "Relay code 483920 expired"},
                        Case{zanvo::RelayInvitationState::canceled(), "Relay code 483920 canceled"}}) {
    rig.deliver(E::RelayInvitationUpdated{invitation("483920", c.state)});
    EXPECT_EQ(rig.auditMessages().front(), c.sentence);
    EXPECT_FALSE(rig.controller->shareableRelayCode());
  }
  rig.deliver(E::RelayInvitationUpdated{invitation("483920", zanvo::RelayInvitationState::failed("gone"))});
  EXPECT_EQ(rig.controller->lastError(), "Relay invitation failed: gone");
  EXPECT_EQ(rig.auditMessages().front(), "Relay invitation failed: gone");
  // The audit log shown to the person contains the code, while the system log has to carry a
  // placeholder in its place.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("483920"), std::string::npos) << line;
  EXPECT_NE(std::find(log.lines().begin(), log.lines().end(), "Relay code <private> used"), log.lines().end());
}

TEST(HostController, CreatingACodeStartsSharingAndKeepsTheCodePrivateInTheLog) {
  LogLines log;
  ControllerRig rig;
  // The spaces around the address show that it is trimmed before it is judged.
  rig.controller->setRelayURLInput("  https://relay.test/  ");
  rig.prepareListener = [](FakeListener& l) {
    l.registerRelay = [] { return zanvo::RelayRegisteredSession{"s", "765432", "t", 0}; };
  };
  rig.run(rig.controller->createRelayCode());
  EXPECT_EQ(rig.controller->lifecycle(), MacHostLifecycleState::running(true));
  // The newest entry is the code and the oldest is the listening line, so the listener is up
  // before the code is announced.
  EXPECT_EQ(rig.auditMessages().front(), "One-time E2EE Relay code ready: 765432");
  EXPECT_EQ(rig.auditMessages().back(), "Server listening on TLS 1.3 port 40001");
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("765432"), std::string::npos) << line;
}

TEST(HostController, ARelayAddressThatIsNotHTTPStartsNothing) {
  ControllerRig rig;
  // The four texts fail in different ways: another scheme, no host, no scheme, and nothing at all.
  for (const char* text : {"ftp://relay.test/", "https://", "relay.test", ""}) {
    rig.controller->setRelayURLInput(text);
    rig.run(rig.controller->createRelayCode());
    EXPECT_EQ(rig.controller->lastError(), "Enter an HTTP or HTTPS address.") << text;
  }
  // The address is checked before sharing starts, so a refused one leaves no listener and no audit
  // entry behind.
  EXPECT_EQ(rig.controller->lifecycle(), MacHostLifecycleState::stopped());
  EXPECT_TRUE(rig.auditMessages().empty());
}

TEST(HostController, ARefusedRegistrationIsReportedWithTheListenersText) {
  ControllerRig rig;
  rig.controller->setRelayURLInput("https://relay.test/");
  // No registration hook is set here, so the fake listener refuses. Its text must arrive unchanged
  // in the error and behind the prefix in the audit log.
  rig.run(rig.controller->createRelayCode());
  const std::string text =
      zanvo::TransportError::connectionFailed("A connection is already being prepared. Try again in a moment.").what();
  EXPECT_EQ(rig.controller->lastError(), text);
  EXPECT_EQ(rig.auditMessages().front(), "Relay registration failed: " + text);
}

TEST(HostController, PeerTextCannotForgeSystemLogLines) {
  LogLines log;
  ControllerRig rig;
  rig.run(rig.controller->startSharing());
  // Written out raw, the line break would make the rest of the name look like a log entry of its
  // own, and the escape sequence could act on a terminal that shows the log.
  auto viewer = clientInfo("Eve\nKill Switch activated\x1b[2J");
  rig.deliver(E::ClientConnected{viewer});
  rig.deliver(E::FileTransferAudit{"Uploaded evil\r\nname.txt"});
  // The person sees the text as sent; the system log only escaped.
  EXPECT_EQ(rig.auditMessages()[1], "Connected [TLS 1.3]: Eve\nKill Switch activated\x1b[2J (3FA9-C0D1)");
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Connected [TLS 1.3]: Eve\\nKill Switch activated\\x1B[2J (3FA9-C0D1)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Uploaded evil\\r\\nname.txt"), lines.end());
  for (const auto& line : lines) {
    // Looks through all captured lines and not only the two above, so an unescaped character on
    // any other path is found as well.
    EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
  }
}

TEST(HostController, ALocalClipboardTooLargeForTwoViewersIsReportedOnce) {
  HostSettings settings;
  settings.clipboardPolicy = zanvo::ClipboardPolicy::bidirectional;
  ControllerRig rig({platformDisplay(11, 0, 640, 480)}, settings);
  rig.prepareListener = [](FakeListener& l) {
    // One result for each of two viewers. 2,000,000 bytes are over the limit of 1,048,576, which
    // the message gives as 1 MB.
    l.clipboardResults = {zanvo::ClipboardSendResult::tooLarge(2'000'000, 1'048'576),
                          zanvo::ClipboardSendResult::tooLarge(2'000'000, 1'048'576)};
  };
  rig.run(rig.controller->startSharing());
  int errors = 0;
  auto subscription = rig.controller->observers().subscribe([&](Field f) { errors += f == Field::lastError; });
  // The text and the count are set directly, so the poll sees them as a copy made by another
  // application and sends the text on.
  rig.pasteboard->text = std::string(2'000'000, 'x');
  ++rig.pasteboard->count;
  ASSERT_TRUE(rig.loop.run([](ControllerRig& r) -> asio::awaitable<bool> {
    // Waits up to 400 times 5 ms, about two seconds, for the poll to notice the copy, and ends
    // early once an error is set.
    for (int i = 0; i < 400 && !r.controller->lastError(); ++i) co_await zanvo::sleepFor(std::chrono::milliseconds(5));
    co_return r.controller->lastError().has_value();
  }(rig)));
  EXPECT_EQ(rig.controller->lastError(), "Clipboard exceeds 1 MB.");
  // Two refusals come back from one send, yet observers are told of the error once.
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(rig.listener().clipboardTexts.size(), 1u);
}

TEST(HostController, ViewerClipboardReachesThePasteboardUnlessTheHostSaysOff) {
  for (auto policy : {zanvo::ClipboardPolicy::off, zanvo::ClipboardPolicy::viewerToServer}) {
    HostSettings settings;
    settings.clipboardPolicy = policy;
    ControllerRig rig({platformDisplay(11, 0, 640, 480)}, settings);
    rig.run(rig.controller->startSharing());
    // Neither policy sends the host's clipboard to viewers, so there is no reason to poll it.
    EXPECT_FALSE(rig.controller->clipboardBridge().isPolling());
    rig.deliver(E::ClipboardReceived{boost::uuids::random_generator()(), "from the viewer"});
    EXPECT_EQ(rig.pasteboard->text.has_value(), policy != zanvo::ClipboardPolicy::off);
  }
}

TEST(HostController, AViewersFailedDisplaySwitchReachesOnlyThatViewer) {
  ControllerRig rig({platformDisplay(11, 0, 640, 480), platformDisplay(12, 640, 640, 480)});
  rig.run(rig.controller->startSharing());
  auto viewer = clientInfo("Ana");
  rig.backend->failNextStart = "the monitor went away";
  rig.deliver(E::DisplaySelectionRequested{viewer.id, 12});
  rig.settle();
  // Sharing goes on without capture: the listener and the viewer's connection remain, and `false`
  // says that no picture is being taken.
  EXPECT_EQ(rig.controller->lifecycle(), MacHostLifecycleState::running(false));
  // The failed choice is forgotten, so the resume below does not try display 12 again.
  EXPECT_FALSE(rig.controller->requestedDisplayID());
  EXPECT_EQ(rig.controller->lastError(), "the monitor went away");
  EXPECT_EQ(rig.auditMessages().front(), "Display switch failed: the monitor went away");
  // The viewer that asked gets the reason as a control error, tied to the request that failed.
  EXPECT_EQ(rig.listener().controlErrors, std::vector<std::string>{"selectDisplay: the monitor went away"});
  // Resume brings capture back on the display it had.
  rig.run(rig.controller->resumeCapture());
  EXPECT_EQ(rig.controller->lifecycle(), MacHostLifecycleState::running(true));
  EXPECT_EQ(rig.auditMessages().front(), "Screen capture resumed on Main Display (640×480)");
}

TEST(HostController, CaptureEndingOnItsOwnPausesSharing) {
  ControllerRig rig;
  rig.run(rig.controller->startSharing());
  // An end chosen by the user pauses sharing without setting an error. The failure below sets one,
  // and words it differently in the error and in the audit log.
  rig.controller->captureDidStop(CaptureTerminationReason::userStopped());
  EXPECT_EQ(rig.controller->lifecycle(), MacHostLifecycleState::running(false));
  EXPECT_EQ(rig.auditMessages().front(), "Screen capture stopped by system UI");
  EXPECT_FALSE(rig.controller->lastError());
  rig.controller->captureDidStop(CaptureTerminationReason::failed("X server gone"));
  EXPECT_EQ(rig.controller->lastError(), "Screen capture stopped: X server gone");
  EXPECT_EQ(rig.auditMessages().front(), "Screen capture failed: X server gone");
}

TEST(HostController, TheAuditLogKeepsTheNewestHundred) {
  ControllerRig rig;
  for (int i = 0; i < 101; ++i) rig.controller->appendAudit("line " + std::to_string(i));
  ASSERT_EQ(rig.controller->auditLog().size(), 100u);
  EXPECT_EQ(rig.controller->auditLog().front().message, "line 100");
  EXPECT_EQ(rig.controller->auditLog().back().message, "line 1");
  // An empty message is still an entry and is not filtered out.
  rig.controller->appendAudit("");
  EXPECT_EQ(rig.controller->auditLog().front().message, "");
}

TEST(HostController, ASharedFolderThatIsALinkTurnsFileTransferOffForTheRun) {
  zanvo::testing::TemporaryDirectory dir;
  std::filesystem::create_directory(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  HostSettings settings;
  settings.fileTransferPolicy = zanvo::FileTransferPolicy::readWrite;
  settings.sharedFolderURL = dir.path() / "link";
  ControllerRig rig({platformDisplay(11, 0, 640, 480)}, settings);
  rig.run(rig.controller->startSharing());
  // A shared folder that cannot be used does not stop the start. Sharing runs without a file
  // transfer service, and viewers are told that the feature is disabled.
  EXPECT_EQ(rig.controller->lifecycle(), MacHostLifecycleState::running(true));
  EXPECT_FALSE(rig.listener().configuration.fileTransferService);
  EXPECT_EQ(rig.listener().configuration.capabilities.fileTransfer, zanvo::FileTransferPolicy::disabled);
  const std::string reason = "The shared folder " + (dir.path() / "link").string() +
                             " is a symbolic link. Choose a real folder.";
  EXPECT_EQ(rig.controller->lastError(), reason);
  // The last entry is the oldest, so the folder was refused before the listener reported its port.
  EXPECT_EQ(rig.auditMessages().back(), "File transfer unavailable: " + reason);
}

TEST(HostController, TheSharedFolderIsMadePrivateWhenFileTransferStarts) {
  zanvo::testing::TemporaryDirectory dir;
  HostSettings settings;
  settings.fileTransferPolicy = zanvo::FileTransferPolicy::downloadOnly;
  // Neither "a" nor the folder inside it exists yet, so both levels have to be created by the
  // start.
  settings.sharedFolderURL = dir.path() / "a" / "Pellimor Shared";
  ControllerRig rig({platformDisplay(11, 0, 640, 480)}, settings);
  rig.run(rig.controller->startSharing());
  ASSERT_TRUE(rig.listener().configuration.fileTransferService);
  EXPECT_EQ(rig.listener().configuration.capabilities.fileTransfer, zanvo::FileTransferPolicy::downloadOnly);
  for (const auto& folder : {dir.path() / "a", dir.path() / "a" / "Pellimor Shared"}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask keeps the nine permission bits. 0700 leaves the owner alone with access, and it has
    // to hold for the parent that was created on the way too.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  rig.run(rig.controller->stopSharing());
}

// Stores the completion callback and does not answer it, so the test decides when the chooser
// closes and with which folder.
class RecordingChooser : public SharedFolderChooser {
 public:
  std::function<void(std::optional<std::filesystem::path>)> pending;
  std::filesystem::path start;
  std::string label;
  void choose(const std::filesystem::path& startFolder, const std::string& acceptLabel,
              std::function<void(std::optional<std::filesystem::path>)> done) override {
    start = startFolder;
    label = acceptLabel;
    pending = std::move(done);
  }
};

TEST(HostController, TheChosenFolderAppliesWhenTheChooserCloses) {
  ControllerRig rig;
  auto chooser = std::make_shared<RecordingChooser>();
  // The chooser is part of the environment; rebuild the controller with it.
  MacZanvoServerControllerEnvironment environment;
  environment.mainActor = rig.loop.executor();
  environment.inputInjector = rig.injector;
  environment.captureBackend = rig.backend;
  environment.pasteboard = rig.pasteboard;
  environment.permissionProbe = rig.probe;
  environment.folderChooser = chooser;
  environment.settings.sharedFolderURL = "/srv/old";
  // Replacing the controller destroys the one the rig made, so the reference `c` is taken only
  // afterwards.
  rig.controller = std::make_unique<MacZanvoServerController>(std::move(environment));
  auto& c = *rig.controller;
  c.chooseSharedFolder();
  EXPECT_EQ(chooser->start, "/srv/old");
  EXPECT_EQ(chooser->label, "Select Shared Root");
  // Opening the chooser changes nothing yet. The setting waits for the callback.
  EXPECT_EQ(c.settings().sharedFolderURL, "/srv/old");
  // No path means that the person cancelled, which leaves no audit entry.
  chooser->pending(std::nullopt);
  EXPECT_TRUE(rig.auditMessages().empty());
  c.chooseSharedFolder();
  // Choosing the folder that is already set is still written to the audit log as a decision.
  chooser->pending(std::filesystem::path("/srv/old"));
  EXPECT_EQ(rig.auditMessages().front(), "File transfer root set to /srv/old");
  int notified = 0;
  auto subscription = c.observers().subscribe([&](Field f) { notified += f == Field::settings; });
  c.chooseSharedFolder();
  chooser->pending(std::filesystem::path("/srv/new"));
  EXPECT_EQ(c.settings().sharedFolderURL, "/srv/new");
  EXPECT_EQ(notified, 1);
  // Two entries for three openings of the chooser: the same folder, the new folder, and nothing
  // for the cancelled one.
  EXPECT_EQ(rig.auditMessages().size(), 2u);
}

}  // namespace
}  // namespace pellimor::testing
