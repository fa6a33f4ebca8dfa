/*
 * Builds both menus' item lists from the arguments alone and keeps nothing between calls, so a
 * changed input needs a fresh list.
 */
#include "Pellimor/models/canvas/SessionMenuState.hpp"

namespace pellimor::SessionMenuState {

std::vector<SessionMenuItem> displayItems(std::optional<uint32_t> pendingDisplayID,
                                          const std::vector<SessionMenuDisplay>& remoteDisplays,
                                          std::optional<uint32_t> activeDisplayID) {
  std::vector<SessionMenuItem> items;
  const bool pending = pendingDisplayID.has_value();
  // Only the presence of a pending id counts; its value is not looked up among the displays.
  if (pending) items.push_back({SessionMenuItem::Kind::text, switchingTitle, false, false});
  for (const auto& display : remoteDisplays) {
    SessionMenuItem item;
    item.kind = SessionMenuItem::Kind::display;
    item.title = display.name;
    item.displayID = display.id;
    // An empty activeDisplayID equals no id, not even 0, so nothing is checked then.
    item.checked = activeDisplayID == display.id;
    // With display 2 active and no switch pending, 1 is enabled and 2 is not; a pending switch
    // disables both.
    item.enabled = !pending && !item.checked;
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<SessionMenuItem> videoQualityItems(zanvo::VideoCodecPreference videoPreference) {
  std::vector<SessionMenuItem> items;
  for (auto preference : zanvo::allVideoCodecPreferences) {
    SessionMenuItem item;
    item.kind = SessionMenuItem::Kind::videoPreference;
    item.title = std::string(zanvo::displayTitle(preference));
    item.enabled = true;
    item.checked = preference == videoPreference;
    item.preference = preference;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace pellimor::SessionMenuState
