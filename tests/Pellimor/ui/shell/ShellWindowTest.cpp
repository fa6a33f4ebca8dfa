// Start-up and the main window as a person meets them: the sidebar, the
// Session menu, the tray panel and the failure view, over the real models.
#include "ShellTestRig.hpp"

#include "Pellimor/ui/shell/DevicesTab.hpp"
#include "Pellimor/ui/shell/MainWindow.hpp"
#include "Pellimor/ui/shell/RootWindow.hpp"
#include "Pellimor/ui/shell/ShellWidgets.hpp"
#include "ZanvoIdentity/IdentityError.hpp"

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace pellimor::testing {
namespace {

// Searches all descendants, but only for QLabel; a name that is absent or belongs to another
// widget type gives "<missing>", which fails a comparison readably where a null pointer would
// crash.
QString text(QWidget* root, const char* name) {
  auto* label = root->findChild<QLabel*>(QString::fromLatin1(name));
  return label ? label->text() : QStringLiteral("<missing>");
}

// Collects what a person would see in menu order. Disabled entries are included, which is why
// Disconnect is listed even with no connection.
std::vector<std::string> shownSessionItems(MainWindow& window) {
  std::vector<std::string> out;
  for (QAction* action : window.sessionMenu()->actions()) {
    if (!action->isSeparator() && action->isVisible()) out.push_back(action->text().toStdString());
  }
  return out;
}

// The window holds plain pointers to the rig's models, so it must be gone before them. The rig is
// declared first and therefore destroyed last.
class ShellWindowTest : public ::testing::Test {
 protected:
  ShellRig rig;
  int quits = 0;
  std::unique_ptr<MainWindow> window;

  // Call this after start-up has filled rig.models: the pointers are read once, and either may be
  // null when start-up failed. The quit callback only counts, so that a click on Quit does not end
  // the test program.
  void open() {
    window = std::make_unique<MainWindow>(rig.models.viewer.get(), rig.models.server.get(), rig.models.startupFailure,
                                          RootWindowSlots{}, [this] { ++quits; });
    window->show();
    rig.pump();
  }
  ~ShellWindowTest() override {
    // Resetting here and not in the member destructor allows a pump in between, which runs
    // deferred deletions and pending handlers while the models are still alive.
    window.reset();
    rig.pump();
  }
};

TEST_F(ShellWindowTest, StartUpShowsTheSidebarTheSessionMenuAndTheTrayPanel) {
  rig.start();
  // Fatal, because open() and the checks below rely on both models.
  ASSERT_TRUE(rig.models.viewer && rig.models.server);
  EXPECT_FALSE(rig.models.startupFailure);
  open();
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Pellimor"));
  auto* sidebar = window->findChild<QListWidget*>(QStringLiteral("sidebar"));
  ASSERT_NE(sidebar, nullptr);
  // Fatal as well: item() returns null for a missing row, and the next lines dereference it.
  ASSERT_EQ(sidebar->count(), 3);
  EXPECT_EQ(sidebar->item(0)->text(), QStringLiteral("Devices"));
  EXPECT_EQ(sidebar->item(1)->text(), QStringLiteral("Share This Mac"));
  EXPECT_EQ(sidebar->item(2)->text(), QStringLiteral("Trusted"));
  EXPECT_EQ(window->sessionMenu()->title(), QStringLiteral("Session"));
  EXPECT_EQ(shownSessionItems(*window), (std::vector<std::string>{"Connect", "Share This Mac", "Trusted", "Share Nearby",
                                                                  "Disconnect", "Refresh"}));
  // The entry is shown but cannot be used until there is a connection.
  EXPECT_FALSE(window->sessionAction(ShellCommand::disconnect)->isEnabled());
  EXPECT_EQ(window->traySymbol(), "display");

  QWidget* panel = window->trayPanel();
  panel->show();
  rig.pump();
  EXPECT_EQ(text(panel, "statusTitle"), QStringLiteral("Sharing Off"));
  EXPECT_EQ(text(panel, "viewersCount"), QStringLiteral("0"));
  auto* fingerprint = panel->findChild<QToolButton*>(QStringLiteral("fingerprintButton"));
  const QString shortCode = QString::fromStdString(rig.identity->fingerprint().shortFingerprint());
  EXPECT_EQ(fingerprint->text(), shortCode);
  EXPECT_EQ(shortCode.size(), 9);
  // The copy puts the short code on the clipboard and marks it for a while.
  fingerprint->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), shortCode);
  EXPECT_EQ(fingerprint->property("symbol").toString(), QStringLiteral("checkmark"));
  // The symbol goes back on a timer, so real time has to pass; pumpUntil keeps both Qt and the
  // loop running meanwhile.
  EXPECT_TRUE(rig.pumpUntil([&] { return fingerprint->property("symbol").toString() == QStringLiteral("doc.on.doc"); },
                            std::chrono::seconds(5)));
  panel->hide();
}

TEST_F(ShellWindowTest, TheSessionMenuAndTrayFollowTheHostsLifeCycle) {
  rig.start();
  open();
  QWidget* panel = window->trayPanel();
  auto share = panel->findChild<QPushButton*>(QStringLiteral("shareNearby"));
  auto stop = panel->findChild<QPushButton*>(QStringLiteral("stopSharing"));
  ASSERT_TRUE(share && stop);
  EXPECT_TRUE(share->isEnabled());
  // isHidden() tells whether the button itself was hidden. isVisible() would be false for each
  // button here, because the panel is never shown in this test.
  EXPECT_TRUE(stop->isHidden());

  window->runCommand(ShellCommand::startSharing);
  // Starting goes through asynchronous steps, so the state is awaited, not read right after the
  // command. On a timeout the model's last error is printed.
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.server().lifecycle().isRunningWithCapture(); }))
      << rig.server().lastError().value_or("no error");
  // Stop Sharing takes the place of Share Nearby; the other entries keep their positions.
  EXPECT_EQ(shownSessionItems(*window), (std::vector<std::string>{"Connect", "Share This Mac", "Trusted", "Stop Sharing",
                                                                  "Disconnect", "Refresh"}));
  EXPECT_EQ(window->sessionAction(ShellCommand::stopSharing)->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+K")));
  EXPECT_EQ(text(panel, "statusTitle"), QStringLiteral("Sharing"));
  EXPECT_FALSE(stop->isHidden());
  EXPECT_TRUE(share->isHidden());
  EXPECT_EQ(window->traySymbol(), "antenna.radiowaves.left.and.right");

  // Capture stops on its own: paused, with Resume above Stop.
  rig.backend->streams.back()->onStopped(CaptureTerminationReason::failed("monitor gone"));
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.server().lifecycle() == MacHostLifecycleState::running(false); }));
  EXPECT_TRUE(window->sessionAction(ShellCommand::resumeSharing)->isVisible());
  EXPECT_FALSE(panel->findChild<QPushButton*>(QStringLiteral("resumeSharing"))->isHidden());
  EXPECT_EQ(panel->findChild<QLabel*>(QStringLiteral("statusSymbol"))->property("tint").toString(),
            QStringLiteral("orange"));
  EXPECT_EQ(window->traySymbol(), "pause.circle");

  // Stops from the paused state, so this also covers leaving it without resuming. The menu must
  // then be back to its list from before sharing.
  stop->click();
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.server().lifecycle() == MacHostLifecycleState::stopped(); }));
  EXPECT_EQ(shownSessionItems(*window), (std::vector<std::string>{"Connect", "Share This Mac", "Trusted", "Share Nearby",
                                                                  "Disconnect", "Refresh"}));
}

TEST_F(ShellWindowTest, AFailedBootstrapShowsTheFailureAndMakesNoModel) {
  auto steps = rig.startupSteps();
  // Replaces one step of the rig's set. start() would build a new set and lose the change, so
  // startApplication is called directly.
  steps.bootstrapIdentity = [](const std::string&) -> zanvo::DeviceIdentityBootstrap {
    throw zanvo::IdentityError::keyGenerationFailed("unknown");
  };
  rig.models = startApplication(steps);
  EXPECT_FALSE(rig.models.viewer);
  EXPECT_FALSE(rig.models.server);
  // Both counters only ever go up, so a sum of 0 means neither factory was called.
  EXPECT_EQ(rig.viewersMade + rig.serversMade, 0);
  ASSERT_TRUE(rig.models.startupFailure);
  open();
  // There is no root window without models, so selectedTab() is asked of the main window below.
  EXPECT_EQ(window->rootWindow(), nullptr);
  EXPECT_EQ(text(window.get(), "startupFailureTitle"), QStringLiteral("Can\u2019t Set Up Device"));
  EXPECT_EQ(text(window.get(), "startupFailureDescription"),
            QStringLiteral("Failed to generate P-256 device key: unknown"));
  EXPECT_EQ(window->traySymbol(), "exclamationmark.triangle");
  EXPECT_EQ(text(window->trayPanel(), "startupFailureText"),
            QStringLiteral("Failed to generate P-256 device key: unknown"));
  // With no host and no viewer, the sharing entry and Disconnect are hidden, not merely disabled;
  // the tabs and Refresh remain.
  EXPECT_EQ(shownSessionItems(*window), (std::vector<std::string>{"Connect", "Share This Mac", "Trusted", "Refresh"}));
  // The tab commands still change the stored tab; Refresh does nothing.
  window->sessionAction(ShellCommand::selectTrust)->trigger();
  EXPECT_EQ(window->selectedTab(), MacSidebarTab::trust);
  window->sessionAction(ShellCommand::refresh)->trigger();
  auto* quit = window->findChild<QPushButton*>(QStringLiteral("startupFailureQuit"));
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->text(), QStringLiteral("Quit Pellimor"));
  quit->click();
  EXPECT_EQ(quits, 1);
}

TEST_F(ShellWindowTest, ATrustStoreThatCannotBePlacedIsShownNotACrash) {
  auto steps = rig.startupSteps();
  steps.trustStoreLocation = [] {
    zanvo::TrustStore::HomeEnvironment relative;
    // A relative home gives no usable place for the store. Start-up is expected to turn that into
    // a warning and still make both models.
    relative.home = "relative/home";
    return zanvo::TrustStore::defaultStorageURL(relative);
  };
  rig.models = startApplication(steps);
  ASSERT_TRUE(rig.models.viewer && rig.models.server);
  rig.pump();
  ASSERT_TRUE(rig.viewer().persistenceWarning());
  // rfind with position 0 tests for a prefix only, which leaves the wording of the cause after it
  // open.
  EXPECT_EQ(rig.viewer().persistenceWarning()->rfind("Trust store open failed: ", 0), 0u)
      << *rig.viewer().persistenceWarning();
  EXPECT_EQ(rig.server().persistenceWarning(), rig.viewer().persistenceWarning());
  open();
  auto* banner = window->findChild<Banner*>(QStringLiteral("warningBanner"));
  ASSERT_NE(banner, nullptr);
  EXPECT_TRUE(banner->isVisible());
  EXPECT_EQ(banner->message().toStdString(), *rig.viewer().persistenceWarning());
  // Dismissing clears the model's warning.
  banner->findChild<QToolButton*>(QStringLiteral("bannerDismiss"))->click();
  // Lets the banner catch up with the model before both are checked.
  rig.pump();
  EXPECT_FALSE(rig.viewer().persistenceWarning());
  EXPECT_FALSE(banner->isVisible());
}

TEST_F(ShellWindowTest, TheSessionMenuSelectsTabsAndTheSidebarFollows) {
  rig.start();
  open();
  auto* sidebar = window->findChild<QListWidget*>(QStringLiteral("sidebar"));
  // A real key press, so the shortcut itself is tested: Ctrl+3 selects the third tab, which is row
  // 2.
  QTest::keyClick(window.get(), Qt::Key_3, Qt::ControlModifier);
  rig.pump();
  EXPECT_EQ(window->rootWindow()->selectedTab(), MacSidebarTab::trust);
  EXPECT_EQ(sidebar->currentRow(), 2);
  window->runCommand(ShellCommand::selectHost);
  EXPECT_EQ(sidebar->currentRow(), 1);
  // The opposite direction: a choice in the sidebar must reach the window's stored tab, as a menu
  // command must reach the sidebar.
  sidebar->setCurrentRow(0);
  EXPECT_EQ(window->selectedTab(), MacSidebarTab::connect);
}

}  // namespace
}  // namespace pellimor::testing

namespace pellimor::testing {
namespace {

// The image scaled to a coarse grid of grey levels: what a layout change
// moves, while antialiasing and font hinting wash out.
std::vector<int> coarse(const QImage& image) {
  // Ignoring the aspect ratio gives 49 by 34 cells, 1666 in all, for an image of any size, so two
  // results can be compared index by index. For a 980 by 680 window one cell covers 20 by 20
  // pixels.
  const QImage small = image.convertToFormat(QImage::Format_Grayscale8)
                           .scaled(49, 34, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  std::vector<int> out;
  for (int y = 0; y < small.height(); ++y) {
    for (int x = 0; x < small.width(); ++x) out.push_back(qGray(small.pixel(x, y)));
  }
  return out;
}

TEST_F(ShellWindowTest, TheMainWindowLooksLikeItsReference) {
  rig.start();
  open();
  window->resize(980, 680);
  rig.pump();
  const QImage shot = window->grab().toImage();
  const QString folder = QDir::currentPath() + QStringLiteral("/shell-screenshots");
  QDir().mkpath(folder);
  // Saved before the comparison, so the picture is there to look at when the test fails.
  ASSERT_TRUE(shot.save(folder + QStringLiteral("/main-window.png")));
  QWidget* panel = window->trayPanel();
  // The panel has not been shown, so it is given its layout's size before it is grabbed.
  panel->adjustSize();
  ASSERT_TRUE(panel->grab().save(folder + QStringLiteral("/tray-panel.png")));

  const auto referencePath = zanvo::testing::sourceDir() / "docs" / "main-window.png";
  QImage reference(QString::fromStdString(referencePath.string()));
  ASSERT_FALSE(reference.isNull()) << referencePath;
  // Not fatal: the grids below have equal length even if the sizes differ, so the loop stays in
  // range and reports its count too.
  EXPECT_EQ(reference.size(), shot.size());
  const auto a = coarse(shot);
  const auto b = coarse(reference);
  // A cell counts when its grey level differs by more than 40 of 255. The limit is 1666 / 50 = 33
  // in whole numbers, so 32 differing cells pass and 33 fail.
  int far = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::abs(a[i] - b[i]) > 40) ++far;
  }
  // A moved or missing block changes many cells; text rendering few.
  EXPECT_LT(far, static_cast<int>(a.size() / 50)) << far << " of " << a.size() << " cells differ";
}

}  // namespace
}  // namespace pellimor::testing
