#pragma once

#include "Pellimor/models/viewer/ViewerSessionModel.hpp"
#include "Pellimor/ui/viewer/RemoteFilesSheetState.hpp"
#include "Pellimor/ui/viewer/StagedDownloadExport.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>

#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace pellimor {

/// The viewer's window onto the host's shared folder, a window-modal sheet
/// opened with `open()`: the folder page by page, sub-folders and back,
/// one upload or download at a time with its progress and Cancel, the
/// status banner, and the finished downloads that wait to be saved (the save
/// panel opens once by itself for each new one). After the session it lists
/// only those, under "Downloads". Every action is one call into the model;
/// what it shows is read from the model's file browser state. Saved files
/// are written on `background`, never on the GUI thread. Must not outlive
/// the model.
class RemoteFilesSheet final : public QDialog {
 public:
  RemoteFilesSheet(ViewerSessionModel& viewer, boost::asio::any_io_executor background, QWidget* parent = nullptr);
  ~RemoteFilesSheet() override;

  const StagedDownloadExport& exportState() const { return export_; }
  /// The save or upload panel while one is open.
  QFileDialog* savePanel() const { return savePanel_; }
  QFileDialog* uploadPanel() const { return uploadPanel_; }
  QMessageBox* conflictDialog() const { return conflictDialog_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void scheduleRender();
  void render();
  void renderHeader();
  void renderTransfer();
  void renderListing();
  void renderConflict();
  void autoPromptNewest();
  void openSavePanel();
  void openUploadPanel();
  void finishExport(ExportResult result);
  void beginExport(const zanvo::CompletedFileDownload& download);

  ViewerSessionModel& viewer_;
  RemoteFileBrowserState& browser_;
  boost::asio::any_io_executor background_;
  StagedDownloadExport export_;
  bool renderScheduled_ = false;
  std::size_t stagedCount_ = 0;

  QLabel* title_;
  QPushButton* refresh_;
  QWidget* uploadSpacer_;
  QPushButton* upload_;
  QVBoxLayout* headerLayout_;
  QWidget* header_;
  QWidget* transfer_;
  QLabel* transferStatus_;
  QLabel* transferPercent_;
  QProgressBar* transferProgress_;
  QPushButton* enclosing_;
  QWidget* listing_;
  QVBoxLayout* listingLayout_;
  std::optional<FilesListingState> shownListing_;
  std::optional<FilesBanner> shownBanner_;
  std::vector<StagedDownloadRow> shownStaged_;
  bool headerRendered_ = false;
  QPointer<QFileDialog> savePanel_;
  QPointer<QFileDialog> uploadPanel_;
  QPointer<QMessageBox> conflictDialog_;
  std::optional<boost::uuids::uuid> shownConflictID_;
  ObserverHook<RemoteFileBrowserState::Field>::Subscription subscription_;
  std::shared_ptr<RemoteFilesSheet*> alive_;
};

}  // namespace pellimor
