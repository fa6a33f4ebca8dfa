// The host pane's header, toolbar and permission rows for every state.
#include "Pellimor/ui/host/HostStatusViewState.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>

namespace pellimor {
namespace {

using Sharing = HostToolbarState::Sharing;

// One row describes what the header and the toolbar show for a lifecycle. Running takes two rows,
// since its flag decides between capturing and paused. The symbol and tone of a row with progress
// set are not compared.
struct LifecycleCase {
  const char* name;
  MacHostLifecycleState state;
  bool progress;
  const char* symbol;
  HostTone tone;
  const char* title;
  bool resume;
  Sharing sharing;
};

// "paused" is running(false), not a kind of its own. It therefore offers to stop sharing like a
// normal running host and adds the resume button.
const LifecycleCase lifecycleCases[] = {
    {"stopped", MacHostLifecycleState::stopped(), false, "circle.dotted", HostTone::secondary, "Sharing Off", false,
     Sharing::shareNearby},
    {"starting", MacHostLifecycleState::starting(boost::uuids::random_generator()()), true, "circle.dotted",
     HostTone::secondary, "Starting\u2026", false, Sharing::cancel},
    {"running", MacHostLifecycleState::running(true), false, "checkmark.circle.fill", HostTone::green, "Sharing On",
     false, Sharing::stopSharing},
    {"paused", MacHostLifecycleState::running(false), false, "pause.circle.fill", HostTone::orange, "Capture Paused",
     true, Sharing::stopSharing},
    {"stopping", MacHostLifecycleState::stopping(), true, "circle.dotted", HostTone::secondary, "Stopping\u2026", false,
     Sharing::progress},
};

TEST(HostStatusViewState, HeaderAndToolbarFollowTheLifecycle) {
  for (const auto& c : lifecycleCases) {
    SCOPED_TRACE(c.name);
    const auto header = hostStatusHeaderState(c.state, 0);
    EXPECT_EQ(header.showsProgress, c.progress);
    // With progress showing, the spinner takes the icon's place, so symbol and tone carry no
    // meaning for starting and stopping.
    if (!c.progress) {
      EXPECT_EQ(header.symbol, c.symbol);
      EXPECT_EQ(header.symbolTone, c.tone);
    }
    EXPECT_EQ(header.title, c.title);
    const auto toolbar = hostToolbarState(c.state);
    EXPECT_EQ(toolbar.showsResume, c.resume);
    EXPECT_EQ(toolbar.sharing, c.sharing);
  }
}

// Starting carries the id of its operation, so two starts compare unequal. The header and the
// offer leave that id out and compare equal, which means a new operation alone is no visible
// change.
TEST(HostStatusViewState, TheOperationOfAStartDoesNotChangeWhatIsShown) {
  const auto a = MacHostLifecycleState::starting(boost::uuids::random_generator()());
  const auto b = MacHostLifecycleState::starting(boost::uuids::random_generator()());
  // This guards the test itself: if the two lifecycles were equal, the comparisons below would
  // prove nothing.
  ASSERT_NE(a, b);
  EXPECT_EQ(hostStatusHeaderState(a, 2), hostStatusHeaderState(b, 2));
  EXPECT_EQ(hostLifecycleOffer(a), hostLifecycleOffer(b));
}

// The rules are that a start is offered only from stopped, a stop while starting or running, and a
// resume only while paused. Stopping meets none of them, so nothing is offered until it has ended.
TEST(HostStatusViewState, OnlyStoppedStartsAndStoppingOffersNothing) {
  for (const auto& c : lifecycleCases) {
    SCOPED_TRACE(c.name);
    const auto offer = hostLifecycleOffer(c.state);
    EXPECT_EQ(offer.canStart, c.state.kind == MacHostLifecycleState::Kind::stopped);
    // Checking the kind includes the paused row, where a stop must stay possible.
    const bool stoppable = c.state.kind == MacHostLifecycleState::Kind::starting ||
                           c.state.kind == MacHostLifecycleState::Kind::running;
    EXPECT_EQ(offer.canStop, stoppable);
    // The whole state is compared here, because the kind alone cannot tell paused from capturing.
    EXPECT_EQ(offer.canResumeCapture, c.state == MacHostLifecycleState::running(false));
  }
}

// Zero takes the plural label as well. The row with 11 catches a label chosen by the last digit
// instead of the whole number.
TEST(HostStatusViewState, TheCountIsLabelledViewerForExactlyOne) {
  const struct {
    int count;
    const char* number;
    const char* label;
  } cases[] = {{0, "0", "Viewers"}, {1, "1", "Viewer"}, {2, "2", "Viewers"}, {11, "11", "Viewers"}};
  for (const auto& c : cases) {
    const auto header = hostStatusHeaderState(MacHostLifecycleState::running(true), c.count);
    EXPECT_EQ(header.viewerCount, c.number);
    EXPECT_EQ(header.viewerCountLabel, c.label) << c.count;
  }
}

TEST(HostStatusViewState, SharingButtonsCarryTheirTitlesAndSymbols) {
  EXPECT_EQ(sharingButton(Sharing::shareNearby), (HostToolbarButton{"Share Nearby", "play.fill", false}));
  EXPECT_EQ(sharingButton(Sharing::cancel), (HostToolbarButton{"Cancel", "xmark", true}));
  EXPECT_EQ(sharingButton(Sharing::stopSharing), (HostToolbarButton{"Stop Sharing", "stop.fill", true}));
  // Progress yields an empty optional: while stopping there is no sharing button to press.
  EXPECT_FALSE(sharingButton(Sharing::progress));
}

// The second argument has three meanings: nullopt when nobody has asked yet, an empty string when
// asking found nothing lacking, and otherwise the list to put in the note. A granted row drops the
// note in every case, even when a list is still passed.
TEST(HostStatusViewState, PermissionRowsFollowTheProbeAndSayWhatIsMissing) {
  const auto granted = screenRecordingRow(true, std::string("MIT-SHM"));
  EXPECT_EQ(granted.title, "Screen Recording");
  EXPECT_EQ(granted.symbol, "checkmark.circle.fill");
  EXPECT_EQ(granted.symbolTone, HostTone::green);
  EXPECT_FALSE(granted.showsAllow);
  EXPECT_FALSE(granted.showsOpenSettings);
  // A note from before the grant is gone once granted.
  EXPECT_EQ(granted.note, "");

  const auto missing = screenRecordingRow(false, std::nullopt);
  EXPECT_EQ(missing.symbol, "exclamationmark.circle.fill");
  EXPECT_EQ(missing.symbolTone, HostTone::orange);
  EXPECT_TRUE(missing.showsAllow);
  EXPECT_TRUE(missing.showsOpenSettings);
  EXPECT_EQ(missing.settingsAnchor, "Privacy_ScreenCapture");
  EXPECT_EQ(missing.note, "") << "nothing is said before the person asks";

  const auto asked = screenRecordingRow(false, std::string("MIT-SHM, DAMAGE"));
  // The list is placed into the sentence as it is, with a full stop added after it, so "MIT-SHM,
  // DAMAGE" ends as "Missing: MIT-SHM, DAMAGE."
  EXPECT_EQ(asked.note, "There is no settings page for this on Linux. Missing: MIT-SHM, DAMAGE.");

  // The input row uses the same note text but can only open settings, so it hides the Allow button
  // even when the permission is lacking.
  const auto input = keyboardAndMouseRow(false, std::string("the X display cannot be opened"));
  EXPECT_EQ(input.title, "Keyboard & Mouse");
  EXPECT_FALSE(input.showsAllow) << "input has no request button";
  EXPECT_TRUE(input.showsOpenSettings);
  EXPECT_EQ(input.settingsAnchor, "Privacy_Accessibility");
  EXPECT_EQ(input.note, "There is no settings page for this on Linux. Missing: the X display cannot be opened.");
  // Found nothing missing (granted meanwhile): no note with an empty list.
  EXPECT_EQ(keyboardAndMouseRow(false, std::string()).note, "");
}

}  // namespace
}  // namespace pellimor
