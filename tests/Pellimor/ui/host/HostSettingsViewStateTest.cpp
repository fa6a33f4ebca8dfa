// Screen & Control, the viewers, the activity log and the Trusted pane as
// view states.
#include "Pellimor/ui/host/HostActivityViewState.hpp"
#include "Pellimor/ui/host/HostSettingsViewState.hpp"
#include "Pellimor/ui/host/TrustedDevicesViewState.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>

namespace pellimor {
namespace {

// An empty result from portToStore means two things: the text is no port from 1 to 65535, or it
// names the port already held. Whitespace at either end is dropped and one leading plus is
// accepted, so "+5902" gives 5902 while "++5902" and "+-5902" give nothing.
TEST(PortText, EditsStoreOnlyADifferentValidPort) {
  const struct {
    const char* text;
    std::optional<uint16_t> stored;
  } cases[] = {
      {"+5902", 5902},  {" 5902\n", 5902}, {"5902", 5902},   {"\t65535 ", 65535}, {"1", 1},
      {"0", {}},        {"-1", {}},        {"65536", {}},    {"59a", {}},         {"", {}},
      {"   ", {}},      {"+", {}},         {"++5902", {}},   {"+-5902", {}},      {"5 902", {}},
      {"0x10", {}},     {"99999999999999999999", {}},        {"5901", {}} /* the value held */,
  };
  // Each row is tried against a held port of 5901, which is why "5901" stores nothing. 65536 and
  // the twenty-digit number have to be refused by a range check: cut down to sixteen bits, 65536
  // would turn into port 0.
  for (const auto& c : cases) EXPECT_EQ(portToStore(c.text, 5901), c.stored) << '"' << c.text << '"';
  EXPECT_EQ(portText(5901), "5901");
  EXPECT_EQ(portText(65535), "65535");
}

// The first argument is the requested display and the second the active one. With 7 requested and
// 3 active the picker shows 7, so it keeps the person's choice while capture is still on the old
// display.
TEST(DisplaySelection, ARequestedDisplayWinsOverTheActiveOne) {
  EXPECT_EQ(displaySelection(7u, 3u), 7u);
  EXPECT_EQ(displaySelection(std::nullopt, 3u), 3u);
  EXPECT_EQ(displaySelection(std::nullopt, std::nullopt), std::nullopt);
}

// Everything but the lifecycle and the shared folder stays at its default, and the tests below
// rely on those defaults, such as listen port 5901 and remote input allowed.
ScreenControlInput input(MacHostLifecycleState lifecycle) {
  ScreenControlInput in;
  in.lifecycle = lifecycle;
  in.settings.sharedFolderURL = "/home/ann/Downloads/Pellimor Shared";
  return in;
}

// The advanced group depends on the lifecycle alone, but the relay address also needs remote
// access to be off. The second row separates the two: stopped with remote access on leaves the
// group editable and locks the address.
TEST(ScreenControlViewState, TheAdvancedGroupIsEditableOnlyWhileStopped) {
  const struct {
    MacHostLifecycleState lifecycle;
    bool remoteAccess;
    bool advanced, relay;
  } cases[] = {
      {MacHostLifecycleState::stopped(), false, true, true},
      {MacHostLifecycleState::stopped(), true, true, false},
      {MacHostLifecycleState::starting({}), false, false, false},
      {MacHostLifecycleState::running(true), false, false, false},
      {MacHostLifecycleState::running(false), false, false, false},
      {MacHostLifecycleState::stopping(), false, false, false},
  };
  for (const auto& c : cases) {
    auto in = input(c.lifecycle);
    in.isRemoteAccessEnabled = c.remoteAccess;
    const auto state = screenControlState(in);
    EXPECT_EQ(state.advancedEnabled, c.advanced) << int(c.lifecycle.kind);
    EXPECT_EQ(state.relayAddressEnabled, c.relay) << int(c.lifecycle.kind) << c.remoteAccess;
  }
}

TEST(ScreenControlViewState, RowsAppearWithWhatTheyShow) {
  auto in = input(MacHostLifecycleState::running(true));
  auto state = screenControlState(in);
  // The display row depends on the list of displays, not on sharing: the host is already running
  // here and the row is still hidden.
  EXPECT_FALSE(state.showsDisplayRow) << "no display enumerated yet";
  EXPECT_TRUE(state.allowControl);
  EXPECT_FALSE(state.showsVeNCryptPort);
  // The title names the VeNCrypt port even while interop is off, here the default 5900. The port
  // field itself appears only once interop is enabled.
  EXPECT_EQ(state.interopToggleTitle, "Enable VeNCrypt X.509 Interop (Port 5900)");
  EXPECT_FALSE(state.showsFolderRow);
  EXPECT_EQ(state.listenPortText, "5901");

  in.availableDisplays = {MacDisplayInfo{11, 640, 480, {}, 1.0, "Main Display (640\u00D7480)"},
                          MacDisplayInfo{12, 800, 600, {}, 1.0, "Display 2 (800\u00D7600)"}};
  // Active display 11 and requested display 12 differ on purpose. That difference makes the switch
  // progress show, and the selection is already the requested 12.
  in.activeDisplayID = 11;
  in.requestedDisplayID = 12;
  in.settings.enableVeNCryptInterop = true;
  in.settings.vencryptPort = 5999;
  in.settings.fileTransferPolicy = zanvo::FileTransferPolicy::downloadOnly;
  state = screenControlState(in);
  EXPECT_TRUE(state.showsDisplayRow);
  ASSERT_EQ(state.displays.size(), 2u);
  EXPECT_EQ(state.displays[1].title, "Display 2 (800\u00D7600)");
  EXPECT_EQ(state.selectedDisplay, 12u);
  EXPECT_TRUE(state.showsSwitchProgress);
  EXPECT_TRUE(state.showsVeNCryptPort);
  EXPECT_EQ(state.vencryptPortText, "5999");
  EXPECT_EQ(state.interopToggleTitle, "Enable VeNCrypt X.509 Interop (Port 5999)");
  EXPECT_TRUE(state.showsFolderRow);
  EXPECT_EQ(state.folderPath, "/home/ann/Downloads/Pellimor Shared");
  // The folder row is needed for download-only as well as for read and write access; with the
  // default policy it was hidden above.
  in.settings.fileTransferPolicy = zanvo::FileTransferPolicy::readWrite;
  EXPECT_TRUE(screenControlState(in).showsFolderRow);
}

// Each call draws a random id, so two clients with the same name and transport still differ.
zanvo::ActiveClientInfo client(std::string name, std::string transport) {
  return zanvo::ActiveClientInfo(boost::uuids::random_generator()(), std::move(name), {}, {}, true,
                                 zanvo::ClipboardPolicy::off, std::move(transport));
}

TEST(ViewersViewState, TitleFollowsTheCountAndRowsTheList) {
  EXPECT_FALSE(viewersSectionState({}).shown);
  const auto one = viewersSectionState({client("Ann's Laptop", "TLS 1.3")});
  EXPECT_TRUE(one.shown);
  EXPECT_EQ(one.title, "Viewers (1)");
  // The clients are kept in a variable because their ids are random: the second row's id can only
  // be checked against the vector that produced it.
  const auto clients = std::vector{client("Ann", "E2EE Relay"), client("VeNCrypt Client", "VeNCrypt X509")};
  const auto two = viewersSectionState(clients);
  EXPECT_EQ(two.title, "Viewers (2)");
  ASSERT_EQ(two.rows.size(), 2u);
  EXPECT_EQ(two.rows[1].id, clients[1].id);
  EXPECT_EQ(two.rows[1].name, "VeNCrypt Client");
  EXPECT_EQ(two.rows[1].transportBadge, "VeNCrypt X509");
}

TEST(ActivityLogViewState, ShowsTheFifteenNewest) {
  std::vector<AuditLogEntry> log;
  for (int i = 0; i < 20; ++i) log.push_back({boost::uuids::random_generator()(), {}, "line " + std::to_string(i)});
  const auto rows = activityLogRows(log);
  ASSERT_EQ(rows.size(), 15u);
  EXPECT_EQ(rows.front().message, "line 0") << "newest first, as the log keeps them";
  EXPECT_EQ(rows.back().message, "line 14");
  log.resize(3);
  EXPECT_EQ(activityLogRows(log).size(), 3u);
  EXPECT_TRUE(activityLogRows({}).empty());
}

TEST(TrustedDevicesViewState, ShowsShortCodesAndCopiesTheColonForm) {
  // Eight chosen digits and 56 times 'a' make the 64 hex digits of a fingerprint. The short code
  // is the first eight in upper case, split four and four.
  const zanvo::DeviceFingerprint own("3fa9c0d1" + std::string(56, 'a'));
  auto state = trustedDevicesState(own, {}, std::nullopt);
  EXPECT_EQ(state.thisDeviceShortCode, "3FA9-C0D1");
  // 47 characters are sixteen two-digit pairs with fifteen colons between them (32 + 15), so the
  // copied text covers the first half of the fingerprint.
  EXPECT_EQ(state.thisDeviceCopyText.size(), 47u);
  EXPECT_EQ(state.thisDeviceCopyText.substr(0, 12), "3F:A9:C0:D1:");
  EXPECT_TRUE(state.showsEmptyState);

  zanvo::TrustedPeer peer;
  peer.fingerprint = zanvo::DeviceFingerprint(std::string(64, 'b'));
  // The name contains markup and must come through unchanged: the view state does no escaping, so
  // whatever draws it has to treat it as plain text.
  peer.displayName = "Bob's <i>Mac</i>";
  state = trustedDevicesState(own, {peer}, std::string("Failed to save trusted devices"));
  EXPECT_FALSE(state.showsEmptyState);
  ASSERT_EQ(state.peers.size(), 1u);
  EXPECT_EQ(state.peers[0].displayName, "Bob's <i>Mac</i>");
  EXPECT_EQ(state.peers[0].displayString, "BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB:BB");
  EXPECT_EQ(state.warning, "Failed to save trusted devices");
}

}  // namespace
}  // namespace pellimor
