#pragma once

#include "ZanvoTransport/files/UniqueFd.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zanvo {

/// A viewer's relative path after the lexical checks: its non-empty pieces
/// between "/" ('a//b/' has the pieces "a" and "b"). No piece is "." or ".."
/// and none holds "/", "\\" or NUL.
struct SharedFolderPath {
  /// Empty for the shared folder itself.
  std::vector<std::string> pieces;

  /// The pieces joined by "/": the path's one spelling, by which two uploads
  /// to one destination are recognised.
  std::string standardized() const;

  /// Checks `relativePath` and splits it. Throws
  /// `FileTransferError::pathTraversalBlocked(relativePath)` when it holds a
  /// NUL or a backslash, starts with "/", or has a piece "." or "..". Every
  /// other character, a leading dot or a tilde included, is part of a name.
  static SharedFolderPath parse(std::string_view relativePath);
};

/// The shared folder on disk. Every item inside it is reached by descriptors:
/// the walk opens each folder relative to the one before it with
/// O_NOFOLLOW | O_DIRECTORY, starting from a descriptor of the root, so a
/// link planted in a checked path, or swapped in after the check, is refused
/// rather than followed. The root's own path may run through links.
/// Plain code, safe on any thread; the object never changes after creation.
class SharedFolderRoot {
 public:
  /// `rootDirectory` with its links resolved and then standardized (absolute,
  /// no "." or "..", no trailing "/"); the folder need not exist yet.
  explicit SharedFolderRoot(const std::filesystem::path& rootDirectory);

  const std::filesystem::path& canonicalRootURL() const { return canonicalRoot_; }

  /// Where a relative path leads.
  struct Resolved {
    SharedFolderPath path;
    /// The canonical root followed by the pieces.
    std::filesystem::path url;
    /// Something that is not a link stands at `url` (the root always counts).
    bool exists = false;
  };

  /// Resolves a viewer's path: the lexical checks of `SharedFolderPath::parse`,
  /// then each prefix examined without following links. Throws
  /// `FileTransferError` with `relativePath` as sent: `pathTraversalBlocked`,
  /// `symlinkBlocked` (a link anywhere on the path, also one pointing back
  /// inside), `fileNotFound` (nothing there and `mustExist`). A path through a
  /// missing folder resolves when the item need not exist.
  Resolved resolve(std::string_view relativePath, bool mustExist) const;

  /// A descriptor of the root folder (O_PATH), or an empty one with errno set.
  UniqueFd openRoot() const;

  /// Opens the folder named by the first `pieceCount` pieces of `path` (0: the
  /// root), each step relative to the last with O_NOFOLLOW | O_DIRECTORY; the
  /// result is open for reading (fit for listing and for the *at calls). Throws
  /// `symlinkBlocked(relativePath)` when a step is a link, `fileNotFound`
  /// when a step is missing or not a folder, `ioFailed` with the C library's
  /// text for other failures.
  UniqueFd openFolder(const SharedFolderPath& path, std::size_t pieceCount, std::string_view relativePath) const;

 private:
  std::filesystem::path canonicalRoot_;
};

/// The C library's text for an error number.
std::string errorText(int errorNumber);

}  // namespace zanvo
