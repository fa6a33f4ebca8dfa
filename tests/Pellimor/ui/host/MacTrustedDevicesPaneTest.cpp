// The Trusted pane under the offscreen platform over the viewer model and a
// real trust file, and the locale's time of day with seconds.
#include "ControllerFakes.hpp"
#include "OffscreenApplication.hpp"
#include "Pellimor/ui/host/LocalTimeText.hpp"
#include "Pellimor/ui/host/MacTrustedDevicesPane.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>

namespace pellimor {
namespace {

// Drives the trusted devices pane through its child widgets, found by object name, over a
// ViewerSessionModel and a trust file in a temporary directory. A test opens a store, may write
// peers into it, then calls makePane, which builds the model and the pane and settles. Each
// openStore call makes a new store over the same path, so a second one can act as another writer
// or read back what reached the disk. After a click that changes the store, settle has to run
// before the rows are read again. A separate test at the end checks the seconds format in four
// locales.
class TrustedPane : public ::testing::Test {
 protected:
  // Qt needs its application object before a widget is constructed, so this runs ahead of makePane
  // in the test body.
  void SetUp() override { testing::offscreenApplication(); }

  std::shared_ptr<zanvo::TrustStore> openStore() {
    return std::make_shared<zanvo::TrustStore>(loop.executor(), dir.path() / "data" / "trusted-peers.json");
  }

  zanvo::TrustedPeer peer(char digit, std::string name, int secondsAgo) {
    zanvo::TrustedPeer out;
    // One hex digit repeated 64 times: peers with different digits have different fingerprints,
    // and the copied text is easy to predict.
    out.fingerprint = zanvo::DeviceFingerprint(std::string(64, digit));
    out.displayName = std::move(name);
    // Pairing times count back from now, so a smaller secondsAgo means a newer peer: 5 sorts ahead
    // of 600.
    out.pairedAt = zanvo::TrustedPeer::now() - std::chrono::seconds(secondsAgo);
    out.lastSeenAt = out.pairedAt;
    return out;
  }

  // Call it once per test. Assigning a second model would destroy the first while the old pane
  // still refers to it.
  void makePane(std::shared_ptr<zanvo::TrustStore> store, std::optional<std::string> warning = std::nullopt) {
    ViewerSessionModel::Services services;
    services.mainActor = loop.executor();
    // The tests here look at the pane without connecting, so there is no session to hand out.
    services.sessionFactory = [](const ViewerClientSessionParameters&) -> std::shared_ptr<ViewerClientSession> {
      return nullptr;
    };
    services.downloadStagingParent = dir.path() / "cache";
    model = std::make_unique<ViewerSessionModel>(std::move(services), identity, std::move(store), "Trusted Test",
                                                 std::move(warning));
    pane = std::make_unique<MacTrustedDevicesPane>(*model, pasteboard);
    pane->resize(600, 700);
    pane->show();
    settle();
  }

  // Store work runs as coroutines on the loop while widgets update through Qt's event queue, and
  // either side can queue work for the other. Three rounds of 20 loop turns, each followed by Qt's
  // events, let such chains finish.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      loop.run([]() -> boost::asio::awaitable<void> {
        for (int n = 0; n < 20; ++n) co_await boost::asio::post(boost::asio::use_awaitable);
      }());
      QCoreApplication::processEvents();
    }
  }

  std::vector<QWidget*> rows() {
    std::vector<QWidget*> out;
    for (auto* row : pane->findChildren<QWidget*>(QStringLiteral("peerRow"))) out.push_back(row);
    return out;
  }
  static std::string name(QWidget* row) {
    return row->findChild<QLabel*>(QStringLiteral("peerName"))->text().toStdString();
  }
  // A missing widget is recorded as a failure, so a renamed one cannot pass for a hidden one.
  // isVisibleTo asks about visibility relative to the pane, whatever the state of the pane's own
  // window.
  bool shown(const char* objectName) {
    auto* widget = pane->findChild<QWidget*>(QString::fromLatin1(objectName));
    EXPECT_TRUE(widget) << objectName;
    return widget && widget->isVisibleTo(pane.get());
  }
  void refresh() {
    pane->findChild<QAction*>(QStringLiteral("refreshAction"))->trigger();
    settle();
  }

  zanvo::IoContextMainActor loop;
  zanvo::testing::TemporaryDirectory dir;
  std::shared_ptr<const zanvo::DeviceIdentity> identity = zanvo::DeviceIdentityStore::createEphemeral("This Host");
  std::shared_ptr<testing::MemoryPasteboard> pasteboard = std::make_shared<testing::MemoryPasteboard>();
  // Members are destroyed in reverse order: the pane goes before the model it refers to, and both
  // go before the loop.
  std::unique_ptr<ViewerSessionModel> model;
  std::unique_ptr<MacTrustedDevicesPane> pane;
};

TEST_F(TrustedPane, TheEmptyStateAndThisDevicesShortCodeThatCopiesTheColonForm) {
  makePane(openStore());
  EXPECT_TRUE(shown("noTrustedDevices"));
  EXPECT_FALSE(shown("peersSection"));
  auto* own = pane->findChild<QToolButton*>(QStringLiteral("copyThisDeviceFingerprint"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->text().toStdString(), identity->fingerprint().shortFingerprint());
  EXPECT_EQ(own->accessibleName().toStdString(), "Copy fingerprint");
  own->click();
  ASSERT_TRUE(pasteboard->text);
  // 16 pairs of hex digits and the 15 colons between them: 32 + 15 = 47.
  EXPECT_EQ(pasteboard->text->size(), 47u);
  EXPECT_EQ(*pasteboard->text, identity->fingerprint().formattedColonHex());
}

TEST_F(TrustedPane, RowsCopyAndForgetWithoutAsking) {
  auto store = openStore();
  loop.run(store->trust(peer('a', "Old <b>Laptop</b>", 600)));
  loop.run(store->trust(peer('b', "New Phone", 5)));
  makePane(store);
  auto shownRows = rows();
  ASSERT_EQ(shownRows.size(), 2u);
  EXPECT_EQ(name(shownRows[0]), "New Phone") << "newest first";
  EXPECT_EQ(name(shownRows[1]), "Old <b>Laptop</b>");
  // Plain text keeps the tags in a peer's name visible as typed instead of rendering them as
  // markup.
  EXPECT_EQ(shownRows[1]->findChild<QLabel*>(QStringLiteral("peerName"))->textFormat(), Qt::PlainText);
  EXPECT_FALSE(shown("noTrustedDevices"));

  shownRows[1]->findChild<QPushButton*>(QStringLiteral("copyPeerFingerprint"))->click();
  EXPECT_EQ(pasteboard->text, "AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA:AA");
  // The row's action has to copy the same form as the button. Using the other row makes the text
  // change, so a copy that did nothing would show.
  shownRows[0]->findChild<QAction*>(QStringLiteral("copyFingerprintAction"))->trigger();
  EXPECT_EQ(pasteboard->text, "BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB");

  shownRows[1]->findChild<QPushButton*>(QStringLiteral("forgetPeer"))->click();
  settle();
  // The rows are looked up again because forgetting a peer may have replaced the widgets behind
  // the old pointers.
  shownRows = rows();
  ASSERT_EQ(shownRows.size(), 1u);
  EXPECT_EQ(name(shownRows[0]), "New Phone");
  // A fresh store has to read the file, so this shows that the removal was written and not just
  // dropped from memory.
  EXPECT_FALSE(loop.run(openStore()->isTrusted(zanvo::DeviceFingerprint(std::string(64, 'a')))))
      << "the file no longer holds it";
  shownRows[0]->findChild<QAction*>(QStringLiteral("forgetAction"))->trigger();
  settle();
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(shown("noTrustedDevices"));
}

TEST_F(TrustedPane, RefreshShowsOtherWritersAndNeverClearsAWarning) {
  makePane(openStore(), std::string("Temporary device identity active (Keychain unavailable: locked)"));
  EXPECT_TRUE(shown("trustWarningRow"));
  // Another running copy pairs a device.
  auto other = openStore();
  // Written through a second store once the pane is up, so the pane has to learn of the peer from
  // the shared file.
  loop.run(other->trust(peer('c', "Paired Elsewhere", 1)));
  refresh();
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(name(rows()[0]), "Paired Elsewhere");
  EXPECT_TRUE(shown("trustWarningRow")) << "a refresh without an error leaves the warning";
  pane->findChild<QPushButton*>(QStringLiteral("dismissTrustWarning"))->click();
  EXPECT_FALSE(shown("trustWarningRow"));
}

TEST_F(TrustedPane, AStoreThatCannotBeReadShowsItsErrorOnRefresh) {
  std::filesystem::create_directories(dir.path() / "data");
  std::filesystem::permissions(dir.path() / "data", std::filesystem::perms::owner_all);
  // The temporary stream closes at the end of the statement, so the malformed text is on disk
  // before a store opens it.
  std::ofstream(dir.path() / "data" / "trusted-peers.json") << "{ not json";
  std::filesystem::permissions(dir.path() / "data" / "trusted-peers.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  makePane(openStore());
  // makePane was given no warning here, so this one comes from the failed load.
  ASSERT_TRUE(model->persistenceWarning());
  // Dismissed first, so that the warning seen after the refresh must have been raised anew.
  pane->findChild<QPushButton*>(QStringLiteral("dismissTrustWarning"))->click();
  EXPECT_FALSE(shown("trustWarningRow"));
  refresh();
  EXPECT_TRUE(shown("trustWarningRow"));
  const auto text = pane->findChild<QLabel*>(QStringLiteral("trustWarningText"))->text().toStdString();
  // rfind with position 0 can match at the start alone, which makes this a prefix test. The rest
  // of the message is left open.
  EXPECT_EQ(text.rfind("Failed to load trusted devices: ", 0), 0u) << text;
}

TEST(LocalTimeText, TheShortFormatWithSecondsAndNoZone) {
  // The cases cover a 12-hour clock, colon and dot separators, and one language whose two
  // territories differ.
  const struct {
    QLocale::Language language;
    QLocale::Territory territory;
    const char* expected;
  } cases[] = {
      {QLocale::English, QLocale::UnitedStates, "2:05:09 PM"},
      {QLocale::German, QLocale::Germany, "14:05:09"},
      {QLocale::Finnish, QLocale::Finland, "14.05.09"},
      {QLocale::English, QLocale::UnitedKingdom, "14:05:09"},
  };
  for (const auto& c : cases) {
    const QLocale locale(c.language, c.territory);
    const QString format = timeOfDayFormatWithSeconds(locale);
    // In a Qt time format the letter t stands for the time zone.
    EXPECT_FALSE(format.contains(QLatin1Char('t'))) << format.toStdString();
    // 14:05:09 tells the clocks apart, 2 PM against 14, and its single-digit minute and second
    // show that the zeros are kept.
    EXPECT_EQ(locale.toString(QTime(14, 5, 9), format).toStdString(), c.expected) << format.toStdString();
  }
}

}  // namespace
}  // namespace pellimor
