/*
 * Drives cloudDeviceListViewState, which turns one CloudDeviceListInput into the whole view state,
 * and checks the content, texts and rows it picks. The inputs are filled by hand, so no account,
 * service or widget takes part. Content is chosen in order: no client gives the sign-in panel, a
 * loaded list gives rows or the empty notice, an error gives retry, and what remains is loading.
 * Row tests therefore set both hasAPI and hasLoadedDevices, or they would get no rows.
 */
#include "Pellimor/ui/shell/state/CloudDeviceListState.hpp"

#include <gtest/gtest.h>

namespace pellimor {
namespace {

using Content = CloudDeviceListViewState::Content;

CloudDevice device(std::string id, std::string name, bool online) { return {std::move(id), std::move(name), online}; }

// One line of the content table. The error serves as input and as expected output, because the
// message must come through unchanged whichever content is chosen.
struct ContentCase {
  const char* name;
  bool hasAPI;
  bool hasLoadedDevices;
  int deviceCount;
  std::optional<std::string> error;
  Content expected;
};

class CloudDeviceListContentTest : public ::testing::TestWithParam<ContentCase> {};

TEST_P(CloudDeviceListContentTest, ChoosesTheContentInOrderAndKeepsTheErrorLineAbove) {
  const ContentCase& c = GetParam();
  CloudDeviceListInput input;
  input.hasAPI = c.hasAPI;
  input.hasLoadedDevices = c.hasLoadedDevices;
  for (int i = 0; i < c.deviceCount; ++i) input.devices.push_back(device("id" + std::to_string(i), "Mac", true));
  input.errorMessage = c.error;

  const CloudDeviceListViewState state = cloudDeviceListViewState(input);
  EXPECT_EQ(state.content, c.expected);
  EXPECT_EQ(state.errorLine, c.error);
  // Devices in the input must not become rows under other content: ExpiredWithListAndError passes
  // two devices and expects none.
  EXPECT_EQ(state.rows.size(), c.expected == Content::deviceRows ? static_cast<size_t>(c.deviceCount) : 0u);
}

// The closing lambda turns each case name into a test name, so the names must be unique and made
// of letters, digits or underscores. The same message leads to deviceRows once a list has loaded,
// but to retry when none has.
INSTANTIATE_TEST_SUITE_P(
    Table, CloudDeviceListContentTest,
    ::testing::Values(
        ContentCase{"SignedOut", false, false, 0, std::nullopt, Content::signInPanel},
        // An expired session gives no client: the panel again, with the line.
        ContentCase{"ExpiredWithListAndError", false, true, 2, "Sign in with Apple to continue.", Content::signInPanel},
        ContentCase{"LoadedEmpty", true, true, 0, std::nullopt, Content::noDevices},
        ContentCase{"LoadedRows", true, true, 3, std::nullopt, Content::deviceRows},
        // A later refresh failed: the message stands above the last list.
        ContentCase{"LoadedRowsWithLaterError", true, true, 1, "Couldn’t reach your devices. Try again in a moment.",
                    Content::deviceRows},
        ContentCase{"FirstLoadFailed", true, false, 0, "Couldn’t reach your devices. Try again in a moment.",
                    Content::retry},
        ContentCase{"FirstLoadRunning", true, false, 0, std::nullopt, Content::loading}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CloudDeviceListStateTest, SignInPanelDisablesItsButtonWhileSigningIn) {
  struct Case {
    bool signingIn;
    bool dark;
  };
  // All four pairs run because the two inputs are independent: the sign-in state decides whether
  // the button is enabled and the colour scheme whether it is white, and neither may affect the
  // other.
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "signingIn=" << c.signingIn << " dark=" << c.dark);
    CloudDeviceListInput input;
    input.isSigningIn = c.signingIn;
    input.darkColorScheme = c.dark;
    const auto state = cloudDeviceListViewState(input);
    EXPECT_EQ(state.signInHint, "Use the same Apple Account on each device.");
    EXPECT_EQ(state.signInButtonEnabled, !c.signingIn);
    EXPECT_EQ(state.signInButtonWhite, c.dark);
    EXPECT_EQ(state.signingInTitle, c.signingIn ? std::optional<std::string>("Signing in…") : std::nullopt);
    EXPECT_EQ(state.offersCancelSignIn, c.signingIn);
  }
}

TEST(CloudDeviceListStateTest, EmptyRetryAndLoadingTexts) {
  CloudDeviceListInput input;
  input.hasAPI = true;
  input.hasLoadedDevices = true;
  auto state = cloudDeviceListViewState(input);
  EXPECT_EQ(state.emptyTitle, "No Macs");
  EXPECT_EQ(state.emptyMessage, "Sign in on your Mac, then enable Remote Access.");

  // The same input is carried on: unloaded with an error gives retry, and clearing the error
  // leaves loading.
  input.hasLoadedDevices = false;
  input.errorMessage = "down";
  EXPECT_EQ(cloudDeviceListViewState(input).retryTitle, "Try Again");
  input.errorMessage.reset();
  EXPECT_EQ(cloudDeviceListViewState(input).loadingTitle, "Loading…");
}

TEST(CloudDeviceListStateTest, RowsShowStatusSuffixesChevronsAndForget) {
  CloudDeviceListInput input;
  input.hasAPI = true;
  input.hasLoadedDevices = true;
  // Two devices are named "Studio", so both need a suffix to tell them apart, although only one is
  // online: "ab12cdef" gives "ID AB12" and "ef34" gives "ID EF34". "Office" and "Attic" occur once
  // and get none.
  input.devices = {device("ab12cdef", "Studio", true), device("ef34", "Studio", false), device("9f00aa", "Office", true),
                   device("77", "Attic", false)};
  const auto rows = cloudDeviceListViewState(input).rows;
  ASSERT_EQ(rows.size(), 4u);

  struct Expected {
    const char* status;
    const char* symbol;
    std::optional<std::string> suffix;
    bool button;
    std::optional<std::string> accessibilityValue;
  };
  // The offline "Studio" shows a suffix but has no accessibility value, since that value is
  // expected only on rows that act as buttons.
  const Expected expected[] = {
      {"Online", "circle.fill", "ID AB12", true, "Online, ID AB12"},
      {"Offline", "circle", "ID EF34", false, std::nullopt},
      {"Online", "circle.fill", std::nullopt, true, "Online"},
      {"Offline", "circle", std::nullopt, false, std::nullopt},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(rows[i].id, input.devices[i].id);
    EXPECT_EQ(rows[i].name, input.devices[i].name);
    EXPECT_EQ(rows[i].accessibilityLabel, input.devices[i].name);
    EXPECT_EQ(rows[i].statusText, expected[i].status);
    EXPECT_EQ(rows[i].statusSymbol, expected[i].symbol);
    EXPECT_EQ(rows[i].identifierSuffix, expected[i].suffix);
    EXPECT_EQ(rows[i].isButton, expected[i].button);
    // Chevron and tint follow the button flag and Forget is its opposite, so a row offers either
    // connecting or forgetting, never both.
    EXPECT_EQ(rows[i].showsChevron, expected[i].button);
    EXPECT_EQ(rows[i].iconTinted, expected[i].button);
    EXPECT_TRUE(rows[i].showsIcon);
    EXPECT_EQ(rows[i].offersForget, !expected[i].button);
    EXPECT_EQ(rows[i].accessibilityValue, expected[i].accessibilityValue);
  }
}

TEST(CloudDeviceListStateTest, NamesAreDuplicatedOnlyByExactText) {
  CloudDeviceListInput input;
  input.hasAPI = true;
  input.hasLoadedDevices = true;
  // Case, a trailing space and a precomposed "é" against "e" + U+0301 all
  // differ: the service's text is grouped as it is.
  input.devices = {device("1111", "Mac", true), device("2222", "mac", true), device("3333", "Mac ", true),
                   device("4444", "Caf\u00e9", true), device("5555", "Cafe\u0301", true), device("6666", "Mac", false),
                   device("7777", "Mac", true)};
  // Only 1111, 6666 and 7777 carry exactly "Mac", so three of the seven rows get a suffix, the
  // offline 6666 among them.
  const auto rows = cloudDeviceListViewState(input).rows;
  const std::vector<std::optional<std::string>> expected = {"ID 1111",    std::nullopt, std::nullopt, std::nullopt,
                                                            std::nullopt, "ID 6666",    "ID 7777"};
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].identifierSuffix, expected[i]) << rows[i].id;
}

TEST(CloudDeviceListStateTest, DividersFollowEveryRowButThoseOfTheLastID) {
  struct Case {
    std::vector<std::string> ids;
    std::vector<bool> dividers;
  };
  const Case cases[] = {
      {{"a"}, {false}},
      {{"a", "b", "c"}, {true, true, false}},
      // A list that repeats its last id leaves both rows of that id bare.
      {{"c", "a", "c"}, {false, true, false}},
  };
  for (const auto& c : cases) {
    CloudDeviceListInput input;
    input.hasAPI = true;
    input.hasLoadedDevices = true;
    for (const auto& id : c.ids) input.devices.push_back(device(id, "Mac " + id, false));
    const auto rows = cloudDeviceListViewState(input).rows;
    ASSERT_EQ(rows.size(), c.dividers.size());
    // The rule compares ids with the last id, not positions: going by index, "c", "a", "c" would
    // give true, true, false instead of false, true, false.
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].dividerAfter, c.dividers[i]) << "row " << i;
  }
}

TEST(CloudDeviceListStateTest, AccessibilityTextSizeDropsIconAndChevron) {
  CloudDeviceListInput input;
  input.hasAPI = true;
  input.hasLoadedDevices = true;
  input.accessibilityTextSize = true;
  // The online row would normally show a chevron, so its absence proves that the text size wins
  // over the online state.
  input.devices = {device("a", "On", true), device("b", "Off", false)};
  for (const auto& row : cloudDeviceListViewState(input).rows) {
    EXPECT_FALSE(row.showsIcon) << row.name;
    EXPECT_FALSE(row.showsChevron) << row.name;
  }
}

TEST(CloudDeviceListStateTest, IdentifierSuffixTakesFourCharactersUpperCased) {
  struct Case {
    std::string id;
    std::string expected;
  };
  // The suffix is "ID " plus up to four characters; a shorter id is used whole and an empty one
  // leaves just the prefix. In the mixed id the four are é, a, the emoji and b; a and b are raised
  // while é stays as it is. The last id ends after two bytes of a three-byte sequence, so the
  // length promised by the lead byte must not carry reading past the end.
  const Case cases[] = {
      {"0a1b2c3d", "ID 0A1B"},
      {"abc", "ID ABC"},
      {"", "ID "},
      {"ABCDEF", "ID ABCD"},
      // Characters, not bytes: a two-byte and a four-byte scalar count once.
      {"\u00e9a\U0001F600bcd", "ID \u00e9A\U0001F600B"},
      // A sequence cut short by the end of the id is taken as it stands.
      {"ab\xe2\x82", "ID AB\xe2\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloudDeviceIdentifierSuffix(c.id), c.expected) << c.id;
}

}  // namespace
}  // namespace pellimor
