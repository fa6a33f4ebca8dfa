/*
 * Drives the account deletion dialog through real clicks and keys, against a rig that holds an
 * account, a viewer, a host and a test double of the account service. The fixture gives the dialog
 * two callbacks: one stops viewer and host, the other records links instead of opening them. Tests
 * present the confirmation, choose a button, then pump the event loop until an alert or a request
 * appears. The rig's journal holds lines from sessions, host and service in one list, so comparing
 * positions shows that both roles end before the service is asked to delete or sign out.
 */
#include "Pellimor/ui/shell/AccountDeletionDialog.hpp"

#include "CloudUITestRig.hpp"
#include "CloudUITestSupport.hpp"
#include "Pellimor/ui/shell/CloudAccountActions.hpp"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <algorithm>

namespace pellimor::testing {
namespace {

using Fault = zanvo::testing::AccountServiceDouble::Fault;

// Shared by the plain success and by the case that appends a note, so both expect the same first
// paragraph.
const QString deletedSentence =
    QStringLiteral("Your account data is deleted. You can also remove Pellimor from Sign in with Apple.");

class AccountDeletionDialogTest : public ::testing::Test {
 protected:
  // The button stands for the rest of the window: tests read its enabled state to see whether the
  // dialog has blocked the window and released it again.
  AccountDeletionDialogTest() {
    window.setObjectName(QStringLiteral("window"));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Devices"), &window));
    control = new QPushButton(QStringLiteral("Connect with Code…"), &window);
    layout->addWidget(control);
    window.resize(520, 360);
    window.show();
    // The dialog is handed the rig's account by reference and the window by pointer, and its
    // callbacks capture the fixture, so it must go before any of them.
    dialog = std::make_unique<AccountDeletionDialog>(
        *rig.account, &window, [this] { return stopViewerAndHost(*rig.viewer, rig.host()); },
        [this](const QString& url) { openedURLs.push_back(url); });
  }
  // Drops the dialog first, then lets queued work finish while the rig and the window still exist.
  // A test that has already reset the dialog is fine, since resetting an empty pointer does
  // nothing.
  ~AccountDeletionDialogTest() override {
    dialog.reset();
    rig.settle();
  }

  // Signed in, connected (still joining) to a host, and sharing with Remote
  // Access on: both roles run.
  void runBothRoles() {
    rig.signIn();
    // The reserved .invalid domain names no real host, and the tests rely on the viewer staying in
    // its connecting state rather than reaching a session.
    rig.viewer->startConnection("Desk", [](std::shared_ptr<ViewerClientSession> session,
                                           zanvo::ApprovalHandler approval, zanvo::ZanvoClientEventCallback events) {
      return session->connectRelay(boost::urls::url("https://relay.invalid/"), "ABC-234", std::nullopt,
                                   std::move(approval), std::move(events));
    });
    rig.settle();
    ASSERT_EQ(rig.sessions.size(), 1u);
    rig.controller.run(rig.host().startSharing());
    rig.enableRemoteAccess();
  }

  // Presents the dialog and clicks the button with this title. It returns right after the click,
  // without pumping, so a caller can still observe the deletion in progress. It returns void
  // because ASSERT macros need that; a failed one leaves this helper only, not the calling test.
  void confirm(const char* choice) {
    dialog->present();
    rig.settle();
    QDialog* confirmation = dialog->confirmationDialog();
    ASSERT_NE(confirmation, nullptr);
    ASSERT_TRUE(confirmation->isVisible());
    QTest::mouseClick(buttonTitled(*confirmation, QString::fromUtf8(choice)), Qt::LeftButton);
  }

  // Null means the alert did not become visible before pumping gave up, so callers assert on the
  // result before reading its labels.
  QDialog* awaitAlert() {
    if (!rig.pumpUntil([&] { return dialog->alertDialog() && dialog->alertDialog()->isVisible(); })) return nullptr;
    return dialog->alertDialog();
  }

  static QString text(QDialog* dialog, const char* name) { return visibleChild<QLabel>(*dialog, name)->text(); }
  // The dialogs' buttons share one object name, so this collects the visible ones with their
  // titles, and a missing or extra button fails the comparison.
  static std::vector<QString> buttons(QDialog* dialog) {
    std::vector<QString> out;
    for (auto* button : visibleChildren<QAbstractButton>(*dialog, "accountDialogButton")) out.push_back(button->text());
    return out;
  }
  // Index of the first journal entry equal to the whole line, or -1 when there is none. As -1 is
  // smaller than any index, an order check proves something only once both lines are known to be
  // present.
  std::ptrdiff_t position(const std::string& line) const {
    auto at = std::find(rig.journal.begin(), rig.journal.end(), line);
    return at == rig.journal.end() ? -1 : at - rig.journal.begin();
  }

  // Members are destroyed in reverse order: dialog, then window, then rig. The control is a plain
  // pointer because the window, as its Qt parent, deletes it.
  CloudUITestRig rig;
  QWidget window;
  QPushButton* control = nullptr;
  std::unique_ptr<AccountDeletionDialog> dialog;
  std::vector<QString> openedURLs;
};

TEST_F(AccountDeletionDialogTest, DeletingEndsBothRolesBeforeTheRequest) {
  runBothRoles();
  dialog->present();
  rig.settle();
  QDialog* confirmation = dialog->confirmationDialog();
  ASSERT_NE(confirmation, nullptr);
  EXPECT_TRUE(confirmation->isModal());
  EXPECT_EQ(text(confirmation, "accountDialogTitle"), QStringLiteral("Delete Account?"));
  EXPECT_EQ(text(confirmation, "accountDialogMessage"),
            QString::fromUtf8("Deletes your device list and signs out every device. This can’t be undone."));
  EXPECT_EQ(buttons(confirmation), (std::vector<QString>{QStringLiteral("Delete Account"), QStringLiteral("Cancel")}));
  CloudUITestRig::saveScreenshot(*confirmation, "account-deletion-confirmation");

  QTest::mouseClick(buttonTitled(*confirmation, QStringLiteral("Delete Account")), Qt::LeftButton);
  // While the deletion runs, the window does not react and the panel covers it.
  EXPECT_TRUE(dialog->isDeleting());
  EXPECT_FALSE(control->isEnabled());
  ASSERT_NE(dialog->progressPanel(), nullptr);
  EXPECT_TRUE(dialog->progressPanel()->isVisible());
  CloudUITestRig::saveScreenshot(window, "account-deletion-progress");

  QDialog* alert = awaitAlert();
  ASSERT_NE(alert, nullptr);
  // Comes before the lookups below, which search the journal for what the service saw.
  rig.noteServiceRequests();
  const auto viewerStopped = position("viewer session stopped");
  const auto hostStopped = position("host listing cleared");
  // The trailing space belongs to the line: the account itself is deleted at the empty path,
  // whereas signing out reads "DELETE session".
  const auto deleted = position("service saw DELETE ");
  // Rules out -1 first, so that a role which never stopped cannot pass as having stopped early.
  ASSERT_GE(viewerStopped, 0);
  ASSERT_GE(hostStopped, 0);
  ASSERT_GE(deleted, 0);
  EXPECT_LT(viewerStopped, deleted);
  EXPECT_LT(hostStopped, deleted);
  EXPECT_EQ(rig.viewer->state(), ViewerConnectionState::disconnected());
  EXPECT_EQ(rig.host().lifecycle(), MacHostLifecycleState::stopped());
  EXPECT_FALSE(rig.account->session().has_value());
  EXPECT_FALSE(dialog->isDeleting());
  EXPECT_TRUE(control->isEnabled());
  EXPECT_FALSE(dialog->progressPanel()->isVisible());

  EXPECT_EQ(text(alert, "accountDialogTitle"), QStringLiteral("Account Deleted"));
  EXPECT_EQ(text(alert, "accountDialogMessage"), deletedSentence);
  EXPECT_EQ(buttons(alert), (std::vector<QString>{QStringLiteral("Manage Apple Access"), QStringLiteral("Done")}));
  CloudUITestRig::saveScreenshot(*alert, "account-deletion-alert");
  QTest::mouseClick(buttonTitled(*alert, QStringLiteral("Manage Apple Access")), Qt::LeftButton);
  rig.settle();
  EXPECT_EQ(openedURLs, std::vector<QString>{QStringLiteral("https://support.apple.com/102571")});
  // Choosing a button on the alert also clears the stored result, so the same outcome is not still
  // pending afterwards.
  EXPECT_FALSE(dialog->result().has_value());
}

TEST_F(AccountDeletionDialogTest, ASavedSignInLeftBehindIsNotedUnderTheSentence) {
  rig.signIn();
  // Only removing the saved item fails; the service still deletes the account. The title therefore
  // stays "Account Deleted", and the local problem follows the usual sentence after a blank line.
  rig.items->failWith(zanvo::InMemorySecretItemStore::Operation::remove, -25291);
  confirm("Delete Account");
  QDialog* alert = awaitAlert();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(text(alert, "accountDialogTitle"), QStringLiteral("Account Deleted"));
  EXPECT_EQ(text(alert, "accountDialogMessage"),
            deletedSentence + QStringLiteral("\n\n") +
                QString::fromUtf8("This device couldn’t clear its saved sign-in. Quit and reopen Pellimor to try again."));
  EXPECT_EQ(buttons(alert), (std::vector<QString>{QStringLiteral("Manage Apple Access"), QStringLiteral("Done")}));
  CloudUITestRig::saveScreenshot(*alert, "account-deletion-alert-note");
}

// The roles are stopped before the request goes out, so a refusal finds them stopped already. The
// account stays signed in, and neither role is started again.
TEST_F(AccountDeletionDialogTest, ARefusalShowsTheServicesTextAndKeepsTheRolesStopped) {
  runBothRoles();
  Fault fault;
  fault.method = "DELETE";
  fault.path = "";
  fault.status = 409;
  // The markup is deliberate test data: a label left to detect its format would render the tags as
  // bold, so both the literal text and the plain-text format are checked.
  fault.body = R"({"message":"<b>Not now:</b> an export is running"})";
  rig.service().injectFault(fault);
  confirm("Delete Account");
  QDialog* alert = awaitAlert();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(text(alert, "accountDialogTitle"), QString::fromUtf8("Couldn’t Delete Account"));
  auto* message = visibleChild<QLabel>(*alert, "accountDialogMessage");
  EXPECT_EQ(message->text(), QStringLiteral("<b>Not now:</b> an export is running"));
  EXPECT_EQ(message->textFormat(), Qt::PlainText);
  EXPECT_EQ(buttons(alert), std::vector<QString>{QStringLiteral("Done")});
  // The result stays set while the alert is open and is cleared once Done is clicked, as checked
  // below.
  EXPECT_EQ(dialog->result(), AccountDeletionResult::failed("<b>Not now:</b> an export is running"));
  CloudUITestRig::saveScreenshot(*alert, "account-deletion-failed");

  EXPECT_TRUE(rig.account->session().has_value());
  EXPECT_EQ(rig.viewer->state(), ViewerConnectionState::disconnected());
  EXPECT_EQ(rig.host().lifecycle(), MacHostLifecycleState::stopped());
  QTest::mouseClick(buttonTitled(*alert, QStringLiteral("Done")), Qt::LeftButton);
  rig.settle();
  EXPECT_FALSE(dialog->result().has_value());
  EXPECT_TRUE(openedURLs.empty());
}

TEST_F(AccountDeletionDialogTest, CancelLeavesAccountAndSessionsAlone) {
  runBothRoles();
  // Return picks Cancel, never the destructive choice; so does Esc.
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
    // Each key needs a newly presented confirmation, because the previous one is gone after its
    // key press.
    dialog->present();
    rig.settle();
    ASSERT_NE(dialog->confirmationDialog(), nullptr);
    QTest::keyClick(dialog->confirmationDialog(), key);
    rig.settle();
    EXPECT_EQ(dialog->confirmationDialog(), nullptr) << key;
  }
  confirm("Cancel");
  rig.settle();
  EXPECT_FALSE(dialog->isDeleting());
  EXPECT_TRUE(control->isEnabled());
  EXPECT_FALSE(dialog->result().has_value());
  // Counts requests for the account's own path; together with the untouched viewer and host states
  // it shows that cancelling had no side effect.
  EXPECT_EQ(rig.count("DELETE", ""), 0u);
  EXPECT_TRUE(rig.account->session().has_value());
  EXPECT_EQ(rig.viewer->state(), ViewerConnectionState::connecting("Desk"));
  EXPECT_NE(rig.host().lifecycle(), MacHostLifecycleState::stopped());
  EXPECT_EQ(position("viewer session stopped"), -1);
}

// Revocation takes no confirmation and shows no alert. It stops both roles and then ends the
// session with "DELETE session", not with the deletion of the account.
TEST_F(AccountDeletionDialogTest, ARevokedCredentialEndsBothRolesAndSignsOut) {
  runBothRoles();
  dialog->handleCredentialRevoked();
  // The call only starts the work, so the test pumps until the request has reached the service.
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.count("DELETE", "session") == 1; }));
  rig.noteServiceRequests();
  EXPECT_LT(position("viewer session stopped"), position("service saw DELETE session"));
  EXPECT_LT(position("host listing cleared"), position("service saw DELETE session"));
  EXPECT_FALSE(rig.account->session().has_value());
  EXPECT_EQ(dialog->alertDialog(), nullptr);

  // Also while signed out: the roles end and the saved sign-in is cleared.
  const auto removals = rig.items->callCount(zanvo::InMemorySecretItemStore::Operation::remove);
  // The first pass may already have removed items, so the second is measured from a baseline:
  // exactly one more removal, and still one session request in total, since there is no session
  // left to end.
  dialog->handleCredentialRevoked();
  ASSERT_TRUE(rig.pumpUntil([&] {
    return rig.items->callCount(zanvo::InMemorySecretItemStore::Operation::remove) == removals + 1;
  }));
  EXPECT_EQ(rig.count("DELETE", "session"), 1u);
}


TEST_F(AccountDeletionDialogTest, GoingAwayDuringADeletionLeavesTheWindowWorking) {
  rig.signIn();
  Fault slow;
  slow.method = "DELETE";
  slow.path = "";
  // The delay keeps the request in flight long enough for the dialog to be destroyed in the middle
  // of it.
  slow.delay = std::chrono::milliseconds(300);
  rig.service().injectFault(slow);
  confirm("Delete Account");
  ASSERT_TRUE(dialog->isDeleting());
  ASSERT_FALSE(control->isEnabled());
  dialog.reset();
  // Checked without pumping: the destructor itself has to enable the window again, since no later
  // event could do so for a dialog that is gone.
  EXPECT_TRUE(control->isEnabled());
  // The request still ends, and its outcome reaches no dialog.
  ASSERT_TRUE(rig.pumpUntil([&] { return !rig.account->session().has_value(); }));
}

}  // namespace
}  // namespace pellimor::testing
