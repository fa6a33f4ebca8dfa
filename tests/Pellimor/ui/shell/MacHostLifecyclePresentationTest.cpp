// The host life cycle's presentation and the Session menu and tray panel
// that follow it, as tables.
#include "Pellimor/ui/shell/state/MacHostLifecyclePresentation.hpp"
#include "Pellimor/ui/shell/state/ShellCommandsState.hpp"

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

namespace pellimor {
namespace {

// One row: a state and a viewer count go in, and the whole presentation that comes out is compared
// at once, so a change to any compared field fails the row.
struct PresentationCase {
  const char* name;
  MacHostLifecycleState state;
  long long clients;
  MacHostLifecyclePresentation expected;
};

// The viewer count matters only while sharing, and only to the first symbol: 1 and 3 both give the
// dot symbol, while 0 and -4 both give the antenna. Paused rows with 0 and 2 viewers expect the
// same result.
TEST(MacHostLifecyclePresentation, EveryRowOfTheTable) {
  const auto id = boost::uuids::random_generator()();
  const PresentationCase cases[] = {
      {"starting", MacHostLifecycleState::starting(id), 0,
       {"Starting…", "antenna.radiowaves.left.and.right", "circle.dotted", true, false, false, true}},
      {"sharing with a viewer", MacHostLifecycleState::running(true), 1,
       {"Sharing", "dot.radiowaves.left.and.right", "checkmark.circle.fill", false, false, false, true}},
      {"sharing with three", MacHostLifecycleState::running(true), 3,
       {"Sharing", "dot.radiowaves.left.and.right", "checkmark.circle.fill", false, false, false, true}},
      {"sharing alone", MacHostLifecycleState::running(true), 0,
       {"Sharing", "antenna.radiowaves.left.and.right", "checkmark.circle.fill", false, false, false, true}},
      {"negative count counts as none", MacHostLifecycleState::running(true), -4,
       {"Sharing", "antenna.radiowaves.left.and.right", "checkmark.circle.fill", false, false, false, true}},
      {"paused", MacHostLifecycleState::running(false), 0,
       {"Capture Paused", "pause.circle", "pause.circle.fill", false, true, false, true}},
      {"paused with viewers", MacHostLifecycleState::running(false), 2,
       {"Capture Paused", "pause.circle", "pause.circle.fill", false, true, false, true}},
      {"stopped", MacHostLifecycleState::stopped(), 0,
       {"Sharing Off", "display", "circle.dotted", false, false, true, false}},
      {"stopping", MacHostLifecycleState::stopping(), 1,
       {"Stopping…", "display", "circle.dotted", true, false, false, false}},
  };
  for (const auto& c : cases) {
    // The row's name is printed on failure, and since the check is not fatal the remaining rows
    // still run.
    EXPECT_EQ(presentation(c.state, c.clients), c.expected) << c.name;
  }
}

// The two states must differ first, or the equal presentations would prove nothing. The counts 0
// and 5 differ as well, so this also holds the viewer count to have no effect while starting.
TEST(MacHostLifecyclePresentation, TheStartsIdentifierDoesNotMatter) {
  boost::uuids::random_generator make;
  const auto a = MacHostLifecycleState::starting(make());
  const auto b = MacHostLifecycleState::starting(make());
  EXPECT_NE(a, b);
  EXPECT_EQ(presentation(a, 0), presentation(b, 5));
}

// The first check wants the single character U+2026; the second rules out three full stops in the
// starting title.
TEST(MacHostLifecyclePresentation, EllipsisIsOneCharacter) {
  EXPECT_EQ(presentation(MacHostLifecycleState::stopping(), 0).title, "Stopping\u2026");
  EXPECT_EQ(presentation(MacHostLifecycleState::starting({}), 0).title.find("..."), std::string::npos);
}

// One Session menu item's show and enable flags.
struct ItemFlags {
  // The two flags are independent: a hidden item may still be enabled, as Resume Sharing is while
  // the host is sharing.
  bool shown;
  bool enabled;
  bool operator==(const ItemFlags&) const = default;
};

// Looks an item up by command rather than by position, so the tests using it do not depend on the
// menu's order. The first match wins.
ItemFlags flags(const std::vector<ShellMenuItem>& items, ShellCommand command) {
  for (const auto& item : items) {
    if (item.command == command) return {item.shown, item.enabled};
  }
  // This records a failure without ending the test. The caller goes on with both flags false, so a
  // missing item fails even where hidden and disabled was expected.
  ADD_FAILURE() << "no item";
  return {};
}

// In each row exactly one of Stop Sharing and Share Nearby is shown. Stop appears from starting
// through paused, so a start can be cancelled; Share takes its place when stopped and, disabled,
// while stopping. Resume is shown only when paused but stays enabled throughout.
TEST(SessionMenu, HostItemsFollowTheLifeCycle) {
  struct Case {
    const char* name;
    MacHostLifecycleState state;
    ItemFlags stop, share, resume;
  };
  const Case cases[] = {
      {"stopped", MacHostLifecycleState::stopped(), {false, true}, {true, true}, {false, true}},
      {"starting: stop cancels", MacHostLifecycleState::starting({}), {true, true}, {false, false}, {false, true}},
      {"sharing", MacHostLifecycleState::running(true), {true, true}, {false, false}, {false, true}},
      {"paused", MacHostLifecycleState::running(false), {true, true}, {false, false}, {true, true}},
      {"stopping: share shown, disabled", MacHostLifecycleState::stopping(), {false, true}, {true, false}, {false, true}},
  };
  for (const auto& c : cases) {
    const auto items = sessionMenuItems(presentation(c.state, 0), ViewerConnectionState::disconnected());
    EXPECT_EQ(flags(items, ShellCommand::stopSharing), c.stop) << c.name;
    EXPECT_EQ(flags(items, ShellCommand::startSharing), c.share) << c.name;
    EXPECT_EQ(flags(items, ShellCommand::resumeSharing), c.resume) << c.name;
  }
}

// With a viewer state given, Disconnect stays in the menu in all four cases and only its enabled
// flag changes. Connecting does not count as connected, so it is disabled there too.
TEST(SessionMenu, DisconnectOnlyWhileConnected) {
  const auto host = presentation(MacHostLifecycleState::stopped(), 0);
  const std::pair<ViewerConnectionState, bool> cases[] = {
      {ViewerConnectionState::connecting("Studio"), false},
      {ViewerConnectionState::failed("refused"), false},
      {ViewerConnectionState::disconnected(), false},
      {ViewerConnectionState::connected("Studio", zanvo::ZanvoPlatform::macOS, true), true},
  };
  for (const auto& [state, enabled] : cases) {
    // The parentheses around the expected value keep the macro from splitting it at the comma
    // inside the braces.
    EXPECT_EQ(flags(sessionMenuItems(host, state), ShellCommand::disconnect), (ItemFlags{true, enabled}));
  }
}

// Titles and shortcuts are gathered from the full list without looking at `shown`, so hidden items
// such as Share Nearby while sharing keep their place in the order.
TEST(SessionMenu, OrderShortcutsAndFailedStartUp) {
  const auto items = sessionMenuItems(presentation(MacHostLifecycleState::running(true), 1),
                                      ViewerConnectionState::disconnected());
  std::vector<std::string> titles, shortcuts;
  for (const auto& item : items) {
    titles.push_back(item.title);
    shortcuts.push_back(item.shortcut);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Connect", "Share This Mac", "Trusted", "Stop Sharing", "Share Nearby",
                                              "Resume Sharing", "Disconnect", "Refresh"}));
  // Matches the titles index by index; an empty string marks an item without a shortcut, here
  // Share Nearby and Resume Sharing.
  EXPECT_EQ(shortcuts, (std::vector<std::string>{"Ctrl+1", "Ctrl+2", "Ctrl+3", "Ctrl+Shift+K", "", "", "Ctrl+Shift+W",
                                                 "Ctrl+R"}));
  // Index 3 is Stop Sharing, as the title list above fixes; a change to the order has to move this
  // index too.
  EXPECT_TRUE(items[3].destructive);

  // Without models only the tabs and Refresh stay.
  std::vector<std::string> shown;
  // This time hidden items are left out. Disconnect goes as well, although with a disconnected
  // viewer state it would be shown disabled.
  for (const auto& item : sessionMenuItems(std::nullopt, std::nullopt)) {
    if (item.shown) shown.push_back(item.title);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"Connect", "Share This Mac", "Trusted", "Refresh"}));
}

// Progress shows only in the two passing states, starting and stopping. Stop is offered while
// starting but not while stopping, and sharing can be started only from stopped. Paused is the one
// state that offers both Resume and Stop.
TEST(MenuBarStatus, PanelFollowsTheLifeCycle) {
  using Tint = MenuBarStatusState::Tint;
  struct Case {
    const char* name;
    MacHostLifecycleState state;
    bool progress;
    Tint tint;
    bool resume, stop, shareEnabled;
  };
  const Case cases[] = {
      {"stopped", MacHostLifecycleState::stopped(), false, Tint::secondary, false, false, true},
      {"starting", MacHostLifecycleState::starting({}), true, Tint::secondary, false, true, false},
      {"sharing", MacHostLifecycleState::running(true), false, Tint::green, false, true, false},
      {"paused", MacHostLifecycleState::running(false), false, Tint::orange, true, true, false},
      {"stopping", MacHostLifecycleState::stopping(), true, Tint::secondary, false, false, false},
  };
  for (const auto& c : cases) {
    const auto state = menuBarStatusState(c.state, 0, "3FA9-C0D1", false);
    EXPECT_EQ(state.isProgress, c.progress) << c.name;
    EXPECT_EQ(state.tint, c.tint) << c.name;
    EXPECT_EQ(state.showsResume, c.resume) << c.name;
    EXPECT_EQ(state.showsStop, c.stop) << c.name;
    EXPECT_EQ(state.shareEnabled, c.shareEnabled) << c.name;
  }
  // The last argument alone picks the copy symbol: true gives the checkmark, false the document
  // symbol. The count becomes plain text, so 0 reads "0" rather than empty, and 12 reads "12".
  const auto copied = menuBarStatusState(MacHostLifecycleState::stopped(), 0, "3FA9-C0D1", true);
  EXPECT_EQ(copied.viewersText, "0");
  EXPECT_EQ(copied.copySymbol, "checkmark");
  EXPECT_EQ(menuBarStatusState(MacHostLifecycleState::stopped(), 12, "", false).viewersText, "12");
  EXPECT_EQ(menuBarStatusState(MacHostLifecycleState::stopped(), 0, "", false).copySymbol, "doc.on.doc");
  EXPECT_EQ(copied.quitTitle, "Quit Pellimor");
}

// A given reason appears word for word in both the description and the tray text. Without one the
// two differ: the description gets a full sentence and the tray a shorter text.
TEST(StartupFailure, TextsWithAndWithoutAReason) {
  const auto given = startupFailureState(std::string("Failed to generate P-256 device key: unknown"));
  EXPECT_EQ(given.title, "Can\u2019t Set Up Device");
  EXPECT_EQ(given.description, "Failed to generate P-256 device key: unknown");
  EXPECT_EQ(given.trayText, "Failed to generate P-256 device key: unknown");
  const auto none = startupFailureState(std::nullopt);
  EXPECT_EQ(none.description, "Security.framework could not create a cryptographic identity.");
  EXPECT_EQ(none.trayText, "Identity initialization failed");
  EXPECT_EQ(none.quitTitle, "Quit Pellimor");
}

}  // namespace
}  // namespace pellimor
