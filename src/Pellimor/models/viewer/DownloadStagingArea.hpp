#pragma once

#include <filesystem>
#include <memory>
#include <optional>

namespace pellimor {

/// The folder below which one running copy of the viewer stages its
/// downloads, held for as long as the object lives.
///
/// Staged downloads wait in the cache until the user saves or discards them;
/// files of a copy that ended without doing either (a crash, a kill) would
/// pile up there. Each copy therefore stages below a folder of its own,
/// "viewer-XXXXXX" (made with `mkdtemp`, mode 0700), and holds an exclusive
/// `flock` on the ".lock" file inside it. At opening, every such folder that
/// is provably an earlier run's is removed: named so, a real folder (not a
/// link) owned by this user with no access for others, holding a ".lock"
/// that no running copy holds. A parent-wide lock ("viewer-staging.lock")
/// is held while sweeping and while a new folder is made and locked, so that
/// no copy can see another's folder before it is locked.
class DownloadStagingArea {
 public:
  /// The default parent: `$XDG_CACHE_HOME/Pellimor`, else `~/.cache/Pellimor`,
  /// else the runtime folder's `Pellimor`; none when none of them is absolute.
  static std::optional<std::filesystem::path> defaultParent();

  /// Sweeps the abandoned folders below `parent` (made 0700 when missing),
  /// then makes and locks this run's folder. Nothing when `parent` is not a
  /// private folder of this user or the folder cannot be made (the reason is
  /// logged); sessions then stage where they would on their own.
  static std::unique_ptr<DownloadStagingArea> open(const std::filesystem::path& parent);

  /// Removes below `parent` the folders of earlier runs that no running copy
  /// holds; returns how many. Holds the parent-wide lock meanwhile.
  static std::size_t removeAbandoned(const std::filesystem::path& parent);

  /// Releases the lock. The folder stays when something is left in it, for
  /// the next start to sweep.
  ~DownloadStagingArea();
  DownloadStagingArea(const DownloadStagingArea&) = delete;
  DownloadStagingArea& operator=(const DownloadStagingArea&) = delete;

  /// This run's folder; the sessions' own staging folders go inside it.
  const std::filesystem::path& folder() const { return folder_; }

  /// Deletes everything staged below this run's folder (the application
  /// quits), keeping the folder and its lock.
  void removeContents();

  static constexpr const char* folderPrefix = "viewer-";
  static constexpr const char* lockFileName = ".lock";
  static constexpr const char* parentLockFileName = "viewer-staging.lock";

 private:
  DownloadStagingArea(std::filesystem::path folder, int lockFD) : folder_(std::move(folder)), lockFD_(lockFD) {}

  std::filesystem::path folder_;
  int lockFD_ = -1;
};

}  // namespace pellimor
