// The root window over the real models: the sheets of both roles' approvals
// from the real queues, the connection sheet and when its target connects,
// the discovery rule, the Devices tab's nearby hosts, and plain text for
// everything a peer names. Screenshots go to the build folder.
#include "ShellTestRig.hpp"

#include "Pellimor/ui/shell/DevicesTab.hpp"
#include "Pellimor/ui/shell/RootSheets.hpp"
#include "Pellimor/ui/shell/RootWindow.hpp"
#include "Pellimor/ui/shell/ShellWidgets.hpp"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

namespace pellimor::testing {
namespace {

namespace asio = boost::asio;

// The fingerprint's first eight digits matter: the hostile-name test expects them back as the
// short form 3FA9-C0D1. The code is passed in so that a test can tell which challenge a sheet
// shows.
zanvo::PairingChallenge makeChallenge(const std::string& name, const std::string& code) {
  zanvo::PairingChallenge challenge;
  challenge.id = boost::uuids::random_generator()();
  challenge.peerFingerprint = zanvo::DeviceFingerprint("3fa9c0d1" + std::string(56, 'e'));
  challenge.peerDisplayName = name;
  challenge.verificationCode = code;
  return challenge;
}

// The first field, name plus "-3FA9", ends up in the row's object name, so "Studio" is found as
// nearbyDevice-Studio-3FA9. The peers share one endpoint, which the click test expects to see in
// the session's call.
zanvo::DiscoveredPeer nearbyPeer(const std::string& name, bool remoteInput, zanvo::ZanvoPlatform platform) {
  zanvo::NetworkEndpoint::HostPort target{"192.0.2.9", 5901};
  return zanvo::DiscoveredPeer{name + "-3FA9", name, zanvo::NetworkEndpoint{target}, platform, remoteInput, "3FA9"};
}

// Writes below the current working directory and makes the folder when needed. The result of
// save() is not checked, so the pictures never decide whether a test passes.
void saveShot(QWidget* widget, const std::string& name) {
  const QString folder = QDir::currentPath() + QStringLiteral("/shell-screenshots");
  QDir().mkpath(folder);
  widget->grab().save(folder + QStringLiteral("/") + QString::fromStdString(name) + QStringLiteral(".png"));
}

class RootWindowTest : public ::testing::Test {
 protected:
  RootWindowTest() {
    rig.start();
    root = std::make_unique<RootWindow>(rig.viewer(), rig.server(), RootWindowSlots{});
    root->resize(980, 680);
    root->show();
    // Discovery needs an active scene. The pump after it lets the started work run, so each test
    // begins with a browser in place.
    root->setSceneActive(true);
    rig.pump();
  }
  ~RootWindowTest() override {
    // The window goes before the pump, so work still queued in the rig runs without it, and while
    // the models it was built on are alive.
    root.reset();
    rig.pump();
  }

  // A viewer knocking at this host; its answer lands in `answers`.
  std::shared_ptr<asio::cancellation_signal> askHost(MacIncomingConnectionRequest request) {
    // Kept in signals as well as returned, because the signal must outlive the wait bound to its
    // slot, even when a test ignores the return value.
    auto signal = std::make_shared<asio::cancellation_signal>();
    signals.push_back(signal);
    asio::co_spawn(rig.loop.executor(), rig.server().incomingApprovals().requestApproval(std::move(request)),
                   asio::bind_cancellation_slot(signal->slot(), [this](std::exception_ptr, bool answer) {
                     // Only the bool is kept, so a cancelled wait is recorded as false, just like
                     // a refusal. Tests tell them apart by what remains pending.
                     answers.push_back(answer);
                   }));
    // Runs the request into the queue and the window's reaction to it, so a sheet that can open is
    // open on return.
    rig.pump();
    return signal;
  }

  // Ask again after each pump: the dialog may be gone or replaced by the next sheet, and is null
  // when none is up.
  RootSheetDialog* dialog() { return root->presentedDialog(); }
  std::string dialogID() { return dialog() ? dialog()->sheetID() : "none"; }
  // Presses a button of the current sheet by object name and lets the close and any following
  // sheet finish. A failed ASSERT here leaves only this helper, not the calling test.
  void click(const char* name) {
    ASSERT_NE(dialog(), nullptr);
    auto* button = dialog()->findChild<QPushButton*>(QString::fromLatin1(name));
    ASSERT_NE(button, nullptr) << name;
    button->click();
    rig.pump();
  }
  void trigger(const char* entry) {
    QMenu* menu = root->devicesTab()->optionsMenu();
    // The menu is never opened on screen, so the test fills it by hand before looking up the
    // entry.
    root->devicesTab()->populateOptionsMenu(menu);
    auto* action = menu->findChild<QAction*>(QString::fromLatin1(entry));
    ASSERT_NE(action, nullptr) << entry;
    action->trigger();
    rig.pump();
  }

  // Before the rig: its teardown answers the waits still pending.
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
  std::vector<bool> answers;
  ShellRig rig;
  std::unique_ptr<RootWindow> root;
};

TEST_F(RootWindowTest, AllowOnceOnTheFirstOfTwoOpensTheSecondAsANewSheet) {
  askHost(MacIncomingConnectionRequest::pairing(makeChallenge("First Viewer", "111 111")));
  askHost(MacIncomingConnectionRequest::pairing(makeChallenge("Second Viewer", "222 222")));
  ASSERT_NE(dialog(), nullptr);
  EXPECT_TRUE(dialog()->isModal());
  const std::string first = dialogID();
  EXPECT_EQ(dialog()->findChild<QLabel*>(QStringLiteral("peerDisplayName"))->text(), QStringLiteral("First Viewer"));
  // A QPointer turns null when its dialog is deleted, so the check further down holds whether the
  // old sheet was deleted or only hidden.
  QPointer<RootSheetDialog> firstDialog = dialog();
  saveShot(dialog(), "pairing-sheet");
  click("pairingAllow");
  // Only the first request has been answered. The second is still waiting and supplies the next
  // sheet.
  EXPECT_EQ(answers, std::vector<bool>{true});
  ASSERT_NE(dialog(), nullptr);
  EXPECT_NE(dialogID(), first);
  EXPECT_TRUE(firstDialog.isNull() || !firstDialog->isVisible());
  EXPECT_EQ(dialog()->findChild<QLabel*>(QStringLiteral("verificationCode"))->text(), QStringLiteral("222 222"));
  // Escape refuses once and closes.
  QTest::keyClick(dialog(), Qt::Key_Escape);
  rig.pump();
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
  EXPECT_EQ(dialog(), nullptr);
}

TEST_F(RootWindowTest, StandardViewerPromptAllowsOnceOrRefuses) {
  askHost(MacIncomingConnectionRequest::vencrypt({boost::uuids::random_generator()(), "192.0.2.44:51234"}));
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->findChild<QLabel*>(QStringLiteral("vencryptAddress"))->text(), QStringLiteral("192.0.2.44:51234"));
  click("vencryptAllow");
  // Arrives after the first was answered, so this prompt opens on an empty queue and not as a
  // follow-up sheet.
  askHost(MacIncomingConnectionRequest::vencrypt({boost::uuids::random_generator()(), "192.0.2.45:1"}));
  click("vencryptCancel");
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
  EXPECT_EQ(dialog(), nullptr);
}

TEST_F(RootWindowTest, ATimedOutRequestClosesItsSheetWithoutARefusal) {
  auto first = askHost(MacIncomingConnectionRequest::pairing(makeChallenge("Slow", "333 333")));
  askHost(MacIncomingConnectionRequest::pairing(makeChallenge("Next", "444 444")));
  const std::string firstID = dialogID();
  // The listener's time-out cancels the waiting caller.
  first->emit(asio::cancellation_type::terminal);
  rig.pump();
  ASSERT_EQ(answers, std::vector<bool>{false}) << "the cancelled caller's own answer";
  ASSERT_NE(dialog(), nullptr);
  EXPECT_NE(dialogID(), firstID);
  EXPECT_EQ(dialog()->findChild<QLabel*>(QStringLiteral("peerDisplayName"))->text(), QStringLiteral("Next"));
  // A cancelled wait and a refusal both arrive as false, so answers alone cannot show that the
  // second request was spared. That it is still pending does.
  EXPECT_EQ(rig.server().incomingApprovals().pendingRequests().size(), 1u) << "the second is not refused";
}

TEST_F(RootWindowTest, HostRequestsComeBeforeTheViewersOwnChallenge) {
  // This device joins a host...
  rig.viewer().connectToHost({DirectTransportMode::zanvoTLS, "studio.local", 5901});
  rig.pump();
  ASSERT_FALSE(rig.sessions.empty());
  auto session = rig.sessions.back();
  ASSERT_TRUE(session->approvalHandler);
  // ...both approvals arrive while a sheet is up, so both are current when it goes.
  trigger("optionsConnectWithCode");
  std::optional<bool> viewerAnswer;
  asio::co_spawn(rig.loop.executor(), session->approvalHandler(makeChallenge("Studio", "555 555")),
                 [&](std::exception_ptr, bool answer) { viewerAnswer = answer; });
  rig.pump();
  askHost(MacIncomingConnectionRequest::pairing(makeChallenge("Knocking", "666 666")));
  // Proves the challenge is already current in its queue, so it is the open sheet that keeps it
  // off screen and not a late arrival.
  ASSERT_TRUE(rig.viewer().pairingQueue().currentChallenge());
  EXPECT_EQ(dialogID(), "connection-Connect with Code");
  click("connectionCancel");
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialogID().rfind("host-", 0), 0u) << dialogID();
  click("pairingAllow");
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialogID().rfind("viewer-", 0), 0u) << dialogID();
  EXPECT_EQ(dialog()->findChild<QLabel*>(QStringLiteral("verificationCode"))->text(), QStringLiteral("555 555"));
  // Both roles' pairing sheets use the same button name, so the same click now answers the
  // viewer's challenge. The host's list below stays at one entry.
  click("pairingAllow");
  EXPECT_EQ(viewerAnswer, true);
  EXPECT_EQ(answers, std::vector<bool>{true});
}

TEST_F(RootWindowTest, ACodeConnectsOnlyAfterItsSheetHasClosedAndApprovalsWait) {
  trigger("optionsConnectWithCode");
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialogID(), "connection-Connect with Code");
  auto* code = dialog()->findChild<QLineEdit*>(QStringLiteral("codeField"));
  auto* connect = dialog()->findChild<QPushButton*>(QStringLiteral("connectionConnect"));
  // No code is typed yet, so there is nothing valid to connect to.
  EXPECT_FALSE(connect->isEnabled());
  // A request that arrives now waits behind the sheet.
  askHost(MacIncomingConnectionRequest::pairing(makeChallenge("Waiting", "777 777")));
  EXPECT_EQ(dialogID(), "connection-Connect with Code");
  // Six characters in lower case without a dash are enough to enable Connect. The session later
  // receives them as ABC-234.
  QTest::keyClicks(code, QStringLiteral("abc234"));
  EXPECT_TRUE(connect->isEnabled());
  saveShot(dialog(), "connection-sheet-code");
  QPointer<RootSheetDialog> sheet = dialog();
  // Connect: the target is kept; nothing starts while the sheet is up.
  connect->click();
  EXPECT_TRUE(rig.sessions.empty());
  // Lets the close finish, which starts the connection and then opens the waiting approval.
  rig.pump();
  EXPECT_TRUE(sheet.isNull() || !sheet->isVisible());
  ASSERT_EQ(rig.sessions.size(), 1u);
  ASSERT_EQ(rig.sessions.back()->calls.size(), 1u);
  // Only the start and the code at the end are compared, which leaves the relay's address out of
  // the test.
  EXPECT_EQ(rig.sessions.back()->calls[0].rfind("relay ", 0), 0u);
  EXPECT_NE(rig.sessions.back()->calls[0].find(" ABC-234"), std::string::npos);
  EXPECT_EQ(rig.viewer().state(), ViewerConnectionState::connecting("Relay ABC-234"));
  // Then the waiting approval.
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialogID().rfind("host-", 0), 0u);
  EXPECT_TRUE(answers.empty());
}

TEST_F(RootWindowTest, CancellingTheConnectionSheetKeepsTheDraftAndStartsNothing) {
  trigger("optionsAdvanced");
  auto* address = dialog()->findChild<QLineEdit*>(QStringLiteral("addressField"));
  auto* port = dialog()->findChild<QLineEdit*>(QStringLiteral("portField"));
  auto* connect = dialog()->findChild<QPushButton*>(QStringLiteral("connectionConnect"));
  auto* footer = dialog()->findChild<QLabel*>(QStringLiteral("connectionFooter"));
  EXPECT_FALSE(connect->isEnabled());
  // isHidden() asks whether the label itself was hidden, whatever the state of its parents.
  EXPECT_TRUE(footer->isHidden()) << "no footer while no host is typed";
  QTest::keyClicks(address, QStringLiteral("studio.local"));
  EXPECT_TRUE(connect->isEnabled());
  // Return in the address moves on to the port, without connecting.
  address->setFocus();
  QTest::keyClick(address, Qt::Key_Return);
  EXPECT_TRUE(rig.sessions.empty());
  EXPECT_EQ(port->placeholderText(), QStringLiteral("5901"));
  // 0 lies just below the allowed range, so Connect is disabled again although the host is valid.
  QTest::keyClicks(port, QStringLiteral("0"));
  EXPECT_FALSE(connect->isEnabled());
  EXPECT_EQ(footer->text(), QStringLiteral("Enter a port from 1 to 65535."));
  // The protocol picker empties the port; its default shows.
  auto* protocol = dialog()->findChild<QComboBox*>(QStringLiteral("protocolPicker"));
  protocol->setCurrentIndex(1);
  // Qt emits activated only for a choice made by the user, not for setCurrentIndex(), so the test
  // sends it to reach the sheet's handler.
  Q_EMIT protocol->activated(1);
  EXPECT_EQ(port->text(), QString());
  EXPECT_EQ(port->placeholderText(), QStringLiteral("5900"));
  // Clipboard Sync writes the model at once, Cancel or not.
  auto* clipboard = dialog()->findChild<QComboBox*>(QStringLiteral("clipboardPicker"));
  clipboard->setCurrentIndex(2);
  // The same step as for the protocol: the index alone would not reach the handler that writes the
  // policy.
  Q_EMIT clipboard->activated(2);
  EXPECT_EQ(rig.viewer().clipboardPolicy(), zanvo::ClipboardPolicy::bidirectional);
  saveShot(dialog(), "connection-sheet-advanced");
  click("connectionCancel");
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_TRUE(rig.sessions.empty());
  // The draft belongs to the window and not to the dialog, so what was typed outlives the
  // cancelled sheet.
  EXPECT_EQ(root->connectionDraft().host, "studio.local");
  EXPECT_EQ(root->connectionDraft().mode, DirectTransportMode::vencryptX509);

  // Reopened with the draft; Return in the port field connects, after the close.
  trigger("optionsAdvanced");
  EXPECT_EQ(dialog()->findChild<QLineEdit*>(QStringLiteral("addressField"))->text(), QStringLiteral("studio.local"));
  auto* reopenedPort = dialog()->findChild<QLineEdit*>(QStringLiteral("portField"));
  reopenedPort->setFocus();
  // The protocol change emptied the port, so the field is blank here and the mode's default
  // applies: the call below ends in 5900, not in the 0 typed earlier.
  QTest::keyClick(reopenedPort, Qt::Key_Return);
  rig.pump();
  EXPECT_EQ(dialog(), nullptr);
  ASSERT_EQ(rig.sessions.size(), 1u);
  EXPECT_EQ(rig.sessions.back()->calls, std::vector<std::string>{"vencrypt studio.local:5900"});
  EXPECT_EQ(rig.viewer().state(), ViewerConnectionState::connecting("VeNCrypt studio.local:5900"));
}

TEST_F(RootWindowTest, DiscoveryRunsOnlyWhileActiveOnDevicesAndDisconnected) {
  // Asks the model anew on each call, so every check sees the state after the step before it.
  auto running = [&] { return rig.viewer().isDiscoveryRunning(); };
  // Holds from the start, because the fixture made the scene active, the Devices tab is selected
  // and nothing is connected.
  EXPECT_TRUE(running());
  root->setSelectedTab(MacSidebarTab::trust);
  EXPECT_FALSE(running());
  root->setSelectedTab(MacSidebarTab::connect);
  EXPECT_TRUE(running());
  root->setSceneActive(false);
  EXPECT_FALSE(running());
  root->setSceneActive(true);
  EXPECT_TRUE(running());
  // Tab and scene still allow discovery here, so the connection state alone must stop it.
  rig.viewer().connectToHost({DirectTransportMode::zanvoTLS, "studio.local", 5901});
  rig.pump();
  EXPECT_FALSE(running()) << "connecting";
  // Reports the failure straight to the model, with no network involved. A failed state is not a
  // disconnected one, so discovery stays off until the banner is dismissed.
  rig.viewer().handleConnectionFailure("studio.local:5901",
                                       std::make_exception_ptr(std::runtime_error("Connection refused")));
  rig.pump();
  EXPECT_FALSE(running()) << "a failure is shown";
  // Dismissing the error returns to disconnected, and discovery resumes.
  auto* error = root->findChild<Banner*>(QStringLiteral("errorBanner"));
  ASSERT_TRUE(error->isVisible());
  EXPECT_EQ(error->message(), QStringLiteral("Connection refused"));
  error->findChild<QToolButton*>(QStringLiteral("bannerDismiss"))->click();
  rig.pump();
  EXPECT_TRUE(rig.viewer().state().is<ViewerConnectionState::Disconnected>());
  EXPECT_TRUE(running());
}

TEST_F(RootWindowTest, NearbyHostsAreListedAndAClickConnects) {
  ASSERT_FALSE(rig.browsers.empty());
  // The browser the running discovery uses. Events put into its channel reach the model as if they
  // came from the network.
  auto browser = rig.browsers.back();
  auto* status = root->findChild<QLabel*>(QStringLiteral("discoveryTitle"));
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text(), QStringLiteral("Looking for devices…"));
  // One event carries both peers, and they differ in remoteInput, which decides between "Remote
  // Control" and "View Only".
  browser->channel->yield(zanvo::BonjourDiscoveryEvent{zanvo::BonjourDiscoveryEvent::Peers{
      {nearbyPeer("Studio", true, zanvo::ZanvoPlatform::macOS), nearbyPeer("Tablet", false, zanvo::ZanvoPlatform::iOS)}}});
  // Waits until the model holds both peers, because the rows looked up next are built from that
  // list.
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.viewer().discoveredPeers().size() == 2; }));
  // Matches by name prefix, since each row's object name ends in the peer's own id.
  auto rows = root->findChildren<QPushButton*>(QRegularExpression(QStringLiteral("^nearbyDevice-")));
  ASSERT_EQ(rows.size(), 2);
  std::vector<QString> capabilities;
  for (auto* label : root->findChildren<QLabel*>(QStringLiteral("peerCapability"))) capabilities.push_back(label->text());
  EXPECT_EQ(capabilities, (std::vector<QString>{QStringLiteral("Remote Control"), QStringLiteral("View Only")}));
  // Dividers stand between rows only, so two rows have one.
  EXPECT_EQ(root->findChildren<QFrame*>(QStringLiteral("nearbyDivider")).size(), 1);
  saveShot(root.get(), "devices-tab-nearby");

  // The row is found by the peer's id, while the state and the connecting text show the display
  // name "Studio".
  root->findChild<QPushButton*>(QStringLiteral("nearbyDevice-Studio-3FA9"))->click();
  rig.pump();
  EXPECT_EQ(rig.viewer().state(), ViewerConnectionState::connecting("Studio"));
  auto* bar = root->findChild<QWidget*>(QStringLiteral("connectingBar"));
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(root->findChild<QLabel*>(QStringLiteral("connectingText"))->text(), QStringLiteral("Connecting to Studio…"));
  ASSERT_EQ(rig.sessions.size(), 1u);
  // The session is given the endpoint the peer was discovered with, so no address had to be typed.
  EXPECT_EQ(rig.sessions.back()->calls, std::vector<std::string>{"direct 192.0.2.9:5901"});
  // Cancelling must bring the model back to disconnected, not to a failure, and take the bar away.
  root->findChild<QPushButton*>(QStringLiteral("connectingCancel"))->click();
  rig.pump();
  EXPECT_TRUE(rig.viewer().state().is<ViewerConnectionState::Disconnected>());
  EXPECT_FALSE(bar->isVisible());
}

TEST_F(RootWindowTest, DiscoveryFailureOffersTryAgain) {
  auto browser = rig.browsers.back();
  browser->channel->yield(zanvo::BonjourDiscoveryEvent{zanvo::BonjourDiscoveryEvent::Failed{"Daemon not running"}});
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.viewer().discoveryState().kind == BonjourDiscoveryState::Kind::failed; }));
  EXPECT_EQ(root->findChild<QLabel*>(QStringLiteral("discoveryMessage"))->text(), QStringLiteral("Daemon not running"));
  // Adds the browser's own runs to the number of browsers, so a retry counts whether it reuses the
  // browser or makes a new one. From one run on one browser the sum is 2. Reuse gives 2 runs + 1
  // browser = 3, and a new browser with one run gives 1 + 2 = 3.
  const int browses = browser->browses + static_cast<int>(rig.browsers.size());
  root->findChild<QPushButton*>(QStringLiteral("discoveryTryAgain"))->click();
  rig.pump();
  EXPECT_GT(rig.browsers.back()->browses + static_cast<int>(rig.browsers.size()), browses);
  EXPECT_EQ(rig.viewer().discoveryState(), BonjourDiscoveryState::searching());
}

TEST_F(RootWindowTest, TextAPeerChoseShowsAsCharacters) {
  // Holds an image tag, bold markup and an entity. Read as rich text, each would show as something
  // other than its characters, "&amp;" for instance as a single "&".
  const std::string hostile = "<img src=\"file:///etc/passwd\"><b>Boss</b> &amp;";
  rig.browsers.back()->channel->yield(zanvo::BonjourDiscoveryEvent{
      zanvo::BonjourDiscoveryEvent::Peers{{nearbyPeer(hostile, true, zanvo::ZanvoPlatform::macOS)}}});
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.viewer().discoveredPeers().size() == 1; }));
  auto* name = root->findChild<QLabel*>(QStringLiteral("peerName"));
  ASSERT_NE(name, nullptr);
  // A QLabel's default format guesses from the content and would treat this name as rich text, so
  // the label has to be set to plain text explicitly.
  EXPECT_EQ(name->textFormat(), Qt::PlainText);
  EXPECT_EQ(name->text().toStdString(), hostile);

  askHost(MacIncomingConnectionRequest::pairing(makeChallenge(hostile, "123 456")));
  ASSERT_NE(dialog(), nullptr);
  auto* peer = dialog()->findChild<QLabel*>(QStringLiteral("peerDisplayName"));
  EXPECT_EQ(peer->textFormat(), Qt::PlainText);
  EXPECT_EQ(peer->text().toStdString(), hostile);
  auto* code = dialog()->findChild<QLabel*>(QStringLiteral("verificationCode"));
  EXPECT_EQ(code->accessibleName(), QStringLiteral("Verification code"));
  // The digits are separated by commas so that a screen reader speaks them one at a time and not
  // as two numbers.
  EXPECT_EQ(code->accessibleDescription(), QStringLiteral("1, 2, 3, 4, 5, 6"));
  // Details shows the short fingerprint only.
  auto* fingerprint = dialog()->findChild<QLabel*>(QStringLiteral("pairingFingerprint"));
  EXPECT_TRUE(fingerprint->isHidden());
  dialog()->findChild<QToolButton*>(QStringLiteral("pairingDetails"))->click();
  EXPECT_FALSE(fingerprint->isHidden());
  // The first eight digits of the fingerprint, 3fa9c0d1, in upper case and split into two groups.
  // The other 56 are left out.
  EXPECT_EQ(fingerprint->text(), QStringLiteral("3FA9-C0D1"));
  saveShot(dialog(), "pairing-sheet-hostile-name");
  click("pairingCancel");
  EXPECT_EQ(answers, std::vector<bool>{false});

  // A failure text from the far side, and every label of the window.
  rig.viewer().handleConnectionFailure("x", std::make_exception_ptr(std::runtime_error(hostile)));
  rig.pump();
  EXPECT_EQ(root->findChild<Banner*>(QStringLiteral("errorBanner"))->message().toStdString(), hostile);
  // Goes through all labels below the window, not just the ones named above, so a new label that
  // shows text without the plain format fails here. Empty labels are skipped.
  for (auto* label : root->findChildren<QLabel*>()) {
    if (!label->text().isEmpty()) {
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
  }
}

}  // namespace
}  // namespace pellimor::testing
