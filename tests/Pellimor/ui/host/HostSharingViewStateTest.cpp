// Remote Access, the one-time code section, the invitation status line and
// the copy feedback.
#include "Pellimor/ui/host/CopyFeedback.hpp"
#include "Pellimor/ui/host/HostSharingViewState.hpp"
#include "Pellimor/ui/host/RelayInvitationStatusView.hpp"

#include <gtest/gtest.h>

#include "ManualClock.hpp"

namespace pellimor {
namespace {

using namespace std::chrono_literals;
using Case = RemoteAccessState::Case;
using zanvo::RelayInvitationState;

// Remote access being on is decided first, whatever the session says; only when it is off does the
// session choose between the sign-in note and the enable button. Stopping disables the button
// without changing the case or its title, so the row "on, stopping" still reads "Stop Remote
// Access".
TEST(RemoteAccessViewState, TheFirstCaseThatAppliesIsShown) {
  const struct {
    const char* name;
    bool enabled, online, session;
    MacHostLifecycleState lifecycle;
    Case shown;
    const char* status;
    const char* note;
    const char* button;
    bool buttonEnabled;
  } cases[] = {
      {"online", true, true, true, MacHostLifecycleState::running(true), Case::on, "Online",
       "Keep this Mac awake with Pellimor open.", "Stop Remote Access", true},
      {"connecting", true, false, true, MacHostLifecycleState::running(true), Case::on, "Connecting\u2026",
       "Keep this Mac awake with Pellimor open.", "Stop Remote Access", true},
      // On even when the account signed out meanwhile.
      {"on, signed out", true, false, false, MacHostLifecycleState::running(true), Case::on, "Connecting\u2026",
       "Keep this Mac awake with Pellimor open.", "Stop Remote Access", true},
      {"on, stopping", true, true, true, MacHostLifecycleState::stopping(), Case::on, "Online",
       "Keep this Mac awake with Pellimor open.", "Stop Remote Access", false},
      {"signed out", false, false, false, MacHostLifecycleState::stopped(), Case::signedOut, "",
       "Sign in under Devices to enable remote access.", "", false},
      {"signed in", false, false, true, MacHostLifecycleState::stopped(), Case::offerEnable, "",
       "Connect from your other devices.", "Enable Remote Access", true},
      {"signed in, stopping", false, false, true, MacHostLifecycleState::stopping(), Case::offerEnable, "",
       "Connect from your other devices.", "Enable Remote Access", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = remoteAccessState({c.enabled, c.online, c.session, c.lifecycle});
    EXPECT_EQ(state.shown, c.shown);
    EXPECT_EQ(state.statusText, c.status);
    EXPECT_EQ(state.note, c.note);
    EXPECT_EQ(state.buttonTitle, c.button);
    EXPECT_EQ(state.buttonEnabled, c.buttonEnabled);
  }
  // The symbol follows the online flag alone here: both calls have remote access on, a session and
  // the default lifecycle.
  EXPECT_EQ(remoteAccessState({true, true, true, {}}).statusSymbol, "checkmark.circle.fill");
  EXPECT_EQ(remoteAccessState({true, false, true, {}}).statusSymbol, "arrow.trianglehead.clockwise");
}

// The argument is ignored, so the expected "Expires" text depends on neither the time zone nor the
// locale of the machine running the tests.
std::string fixedTime(std::chrono::system_clock::time_point) { return "2:05:09 PM"; }

// No expiry is set, because fixedTime returns the same text for every time point.
zanvo::RelayInvitation invitation(RelayInvitationState state) {
  zanvo::RelayInvitation out;
  out.id = "session-1";
  out.sessionCode = "ABC-234";
  out.state = std::move(state);
  return out;
}

// Of these states only waiting uses the time formatter, and only waiting asks for digits of equal
// width. An empty symbol means the line has no icon, as for waiting and canceled.
TEST(RelayInvitationStatusView, EveryStateHasItsTextSymbolAndColour) {
  const struct {
    RelayInvitationState state;
    const char* text;
    const char* symbol;
    HostTone tone;
  } cases[] = {
      {RelayInvitationState::waiting(), "Expires 2:05:09 PM", "", HostTone::secondary},
      {RelayInvitationState::claimed(), "Connecting\u2026", "checkmark.circle", HostTone::green},
      {RelayInvitationState::used(), "Code used", "checkmark.circle", HostTone::secondary},
      {RelayInvitationState::expired(), "Expired. Create a new code.", "clock", HostTone::orange},
      {RelayInvitationState::canceled(), "Canceled", "", HostTone::secondary},
      // The controller's text, verbatim (the widget shows it as plain text).
      {RelayInvitationState::failed("Relay said <b>no</b>\nat all"), "Relay said <b>no</b>\nat all",
       "exclamationmark.triangle", HostTone::red},
  };
  for (const auto& c : cases) {
    // The tables compare text, symbol and tone separately, so a failure names the one that
    // differs; the text is added to the message to identify the state.
    const auto view = RelayInvitationStatusView::make(invitation(c.state), fixedTime);
    EXPECT_EQ(view.text, c.text);
    EXPECT_EQ(view.symbol, c.symbol) << c.text;
    EXPECT_EQ(view.tone, c.tone) << c.text;
    EXPECT_EQ(view.monospacedDigits, c.state.kind == RelayInvitationState::Kind::waiting) << c.text;
  }
}

// shareCodeState takes the code, the address validation message, the invitation, the lifecycle and
// the time formatter. The code box depends on the code, while the status line is chosen from the
// validation message first and the invitation second.
TEST(ShareCodeViewState, TheCodeBoxButtonAndStatusLine) {
  const auto waiting = invitation(RelayInvitationState::waiting());
  const auto claimed = invitation(RelayInvitationState::claimed());
  const std::optional<std::string> invalid = std::string("Enter an HTTP or HTTPS address.");

  auto state = shareCodeState(std::string("ABC-234"), std::nullopt, waiting, MacHostLifecycleState::running(true),
                              fixedTime);
  EXPECT_EQ(state.code, "ABC-234");
  EXPECT_TRUE(state.createEnabled);
  // The alternative is asserted before std::get, which throws when the variant holds another one.
  // Stopping here gives a plain failure in place of an exception.
  ASSERT_TRUE(std::holds_alternative<RelayInvitationStatusView>(state.statusLine));
  EXPECT_EQ(std::get<RelayInvitationStatusView>(state.statusLine).text, "Expires 2:05:09 PM");

  // Claimed: the box is gone, the status stays.
  state = shareCodeState(std::nullopt, std::nullopt, claimed, MacHostLifecycleState::running(true), fixedTime);
  // The code and the invitation are separate inputs: without a code the box goes away although the
  // claimed invitation is still passed and still fills the status line.
  EXPECT_FALSE(state.code);
  EXPECT_EQ(std::get<RelayInvitationStatusView>(state.statusLine).text, "Connecting\u2026");

  // An invalid address wins over the invitation and disables the button.
  state = shareCodeState(std::string("ABC-234"), invalid, waiting, MacHostLifecycleState::running(true), fixedTime);
  // The button is off although the host is running and a code exists, so the invalid address alone
  // is enough to block a new code.
  EXPECT_FALSE(state.createEnabled);
  ASSERT_TRUE(std::holds_alternative<ShareCodeState::ValidationMessage>(state.statusLine));
  EXPECT_EQ(std::get<ShareCodeState::ValidationMessage>(state.statusLine).text, *invalid);

  // Stopped still offers the button (the controller starts sharing first);
  // stopping does not.
  EXPECT_TRUE(shareCodeState(std::nullopt, std::nullopt, std::nullopt, {}, fixedTime).createEnabled);
  // With neither a validation message nor an invitation the variant holds std::monostate, which
  // stands for an empty status line.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      shareCodeState(std::nullopt, std::nullopt, std::nullopt, {}, fixedTime).statusLine));
  // No validation message is passed here, so the lifecycle is the only thing that can disable the
  // button.
  EXPECT_FALSE(
      shareCodeState(std::nullopt, std::nullopt, std::nullopt, MacHostLifecycleState::stopping(), fixedTime)
          .createEnabled);
}

using testing::ManualClock;

// Each copy starts its own timer of 1500 ms and a second copy does not extend the first. Copies at
// 0 and 1000 ms have timers due at 1500 and 2500 ms, and the mark goes at 1500.
TEST(CopyFeedback, EndsOneAndAHalfSecondsAfterTheFirstCopyStillRunning) {
  ManualClock clock;
  int changes = 0;
  // The callback counts changes of the mark, not copies, so a copy made while the mark is already
  // showing must not raise the count.
  CopyFeedback feedback(clock.schedule(), [&] { ++changes; });
  EXPECT_FALSE(feedback.isShowing());
  feedback.copied();
  EXPECT_TRUE(feedback.isShowing());
  clock.advanceTo(1000ms);
  feedback.copied();  // a second copy within the window
  EXPECT_TRUE(feedback.isShowing());
  // 1499 and 1500 ms sit on either side of the deadline, so the pair pins it to the millisecond.
  clock.advanceTo(1499ms);
  EXPECT_TRUE(feedback.isShowing());
  clock.advanceTo(1500ms);
  EXPECT_FALSE(feedback.isShowing()) << "the first timer to end clears the mark";
  // One change came from the first copy and one from the timer that cleared the mark; the copy at
  // 1000 ms added none.
  EXPECT_EQ(changes, 2);
  // The second copy's timer ends without a change.
  clock.advanceTo(2500ms);
  EXPECT_EQ(changes, 2);
  // An empty queue shows that the second timer really ran out, so the unchanged count above is not
  // just a timer still waiting.
  EXPECT_EQ(clock.pending(), 0u);
}

// The inner block destroys the feedback while its timer is still pending. The clock lives on and
// fires the timer at 1500 ms, which must then neither touch the destroyed object nor call the
// callback.
TEST(CopyFeedback, ATimerThatOutlivesTheButtonDoesNothing) {
  ManualClock clock;
  int changes = 0;
  {
    CopyFeedback feedback(clock.schedule(), [&] { ++changes; });
    feedback.copied();
  }
  clock.advanceTo(2000ms);
  // The single change is the one from copied(); a timer that still acted would have made it two.
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace pellimor
