/*
 * Runs the device list widget against the rig's viewer, account, relay and service, and checks
 * both what the user sees and which requests reach the service. Most tests register devices and
 * sign in before makeView(), then act on widgets found by object name. Sign-in, loading and
 * forgetting finish on the event loop, so a test calls settle() or pumpUntil() before it looks at
 * the outcome. Fingerprints double as device ids, which is how a host set up by listHost() is
 * found again as a row.
 */
#include "Pellimor/ui/shell/CloudDeviceListView.hpp"

#include "CloudUITestRig.hpp"
#include "CloudUITestSupport.hpp"
#include "Pellimor/models/account/CloudDeviceAPI.hpp"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QMenu>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>

namespace pellimor::testing {
namespace {

using Fault = zanvo::testing::AccountServiceDouble::Fault;

constexpr const char* studioFingerprint = "AB12CD0000000000000000000000000000000000000000000000000000000001";

class CloudDeviceListViewTest : public ::testing::Test {
 protected:
  // Member order alone would destroy the view before the rig it refers to, but settle() has to
  // come between the two, so that work still queued when the view goes can run while the rig
  // exists.
  ~CloudDeviceListViewTest() override {
    view.reset();
    rig.settle();
  }

  // Builds and shows the view in its current account state. The height of 10 is only a start; the
  // real one comes from sizeHint() once the view is shown, at a fixed width of 460.
  CloudDeviceListView& makeView() {
    view = std::make_unique<CloudDeviceListView>(*rig.viewer);
    view->resize(460, 10);
    // Away from the offscreen pointer, which rests at the screen's corner.
    view->move(300, 300);
    view->show();
    view->resize(460, view->sizeHint().height());
    rig.settle();
    return *view;
  }

  // A host of the account that lists itself (online), as its presence loop
  // does; the client answers its connect requests.
  CloudDeviceAPI listHost(const std::string& fingerprint, const std::string& name) {
    // The session is issued for this fingerprint, so the service lists the host under it.
    CloudDeviceAPI host{rig.relay.baseURL(), rig.service().issueSession("account-1", fingerprint)};
    // Host and name are parameters rather than captures, because a coroutine keeps copies of its
    // value parameters in its own frame, while captures live only as long as the lambda object.
    rig.run([](CloudDeviceAPI host, std::string name) -> boost::asio::awaitable<void> {
      CloudRequestBody body;
      body["name"] = name;
      co_await host.request<std::vector<CloudConnectRequest>>("host", "PUT", std::move(body));
    }(host, name));
    return host;
  }

  std::vector<QWidget*> rows() const { return visibleChildren(*view, "cloudDeviceRow"); }
  // Null when no visible row has this id, which tests also use to see that a device has gone.
  QWidget* row(const std::string& id) const {
    for (QWidget* r : rows()) {
      if (r->property("deviceID").toString() == q(id)) return r;
    }
    return nullptr;
  }
  // A missing label and an empty one both give an empty string, so checks for absence use
  // visibleChild() instead.
  static QString labelText(QWidget* parent, const char* name) {
    auto* label = visibleChild<QLabel>(*parent, name);
    return label ? label->text() : QString();
  }
  // Fits the height to the present content; called before a screenshot when the content has
  // changed since makeView().
  void layOut() {
    view->resize(460, view->sizeHint().height());
    rig.settle();
  }

  CloudUITestRig rig;
  std::unique_ptr<CloudDeviceListView> view;
};

TEST_F(CloudDeviceListViewTest, SignInPanelDisablesItsButtonWhileTheBrowserIsOut) {
  makeView();
  ASSERT_NE(visibleChild(*view, "cloudSignInPanel"), nullptr);
  EXPECT_EQ(visibleChild<QLabel>(*view, "cloudSignInHint")->text(), q("Use the same Apple Account on each device."));
  auto* button = visibleChild<QAbstractButton>(*view, "cloudSignInButton");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), q("Sign in with Apple"));
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(visibleChild(*view, "cloudSigningIn"), nullptr);
  EXPECT_EQ(visibleChild(*view, "cloudErrorLine"), nullptr);
  CloudUITestRig::saveScreenshot(*view, "cloud-sign-in-panel");

  QTest::mouseClick(button, Qt::LeftButton);
  rig.settle();
  EXPECT_EQ(rig.browser->startCount(), 1u);
  EXPECT_TRUE(rig.account->isSigningIn());
  // Looked up again, so the test doesn't depend on the same button object surviving the change of
  // state.
  button = visibleChild<QAbstractButton>(*view, "cloudSignInButton");
  ASSERT_NE(button, nullptr);
  EXPECT_FALSE(button->isEnabled());
  QWidget* signingIn = visibleChild(*view, "cloudSigningIn");
  ASSERT_NE(signingIn, nullptr);
  EXPECT_NE(buttonTitled(*view, q("Cancel")), nullptr);
  layOut();
  CloudUITestRig::saveScreenshot(*view, "cloud-signing-in");

  // The browser comes back signed in: the account has no Macs yet.
  rig.finishBrowserSignIn();
  // Signing in and loading the list both have to finish, so the wait is for the last visible
  // effect, the empty notice, and not for the session.
  ASSERT_TRUE(rig.pumpUntil([&] { return visibleChild(*view, "cloudNoDevices") != nullptr; }));
  EXPECT_EQ(rig.count("POST", "sign-in"), 1u);
  EXPECT_EQ(visibleChild(*view, "cloudSignInPanel"), nullptr);
  auto* empty = visibleChild(*view, "cloudNoDevices");
  EXPECT_EQ(buttonTitled(*view, q("Sign in with Apple")), nullptr);
  const auto labels = empty->findChildren<QLabel*>();
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == q("No Macs"); }));
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
    return l->text() == q("Sign in on your Mac, then enable Remote Access.");
  }));
}

TEST_F(CloudDeviceListViewTest, SignInButtonTakesTheColourOppositeToTheWindow) {
  makeView();
  const auto buttonFill = [&] {
    auto* button = visibleChild<QAbstractButton>(*view, "cloudSignInButton");
    // Left of the title, inside the rounded corners.
    return button->grab().toImage().pixelColor(14, button->height() / 2).lightness();
  };
  // Lightness runs from 0 to 255: below 60 means a dark button on the light window, and above 200
  // further down a light one on the dark window.
  EXPECT_LT(buttonFill(), 60);

  QPalette dark = view->palette();
  dark.setColor(QPalette::Window, QColor(30, 30, 32));
  dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
  dark.setColor(QPalette::PlaceholderText, QColor(150, 150, 155));
  // Only the palette of a view already on screen changes, so the view has to notice it and choose
  // the button colour anew.
  view->setPalette(dark);
  rig.settle();
  EXPECT_GT(buttonFill(), 200);
  CloudUITestRig::saveScreenshot(*view, "cloud-sign-in-panel-dark");
}

TEST_F(CloudDeviceListViewTest, CancelGivesUpAWaitingSignIn) {
  makeView();
  QTest::mouseClick(visibleChild<QAbstractButton>(*view, "cloudSignInButton"), Qt::LeftButton);
  rig.settle();
  ASSERT_TRUE(rig.account->isSigningIn());
  QTest::mouseClick(buttonTitled(*view, q("Cancel")), Qt::LeftButton);
  rig.settle();
  EXPECT_FALSE(rig.account->isSigningIn());
  // The cancel must reach the browser session too, not just reset the account's signing-in state.
  EXPECT_TRUE(rig.browser->lastSessionCancelled());
  auto* button = visibleChild<QAbstractButton>(*view, "cloudSignInButton");
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(visibleChild(*view, "cloudSigningIn"), nullptr);
  // A given-up sign-in is no failure.
  EXPECT_EQ(visibleChild(*view, "cloudErrorLine"), nullptr);
}

TEST_F(CloudDeviceListViewTest, SignedInListShowsTheAccountsMacs) {
  // The online "Studio" comes from a host's own request, the two offline devices are put straight
  // into the service. Sharing a name with "ef34aa" is what gives both Studio rows a suffix, while
  // "Attic" stays without one.
  listHost(studioFingerprint, "Studio");
  rig.service().addDevice("account-1", {"ef34aa", "Studio", false});
  rig.service().addDevice("account-1", {"77", "Attic", false});
  rig.signIn();
  makeView();
  ASSERT_EQ(rows().size(), 3u);

  QWidget* online = row(studioFingerprint);
  QWidget* twin = row("ef34aa");
  QWidget* attic = row("77");
  ASSERT_TRUE(online && twin && attic);
  // Online rows are buttons by type and offline rows are not, so the cast tells whether a row can
  // be pressed.
  EXPECT_NE(dynamic_cast<QAbstractButton*>(online), nullptr);
  EXPECT_EQ(dynamic_cast<QAbstractButton*>(twin), nullptr);
  EXPECT_EQ(dynamic_cast<QAbstractButton*>(attic), nullptr);

  EXPECT_EQ(labelText(online, "cloudDeviceName"), q("Studio"));
  EXPECT_EQ(labelText(online, "cloudDeviceStatus"), q("Online"));
  EXPECT_EQ(labelText(online, "cloudDeviceSuffix"), q("ID AB12"));
  EXPECT_EQ(labelText(twin, "cloudDeviceStatus"), q("Offline"));
  EXPECT_EQ(labelText(twin, "cloudDeviceSuffix"), q("ID EF34"));
  EXPECT_EQ(visibleChild(*attic, "cloudDeviceSuffix"), nullptr);

  EXPECT_NE(visibleChild(*online, "cloudDeviceChevron"), nullptr);
  EXPECT_EQ(visibleChild(*twin, "cloudDeviceChevron"), nullptr);
  EXPECT_EQ(visibleChild(*attic, "cloudDeviceChevron"), nullptr);
  EXPECT_EQ(online->accessibleName(), q("Studio"));
  EXPECT_EQ(online->accessibleDescription(), q("Online, ID AB12"));
  // Three rows with different ids give two dividers, as the last row has none.
  EXPECT_EQ(visibleChildren(*view, "cloudDeviceDivider").size(), 2u);
  layOut();
  CloudUITestRig::saveScreenshot(*view, "cloud-device-list");

  // At a large text size icons and chevrons give way.
  view->setAccessibilityTextSize(true);
  // Checked without settling first, so setAccessibilityTextSize() must have updated the rows by
  // the time it returns.
  EXPECT_TRUE(visibleChildren(*view, "cloudDeviceIcon").empty());
  EXPECT_TRUE(visibleChildren(*view, "cloudDeviceChevron").empty());
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(CloudDeviceListViewTest, ClickOnAnOnlineRowConnectsThroughTheHostsCode) {
  // The host's client is kept, because the same host must answer the connect request later on.
  CloudDeviceAPI host = listHost(studioFingerprint, "Studio");
  rig.signIn();
  makeView();
  ASSERT_NE(row(studioFingerprint), nullptr);

  QTest::mouseClick(row(studioFingerprint), Qt::LeftButton);
  rig.settle();
  EXPECT_EQ(rig.viewer->state(), ViewerConnectionState::connecting("Studio"));
  ASSERT_TRUE(rig.pumpUntil([&] { return !rig.service().connectRequests().empty(); }));
  const auto request = rig.service().connectRequests().front();
  // The device's identifier goes out as the service sent it.
  EXPECT_EQ(request.hostID, studioFingerprint);
  EXPECT_EQ(request.viewerFingerprint, rig.viewerFingerprint());

  // The host answers under the id of the request just read, which must parse as a UUID as the
  // result is dereferenced. The viewer's relay join is awaited only after this, since the code it
  // needs comes from this answer.
  rig.run(host.answerConnectionRequest(*parseCloudUUID(request.id), "ABC-234"));
  ASSERT_TRUE(rig.pumpUntil([&] { return !rig.sessions.empty() && rig.sessions.back()->relayJoin.has_value(); }));
  const auto& join = *rig.sessions.back()->relayJoin;
  EXPECT_EQ(join.code, "ABC-234");
  EXPECT_EQ(join.baseURL, std::string(rig.relay.baseURL().buffer()));
  // The request above carried the fingerprint in upper case, but the join expects it in lower
  // case: "AB12CD" becomes "ab12cd".
  std::string lower = studioFingerprint;
  // The unsigned char parameter matters, as std::tolower is undefined for negative values other
  // than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(join.expectedFingerprint, lower);
  // Having the code and starting the join is not yet a connection, so the state stays at
  // connecting.
  EXPECT_EQ(rig.viewer->state(), ViewerConnectionState::connecting("Studio"));

  // Giving the attempt up closes its request, once.
  rig.run(rig.viewer->disconnect());
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.service().connectRequests().empty(); }));
  EXPECT_EQ(rig.count("DELETE", "requests/*"), 1u);
}

TEST_F(CloudDeviceListViewTest, OfflineRowsOfferForgetAndConnectNothing) {
  listHost(studioFingerprint, "Studio");
  rig.service().addDevice("account-1", {"77", "Attic", false});
  rig.signIn();
  makeView();
  QWidget* attic = row("77");
  ASSERT_NE(attic, nullptr);

  QTest::mouseClick(attic, Qt::LeftButton);
  rig.settle();
  EXPECT_TRUE(rig.sessions.empty());
  EXPECT_EQ(rig.viewer->state(), ViewerConnectionState::disconnected());

  // An online row has no context menu.
  QContextMenuEvent onOnline(QContextMenuEvent::Mouse, QPoint(10, 10), row(studioFingerprint)->mapToGlobal(QPoint(10, 10)));
  // sendEvent() delivers the event before it returns, so a menu would already exist when the next
  // line looks for it.
  QApplication::sendEvent(row(studioFingerprint), &onOnline);
  EXPECT_EQ(view->findChild<QMenu*>(QStringLiteral("cloudForgetMenu")), nullptr);

  QContextMenuEvent onAttic(QContextMenuEvent::Mouse, QPoint(10, 10), attic->mapToGlobal(QPoint(10, 10)));
  QApplication::sendEvent(attic, &onAttic);
  auto* menu = view->findChild<QMenu*>(QStringLiteral("cloudForgetMenu"));
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 1);
  QAction* forget = menu->actions().front();
  EXPECT_EQ(forget->text(), q("Forget"));
  EXPECT_FALSE(forget->icon().isNull());
  forget->trigger();
  // Triggering the action from code doesn't close the menu as a click would, so it is closed by
  // hand.
  menu->close();

  // The row goes only after the event loop has run the removal, so the request count is read after
  // this wait; the online row must remain.
  ASSERT_TRUE(rig.pumpUntil([&] { return row("77") == nullptr; }));
  EXPECT_EQ(rig.count("DELETE", "devices/77"), 1u);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(CloudDeviceListViewTest, ServiceTextShowsAsCharacters) {
  const std::string markup = "<img src=x>";
  listHost(studioFingerprint, markup);
  rig.signIn();
  makeView();
  QWidget* online = row(studioFingerprint);
  ASSERT_NE(online, nullptr);
  auto* name = visibleChild<QLabel>(*online, "cloudDeviceName");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), q(markup));
  // text() returns the string as set in any format, so it proves nothing about drawing; the format
  // and the width are what show that the tag isn't interpreted.
  EXPECT_EQ(name->textFormat(), Qt::PlainText);
  // Drawn as its characters: as wide as the text, not an empty picture.
  EXPECT_GE(name->sizeHint().width(), QFontMetrics(name->font()).horizontalAdvance(q(markup)));

  // A failure text from the service, in the error line above the list.
  Fault fault;
  fault.method = "GET";
  fault.path = "devices";
  fault.status = 503;
  fault.body = R"({"message":"<b>Down</b> for <a href='x'>maintenance</a>"})";
  // Injected after the first load has succeeded, so the refresh fails with a list already present:
  // the message appears and the row stays.
  rig.service().injectFault(fault);
  rig.run(rig.account->refreshDevices());
  auto* error = visibleChild<QLabel>(*view, "cloudErrorText");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text(), q("<b>Down</b> for <a href='x'>maintenance</a>"));
  EXPECT_EQ(error->textFormat(), Qt::PlainText);
  EXPECT_EQ(rows().size(), 1u);
  layOut();
  CloudUITestRig::saveScreenshot(*view, "cloud-plain-text");
}

TEST_F(CloudDeviceListViewTest, FirstLoadFailureOffersTryAgain) {
  listHost(studioFingerprint, "Studio");
  Fault fault;
  fault.method = "GET";
  fault.path = "devices";
  fault.status = 500;
  // Injected before signing in, so that it hits the first load. It sets no body, and the view's
  // general message is expected instead of a service text. Nothing removes the fault later, so the
  // retry relies on it being spent by then.
  rig.service().injectFault(fault);
  rig.signIn();
  makeView();
  EXPECT_EQ(labelText(view.get(), "cloudErrorText"), q("Couldn\u2019t reach your devices. Try again in a moment."));
  auto* retry = visibleChild<QAbstractButton>(*view, "cloudTryAgain");
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->text(), q("Try Again"));
  EXPECT_TRUE(rows().empty());

  QTest::mouseClick(retry, Qt::LeftButton);
  ASSERT_TRUE(rig.pumpUntil([&] { return rows().size() == 1; }));
  EXPECT_EQ(visibleChild(*view, "cloudErrorLine"), nullptr);
  EXPECT_EQ(visibleChild(*view, "cloudTryAgain"), nullptr);
}

TEST_F(CloudDeviceListViewTest, AnExpiringSessionGivesWayToTheSignInPanel) {
  listHost(studioFingerprint, "Studio");
  // Two seconds leave time for the list to appear before the session runs out; the wait below
  // allows far longer.
  rig.signIn("account-1", std::chrono::seconds(2));
  makeView();
  ASSERT_EQ(rows().size(), 1u);
  // Nothing in the model changes when the session runs out.
  ASSERT_TRUE(rig.pumpUntil([&] { return visibleChild(*view, "cloudSignInPanel") != nullptr; },
                            std::chrono::seconds(15)));
  EXPECT_TRUE(rows().empty());
  // The account still holds the expired session, so the presence of a session can't decide between
  // list and panel; whether it is still usable does.
  EXPECT_TRUE(rig.account->session().has_value());
}

}  // namespace
}  // namespace pellimor::testing
