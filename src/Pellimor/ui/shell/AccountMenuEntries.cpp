/*
 * Fills a menu with the account's entries and ties each to its operation; the menu owns the
 * actions and is the context of their connections, so both end with it.
 */
#include "Pellimor/ui/shell/AccountMenuEntries.hpp"

#include "Pellimor/models/account/CloudAccountModel.hpp"
#include "Pellimor/ui/shell/CloudAccountActions.hpp"
#include "Pellimor/ui/shell/state/AccountMenuState.hpp"

#include <QAction>
#include <QMenu>

namespace pellimor {

void addAccountMenuEntries(QMenu* menu, CloudAccountModel& account, MacZanvoServerController& host,
                           std::function<void()> showAccountDeletion, const CloudSymbolIcons& icons) {
  for (const AccountMenuEntry& entry : accountMenuEntries(account.api().has_value())) {
    QIcon icon = icons ? icons(entry.symbol) : QIcon();
    // The caller's icon wins; a missing function or a null icon falls back to the bundled symbol.
    if (icon.isNull()) icon = bundledCloudSymbol(entry.symbol);
    QAction* action = menu->addAction(icon, cloudui::qstr(entry.title));
    switch (entry.action) {
      case AccountMenuEntry::Action::signOut:
        action->setObjectName(QStringLiteral("accountSignOut"));
        QObject::connect(action, &QAction::triggered, menu, [&account, &host] {
          startCloudTask(account.mainActor(), signOutStoppingSharing(host, account));
        });
        break;
      case AccountMenuEntry::Action::deleteAccount:
        action->setObjectName(QStringLiteral("accountDelete"));
        // Captured by value, because the action is triggered after this function has returned.
        QObject::connect(action, &QAction::triggered, menu, [showAccountDeletion] {
          if (showAccountDeletion) showAccountDeletion();
        });
        break;
    }
  }
}

}  // namespace pellimor
