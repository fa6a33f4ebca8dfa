// The Devices tab's Nearby Devices over a real avahi-daemon (on a private
// bus inside a network namespace of its own): hosts advertised on the
// network appear as rows with what they allow, and a click connects.
#include "ShellTestRig.hpp"

#include "AccessibilityBus.hpp"

#include "ChildProcess.hpp"
#include "Pellimor/models/viewer/ZanvoViewerClientSession.hpp"
#include "Pellimor/ui/shell/RootWindow.hpp"
#include "Pellimor/ui/shell/ShellTasks.hpp"

#include <boost/asio/thread_pool.hpp>
#include "support/relay/AvahiSandbox.hpp"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

// Xlib last: its macros (RootWindow, Status) break the headers above.
#include "XvfbServer.hpp"

namespace pellimor::testing {
namespace {

class NearbyDevicesAvahi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (zanvo::testing::requireProgram("avahi-daemon", "avahi-daemon").empty() ||
        zanvo::testing::requireProgram("avahi-publish", "avahi-utils").empty() ||
        zanvo::testing::requireProgram("dbus-daemon", "dbus").empty() ||
        zanvo::testing::requireProgram("ip", "iproute2").empty()) {
      return;
    }
    sandbox_ = new zanvo::testing::AvahiSandbox();
  }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }
  void SetUp() override {
    if (sandbox_ == nullptr) GTEST_SKIP() << "avahi tools missing";
    if (!sandbox_->ready()) GTEST_SKIP() << sandbox_->problem();
  }

  // Advertises a host as the listener does ("_pellimor._tcp" with its TXT
  // record) and waits until the daemon has it.
  std::unique_ptr<zanvo::testing::ChildProcess> publish(const std::string& name, uint16_t port, bool input) {
    const std::string log = (rig.scratch.path() / ("publish-" + std::to_string(port) + ".log")).string();
    auto child = std::make_unique<zanvo::testing::ChildProcess>(
        std::vector<std::string>{zanvo::testing::requireProgram("avahi-publish", "avahi-utils"), "-s", name, "_pellimor._tcp", std::to_string(port), "v=1",
                                 "plat=macos", std::string("input=") + (input ? "1" : "0"), "fp=3FA9-C0D1"},
        log);
    const bool established = rig.pumpUntil(
        [&] {
          std::ifstream in(log);
          std::stringstream text;
          text << in.rdbuf();
          return text.str().find("Established") != std::string::npos;
        },
        std::chrono::seconds(15));
    EXPECT_TRUE(established) << "avahi-publish " << name;
    return child;
  }

  static zanvo::testing::AvahiSandbox* sandbox_;
  ShellRig rig;
};

zanvo::testing::AvahiSandbox* NearbyDevicesAvahi::sandbox_ = nullptr;

TEST_F(NearbyDevicesAvahi, AdvertisedHostsAreListedWithWhatTheyAllow) {
  rig.discoveryFactory = BonjourViewerDiscovery::factory(rig.loop.executor());
  rig.start();
  auto studio = publish("Studio", 5901, true);
  auto kiosk = publish("Kiosk <b>", 5902, false);
  auto root = std::make_unique<RootWindow>(rig.viewer(), rig.server(), RootWindowSlots{});
  root->resize(980, 680);
  root->show();
  root->setSceneActive(true);
  ASSERT_TRUE(rig.pumpUntil([&] { return rig.viewer().discoveredPeers().size() == 2; }, std::chrono::seconds(30)))
      << rig.viewer().discoveredPeers().size() << " peers";
  rig.pump();

  std::map<std::string, std::string> capabilityByName;
  for (auto* row : root->findChildren<QPushButton*>(QRegularExpression(QStringLiteral("^nearbyDevice-")))) {
    capabilityByName[row->findChild<QLabel*>(QStringLiteral("peerName"))->text().toStdString()] =
        row->findChild<QLabel*>(QStringLiteral("peerCapability"))->text().toStdString();
  }
  EXPECT_EQ(capabilityByName, (std::map<std::string, std::string>{{"Studio", "Remote Control"},
                                                                  {"Kiosk <b>", "View Only"}}));
  const QString folder = QDir::currentPath() + QStringLiteral("/shell-screenshots");
  QDir().mkpath(folder);
  root->grab().save(folder + QStringLiteral("/devices-tab-avahi.png"));

  // A click connects to the host's resolved address.
  for (const auto& peer : rig.viewer().discoveredPeers()) {
    if (peer.name != "Studio") continue;
    root->findChild<QPushButton*>(QString::fromStdString("nearbyDevice-" + peer.id))->click();
  }
  rig.pump();
  EXPECT_EQ(rig.viewer().state(), ViewerConnectionState::connecting("Studio"));
  ASSERT_EQ(rig.sessions.size(), 1u);
  ASSERT_EQ(rig.sessions.back()->calls.size(), 1u);
  EXPECT_EQ(rig.sessions.back()->calls[0].rfind("direct ", 0), 0u);
  EXPECT_FALSE(rig.viewer().isDiscoveryRunning()) << "discovery stops while connecting";

  // A host that stops advertising leaves the list once discovery runs again.
  kiosk.reset();
  root->findChild<QPushButton*>(QStringLiteral("connectingCancel"))->click();
  EXPECT_TRUE(rig.pumpUntil([&] { return rig.viewer().discoveredPeers().size() == 1; }, std::chrono::seconds(30)));
  root.reset();
  rig.pump();
}

}  // namespace
}  // namespace pellimor::testing

namespace pellimor::testing {
namespace {

// Whether the host's default native port can be bound here now: pellimor
// shares on it, and another program on this machine may hold it.
bool nativePortIsFree() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5901);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return free;
}

std::optional<std::string> runTool(const std::vector<std::string>& argv) {
  auto result = zanvo::testing::runProgram(argv, std::chrono::seconds(10));
  if (!result || result->first != 0) return std::nullopt;
  return result->second;
}

// pellimor itself shares a private Xvfb (started as a person would, from its
// Session menu); this test's viewer, the real viewer model with the real
// client session in the root window, finds it under Nearby Devices, both
// sides allow the first contact, and the viewer is connected.
TEST_F(NearbyDevicesAvahi, AStartedPellimorIsFoundPairedAndJoined) {
  const std::string xdotool = zanvo::testing::requireProgram("xdotool", "xdotool");
  const std::string import = zanvo::testing::requireProgram("import", "imagemagick");
  if (xdotool.empty() || import.empty()) return;
  if (!nativePortIsFree()) GTEST_SKIP() << "port 5901 is in use on this machine; pellimor shares on it";
  XvfbServer hostDisplay(1280, 800);
  ASSERT_TRUE(hostDisplay.ok());
  QDir().mkpath(QDir::currentPath() + QStringLiteral("/shell-screenshots"));
  boost::asio::thread_pool decode(2);
  rig.discoveryFactory = BonjourViewerDiscovery::factory(rig.loop.executor());
  rig.sessionFactory = ZanvoViewerClientSession::factory(rig.loop.executor(), decode.get_executor());
  rig.start();

  zanvo::testing::TemporaryDirectory hostHome;
  zanvo::testing::ChildProcess host({"/usr/bin/env", "HOME=" + hostHome.path().string(),
                                     "DISPLAY=" + hostDisplay.display(), "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                     "QT_QPA_PLATFORM=xcb", PELLIMOR_APP},
                                    (hostHome.path() / "pellimor.log").string());
  const std::string display = hostDisplay.display();
  // xdotool and import work on the host's display.
  ::setenv("DISPLAY", display.c_str(), 1);
  ASSERT_TRUE(rig.pumpUntil([&] { return runTool({xdotool, "search", "--name", "^Pellimor$"}).has_value(); },
                            std::chrono::seconds(30)));
  // Session ▸ Share Nearby: the fourth entry shown while stopped. The menu
  // is open once a second window of the program shows; a click that lands
  // while the window is still settling is repeated.
  bool menuOpen = false;
  for (int attempt = 0; attempt < 4 && !menuOpen; ++attempt) {
    ASSERT_TRUE(runTool({xdotool, "mousemove", "30", "8", "click", "1"}));
    menuOpen = rig.pumpUntil(
        [&] {
          const auto windows = runTool({xdotool, "search", "--onlyvisible", "--class", "pellimor"});
          return windows && std::count(windows->begin(), windows->end(), '\n') >= 2;
        },
        std::chrono::seconds(4));
  }
  ASSERT_TRUE(menuOpen);
  ASSERT_TRUE(runTool({xdotool, "key", "Down", "Down", "Down", "Down", "Return"}));

  auto root = std::make_unique<RootWindow>(rig.viewer(), rig.server(), RootWindowSlots{});
  root->show();
  root->setSceneActive(true);
  // The other test's advertisements may linger in the daemon's cache.
  std::optional<zanvo::DiscoveredPeer> found;
  ASSERT_TRUE(rig.pumpUntil(
      [&] {
        for (const auto& peer : rig.viewer().discoveredPeers()) {
          if (peer.name != "Studio" && peer.name != "Kiosk <b>") found = peer;
        }
        return found.has_value();
      },
      std::chrono::seconds(40)))
      << "the sharing pellimor is not listed (its screen: shell-screenshots/e2e-host-not-listed.png)"
      << (runTool({import, "-display", display, "-window", "root",
                   (QDir::currentPath() + QStringLiteral("/shell-screenshots/e2e-host-not-listed.png")).toStdString()}),
          "");
  const zanvo::DiscoveredPeer peer = *found;
  rig.pump();
  root->findChild<QPushButton*>(QString::fromStdString("nearbyDevice-" + peer.id))->click();

  // Both sides show a sheet; the host's is answered with Return, as a person would.
  ASSERT_TRUE(rig.pumpUntil([&] { return root->presentedDialog() != nullptr; }, std::chrono::seconds(30)))
      << "no pairing sheet on the viewer; state "
      << (rig.viewer().state().is<ViewerConnectionState::Failed>()
              ? rig.viewer().state().as<ViewerConnectionState::Failed>()->message
              : std::to_string(rig.viewer().state().value.index()));
  const QString viewerCode = root->presentedDialog()->findChild<QLabel*>(QStringLiteral("verificationCode"))->text();
  EXPECT_EQ(viewerCode.size(), 7);
  std::optional<std::string> hostSheet;
  ASSERT_TRUE(rig.pumpUntil(
      [&] { return (hostSheet = runTool({xdotool, "search", "--onlyvisible", "--name", "^Verify Device$"})).has_value(); },
      std::chrono::seconds(30)));
  const QString folder = QDir::currentPath() + QStringLiteral("/shell-screenshots");
  QDir().mkpath(folder);
  runTool({import, "-display", display, "-window", "root", (folder + QStringLiteral("/e2e-host-pairing-sheet.png")).toStdString()});
  root->presentedDialog()->grab().save(folder + QStringLiteral("/e2e-viewer-pairing-sheet.png"));
  const std::string window = hostSheet->substr(0, hostSheet->find('\n'));
  ASSERT_TRUE(runTool({xdotool, "windowfocus", "--sync", window, "key", "Return"}));
  root->presentedDialog()->findChild<QPushButton*>(QStringLiteral("pairingAllow"))->click();
  EXPECT_TRUE(rig.pumpUntil([&] { return rig.viewer().state().is<ViewerConnectionState::Connected>(); },
                            std::chrono::seconds(30)))
      << (rig.viewer().state().is<ViewerConnectionState::Failed>()
              ? rig.viewer().state().as<ViewerConnectionState::Failed>()->message
              : std::string("still waiting"));
  ::unsetenv("DISPLAY");
  startMainTask(rig.loop.executor(), rig.viewer().disconnect());
  rig.pump();
  root.reset();
  rig.pump();
}

// Two pellimor processes, each with a home and a display of its own and
// nothing in common but the network: one shares its desktop from its Session
// menu, the other finds it under Nearby Devices and connects, both show the
// same code in their "Verify Device" sheets, both allow, and the viewer's
// session window comes up. Both are read and driven from outside through
// their accessibility trees, as a screen reader would.
TEST_F(NearbyDevicesAvahi, TwoStartedPellimorsPairAndConnect) {
  const std::string import = zanvo::testing::requireProgram("import", "imagemagick");
  if (import.empty()) return;
  if (!nativePortIsFree()) GTEST_SKIP() << "port 5901 is in use on this machine; pellimor shares on it";
  zanvo::testing::TemporaryDirectory busFolder;
  AccessibilityBus accessibility(busFolder.path());
  if (!accessibility.ready()) GTEST_SKIP() << "AT-SPI is unavailable: " << accessibility.problem();
  XvfbServer hostDisplay(1280, 800);
  XvfbServer viewerDisplay(1280, 800);
  ASSERT_TRUE(hostDisplay.ok() && viewerDisplay.ok());
  const std::filesystem::path folder = std::filesystem::current_path() / "shell-screenshots";
  std::filesystem::create_directories(folder);
  auto screenshot = [&](const XvfbServer& display, const std::string& name) {
    runTool({import, "-display", display.display(), "-window", "root", (folder / name).string()});
  };

  zanvo::testing::TemporaryDirectory hostHome, viewerHome;
  auto start = [&](const zanvo::testing::TemporaryDirectory& home, const XvfbServer& display) {
    const auto& h = home.path();
    std::filesystem::create_directories(h / "runtime");
    std::filesystem::permissions(h / "runtime", std::filesystem::perms::owner_all);
    std::vector<std::string> argv{"/usr/bin/env", "HOME=" + h.string(), "XDG_DATA_HOME=" + (h / ".local/share").string(),
                                  "XDG_CONFIG_HOME=" + (h / ".config").string(),
                                  "XDG_CACHE_HOME=" + (h / ".cache").string(),
                                  "XDG_RUNTIME_DIR=" + (h / "runtime").string(), "DISPLAY=" + display.display(),
                                  "QT_QPA_PLATFORM=xcb"};
    for (const auto& entry : accessibility.programEnvironment()) argv.push_back(entry);
    argv.push_back(PELLIMOR_APP);
    return std::make_unique<zanvo::testing::ChildProcess>(argv, (h / "pellimor.log").string());
  };
  auto host = start(hostHome, hostDisplay);
  auto viewer = start(viewerHome, viewerDisplay);

  // Waits until `probe` finds what it looks for in the process's tree.
  auto waitFor = [&](const zanvo::testing::ChildProcess& process,
                     const std::function<std::optional<AccessibleElement>(const AccessibleElement&)>& probe,
                     std::chrono::seconds limit) -> std::optional<AccessibleElement> {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto app = accessibility.application(process.pid())) {
        if (auto found = probe(*app)) return found;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::nullopt;
  };
  auto menuItem = [](const std::string& name, bool enabled) {
    return [name, enabled](const AccessibleElement& app) -> std::optional<AccessibleElement> {
      auto item = app.find("menu item", name);
      if (item && item->enabled() == enabled) return item;
      return std::nullopt;
    };
  };

  // Session ▸ Share Nearby on the host.
  const auto share = waitFor(*host, menuItem("Share Nearby", true), std::chrono::seconds(60));
  ASSERT_TRUE(share) << "no enabled Share Nearby in the host's Session menu (" << hostHome.path() << "/pellimor.log)";
  ASSERT_TRUE(share->press());
  ASSERT_TRUE(waitFor(*host, menuItem("Stop Sharing", true), std::chrono::seconds(30)))
      << "the host did not start sharing";

  // The viewer's Nearby Devices row for it: the other test's advertisements
  // may linger in the daemon's cache.
  const auto row = waitFor(
      *viewer,
      [](const AccessibleElement& app) {
        return app.find([](const AccessibleElement& e) {
          if (e.role() != "push button") return false;
          const std::string capability = e.description();
          const std::string name = e.name();
          return (capability == "Remote Control" || capability == "View Only") && name != "Studio" &&
                 name != "Kiosk <b>" && e.showing();
        });
      },
      std::chrono::seconds(60));
  if (!row) screenshot(viewerDisplay, "e2e-two-viewer-no-host.png");
  ASSERT_TRUE(row) << "the sharing pellimor is not under the viewer's Nearby Devices (shell-screenshots/e2e-two-viewer-no-host.png)";
  ASSERT_TRUE(row->press());

  // Both sheets show the code, read from each process.
  auto codeLabel = [](const AccessibleElement& app) -> std::optional<AccessibleElement> {
    auto label = app.find("label", "Verification code");
    if (label && label->showing()) return label;
    return std::nullopt;
  };
  const auto viewerCode = waitFor(*viewer, codeLabel, std::chrono::seconds(60));
  const auto hostCode = waitFor(*host, codeLabel, std::chrono::seconds(60));
  screenshot(hostDisplay, "e2e-two-host-pairing-sheet.png");
  screenshot(viewerDisplay, "e2e-two-viewer-pairing-sheet.png");
  ASSERT_TRUE(viewerCode) << "no pairing sheet on the viewer";
  ASSERT_TRUE(hostCode) << "no pairing sheet on the host";
  // Qt exposes no label's shown text over AT-SPI; the code box's accessible
  // value is the code as a screen reader speaks it, digit by digit.
  const std::string code = viewerCode->description();
  EXPECT_TRUE(std::regex_match(code, std::regex("([0-9], ){5}[0-9]"))) << "\"" << code << "\"";
  EXPECT_EQ(hostCode->description(), code);

  // Allow on both sides, and the viewer's session window comes up.
  auto shownButton = [](const std::string& name) {
    return [name](const AccessibleElement& app) -> std::optional<AccessibleElement> {
      auto button = app.find("push button", name);
      if (button && button->showing()) return button;
      return std::nullopt;
    };
  };
  const auto hostAllow = waitFor(*host, shownButton("Allow"), std::chrono::seconds(10));
  const auto viewerAllow = waitFor(*viewer, shownButton("Allow"), std::chrono::seconds(10));
  ASSERT_TRUE(hostAllow && viewerAllow);
  ASSERT_TRUE(hostAllow->press());
  ASSERT_TRUE(viewerAllow->press());
  // The session window's heads-up display has a Controls button.
  const auto sessionControls = waitFor(*viewer, shownButton("Controls"), std::chrono::seconds(60));
  if (!sessionControls) screenshot(viewerDisplay, "e2e-two-viewer-not-connected.png");
  ASSERT_TRUE(sessionControls) << "the viewer's session window did not come up (shell-screenshots/e2e-two-viewer-not-connected.png)";
  // Disconnect is enabled only while the viewer is connected.
  EXPECT_TRUE(waitFor(*viewer, menuItem("Disconnect", true), std::chrono::seconds(10)));
  screenshot(viewerDisplay, "e2e-two-viewer-connected.png");
  viewer.reset();
  host.reset();
}

}  // namespace
}  // namespace pellimor::testing
