/*
 * Checks the rows of the session's display and video quality menus, built from plain state: the
 * displays, the active one, a pending switch and the codec preference. Rows are compared by kind,
 * title, enabled and checked; the values a row carries for its action are checked apart.
 */
#include <gtest/gtest.h>

#include "Pellimor/models/canvas/SessionMenuState.hpp"

namespace pellimor {
namespace {

using Kind = SessionMenuItem::Kind;

struct Row {
  Kind kind;
  std::string title;
  bool enabled, checked;
};

std::vector<Row> rows(const std::vector<SessionMenuItem>& items) {
  std::vector<Row> out;
  for (const auto& i : items) out.push_back({i.kind, i.title, i.enabled, i.checked});
  return out;
}

// ASSERT_EQ leaves this helper alone, not the calling test. It keeps the loop from reading past
// the shorter list.
void expectRows(const std::vector<SessionMenuItem>& items, const std::vector<Row>& expected) {
  const auto got = rows(items);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].kind, expected[i].kind) << i;
    EXPECT_EQ(got[i].title, expected[i].title) << i;
    EXPECT_EQ(got[i].enabled, expected[i].enabled) << i;
    EXPECT_EQ(got[i].checked, expected[i].checked) << i;
  }
}

// The IDs differ from the list positions, so mixing up the two shows. The markup in the first
// title must come through unchanged.
const std::vector<SessionMenuDisplay> kDisplays{{7, "Built-in <b>Display</b>"}, {9, "Studio"}};

// A display can be chosen when it is not the active one and no switch is pending. The active one
// keeps its check mark during a switch, and the target gets none before it becomes active.
TEST(SessionMenuState, DisplaysMenuFollowsActiveAndPendingSwitch) {
  struct Case {
    std::optional<uint32_t> pending, active;
    std::vector<Row> expected;
  } cases[] = {
      {std::nullopt, 9u, {{Kind::display, "Built-in <b>Display</b>", true, false}, {Kind::display, "Studio", false, true}}},
      {7u, 9u,
       {{Kind::text, "Switching\u2026", false, false},
        {Kind::display, "Built-in <b>Display</b>", false, false},
        {Kind::display, "Studio", false, true}}},
      {std::nullopt, std::nullopt,
       {{Kind::display, "Built-in <b>Display</b>", true, false}, {Kind::display, "Studio", true, false}}},
  };
  for (const auto& c : cases) expectRows(SessionMenuState::displayItems(c.pending, kDisplays, c.active), c.expected);
  const auto items = SessionMenuState::displayItems(std::nullopt, kDisplays, 9u);
  // expectRows ignores the display IDs, so they are checked here.
  EXPECT_EQ(items[0].displayID, 7u);
  EXPECT_EQ(items[1].displayID, 9u);
  // A pending switch gets its text row even with no displays listed, while an active ID absent
  // from the list adds nothing.
  expectRows(SessionMenuState::displayItems(3u, {}, std::nullopt), {{Kind::text, "Switching\u2026", false, false}});
  EXPECT_TRUE(SessionMenuState::displayItems(std::nullopt, {}, 3u).empty());
}

TEST(SessionMenuState, VideoQualityMenuChecksTheCurrentPreference) {
  using P = zanvo::VideoCodecPreference;
  const auto items = SessionMenuState::videoQualityItems(P::hevc);
  // Unlike the active display, the checked quality stays enabled.
  expectRows(items, {{Kind::videoPreference, "Automatic", true, false},
                     {Kind::videoPreference, "Lossless", true, false},
                     {Kind::videoPreference, "H.264", true, false},
                     {Kind::videoPreference, "HEVC", true, true}});
  EXPECT_EQ(items[1].preference, P::losslessZRLE);
  EXPECT_TRUE(SessionMenuState::videoQualityItems(P::automatic)[0].checked);
}

}  // namespace
}  // namespace pellimor
