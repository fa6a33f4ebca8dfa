/*
 * Maps relative paths to places under one shared folder without following links below it. The text
 * is first split into pieces, with absolute paths and dot pieces refused; the pieces are then
 * walked one by one from a descriptor of the root, each opened relative to the one before.
 * `resolve` reports whether the target exists, while `openFolder` returns an open folder for
 * callers to work in.
 */
#include "ZanvoTransport/files/SharedFolderRoot.hpp"

#include "ZanvoTransport/files/FileTransferError.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace zanvo {

namespace {

// O_NOFOLLOW covers only the last component of a name, which is enough because each step opens a
// single piece.
constexpr int folderStepFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Links in the root's own path are resolved here, once. The root need not exist: weakly_canonical
// resolves the part that does, and a failure falls back to cleaning up the text.
fs::path standardizedRoot(const fs::path& root) {
  std::error_code ec;
  fs::path absolute = fs::absolute(root, ec);
  if (ec) absolute = root;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

bool isLinkAt(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::string errorText(int errorNumber) { return std::strerror(errorNumber); }

std::string SharedFolderPath::standardized() const {
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) out += '/';
    out += piece;
  }
  return out;
}

SharedFolderPath SharedFolderPath::parse(std::string_view relativePath) {
  auto refuse = [&] { return FileTransferError::pathTraversalBlocked(std::string(relativePath)); };
  if (relativePath.find('\0') != std::string_view::npos || relativePath.find('\\') != std::string_view::npos ||
      (!relativePath.empty() && relativePath.front() == '/')) {
    throw refuse();
  }
  SharedFolderPath out;
  std::size_t at = 0;
  // "a//b/" gives the pieces "a" and "b", as empty pieces are dropped.
  while (at <= relativePath.size()) {
    std::size_t slash = relativePath.find('/', at);
    if (slash == std::string_view::npos) slash = relativePath.size();
    std::string_view piece = relativePath.substr(at, slash - at);
    // Refused, not resolved: even "a/../b", which would stay inside, fails.
    if (piece == "." || piece == "..") throw refuse();
    if (!piece.empty()) out.pieces.emplace_back(piece);
    at = slash + 1;
  }
  return out;
}

SharedFolderRoot::SharedFolderRoot(const fs::path& rootDirectory) : canonicalRoot_(standardizedRoot(rootDirectory)) {}

UniqueFd SharedFolderRoot::openRoot() const {
  // O_PATH gives a starting point for the steps below without needing read permission on the root.
  return UniqueFd(::open(canonicalRoot_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

SharedFolderRoot::Resolved SharedFolderRoot::resolve(std::string_view relativePath, bool mustExist) const {
  Resolved out;
  out.path = SharedFolderPath::parse(relativePath);
  out.url = canonicalRoot_;
  for (const auto& piece : out.path.pieces) out.url /= piece;
  if (out.path.pieces.empty()) {
    // The empty path names the shared folder itself, with no test at all.
    out.exists = true;
    return out;
  }
  UniqueFd dir = openRoot();
  for (std::size_t i = 0; dir && i < out.path.pieces.size(); ++i) {
    const std::string& piece = out.path.pieces[i];
    struct stat st {};
    // Stops with `exists` still false, as does a root that cannot be opened or a plain file in the
    // middle of the path.
    if (::fstatat(dir.get(), piece.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (S_ISLNK(st.st_mode)) throw FileTransferError::symlinkBlocked(std::string(relativePath));
    if (i + 1 == out.path.pieces.size()) {
      out.exists = true;
      break;
    }
    if (!S_ISDIR(st.st_mode)) break;
    UniqueFd next(::openat(dir.get(), piece.c_str(), folderStepFlags));
    // Catches a folder that was swapped for a link between the look and the open.
    if (!next && isLinkAt(dir.get(), piece)) throw FileTransferError::symlinkBlocked(std::string(relativePath));
    dir = std::move(next);
  }
  if (mustExist && !out.exists) throw FileTransferError::fileNotFound(std::string(relativePath));
  return out;
}

UniqueFd SharedFolderRoot::openFolder(const SharedFolderPath& path, std::size_t pieceCount,
                                      std::string_view relativePath) const {
  UniqueFd dir = openRoot();
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) throw FileTransferError::fileNotFound(std::string(relativePath));
    throw FileTransferError::ioFailed(errorText(errno));
  }
  if (pieceCount == 0) {
    // An O_PATH descriptor cannot be read, so the root is opened again through "." for callers
    // that list it.
    UniqueFd readable(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable) throw FileTransferError::ioFailed(errorText(errno));
    return readable;
  }
  for (std::size_t i = 0; i < pieceCount && i < path.pieces.size(); ++i) {
    const std::string& piece = path.pieces[i];
    UniqueFd next(::openat(dir.get(), piece.c_str(), folderStepFlags));
    if (!next) {
      // Saved before `isLinkAt`, whose own call may overwrite errno. The link test comes first
      // because the error number alone need not tell a link from a plain file.
      int error = errno;
      if (isLinkAt(dir.get(), piece)) throw FileTransferError::symlinkBlocked(std::string(relativePath));
      if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
        throw FileTransferError::fileNotFound(std::string(relativePath));
      }
      throw FileTransferError::ioFailed(errorText(error));
    }
    // The step's folder replaces its parent, so only one descriptor is carried on.
    dir = std::move(next);
  }
  return dir;
}

}  // namespace zanvo
