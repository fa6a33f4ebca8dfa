// The host pane under the offscreen platform over the real controller, whose
// listener, capture and permissions are scripted: what a person sees and what
// each control does.
#include "ControllerFakes.hpp"
#include "OffscreenApplication.hpp"
#include "Pellimor/ui/host/HostPaneWidgets.hpp"
#include "Pellimor/ui/host/HostSymbols.hpp"
#include "Pellimor/ui/host/MacHostServerPane.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "ManualClock.hpp"

namespace pellimor {
namespace {

using namespace std::chrono_literals;
using testing::ControllerRig;
using testing::platformDisplay;
using E = zanvo::ZanvoServerEvent;

/// Runs the controller's tasks and Qt's events until both are quiet.
void settle(ControllerRig& rig) {
  // The two sides alternate because each can give the other work: a finished controller task may
  // queue Qt events, and handling those may start another task. A single pass could leave the pane
  // one step behind the controller.
  for (int i = 0; i < 3; ++i) {
    rig.settle();
    QCoreApplication::processEvents();
  }
}

// Takes the place of the folder dialog: it records the accept label and keeps the callback, so a
// test decides when and with which folder the dialog is answered.
class FolderChooser : public SharedFolderChooser {
 public:
  std::vector<std::string> labels;
  std::function<void(std::optional<std::filesystem::path>)> answer;
  void choose(const std::filesystem::path&, const std::string& acceptLabel,
              std::function<void(std::optional<std::filesystem::path>)> done) override {
    labels.push_back(acceptLabel);
    // The callback is stored and not called here, so the choice stays open until the test calls
    // answer. Before the first choose() it is empty and must not be called.
    answer = std::move(done);
  }
};

using testing::ManualClock;

// Each test builds its own pane with makePane, which lets it pass a start-up warning or other
// settings. The controller is the real one inside the rig; the services handed to the pane read
// the fixture's fields, so a test can change them while the pane is open.
class HostPane : public ::testing::Test {
 protected:
  // Qt needs the application object before the first widget is created, so this has to come before
  // makePane.
  void SetUp() override { testing::offscreenApplication(); }

  // Two displays lie side by side: 11 is 640 wide at x 0, and 12 is 800 wide starting at x 640.
  // Both the picker and the relisting checks depend on these ids and on their order.
  void makePane(std::optional<std::string> warning = std::nullopt, HostSettings settings = {}) {
    rig = std::make_unique<ControllerRig>(std::vector{platformDisplay(11, 0, 640, 480), platformDisplay(12, 640, 800, 600)},
                                          settings, chooser, std::move(warning));
    MacHostServerPaneServices services;
    services.mainActor = rig->loop.executor();
    services.pasteboard = pasteboard;
    services.schedule = clock.schedule();
    // A constant time makes the "Expires 10:11:12" line and the log's time column predictable.
    services.timeOfDay = [](std::chrono::system_clock::time_point) { return std::string("10:11:12"); };
    // The field is read at each call, not copied, so a test can sign in later. The pane only asks
    // again when told to by accountChanged.
    services.hasValidAccountSession = [this] { return signedIn; };
    // The request is only counted. Nothing turns on, so a test that needs remote access running
    // has to bring the presence up itself.
    services.enableRemoteAccess = [this] { ++enableCalls; };
    services.missingScreenCaptureParts = [this] { return missingScreen; };
    services.missingInputParts = [] { return std::string("XTEST"); };
    pane = std::make_unique<MacHostServerPane>(*rig->controller, std::move(services));
    pane->resize(800, 1400);
    // Showing the pane lists the displays, and settling lets that finish, so tests start with both
    // displays known to the controller.
    pane->show();
    settle(*rig);
  }

  void TearDown() override {
    // Sharing is stopped first, while the pane is still there to follow it. Then the pane goes
    // before the rig, because it refers to the controller the rig owns. The check covers a test
    // that never called makePane.
    if (rig) rig->run(rig->controller->stopSharing());
    pane.reset();
    rig.reset();
  }

  template <class T = QWidget>
  T* child(const char* name) {
    auto* found = pane->findChild<T*>(QString::fromLatin1(name));
    // EXPECT is used because ASSERT cannot be used in a function that returns a value. An unknown
    // name is reported but still returns null, and most callers use the pointer at once, so names
    // have to match the pane's object names exactly.
    EXPECT_TRUE(found) << name;
    return found;
  }
  std::string text(const char* name) { return child<QLabel>(name)->text().toStdString(); }
  // isVisibleTo asks whether the widget would show if the pane did, so a closed section or a
  // hidden row counts as not shown whatever the state of the window itself.
  bool shown(const char* name) { return child(name)->isVisibleTo(pane.get()); }
  QAction* action(const char* name) { return child<QAction>(name); }
  void click(const char* name) {
    auto* button = child<QAbstractButton>(name);
    ASSERT_TRUE(button->isVisibleTo(pane.get())) << name;
    // A click on a disabled button does nothing in Qt, which would otherwise surface later as a
    // puzzling failure. The ASSERT leaves only this helper; the test itself carries on after it.
    ASSERT_TRUE(button->isEnabled()) << name;
    button->click();
    settle(*rig);
  }
  void trigger(const char* name) {
    // Requires the action to be visible, so that a test can only do what a person at the toolbar
    // could.
    ASSERT_TRUE(action(name)->isVisible()) << name;
    action(name)->trigger();
    settle(*rig);
  }
  MacZanvoServerController& controller() { return *rig->controller; }

  std::shared_ptr<FolderChooser> chooser = std::make_shared<FolderChooser>();
  // Kept as a shared pointer so the test can read what the pane copied.
  std::shared_ptr<testing::MemoryPasteboard> pasteboard = std::make_shared<testing::MemoryPasteboard>();
  // Drives the copy feedback's timers; they run only when a test advances it.
  ManualClock clock;
  bool signedIn = false;
  int enableCalls = 0;
  std::string missingScreen = "MIT-SHM, DAMAGE";
  std::unique_ptr<ControllerRig> rig;
  std::unique_ptr<MacHostServerPane> pane;
};

// Goes once through the whole cycle: off, on, paused by the system, resumed and off again. The
// same sharingAction changes its meaning on the way, so the test checks its text before each use.
TEST_F(HostPane, ShareNearbyStopAndThePausedState) {
  makePane();
  EXPECT_EQ(text("statusTitle"), "Sharing Off");
  EXPECT_EQ(text("viewerCount"), "0");
  EXPECT_EQ(text("viewerCountLabel"), "Viewers");
  EXPECT_EQ(action("sharingAction")->text().toStdString(), "Share Nearby");
  EXPECT_FALSE(action("resumeAction")->isVisible());
  EXPECT_FALSE(shown("viewersSection")) << "no viewer, no section";

  trigger("sharingAction");
  ASSERT_EQ(controller().lifecycle(), MacHostLifecycleState::running(true));
  EXPECT_EQ(text("statusTitle"), "Sharing On");
  // The icon's name is read from a dynamic property on the label, since the drawn pixmap cannot be
  // compared by name.
  EXPECT_EQ(child<QLabel>("statusIcon")->property("symbol").toString().toStdString(), "checkmark.circle.fill");
  EXPECT_EQ(action("sharingAction")->text().toStdString(), "Stop Sharing");

  // Tells the controller that capture ended from outside. Sharing itself goes on: the lifecycle
  // stays running with its flag off, so Stop Sharing remains and the resume action joins it.
  controller().captureDidStop(CaptureTerminationReason::userStopped());
  settle(*rig);
  EXPECT_EQ(text("statusTitle"), "Capture Paused");
  EXPECT_EQ(child<QLabel>("statusIcon")->property("symbol").toString().toStdString(), "pause.circle.fill");
  EXPECT_TRUE(action("resumeAction")->isVisible());
  EXPECT_EQ(action("sharingAction")->text().toStdString(), "Stop Sharing");
  trigger("resumeAction");
  EXPECT_EQ(controller().lifecycle(), MacHostLifecycleState::running(true));
  EXPECT_FALSE(action("resumeAction")->isVisible());

  trigger("sharingAction");
  EXPECT_EQ(controller().lifecycle(), MacHostLifecycleState::stopped());
  // The audit log keeps the newest line in front, so this shows that the toolbar's stop went
  // through the kill switch and was logged last.
  EXPECT_EQ(rig->auditMessages().front(), MacZanvoServerController::killSwitchSentence);
  EXPECT_EQ(text("statusTitle"), "Sharing Off");
}

TEST_F(HostPane, CancelWhileStartingRunsTheKillSwitchAndStoppingShowsProgress) {
  makePane();
  // The closed gate holds the listener in its start, so settle returns with the host still
  // starting. It has to be set before the trigger, which is what starts a listener.
  rig->prepareListener = [](testing::FakeListener& listener) { listener.startGate.closed = true; };
  trigger("sharingAction");
  ASSERT_EQ(controller().lifecycle().kind, MacHostLifecycleState::Kind::starting);
  EXPECT_EQ(text("statusTitle"), "Starting\u2026");
  EXPECT_TRUE(shown("statusProgress"));
  EXPECT_FALSE(shown("statusIcon"));
  EXPECT_EQ(action("sharingAction")->text().toStdString(), "Cancel");
  // The stop is seen half-way: progress in the header and in the toolbar.
  bool sawStopping = false;
  // Stopping is too short to be seen after settle, which runs on until the host is stopped. An
  // observer catches it at the moment the lifecycle changes.
  auto watch = controller().observers().subscribe([&](MacZanvoServerController::Field field) {
    if (field != MacZanvoServerController::Field::lifecycle) return;
    if (controller().lifecycle() != MacHostLifecycleState::stopping()) return;
    sawStopping = true;
    EXPECT_EQ(text("statusTitle"), "Stopping\u2026");
    EXPECT_TRUE(shown("statusProgress"));
    EXPECT_FALSE(action("sharingAction")->isVisible());
    EXPECT_TRUE(action("stoppingAction")->isVisible());
  });
  // Subscribed after the pane: the pane has drawn the state when this runs.
  trigger("sharingAction");
  // The checks inside the observer count for nothing if it never met the stopping state; this
  // makes that a failure.
  EXPECT_TRUE(sawStopping);
  EXPECT_EQ(controller().lifecycle(), MacHostLifecycleState::stopped());
  // The listener has to be stopped even though its start never completed.
  EXPECT_TRUE(rig->listener().stopped);
}

TEST_F(HostPane, WarningAboveErrorAndEachDismissesAlone) {
  makePane(std::string("Temporary device identity active (Keychain unavailable: no <b>service</b>)"));
  EXPECT_TRUE(shown("warningRow"));
  EXPECT_FALSE(shown("errorRow"));
  // The warning text contains markup, so the label must be set to plain text or Qt would detect
  // the tags and render them.
  EXPECT_EQ(child<QLabel>("warningText")->textFormat(), Qt::PlainText);
  // Without the screen permission the start fails and leaves an error in the controller, which
  // gives the test both rows at once.
  rig->probe->screen = false;
  trigger("sharingAction");
  ASSERT_TRUE(controller().lastError());
  EXPECT_TRUE(shown("errorRow"));
  EXPECT_EQ(text("errorText"), *controller().lastError());
  // A smaller y is higher up, so the warning stands above the error.
  EXPECT_LT(child("warningRow")->y(), child("errorRow")->y());
  click("dismissError");
  // Dismissing clears the controller's error and not just the row, and the warning has to survive
  // it.
  EXPECT_FALSE(controller().lastError());
  EXPECT_FALSE(shown("errorRow"));
  EXPECT_TRUE(shown("warningRow"));
  click("dismissWarning");
  EXPECT_FALSE(controller().persistenceWarning());
  EXPECT_FALSE(shown("warningRow"));
}

TEST_F(HostPane, PermissionRowsSayWhatTheSystemLacksAndAGrantFillsTheDisplays) {
  rig.reset();
  makePane();
  // Before any grant: the display list is empty and its row absent.
  rig->probe->screen = false;
  rig->probe->accessibility = false;
  // Nothing reports that the probe changed, so Refresh is what makes the pane read the permissions
  // again.
  trigger("refreshAction");
  EXPECT_TRUE(shown("screenRecordingAllow"));
  EXPECT_TRUE(shown("screenRecordingOpenSettings"));
  EXPECT_FALSE(shown("keyboardAndMouseGranted"));
  EXPECT_FALSE(shown("screenRecordingNote"));
  // Pressing the button is the first time someone asks, so the note appears only now, filled from
  // missingInputParts.
  click("keyboardAndMouseOpenSettings");
  EXPECT_EQ(text("keyboardAndMouseNote"), "There is no settings page for this on Linux. Missing: XTEST.");
  // The permission is still refused at this point, so asking changes nothing but the note.
  click("screenRecordingAllow");
  EXPECT_EQ(text("screenRecordingNote"), "There is no settings page for this on Linux. Missing: MIT-SHM, DAMAGE.");

  // The pane was shown with the permission: the displays were listed then.
  ASSERT_EQ(controller().availableDisplays().size(), 2u);
  // One display is removed from the backend only. The controller goes on reporting two until it
  // lists them again, so a drop to one proves that it did.
  rig->backend->displays.pop_back();
  // Granting screen recording lists the displays again, once.
  int refreshes = 0;
  auto watch = controller().observers().subscribe([&](MacZanvoServerController::Field field) {
    if (field == MacZanvoServerController::Field::availableDisplays) ++refreshes;
  });
  rig->probe->screen = true;
  click("screenRecordingAllow");
  EXPECT_TRUE(shown("screenRecordingGranted"));
  EXPECT_FALSE(shown("screenRecordingAllow"));
  EXPECT_FALSE(shown("screenRecordingNote"));
  EXPECT_EQ(controller().availableDisplays().size(), 1u);
  // Counts how often the list is published: a grant that listed the displays twice would give 2.
  EXPECT_EQ(refreshes, 1);
  // Revoking it lists nothing.
  rig->backend->displays.push_back(platformDisplay(12, 640, 800, 600));
  rig->probe->screen = false;
  trigger("refreshAction");
  EXPECT_EQ(controller().availableDisplays().size(), 2u) << "Refresh itself lists the displays";
  // The count starts again, because the Refresh above has itself listed the displays.
  refreshes = 0;
  rig->probe->screen = true;
  // The grant arrives through the controller this time, without the Allow button. The change from
  // refused to granted is enough to list the displays once.
  controller().refreshPermissions();
  rig->backend->displays.pop_back();
  settle(*rig);
  EXPECT_EQ(refreshes, 1);
}

TEST_F(HostPane, DisplayPickerPortsAndTheAdvancedLock) {
  makePane();
  auto* picker = child<QComboBox>("displayPicker");
  ASSERT_EQ(picker->count(), 2);
  EXPECT_EQ(picker->itemText(0).toStdString(), "Main Display (640\u00D7480)");
  // Each item carries its display id as data, so the check does not depend on the item's position
  // or title.
  EXPECT_EQ(picker->currentData().toUInt(), 11u) << "the active display, once sharing picks one";

  auto* port = child<QLineEdit>("listenPortField");
  EXPECT_EQ(port->text().toStdString(), "5901");
  const struct {
    const char* typed;
    // The port expected after this edit, given those before it. Only the first two texts are
    // stored, so every refused one leaves 5903 in place.
    uint16_t stored;
  } edits[] = {{"+5902", 5902}, {" 5903\n", 5903}, {"0", 5903}, {"-1", 5903}, {"65536", 5903}, {"59a", 5903}, {"", 5903}};
  for (const auto& edit : edits) {
    // Each text as one edit (a paste): typed key by key, "65536" would
    // store 6553 on the way.
    const QString typed = QString::fromLatin1(edit.typed);
    port->setText(typed);
    // setText does not send textEdited, which Qt reserves for edits by the person, so the signal
    // is sent by hand.
    port->textEdited(typed);
    EXPECT_EQ(controller().settings().listenPort, edit.stored) << edit.typed;
  }
  // Each keystroke is a write: "5", "59", "590" and then "5900" are stored.
  int writes = 0;
  auto watch = controller().observers().subscribe([&](MacZanvoServerController::Field field) {
    if (field == MacZanvoServerController::Field::settings) ++writes;
  });
  // The selection makes the first key replace the old text. All four steps are valid ports that
  // differ from the one held before, 5903 at first, so four keys give four writes.
  port->selectAll();
  QTest::keyClicks(port, QStringLiteral("5900"));
  EXPECT_EQ(controller().settings().listenPort, 5900);
  EXPECT_EQ(writes, 4);

  EXPECT_FALSE(shown("vencryptPortField"));
  // The section is opened before its controls are used. The VeNCrypt field then appears because of
  // the toggle, as it was hidden until interop was on.
  child<QToolButton>("advancedDisclosure")->click();
  child<QCheckBox>("interopToggle")->click();
  EXPECT_TRUE(controller().settings().enableVeNCryptInterop);
  EXPECT_TRUE(shown("vencryptPortField"));
  EXPECT_EQ(child<QCheckBox>("interopToggle")->text().toStdString(), "Enable VeNCrypt X.509 Interop (Port 5900)");

  EXPECT_FALSE(shown("chooseFolderButton"));
  auto* files = child<QComboBox>("fileTransferPicker");
  EXPECT_EQ(files->itemText(2).toStdString(), "Upload & Download");
  files->setCurrentIndex(2);
  // setCurrentIndex does not send activated, the signal for a choice made by the person, so it is
  // sent by hand.
  files->activated(2);
  EXPECT_EQ(controller().settings().fileTransferPolicy, zanvo::FileTransferPolicy::readWrite);
  ASSERT_TRUE(shown("chooseFolderButton"));
  click("chooseFolderButton");
  ASSERT_EQ(chooser->labels, std::vector<std::string>{"Select Shared Root"});
  // Plays the person's choice in the dialog. The label may shorten a long path to fit, so the
  // check below reads its full text, not the drawn one.
  chooser->answer(std::filesystem::path("/srv/shared files"));
  settle(*rig);
  EXPECT_EQ(child<MiddleElidedLabel>("sharedFolderPath")->fullText().toStdString(), "/srv/shared files");

  trigger("sharingAction");
  ASSERT_TRUE(controller().lifecycle().isRunning());
  // Running locks the port, the clipboard and the relay address, while remote input and the
  // display can still be changed in the middle of a session.
  EXPECT_FALSE(port->isEnabled());
  EXPECT_FALSE(child<QComboBox>("clipboardPicker")->isEnabled());
  EXPECT_FALSE(child<QLineEdit>("relayAddressField")->isEnabled());
  EXPECT_TRUE(child<QCheckBox>("allowControlToggle")->isEnabled());
  EXPECT_TRUE(picker->isEnabled());
  child<QCheckBox>("allowControlToggle")->click();
  EXPECT_FALSE(controller().settings().allowRemoteInput);

  // Choosing the other display switches capture to it.
  picker->setCurrentIndex(1);
  picker->activated(1);
  settle(*rig);
  EXPECT_EQ(controller().activeDisplayID(), 12u);
  // The progress ends once the active display has caught up with the requested one.
  EXPECT_FALSE(shown("displaySwitchProgress"));
  trigger("sharingAction");
  EXPECT_TRUE(port->isEnabled());
}

TEST_F(HostPane, RemoteAccessCases) {
  makePane();
  EXPECT_EQ(text("remoteAccessNote"), "Sign in under Devices to enable remote access.");
  EXPECT_FALSE(shown("remoteAccessButton"));
  signedIn = true;
  // Changing the field tells the pane nothing; this call makes it ask for the session again.
  pane->accountChanged();
  EXPECT_EQ(text("remoteAccessNote"), "Connect from your other devices.");
  click("remoteAccessButton");
  EXPECT_EQ(enableCalls, 1);

  // The presence is on (as `enableRemoteAccess` turns it on).
  rig->run(controller().startSharing());
  // A task that sleeps for an hour keeps the presence alive for the whole test. It never reports
  // being online, so the status stays at "Connecting…".
  controller().adoptCloudPresence(zanvo::Task::start(rig->loop.executor(), zanvo::sleepFor(1h)),
                                  std::make_shared<testing::FakeListingClient>(rig->journal));
  settle(*rig);
  EXPECT_EQ(text("remoteAccessStatus"), "Connecting\u2026");
  EXPECT_EQ(text("remoteAccessNote"), "Keep this Mac awake with Pellimor open.");
  EXPECT_EQ(child<QPushButton>("remoteAccessButton")->text().toStdString(), "Stop Remote Access");
  click("remoteAccessButton");
  EXPECT_FALSE(controller().isRemoteAccessEnabled());
  // Stopping remote access ends sharing as well. The account is still signed in, so the button
  // comes back as the offer to enable it.
  EXPECT_EQ(controller().lifecycle(), MacHostLifecycleState::stopped());
  EXPECT_EQ(child<QPushButton>("remoteAccessButton")->text().toStdString(), "Enable Remote Access");
}

// No expiry is set, because the pane's time formatter returns a constant.
zanvo::RelayInvitation invitation(std::string code, zanvo::RelayInvitationState state) {
  zanvo::RelayInvitation out;
  out.id = "session-1";
  out.sessionCode = std::move(code);
  out.state = std::move(state);
  return out;
}

TEST_F(HostPane, CodesValidationCopyFeedbackAndTheInvitationLine) {
  makePane();
  child<QToolButton>("shareCodeDisclosure")->click();
  child<QToolButton>("advancedDisclosure")->click();
  auto* relay = child<QLineEdit>("relayAddressField");
  relay->selectAll();
  // The address is checked as it is typed: the message appears and the button is disabled without
  // anyone trying to create a code.
  QTest::keyClicks(relay, QStringLiteral("ftp://relay.test"));
  EXPECT_EQ(text("codeStatus"), "Enter an HTTP or HTTPS address.");
  EXPECT_FALSE(child<QPushButton>("createCodeButton")->isEnabled());
  relay->selectAll();
  QTest::keyClicks(relay, QStringLiteral("https://relay.test/"));
  EXPECT_TRUE(child<QPushButton>("createCodeButton")->isEnabled());
  EXPECT_FALSE(shown("codeStatus"));

  // Gives the listener a relay registration that returns the code. It is set before the click
  // because creating a code is what starts the listener.
  rig->prepareListener = [](testing::FakeListener& listener) {
    listener.registerRelay = [] { return zanvo::RelayRegisteredSession{"s", "ABC-234", "t", 0}; };
  };
  click("createCodeButton");
  ASSERT_TRUE(controller().lifecycle().isRunning()) << "a code starts sharing first";
  // The invitation's state reaches the controller as a server event, the same way the later
  // claimed and failed states do.
  rig->deliver(E::RelayInvitationUpdated{invitation("ABC-234", zanvo::RelayInvitationState::waiting())});
  settle(*rig);
  ASSERT_TRUE(shown("codeBox"));
  EXPECT_EQ(text("codeText"), "ABC-234");
  EXPECT_EQ(text("codeStatus"), "Expires 10:11:12");

  auto* copy = child<QToolButton>("copyCodeButton");
  EXPECT_EQ(copy->accessibleName().toStdString(), "Copy code");
  click("copyCodeButton");
  EXPECT_EQ(pasteboard->text, "ABC-234");
  EXPECT_EQ(copy->accessibleName().toStdString(), "Code copied");
  // The second copy comes 1000 ms after the first but does not move its deadline: the mark still
  // holds at 1499 ms and is gone at 1500.
  clock.advanceTo(1000ms);
  click("copyCodeButton");
  clock.advanceTo(1499ms);
  EXPECT_TRUE(pane->isCodeCopied());
  clock.advanceTo(1500ms);
  EXPECT_EQ(copy->accessibleName().toStdString(), "Copy code");

  rig->deliver(E::RelayInvitationUpdated{invitation("ABC-234", zanvo::RelayInvitationState::claimed())});
  settle(*rig);
  // A claimed code is used up, so the box with its copy button goes while the status line stays to
  // report progress.
  EXPECT_FALSE(shown("codeBox"));
  EXPECT_EQ(text("codeStatus"), "Connecting\u2026");
  EXPECT_EQ(child<QLabel>("codeStatusIcon")->property("symbol").toString().toStdString(), "checkmark.circle");
  rig->deliver(E::RelayInvitationUpdated{invitation("ABC-234", zanvo::RelayInvitationState::failed("<b>gone</b>"))});
  settle(*rig);
  // The failure text is shown letter for letter, so its tags appear as characters.
  EXPECT_EQ(text("codeStatus"), "<b>gone</b>");
  EXPECT_EQ(child<QLabel>("codeStatus")->textFormat(), Qt::PlainText);
}

TEST_F(HostPane, ViewersRowsDisconnectAndTheFifteenNewestLogLines) {
  makePane();
  trigger("sharingAction");
  // The tag in the name has to appear as typed, which is why the label's text format is checked as
  // well as its text.
  const auto ann = testing::clientInfo("Ann <script>", "TLS 1.3");
  const auto bob = testing::clientInfo("VeNCrypt Client", "VeNCrypt X509");
  rig->deliver(E::ClientConnected{ann});
  settle(*rig);
  EXPECT_EQ(text("viewerCount"), "1");
  EXPECT_EQ(text("viewerCountLabel"), "Viewer");
  EXPECT_EQ(child<QGroupBox>("viewersSection")->title().toStdString(), "Viewers (1)");
  rig->deliver(E::ClientConnected{bob});
  settle(*rig);
  EXPECT_EQ(child<QGroupBox>("viewersSection")->title().toStdString(), "Viewers (2)");
  auto rows = pane->findChildren<QWidget*>(QStringLiteral("viewerRow"));
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0]->findChild<QLabel*>(QStringLiteral("viewerName"))->text().toStdString(), "Ann <script>");
  EXPECT_EQ(rows[0]->findChild<QLabel*>(QStringLiteral("viewerName"))->textFormat(), Qt::PlainText);
  EXPECT_EQ(rows[1]->findChild<QLabel*>(QStringLiteral("transportBadge"))->text().toStdString(), "VeNCrypt X509");
  // The button belongs to the first row, so exactly Ann's id has to reach the listener.
  rows[0]->findChild<QPushButton*>(QStringLiteral("disconnectButton"))->click();
  settle(*rig);
  EXPECT_EQ(rig->listener().disconnected, std::vector{ann.id});
  // The rows are looked up again, because the old list may still point to widgets of the row that
  // was removed.
  rows = pane->findChildren<QWidget*>(QStringLiteral("viewerRow"));
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0]->findChild<QLabel*>(QStringLiteral("viewerName"))->text().toStdString(), "VeNCrypt Client");

  for (int i = 0; i < 20; ++i) controller().appendAudit("line " + std::to_string(i));
  EXPECT_FALSE(shown("sessionAuditLog")) << "the log starts closed";
  child<QToolButton>("activityLogDisclosure")->click();
  std::vector<std::string> visible;
  for (auto* row : pane->findChildren<QWidget*>(QStringLiteral("activityRow"))) {
    // Hidden rows are left out, since the limit concerns what a person sees.
    if (row->isVisibleTo(pane.get())) visible.push_back(row->findChild<QLabel*>(QStringLiteral("activityMessage"))->text().toStdString());
  }
  ASSERT_EQ(visible.size(), 15u);
  // The newest of the twenty lines is on top, and 19 down to 5 makes fifteen.
  EXPECT_EQ(visible.front(), "line 19");
  EXPECT_EQ(visible.back(), "line 5");
  EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("activityTime"))->text().toStdString(), "10:11:12");

  // Lines that come faster than the log is drawn all reach it, the last one
  // on top, once the drawing interval has passed.
  auto* newest = pane->findChild<QLabel*>(QStringLiteral("activityMessage"));
  controller().appendAudit("burst 1");
  controller().appendAudit("burst 2");
  controller().appendAudit("burst 3");
  // The log is redrawn on real time, not on the manual clock, so this runs the event loop until
  // the text arrives, for five seconds at most.
  EXPECT_TRUE(QTest::qWaitFor([&] { return newest->text() == QStringLiteral("burst 3"); }, 5000))
      << newest->text().toStdString();
}

// Works without the fixture, as it needs no pane, but drawing pixmaps still requires the
// application object.
TEST(HostSymbols, EverySymbolOfThePanesDrawsWithoutAnIconTheme) {
  testing::offscreenApplication();
  for (const char* symbol :
       {"arrow.clockwise", "arrow.trianglehead.clockwise", "play.circle", "play.fill", "xmark", "stop.fill",
        "circle.dotted", "checkmark.circle.fill", "checkmark.circle", "pause.circle.fill", "key.slash.fill",
        "exclamationmark.triangle.fill", "exclamationmark.triangle", "exclamationmark.circle.fill", "clock",
        "doc.on.doc", "checkmark", "lock.shield", "checkmark.shield"}) {
    EXPECT_FALSE(symbolIcon(symbol).isNull()) << symbol;
    // The tint is red 217, green 48 and blue 37. A pixel counts when it is more than half opaque
    // with red above 180 and green below 90, which accepts slight blending at the edges but
    // rejects black, white or grey.
    const QImage tinted = tintedSymbol(symbol, QColor(0xD9, 0x30, 0x25), 16).toImage();
    ASSERT_FALSE(tinted.isNull()) << symbol;
    // Painted in the colour asked for, somewhere.
    bool painted = false;
    for (int y = 0; y < tinted.height() && !painted; ++y)
      for (int x = 0; x < tinted.width() && !painted; ++x)
        painted = qAlpha(tinted.pixel(x, y)) > 128 && qRed(tinted.pixel(x, y)) > 180 && qGreen(tinted.pixel(x, y)) < 90;
    EXPECT_TRUE(painted) << symbol;
  }
  EXPECT_EQ(freedesktopIconName("arrow.clockwise"), "view-refresh");
  // An unknown name gives a null icon and not some substitute, so the null checks above really do
  // detect a symbol that cannot be drawn.
  EXPECT_TRUE(symbolIcon("no.such.symbol").isNull());
}

}  // namespace
}  // namespace pellimor
