/*
 * Turns the browser state into plain values that the sheet can draw and compare, without touching
 * widgets or changing the browser. Each function reads the state afresh and keeps nothing between
 * calls. Text from the host passes through one escaping routine on its way out, in a form for
 * single names, one for paths and one for messages, while raw paths and ids are kept beside it for
 * use in later calls.
 */
#include "Pellimor/ui/viewer/RemoteFilesSheetState.hpp"

#include "Pellimor/models/common/ByteCountFormatter.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pellimor::RemoteFilesSheetState {

using zanvo::FileTransferPolicy;

std::string title(FileTransferPolicy policy, const std::string& confirmedPath) {
  if (policy == FileTransferPolicy::disabled) return "Downloads";
  return confirmedPath.empty() ? "Shared Files" : displayPath(confirmedPath);
}

// Refresh waits for folder loading and Upload for a running transfer, so either can be greyed out
// while the other works. Upload also needs the read-write policy.
FilesToolbarState toolbar(const RemoteFileBrowserState& browser) {
  FilesToolbarState out;
  const FileTransferPolicy policy = browser.policy();
  out.showRefresh = policy != FileTransferPolicy::disabled;
  out.refreshEnabled = out.showRefresh && !browser.isLoadingDirectory();
  out.showSpacer = out.showUpload = policy == FileTransferPolicy::readWrite;
  out.uploadEnabled = out.showUpload && !browser.hasActiveTransfer();
  return out;
}

// A failure counts here only when there are no entries to show. If older rows are still present
// they stay on screen, and the error is left to the banner.
std::optional<std::string> directoryFailureMessage(const RemoteFileBrowserState& browser) {
  const auto* failed = browser.directoryState().as<DirectoryLoadState::Failed>();
  if (!failed || !browser.entries().empty()) return std::nullopt;
  return failed->message;
}

std::optional<FilesBanner> banner(const RemoteFileBrowserState& browser) {
  // An error takes precedence over a success message. The comparison below uses the unescaped
  // texts on both sides, so it must come before `displayText`.
  if (const auto& error = browser.errorMessage()) {
    // The failure panel already shows this text.
    if (directoryFailureMessage(browser) == *error) return std::nullopt;
    return FilesBanner{FilesBanner::Kind::error, displayText(*error)};
  }
  if (const auto& done = browser.completedStatus()) return FilesBanner{FilesBanner::Kind::success, displayText(*done)};
  return std::nullopt;
}

// A total of zero counts as complete, which also avoids dividing by zero. The cap covers a count
// that runs past the total: 12 of 10 bytes gives 1, not 1.2.
double transferFraction(int64_t bytesTransferred, int64_t totalBytes) {
  if (totalBytes < 1) return 1;
  return std::min(1.0, double(bytesTransferred) / double(totalBytes));
}

std::optional<TransferSectionState> transferSection(const RemoteFileBrowserState& browser) {
  auto status = browser.transferStatusText();
  if (!status) return std::nullopt;
  TransferSectionState out;
  out.statusText = displayText(*status);
  const auto& transfer = browser.activeTransfer();
  if (transfer && !transfer->isPreparing) {
    out.determinate = true;
    out.fraction = transferFraction(transfer->bytesTransferred, transfer->totalBytes);
    // Truncated, not rounded, so 995 of 1000 bytes shows "99%" and "100%" is kept for a finished
    // count.
    out.percentText = std::to_string(int(std::trunc(out.fraction * 100))) + "%";
  }
  return out;
}

// The order of the tests decides what wins. Loading takes over the list only when there are no
// rows yet; otherwise the old rows stay, with Open disabled. Staged downloads without entries give
// a listing with no rows, so the empty-folder panel doesn't appear beneath files waiting to be
// saved.
FilesListingState listing(const RemoteFileBrowserState& browser) {
  FilesListingState out;
  const bool loading = browser.isLoadingDirectory();
  const auto& entries = browser.entries();
  if (loading && entries.empty()) {
    out.kind = FilesListingState::Kind::loading;
  } else if (auto failure = directoryFailureMessage(browser)) {
    out.kind = FilesListingState::Kind::failed;
    out.failureMessage = displayText(*failure);
  } else if (!entries.empty() || !browser.downloadsAwaitingExport().empty()) {
    out.kind = FilesListingState::Kind::listing;
    const bool transferring = browser.hasActiveTransfer();
    for (const auto& entry : entries) {
      FilesEntryRow row;
      row.relativePath = entry.relativePath;
      row.displayName = displayName(entry.name);
      row.isDirectory = entry.isDirectory;
      if (entry.isDirectory) {
        row.buttonTitle = "Open";
        row.buttonEnabled = !loading;
      } else {
        row.sizeLine = formatFileByteCount(entry.sizeBytes);
        row.buttonTitle = "Download";
        row.buttonEnabled = !transferring;
      }
      row.buttonAccessibleName = row.buttonTitle + " " + row.displayName;
      out.rows.push_back(std::move(row));
    }
    out.showLoadMore = browser.nextDirectoryCursor().has_value();
    out.loadMoreSpinning = browser.isLoadingMoreEntries();
    out.loadMoreEnabled = !browser.isLoadingMoreEntries();
  } else {
    out.kind = FilesListingState::Kind::empty;
  }
  return out;
}

std::vector<StagedDownloadRow> stagedRows(const RemoteFileBrowserState& browser) {
  std::vector<StagedDownloadRow> out;
  for (const auto& download : browser.downloadsAwaitingExport()) {
    StagedDownloadRow row;
    row.transferID = download.transferID;
    // The host's name for the file is preferred, with the local one as a fallback when it is
    // empty.
    row.displayName = displayName(download.hostFileName.empty() ? download.fileName : download.hostFileName);
    row.sizeLine = formatFileByteCount(download.byteCount);
    row.saveAccessibleName = "Save " + row.displayName;
    row.discardAccessibleName = "Discard " + row.displayName;
    out.push_back(std::move(row));
  }
  return out;
}

bool showsEnclosingFolder(const RemoteFileBrowserState& browser) { return !browser.confirmedPath().empty(); }

// Drops the last part: "a/b/c" gives "a/b", while "a" gives the empty path. A remaining "." also
// becomes empty, so "./a" leads to the same top folder, and `showsEnclosingFolder` then hides the
// button.
std::string enclosingPath(const std::string& confirmedPath) {
  const auto slash = confirmedPath.rfind('/');
  if (slash == std::string::npos) return {};
  std::string parent = confirmedPath.substr(0, slash);
  return parent == "." ? std::string() : parent;
}

std::optional<UploadConflictDialogState> conflictDialog(const RemoteFileBrowserState& browser) {
  const auto& conflict = browser.pendingUploadConflict();
  if (!conflict) return std::nullopt;
  UploadConflictDialogState out;
  out.message = "\u201C" + displayPath(conflict->remoteRelativePath) + "\u201D";
  return out;
}

namespace {

// Characters that make a name read as another: zero-width and direction marks.
bool isInvisibleFormat(UChar32 c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) ||
         c == 0xFEFF;
}

// Makes hidden or broken characters visible. With `separators` set, a backslash is doubled, so a
// name that really contains "\x0A" can't be confused with an escaped line feed, and a slash
// becomes "\/". Messages leave both unchanged.
std::string escaped(std::string_view hostName, bool separators) {
  std::string out;
  out.reserve(hostName.size());
  char escape[16];
  const auto* bytes = reinterpret_cast<const uint8_t*>(hostName.data());
  const auto length = int32_t(hostName.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 scalar = 0;
    // Moves `i` past one character, or past an ill-formed sequence, for which it yields a negative
    // value. A lone byte 0xFF therefore comes out as "\xFF" and the loop still advances.
    U8_NEXT(bytes, i, length, scalar);
    if (scalar < 0) {
      // Each byte of an ill-formed sequence on its own.
      for (int32_t k = start; k < i; ++k) {
        std::snprintf(escape, sizeof escape, "\\x%02X", unsigned(bytes[k]));
        out += escape;
      }
    } else if (separators && scalar == '\\') {
      out += "\\\\";
    } else if (separators && scalar == '/') {
      out += "\\/";
    } else if (scalar < 0x20 || scalar == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02X", unsigned(scalar));
      out += escape;
    } else if ((scalar >= 0x80 && scalar < 0xA0) || isInvisibleFormat(scalar)) {
      std::snprintf(escape, sizeof escape, "\\u{%04X}", unsigned(scalar));
      out += escape;
    } else {
      out.append(hostName.substr(std::size_t(start), std::size_t(i - start)));
    }
  }
  return out;
}

}  // namespace

std::string displayName(std::string_view hostName) { return escaped(hostName, true); }

std::string displayText(std::string_view text) { return escaped(text, false); }

// Splits at slashes before escaping, so the real separators stay plain while each part is treated
// as a name: "docs/a\b" becomes "docs/a\\b". Empty parts are kept, so a trailing slash survives.
std::string displayPath(std::string_view hostPath) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto slash = hostPath.find('/', start);
    out += displayName(hostPath.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

}  // namespace pellimor::RemoteFilesSheetState
