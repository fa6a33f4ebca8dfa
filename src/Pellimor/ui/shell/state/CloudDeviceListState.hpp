#pragma once

#include "Pellimor/models/account/CloudRecords.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellimor {

/// What the account section is drawn from: the account model's fields and
/// the window's appearance.
struct CloudDeviceListInput {
  /// The account model hands out a service client (a session that has not
  /// expired).
  bool hasAPI = false;
  /// In the order the service returned them.
  std::vector<CloudDevice> devices;
  bool hasLoadedDevices = false;
  std::optional<std::string> errorMessage;
  bool isSigningIn = false;
  bool darkColorScheme = false;
  /// The person chose one of the large accessibility text sizes.
  bool accessibilityTextSize = false;
};

/// One row of the signed-in list.
struct CloudDeviceRowState {
  std::string id;
  /// Verbatim: shown as plain text, never translated or marked up.
  std::string name;
  /// "Online" or "Offline".
  std::string statusText;
  /// "circle.fill" or "circle".
  std::string statusSymbol;
  /// "ID XXXX", only for a name another device of the list also has.
  std::optional<std::string> identifierSuffix;
  /// Online rows are buttons that connect; offline rows are not.
  bool isButton = false;
  /// The "desktopcomputer" icon, left out at accessibility text sizes.
  bool showsIcon = true;
  /// The icon in the accent colour (online) or the secondary one.
  bool iconTinted = false;
  /// "chevron.forward", online rows only and not at accessibility sizes.
  bool showsChevron = false;
  /// Offline rows carry a context menu with "Forget".
  bool offersForget = false;
  std::string accessibilityLabel;
  /// Online rows only: "Online", or "Online, ID XXXX" for a duplicated name.
  std::optional<std::string> accessibilityValue;
  bool dividerAfter = false;
  bool operator==(const CloudDeviceRowState&) const = default;
};

/// The account section of the Devices tab.
struct CloudDeviceListViewState {
  enum class Content { signInPanel, noDevices, deviceRows, retry, loading };

  /// The account model's failure text, above every content state.
  std::optional<std::string> errorLine;
  Content content = Content::signInPanel;

  // signInPanel
  std::string signInHint;
  /// The sign-in button takes the colour opposite to the window's.
  bool signInButtonWhite = false;
  bool signInButtonEnabled = true;
  /// "Signing in…" with a small busy indicator, only while signing in.
  std::optional<std::string> signingInTitle;
  /// A sign-in waits for the browser's answer, which may never come (a
  /// closed tab): the person can give it up.
  bool offersCancelSignIn = false;

  // noDevices
  std::string emptyTitle;
  std::string emptyMessage;

  // deviceRows
  std::vector<CloudDeviceRowState> rows;

  // retry / loading
  std::string retryTitle;
  std::string loadingTitle;

  bool operator==(const CloudDeviceListViewState&) const = default;
};

/// The section for the given fields. Content, in this order: no service
/// client → the sign-in panel; a loaded list → its rows (or the empty
/// note); an error → "Try Again"; else "Loading…".
CloudDeviceListViewState cloudDeviceListViewState(const CloudDeviceListInput& input);

/// "ID " and the first four characters of `id`, upper-cased (fewer when the
/// id is shorter; a character is a Unicode scalar, never a split byte).
std::string cloudDeviceIdentifierSuffix(std::string_view id);

namespace cloudtext {
inline constexpr const char* signInHint = "Use the same Apple Account on each device.";
inline constexpr const char* signInButton = "Sign in with Apple";
inline constexpr const char* signingIn = "Signing in\u2026";
inline constexpr const char* cancelSignIn = "Cancel";
inline constexpr const char* noMacs = "No Macs";
inline constexpr const char* noMacsMessage = "Sign in on your Mac, then enable Remote Access.";
inline constexpr const char* tryAgain = "Try Again";
inline constexpr const char* loading = "Loading\u2026";
inline constexpr const char* online = "Online";
inline constexpr const char* offline = "Offline";
inline constexpr const char* forget = "Forget";
}  // namespace cloudtext

}  // namespace pellimor
