// The Devices tab's Nearby Devices over a real avahi-daemon (on a private
// bus inside a network namespace of its own): hosts advertised on the
// network appear as rows with what they allow, and a click connects.
#include "ShellTestRig.hpp"

#include "ChildProcess.hpp"
#include "Pellimor/ui/shell/RootWindow.hpp"
#include "support/relay/AvahiSandbox.hpp"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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
