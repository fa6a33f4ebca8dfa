/*
 * Turns item lists computed by SessionMenuState into QMenu actions and reports the user's choice
 * through a std::function. Both menus hand their items to renderItems, which drops the old actions
 * and builds new ones, so a setter takes the complete state each time and keeps nothing between
 * calls. Calling a setter does not fire a callback; a chosen action does.
 */
#include "Pellimor/ui/viewer/SessionCommandMenus.hpp"

#include <QAction>

namespace pellimor {

namespace {

// Menu texts treat '&' as a mnemonic marker; names from the host are shown as
// they are.
QString plainMenuText(const std::string& text) {
  // A title "R&D" becomes "R&&D", which Qt draws as "R&D" instead of underlining the D.
  return QString::fromStdString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

template <class Activate>
void renderItems(QMenu& menu, const std::vector<SessionMenuItem>& items, Activate activate) {
  menu.clear();
  int index = 0;
  for (const auto& item : items) {
    QAction* action = menu.addAction(plainMenuText(item.title));
    // The counter advances for text rows too, so the number is the row's position in the list,
    // starting at menuItem0.
    action->setObjectName(QStringLiteral("menuItem%1").arg(index++));
    action->setCheckable(item.kind != SessionMenuItem::Kind::text);
    action->setChecked(item.checked);
    action->setEnabled(item.enabled);
    if (item.kind != SessionMenuItem::Kind::text) {
      // The item is captured by value because callers pass a temporary vector that is gone by the
      // time of a click.
      QObject::connect(action, &QAction::triggered, &menu, [activate, item] { activate(item); });
    }
  }
}

}  // namespace

DisplayCommandsMenu::DisplayCommandsMenu(QWidget* parent) : QMenu(QStringLiteral("Displays"), parent) {
  setObjectName(QStringLiteral("displaysMenu"));
}

void DisplayCommandsMenu::setState(std::optional<uint32_t> pendingDisplayID,
                                   const std::vector<SessionMenuDisplay>& remoteDisplays,
                                   std::optional<uint32_t> activeDisplayID) {
  renderItems(*this, SessionMenuState::displayItems(pendingDisplayID, remoteDisplays, activeDisplayID),
         [this](const SessionMenuItem& item) {
           if (onSelectDisplay) onSelectDisplay(item.displayID);
         });
}

VideoQualityCommandsMenu::VideoQualityCommandsMenu(QWidget* parent) : QMenu(QStringLiteral("Video Quality"), parent) {
  setObjectName(QStringLiteral("videoQualityMenu"));
  setPreference(zanvo::VideoCodecPreference::automatic);
}

void VideoQualityCommandsMenu::setPreference(zanvo::VideoCodecPreference videoPreference) {
  renderItems(*this, SessionMenuState::videoQualityItems(videoPreference), [this](const SessionMenuItem& item) {
    // The check moves at once, before the host answers anything.
    setPreference(item.preference);
    if (onSetVideoPreference) onSetVideoPreference(item.preference);
  });
}

}  // namespace pellimor
