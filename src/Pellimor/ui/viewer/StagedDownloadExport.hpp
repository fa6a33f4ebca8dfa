#pragma once

#include "Pellimor/models/viewer/RemoteFileBrowserState.hpp"

#include <boost/uuid/uuid.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace pellimor {

/// A staged download as the save panel writes it: it can only be saved,
/// never opened.
struct StagedFileExportDocument {
  boost::uuids::uuid transferID{};
  std::filesystem::path fileURL;

  /// Copies the staging file to `destination` so that the destination is
  /// either left as it was or holds every byte: the bytes are streamed into
  /// a new file beside the destination (created exclusively, never through a
  /// link), flushed to disk, then renamed over the destination, which
  /// replaces a file the person chose to overwrite. The staging file is not
  /// touched. Throws `std::filesystem::filesystem_error` (its `what()` the
  /// description) when the staging file cannot be read or the destination
  /// written; the partial file is removed first.
  void writeTo(const std::filesystem::path& destination) const;

  bool operator==(const StagedFileExportDocument&) const = default;
};

/// How the save panel closed.
struct ExportResult {
  /// The file was written there.
  struct Saved {
    std::filesystem::path location;
  };
  /// The person closed the panel without saving.
  struct Cancelled {};
  /// Writing failed with this description.
  struct Failed {
    std::string description;
  };
  std::variant<Saved, Cancelled, Failed> value;
};

/// The remote files sheet's part in saving staged downloads: which download
/// the save panel is for, the name it proposes, and the once-per-sheet
/// automatic prompt. Lives as long as one presentation of the sheet.
/// Main thread only; the browser state outlives it.
class StagedDownloadExport {
 public:
  static constexpr const char* defaultFileName = "download.bin";
  static constexpr const char* saveFailedPrefix = "Save failed: ";

  explicit StagedDownloadExport(RemoteFileBrowserState& browser) : browser_(browser) {}

  bool showDownloadExporter() const { return showDownloadExporter_; }
  const std::optional<StagedFileExportDocument>& exportDocument() const { return exportDocument_; }
  const std::optional<boost::uuids::uuid>& exportingTransferID() const { return exportingTransferID_; }
  /// The panel's proposed name: the download's name made safe, never a path.
  const std::string& exportFilename() const { return exportFilename_; }
  const std::set<boost::uuids::uuid>& autoPromptedTransferIDs() const { return autoPromptedTransferIDs_; }

  /// Prepares the panel for `download` and marks it open.
  void beginExport(const zanvo::CompletedFileDownload& download);
  /// The automatic prompt for the newest staged download: not while the
  /// panel is open, and once per download for this sheet. Returns whether
  /// it opened the panel.
  bool autoPromptExportIfNeeded(const std::optional<zanvo::CompletedFileDownload>& download);
  /// The panel closed: a cancel is silent; a failure becomes "Save failed: …"
  /// in the error banner and leaves the download staged; a save removes it
  /// (and its staging file) with "Saved <name>".
  void handleExportResult(const ExportResult& result);
  /// Throws the download away (and forgets that it was prompted).
  void discardStagedDownload(const zanvo::CompletedFileDownload& download);

 private:
  RemoteFileBrowserState& browser_;
  bool showDownloadExporter_ = false;
  std::optional<StagedFileExportDocument> exportDocument_;
  std::optional<boost::uuids::uuid> exportingTransferID_;
  std::string exportFilename_ = defaultFileName;
  std::set<boost::uuids::uuid> autoPromptedTransferIDs_;
};

}  // namespace pellimor
