// The Devices tab's, the sheets' and the launch's rules as tables.
#include "Pellimor/ui/shell/state/DevicesTabState.hpp"
#include "Pellimor/ui/shell/state/LaunchArguments.hpp"
#include "Pellimor/ui/shell/state/MacSidebarTab.hpp"
#include "Pellimor/ui/shell/state/SheetContentState.hpp"

#include <gtest/gtest.h>

namespace pellimor {
namespace {

// Peers differ only in id, name, platform and remote input; the address and the last field are the
// same for each, so a test on rows cannot depend on them.
zanvo::DiscoveredPeer peer(std::string id, zanvo::ZanvoPlatform platform, bool remoteInput) {
  zanvo::NetworkEndpoint::HostPort target{"192.0.2.1", 5901};
  return zanvo::DiscoveredPeer{id, "Name " + id, zanvo::NetworkEndpoint{target}, platform, remoteInput, "AAAA"};
}

// The connect tab is the one titled "Devices". One accepted case comes first, and each refusal
// after it changes a single argument, so a failure points at the condition that broke.
TEST(DevicesTab, DiscoveryRunsOnlyWhenActiveOnDevicesAndDisconnected) {
  const auto disconnected = ViewerConnectionState::disconnected();
  EXPECT_TRUE(shouldRunDiscovery(true, MacSidebarTab::connect, disconnected));
  EXPECT_FALSE(shouldRunDiscovery(false, MacSidebarTab::connect, disconnected));
  EXPECT_FALSE(shouldRunDiscovery(true, MacSidebarTab::trust, disconnected));
  EXPECT_FALSE(shouldRunDiscovery(true, MacSidebarTab::host, disconnected));
  // A failed attempt counts as not disconnected: discovery stays off until the state really
  // returns to disconnected.
  for (const auto& state : {ViewerConnectionState::connecting("x"), ViewerConnectionState::failed("y"),
                            ViewerConnectionState::connected("z", zanvo::ZanvoPlatform::macOS, true)}) {
    EXPECT_FALSE(shouldRunDiscovery(true, MacSidebarTab::connect, state));
  }
}

TEST(DevicesTab, DiscoveryStatus) {
  using K = DiscoveryStatusView::Kind;
  // Idle already reads as looking, so the view does not flicker between two texts when the search
  // begins. The state's own message goes into the fourth field, and the last field is true for the
  // failed state alone.
  EXPECT_EQ(discoveryStatusView(BonjourDiscoveryState::idle()),
            (DiscoveryStatusView{K::looking, "Looking for devices…", "wifi", "", false}));
  EXPECT_EQ(discoveryStatusView(BonjourDiscoveryState::searching()), discoveryStatusView(BonjourDiscoveryState::idle()));
  EXPECT_EQ(discoveryStatusView(BonjourDiscoveryState::waiting("No network")),
            (DiscoveryStatusView{K::waiting, "Waiting for network access", "wifi", "No network", false}));
  EXPECT_EQ(discoveryStatusView(BonjourDiscoveryState::failed("Daemon not running")),
            (DiscoveryStatusView{K::failed, "Discovery unavailable", "wifi.exclamationmark", "Daemon not running", true}));
}

TEST(DevicesTab, RowsSymbolsAndDividers) {
  // A divider belongs between rows, so a single row has none.
  const auto one = nearbyDeviceRows({peer("a", zanvo::ZanvoPlatform::macOS, true)});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(one[0].dividerAfter);
  EXPECT_EQ(one[0].platformSymbol, "desktopcomputer");
  EXPECT_EQ(one[0].capabilityText, "Remote Control");
  EXPECT_EQ(one[0].capabilitySymbol, "cursorarrow.click");

  // The middle peer differs from the first in both platform and remote input, which brings out the
  // other symbol and the other capability. Dividers follow position alone: true, true, and false
  // for the last row.
  const auto three = nearbyDeviceRows({peer("a", zanvo::ZanvoPlatform::macOS, true),
                                       peer("b", zanvo::ZanvoPlatform::iOS, false),
                                       peer("c", zanvo::ZanvoPlatform::macOS, false)});
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ((std::vector<bool>{three[0].dividerAfter, three[1].dividerAfter, three[2].dividerAfter}),
            (std::vector<bool>{true, true, false}));
  EXPECT_EQ(three[1].platformSymbol, "iphone");
  EXPECT_EQ(three[1].capabilityText, "View Only");
  EXPECT_EQ(three[1].capabilitySymbol, "eye");
  EXPECT_TRUE(nearbyDeviceRows({}).empty());
}

TEST(DevicesTab, BarsBannersAndMenu) {
  // Each text exists for its own state and is absent, not empty, for another, so the caller can
  // decide from the optional whether to show the bar or banner.
  EXPECT_EQ(connectingBarText(ViewerConnectionState::connecting("Studio")), "Connecting to Studio…");
  EXPECT_EQ(connectingBarText(ViewerConnectionState::disconnected()), std::nullopt);
  EXPECT_EQ(errorBannerText(ViewerConnectionState::failed("Refused")), "Refused");
  EXPECT_EQ(errorBannerText(ViewerConnectionState::connecting("x")), std::nullopt);

  auto titles = [](bool downloads) {
    std::vector<std::string> out;
    for (const auto& entry : optionsMenuEntries(downloads)) out.push_back(entry.title);
    return out;
  };
  // Downloads is put in front of the fixed entries; their order does not change with the flag.
  EXPECT_EQ(titles(false), (std::vector<std::string>{"Refresh", "Connect with Code…", "Advanced…"}));
  EXPECT_EQ(titles(true), (std::vector<std::string>{"Downloads", "Refresh", "Connect with Code…", "Advanced…"}));
}

TEST(PairingSheet, SpokenCode) {
  // The space between the groups is dropped and each digit stands alone, so "123 456" is read as
  // six digits and not as two numbers. An empty code gives an empty text with no stray separator.
  EXPECT_EQ(spokenVerificationCode("123 456"), "1, 2, 3, 4, 5, 6");
  EXPECT_EQ(spokenVerificationCode(""), "");
}

// Each case edits a fresh copy of one draft and checks validity and footer separately, since two
// functions compute them and they must agree. The footer's flag is false for a hint and true for
// an error.
TEST(ConnectionSheet, FootersAndValidation) {
  ConnectionDraft draft;
  // Filled in beforehand so that the code cases can fail on the code alone; the "relay emptied"
  // case clears it again.
  draft.relayURL = "https://relay.example.com";
  struct Case {
    const char* name;
    ConnectionOption option;
    std::function<void(ConnectionDraft&)> edit;
    bool valid;
    std::optional<ConnectionSheetFooter> footer;
  };
  // A required field that is still empty is not reported as an error: no code shows the hint, and
  // no host shows no footer at all, even with port 0. Both drafts are invalid all the same. A code
  // is accepted in lower case and without its dash, so abc234 passes while abc23 is one character
  // short.
  const Case cases[] = {
      {"empty code: hint", ConnectionOption::code, [](ConnectionDraft&) {}, false,
       ConnectionSheetFooter{"Enter the other device’s code.", false}},
      {"valid code: hint", ConnectionOption::code, [](ConnectionDraft& d) { d.code = "abc234"; }, true,
       ConnectionSheetFooter{"Enter the other device’s code.", false}},
      {"short code", ConnectionOption::code, [](ConnectionDraft& d) { d.code = "abc23"; }, false,
       ConnectionSheetFooter{"Enter a code like ABC-234.", true}},
      {"relay emptied", ConnectionOption::code,
       [](ConnectionDraft& d) {
         // The code is valid here, which leaves the relay address as the only possible cause of
         // the error.
         d.code = "abc234";
         d.relayURL.clear();
       },
       false, ConnectionSheetFooter{"Enter an HTTP or HTTPS address.", true}},
      {"no host: no footer", ConnectionOption::advanced, [](ConnectionDraft& d) { d.port = "0"; }, false, std::nullopt},
      {"host", ConnectionOption::advanced, [](ConnectionDraft& d) { d.host = "studio.local"; }, true, std::nullopt},
      {"port 0", ConnectionOption::advanced,
       [](ConnectionDraft& d) {
         // With a host present the same port 0 is now reported, unlike in the "no host" case
         // above.
         d.host = "studio.local";
         d.port = "0";
       },
       false, ConnectionSheetFooter{"Enter a port from 1 to 65535.", true}},
      {"inner space", ConnectionOption::advanced, [](ConnectionDraft& d) { d.host = "my host"; }, false,
       ConnectionSheetFooter{"Invalid address: my host", true}},
  };
  for (const auto& c : cases) {
    // The copy keeps one case's edits from reaching the next.
    ConnectionDraft edited = draft;
    c.edit(edited);
    EXPECT_EQ(connectionSheetValidation(c.option, edited).ok(), c.valid) << c.name;
    EXPECT_EQ(connectionSheetFooter(c.option, edited), c.footer) << c.name;
  }
}

TEST(ConnectionSheet, ChangingTheProtocolEmptiesThePort) {
  ConnectionDraft draft;
  draft.host = "h";
  draft.port = "7000";
  // draftWithMode returns a changed copy, so draft still holds port 7000 for the last check, which
  // asks for the mode the draft already has.
  const auto vnc = draftWithMode(draft, DirectTransportMode::vencryptX509);
  EXPECT_EQ(vnc.port, "");
  // An emptied port falls back to the protocol's default on validation, here 5900. Keeping 7000
  // would have carried a port chosen for one protocol over to the other. If validation failed or
  // gave another kind of target, value() or get would throw and fail the test.
  EXPECT_EQ(std::get<ValidatedDirectTarget>(connectionSheetValidation(ConnectionOption::advanced, vnc).value()).port,
            5900);
  EXPECT_EQ(draftWithMode(draft, DirectTransportMode::zanvoTLS).port, "7000") << "no change, no clearing";
}

// The first element is the program's name and is not a candidate. An accepted URL comes back
// exactly as it was given, including the case of its scheme.
TEST(LaunchArguments, OnlyTheCallbackURLIsRead) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(callbackURLArgument(Args{"pellimor"}), std::nullopt);
  EXPECT_EQ(callbackURLArgument(Args{"pellimor", "org.pellimor.Pellimor://account/apple?state=x"}),
            "org.pellimor.Pellimor://account/apple?state=x");
  // Browsers and xdg-open may lower-case the scheme.
  EXPECT_EQ(callbackURLArgument(Args{"pellimor", "org.pellimor.pellimor://account/apple"}),
            "org.pellimor.pellimor://account/apple");
  EXPECT_EQ(callbackURLArgument(Args{"pellimor", "https://evil.example/"}), std::nullopt);
  EXPECT_EQ(callbackURLArgument(Args{"pellimor", "-platform"}), std::nullopt);
  // The whole scheme must match: a longer one that merely begins with the right name is refused.
  EXPECT_EQ(callbackURLArgument(Args{"pellimor", "org.pellimor.Pellimor.evil://x"}), std::nullopt);
  // The scheme is right, but an unescaped space makes the rest no valid URL.
  EXPECT_EQ(callbackURLArgument(Args{"pellimor", "org.pellimor.Pellimor://a b"}), std::nullopt);
  // A URL behind another argument is not searched for, so the position matters as well as the
  // form.
  EXPECT_EQ(callbackURLArgument(Args{"pellimor", "--x", "org.pellimor.Pellimor://account/apple"}), std::nullopt);
}

TEST(SidebarTab, TitlesSymbolsOrder) {
  // The raw value is both the title shown and the key sidebarTab() reads back, so rewording a
  // title also changes which strings are recognised.
  EXPECT_EQ(rawValue(MacSidebarTab::connect), "Devices");
  EXPECT_EQ(rawValue(MacSidebarTab::host), "Share This Mac");
  EXPECT_EQ(rawValue(MacSidebarTab::trust), "Trusted");
  EXPECT_EQ(symbolName(MacSidebarTab::trust), "checkmark.shield");
  EXPECT_EQ(sidebarTab("Trusted"), MacSidebarTab::trust);
  // The lookup is case-sensitive, and an unknown string gives no tab instead of a default one.
  EXPECT_EQ(sidebarTab("trusted"), std::nullopt);
}

}  // namespace
}  // namespace pellimor
