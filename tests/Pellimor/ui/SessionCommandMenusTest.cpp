// The in-session menus as a person uses them: open, read, choose.
#include <gtest/gtest.h>

#include "OffscreenApplication.hpp"
#include "Pellimor/ui/viewer/SessionCommandMenus.hpp"

#include <QAction>
#include <QTest>

#include <filesystem>

namespace pellimor {
namespace {

// One menu row as a person sees it. The defaulted equality compares all four fields, so a whole
// menu can be checked against a list in one expectation.
struct Shown {
  QString text;
  bool enabled, checkable, checked;
  bool operator==(const Shown&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and prints rows readably when a comparison
// fails; a checked, enabled "Lossless" reads "Lossless enabled checked".
std::ostream& operator<<(std::ostream& o, const Shown& s) {
  return o << s.text.toStdString() << (s.enabled ? " enabled" : " disabled") << (s.checked ? " checked" : "");
}

// Keeps the order of the menu's actions, so an expected list also fixes the position of each row.
std::vector<Shown> shown(const QMenu& menu) {
  std::vector<Shown> out;
  for (const QAction* a : menu.actions()) out.push_back({a->text(), a->isEnabled(), a->isCheckable(), a->isChecked()});
  return out;
}

// popup() returns at once, where exec() would block the test; the short wait lets the menu be laid
// out and painted before it is grabbed.
void screenshot(QMenu& menu, const char* name) {
  menu.popup(QPoint(0, 0));
  QTest::qWait(20);
  auto dir = std::filesystem::current_path() / "screenshots";
  std::filesystem::create_directories(dir);
  menu.grab().save(QString::fromStdString((dir / name).string()));
  menu.hide();
}

TEST(SessionCommandMenus, DisplaysMenuShowsTheSwitchAndOneCheckedDisplay) {
  testing::offscreenApplication();
  DisplayCommandsMenu menu;
  std::vector<uint32_t> chosen;
  menu.onSelectDisplay = [&](uint32_t id) { chosen.push_back(id); };
  const std::vector<SessionMenuDisplay> displays{{7, "Left & Right"}, {9, "Studio"}};

  menu.setState(std::nullopt, displays, 9u);
  // Qt takes a single ampersand in an action's text as a mnemonic mark, so the display "Left &
  // Right" must arrive as "Left && Right".
  EXPECT_EQ(shown(menu), (std::vector<Shown>{{QStringLiteral("Left && Right"), true, true, false},
                                             {QStringLiteral("Studio"), false, true, true}}));
  screenshot(menu, "menu-displays.png");
  // Row 0 is display 7; the callback gets the display's id, not its row.
  menu.actions()[0]->trigger();
  EXPECT_EQ(chosen, (std::vector<uint32_t>{7}));

  // With a switch to 7 pending, a status row comes first and moves the displays down by one:
  // display 7 is now row 1. The check stays on 9, the current display.
  menu.setState(7u, displays, 9u);
  EXPECT_EQ(shown(menu), (std::vector<Shown>{{QStringLiteral("Switching\u2026"), false, false, false},
                                             {QStringLiteral("Left && Right"), false, true, false},
                                             {QStringLiteral("Studio"), false, true, true}}));
  screenshot(menu, "menu-displays-switching.png");
  menu.actions()[1]->trigger();  // disabled: nothing happens
  EXPECT_EQ(chosen.size(), 1u);

  // Without a current display no row is checked, and each one can be chosen.
  menu.setState(std::nullopt, displays, std::nullopt);
  for (const auto& s : shown(menu)) {
    EXPECT_TRUE(s.enabled);
    EXPECT_FALSE(s.checked);
  }
}

TEST(SessionCommandMenus, VideoQualityMenuMovesTheCheckAtOnce) {
  testing::offscreenApplication();
  VideoQualityCommandsMenu menu;
  std::vector<zanvo::VideoCodecPreference> chosen;
  menu.onSetVideoPreference = [&](zanvo::VideoCodecPreference p) { chosen.push_back(p); };
  menu.setPreference(zanvo::VideoCodecPreference::losslessZRLE);
  EXPECT_EQ(shown(menu), (std::vector<Shown>{{QStringLiteral("Automatic"), true, true, false},
                                             {QStringLiteral("Lossless"), true, true, true},
                                             {QStringLiteral("H.264"), true, true, false},
                                             {QStringLiteral("HEVC"), true, true, false}}));
  // No setPreference() follows the click, so the check can only have moved from row 1 to row 3 by
  // the menu's own doing.
  menu.actions()[3]->trigger();
  EXPECT_EQ(chosen, (std::vector<zanvo::VideoCodecPreference>{zanvo::VideoCodecPreference::hevc}));
  const auto after = shown(menu);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_TRUE(after[3].checked) << "checked before the host answers";
  EXPECT_FALSE(after[1].checked);
  screenshot(menu, "menu-video-quality.png");
}

}  // namespace
}  // namespace pellimor
