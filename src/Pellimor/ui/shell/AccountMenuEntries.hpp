#pragma once

#include "Pellimor/ui/shell/CloudUIWidgets.hpp"

#include <functional>

class QMenu;

namespace pellimor {

class CloudAccountModel;
class MacZanvoServerController;

/// Appends the account's entries to the Devices tab's Options menu as the
/// account stands now (`accountMenuEntries`): "Sign Out", which stops
/// sharing first when Remote Access is on, and "Delete Account", which
/// calls `showAccountDeletion` (the deletion dialog asks for confirmation).
/// Call it each time the menu is about to show. The models must outlive
/// the menu's actions.
void addAccountMenuEntries(QMenu* menu, CloudAccountModel& account, MacZanvoServerController& host,
                           std::function<void()> showAccountDeletion, const CloudSymbolIcons& icons = {});

}  // namespace pellimor
