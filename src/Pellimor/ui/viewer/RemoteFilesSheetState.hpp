#pragma once

#include "Pellimor/models/viewer/RemoteFileBrowserState.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellimor {

/// The toolbar of the remote files sheet ("Done" is always there).
struct FilesToolbarState {
  bool showRefresh = false;
  bool refreshEnabled = false;
  /// The fixed spacer before Upload.
  bool showSpacer = false;
  bool showUpload = false;
  bool uploadEnabled = false;
  bool operator==(const FilesToolbarState&) const = default;
};

/// The status banner: an error (red) or a success (green).
struct FilesBanner {
  enum class Kind { error, success };
  Kind kind = Kind::error;
  std::string text;
  bool operator==(const FilesBanner&) const = default;
};

/// The running transfer's section.
struct TransferSectionState {
  std::string statusText;
  bool determinate = false;
  /// 0…1 when determinate.
  double fraction = 0;
  /// "<whole percent>%" when determinate.
  std::optional<std::string> percentText;
  bool operator==(const TransferSectionState&) const = default;
};

/// One row of the listing.
struct FilesEntryRow {
  std::string relativePath;
  /// The host's name as shown: separators and control characters escaped.
  std::string displayName;
  bool isDirectory = false;
  /// Files only: the byte count in file style.
  std::optional<std::string> sizeLine;
  /// "Open" or "Download".
  std::string buttonTitle;
  std::string buttonAccessibleName;
  bool buttonEnabled = false;
  bool operator==(const FilesEntryRow&) const = default;
};

/// One staged download waiting to be saved.
struct StagedDownloadRow {
  boost::uuids::uuid transferID{};
  std::string displayName;
  std::string sizeLine;
  std::string saveAccessibleName;
  std::string discardAccessibleName;
  bool operator==(const StagedDownloadRow&) const = default;
};

/// What the listing area shows: the first matching case.
struct FilesListingState {
  enum class Kind { loading, failed, listing, empty };
  Kind kind = Kind::empty;
  /// `failed`: the failure message.
  std::string failureMessage;
  std::vector<FilesEntryRow> rows;
  bool showLoadMore = false;
  bool loadMoreSpinning = false;
  bool loadMoreEnabled = false;
  bool operator==(const FilesListingState&) const = default;
};

/// The name-conflict dialog.
struct UploadConflictDialogState {
  std::string title = "File Exists";
  /// The remote path between curly quotation marks.
  std::string message;
  bool operator==(const UploadConflictDialogState&) const = default;
};

/// The remote files sheet's rules as pure functions of the browser state.
namespace RemoteFilesSheetState {

inline constexpr const char* loadingText = "Loading folder\u2026";
inline constexpr const char* failedTitle = "Can\u2019t Load Folder";
inline constexpr const char* emptyTitle = "No Files";
inline constexpr const char* tryAgain = "Try Again";
inline constexpr const char* loadMore = "Load More";
inline constexpr const char* enclosingFolder = "Enclosing Folder";
inline constexpr const char* cantOpenFilePrefix = "Can\u2019t open file: ";

/// "Downloads" when disabled; otherwise the path, or "Shared Files" at the root.
std::string title(zanvo::FileTransferPolicy policy, const std::string& confirmedPath);
FilesToolbarState toolbar(const RemoteFileBrowserState& browser);
/// The failure message while the listing failed and nothing is listed.
std::optional<std::string> directoryFailureMessage(const RemoteFileBrowserState& browser);
std::optional<FilesBanner> banner(const RemoteFileBrowserState& browser);
/// 1 for a total below 1, else min(1, transferred / total).
double transferFraction(int64_t bytesTransferred, int64_t totalBytes);
std::optional<TransferSectionState> transferSection(const RemoteFileBrowserState& browser);
FilesListingState listing(const RemoteFileBrowserState& browser);
std::vector<StagedDownloadRow> stagedRows(const RemoteFileBrowserState& browser);
/// Present while the path is not the root; disabled while a listing loads.
bool showsEnclosingFolder(const RemoteFileBrowserState& browser);
/// The path without its last component ("a/b/c" → "a/b", "a" → "", "." → "").
std::string enclosingPath(const std::string& confirmedPath);
std::optional<UploadConflictDialogState> conflictDialog(const RemoteFileBrowserState& browser);

/// A name from the host as it may be shown: "\" becomes "\\", "/" becomes
/// "\/", control characters (C0, DEL, C1) and the zero-width and direction
/// marks become "\xNN" or "\u{NNNN}", and bytes that are not UTF-8 "\xNN",
/// so a name can never pass for a path or hide characters. Shown as plain
/// text all the same.
std::string displayName(std::string_view hostName);
/// A relative path from the host as it may be shown: each component as
/// `displayName` shows it, joined by "/".
std::string displayPath(std::string_view hostPath);
/// A message that may quote host-supplied text: control characters and bytes
/// that are not UTF-8 escaped as `displayName` escapes them; separators kept.
std::string displayText(std::string_view text);

}  // namespace RemoteFilesSheetState

}  // namespace pellimor
