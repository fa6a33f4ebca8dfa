/*
 * Turns one snapshot of the account's device list into everything the view shows, keeping nothing
 * between calls. The order of the tests matters: a missing API wins over any list, and a loaded
 * list wins over an error, which therefore offers a retry only before the first load.
 */
#include "Pellimor/ui/shell/state/CloudDeviceListState.hpp"

#include <algorithm>
#include <map>

namespace pellimor {

namespace {

// The length of the UTF-8 sequence a lead byte starts (1 for a stray byte,
// so that damaged text still advances).
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  // Bytes from 0xF5 up also get here and count as 1; a stray continuation byte such as 0x80 falls
  // through to the last return.
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// The list must not be empty, since `back()` is read; the caller handles the empty case first.
std::vector<CloudDeviceRowState> deviceRows(const CloudDeviceListInput& input) {
  std::map<std::string, int> nameCounts;
  // Counted before any row is built, so the first of two equal names gets a suffix as well.
  for (const auto& device : input.devices) ++nameCounts[device.name];
  const std::string& lastID = input.devices.back().id;

  std::vector<CloudDeviceRowState> rows;
  rows.reserve(input.devices.size());
  for (const auto& device : input.devices) {
    CloudDeviceRowState row;
    row.id = device.id;
    row.name = device.name;
    row.statusText = device.online ? cloudtext::online : cloudtext::offline;
    row.statusSymbol = device.online ? "circle.fill" : "circle";
    if (nameCounts[device.name] > 1) row.identifierSuffix = cloudDeviceIdentifierSuffix(device.id);
    row.isButton = device.online;
    row.showsIcon = !input.accessibilityTextSize;
    row.iconTinted = device.online;
    row.showsChevron = device.online && !input.accessibilityTextSize;
    row.offersForget = !device.online;
    row.accessibilityLabel = device.name;
    if (device.online) {
      row.accessibilityValue = row.identifierSuffix ? std::string(cloudtext::online) + ", " + *row.identifierSuffix
                                                    : std::string(cloudtext::online);
    }
    // Compared by identity rather than position: a repeated id ending the
    // list leaves its earlier rows without a divider too.
    row.dividerAfter = device.id != lastID;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// Takes the first four characters, not bytes: "ab3f-92" gives "ID AB3F", and a shorter id is used
// whole.
std::string cloudDeviceIdentifierSuffix(std::string_view id) {
  std::string suffix = "ID ";
  std::size_t at = 0;
  for (int characters = 0; characters < 4 && at < id.size(); ++characters) {
    // Clamped so that a sequence cut off at the end of the id is not read past its last byte.
    const std::size_t length = std::min(sequenceLength(static_cast<unsigned char>(id[at])), id.size() - at);
    for (std::size_t i = 0; i < length; ++i) {
      const char c = id[at + i];
      // Only ASCII letters are raised; the bytes of longer sequences pass through unchanged,
      // whatever the locale.
      suffix += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    at += length;
  }
  return suffix;
}

CloudDeviceListViewState cloudDeviceListViewState(const CloudDeviceListInput& input) {
  CloudDeviceListViewState state;
  // Set for every content, so a failed refresh can show its error beside rows already loaded.
  state.errorLine = input.errorMessage;
  if (!input.hasAPI) {
    state.content = CloudDeviceListViewState::Content::signInPanel;
    state.signInHint = cloudtext::signInHint;
    state.signInButtonWhite = input.darkColorScheme;
    state.signInButtonEnabled = !input.isSigningIn;
    if (input.isSigningIn) state.signingInTitle = cloudtext::signingIn;
    state.offersCancelSignIn = input.isSigningIn;
  } else if (input.hasLoadedDevices && input.devices.empty()) {
    state.content = CloudDeviceListViewState::Content::noDevices;
    state.emptyTitle = cloudtext::noMacs;
    state.emptyMessage = cloudtext::noMacsMessage;
  } else if (input.hasLoadedDevices) {
    state.content = CloudDeviceListViewState::Content::deviceRows;
    state.rows = deviceRows(input);
  } else if (input.errorMessage) {
    state.content = CloudDeviceListViewState::Content::retry;
    state.retryTitle = cloudtext::tryAgain;
  } else {
    state.content = CloudDeviceListViewState::Content::loading;
    state.loadingTitle = cloudtext::loading;
  }
  return state;
}

}  // namespace pellimor
