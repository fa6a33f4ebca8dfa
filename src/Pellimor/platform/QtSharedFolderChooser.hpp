#pragma once

#include "Pellimor/models/host/SharedFolderChooser.hpp"

#include <QPointer>

class QFileDialog;
class QWidget;

namespace pellimor {

/// The shared-folder chooser as a window-modal `QFileDialog` for folders
/// only, opened with `open()` and answered through `finished`, so that no
/// nested event loop runs under the coroutines resumed on the GUI thread.
/// A second `choose` while the dialog is open brings that dialog forward and
/// drops the earlier answer's callback.
///
/// GUI thread only.
class QtSharedFolderChooser final : public SharedFolderChooser {
 public:
  /// `parent` may be null (an application-modal dialog then).
  explicit QtSharedFolderChooser(QWidget* parent = nullptr);
  ~QtSharedFolderChooser() override;

  void choose(const std::filesystem::path& startFolder, const std::string& acceptLabel,
              std::function<void(std::optional<std::filesystem::path>)> done) override;

  /// The dialog while it is open, for tests.
  QFileDialog* dialog() const { return dialog_.data(); }

 private:
  QWidget* parent_;
  QPointer<QFileDialog> dialog_;
};

}  // namespace pellimor
