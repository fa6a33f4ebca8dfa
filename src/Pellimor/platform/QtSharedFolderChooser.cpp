/*
 * Shows a folder dialog without blocking and reports the choice through a callback. The dialog
 * deletes itself on close, and the `QPointer` then turns null, which tells the next call that none
 * is open.
 */
#include "Pellimor/platform/QtSharedFolderChooser.hpp"

#include <QDialog>
#include <QFileDialog>
#include <QString>

namespace pellimor {

QtSharedFolderChooser::QtSharedFolderChooser(QWidget* parent) : parent_(parent) {}

QtSharedFolderChooser::~QtSharedFolderChooser() {
  if (dialog_) dialog_->deleteLater();
}

void QtSharedFolderChooser::choose(const std::filesystem::path& startFolder, const std::string& acceptLabel,
                                   std::function<void(std::optional<std::filesystem::path>)> done) {
  // Deferred deletion, because `choose` may be called from `done`, inside the old dialog's own
  // signal.
  if (dialog_) dialog_->deleteLater();
  auto* dialog = new QFileDialog(parent_);
  dialog_ = dialog;
  dialog->setObjectName(QStringLiteral("sharedFolderChooser"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(acceptLabel));
  dialog->setDirectory(QString::fromStdString(startFolder.string()));
  dialog->setWindowModality(parent_ ? Qt::WindowModal : Qt::ApplicationModal);
  // The dialog is the context object, so the raw pointer captured here cannot outlive it. A
  // rejected dialog can still list files, so the result is tested too; cancelling yields an empty
  // optional.
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    std::optional<std::filesystem::path> chosen;
    const QStringList files = dialog->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty() && !files.front().isEmpty()) {
      chosen = std::filesystem::path(files.front().toStdString());
    }
    done(chosen);
  });
  dialog->open();
}

}  // namespace pellimor
