#pragma once

#include <functional>

class QMenu;
class QWidget;

namespace pellimor {

class MacZanvoServerController;
class ViewerSessionModel;

/// The parts of the main window that other modules build: the host pane,
/// the trusted-devices pane, the viewer's session view (shown in place of
/// the tabs while connected), the remote files sheet's content and the
/// account section of the Devices tab, with the account's entries of its
/// Options menu. Each factory makes its
/// widget once, with the given parent; an unset one gets a neutral
/// placeholder. `addAccountMenuEntries` is called each time the Options menu
/// opens, after the tab's own entries.
struct RootWindowSlots {
  using Factory = std::function<QWidget*(QWidget* parent)>;
  Factory hostPane;
  Factory trustedPane;
  Factory sessionView;
  Factory accountSection;
  /// The downloads sheet's content; made anew for each presentation.
  Factory downloadsSheet;
  std::function<void(QMenu* menu)> addAccountMenuEntries;
};

/// A placeholder widget naming what will stand there.
QWidget* placeholderPane(const char* objectName, const char* text, QWidget* parent);

}  // namespace pellimor
