/*
 * Gives each run its own private download folder under a per-user parent and clears away folders
 * left by runs that have ended. Two locks carry the design: the parent lock lets one process at a
 * time sweep or create, and a lock file inside each folder stays locked while its owner lives. The
 * system drops that lock when the process ends, even after a crash, which is how a later sweep
 * tells an abandoned folder from one in use.
 */
#include "Pellimor/models/viewer/DownloadStagingArea.hpp"

#include "ZanvoIdentity/ZanvoCoreConstants.hpp"
#include "ZanvoSupport/Log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace pellimor {

using zanvo::logPrivate;
using zanvo::logPublic;

namespace {

const zanvo::Logger& logger() {
  static const zanvo::Logger instance(std::string(zanvo::ZanvoCoreConstants::subsystem), "DownloadStaging");
  return instance;
}

/// An open descriptor, closed when it goes (which also drops its flock).
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Taking the descriptor through release leaves the source at -1, so just one of the two objects
  // closes it.
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&&) = delete;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // The caller takes over the duty to close the descriptor.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

/// A real folder (no link) of this user that nobody else may enter.
bool isPrivateFolder(const std::filesystem::path& path) {
  struct stat status {};
  // lstat sees a link as a link, so it fails the folder test. Mode 0700 passes, while 0750 fails
  // on the group bits.
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
         (status.st_mode & 0077) == 0;
}

/// `parent` exists as a folder of this user that no one else can write to.
bool ensureParent(const std::filesystem::path& parent) {
  std::error_code ec;
  // The error is not checked here: if an ancestor is still missing, the mkdir below fails and the
  // function returns false.
  std::filesystem::create_directories(parent.parent_path(), ec);
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat status {};
  // This mask is looser than the one for staging folders, as it refuses write access only: an
  // existing parent with mode 0755 is accepted, one with 0775 is not.
  return ::lstat(parent.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
         (status.st_mode & 0022) == 0;
}

/// The name `mkdtemp` gives for our prefix: the prefix and six letters or digits.
bool hasStagingName(const std::string& name) {
  const std::string prefix = DownloadStagingArea::folderPrefix;
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    // The cast matters because isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

/// The parent-wide lock, held while it lives; -1 when it cannot be had.
Descriptor lockParent(const std::filesystem::path& parent) {
  const std::filesystem::path path = parent / DownloadStagingArea::parentLockFileName;
  // O_CLOEXEC keeps a program started by this process from inheriting the descriptor, which would
  // hold the lock beyond our own close.
  Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Descriptor();
  // This waits until another process has finished its turn; a wait cut short by a signal is taken
  // up again.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Descriptor();
  }
  return fd;
}

/// Removes one folder when it is provably an abandoned run's.
bool removeIfAbandoned(const std::filesystem::path& folder) {
  if (!hasStagingName(folder.filename().string()) || !isPrivateFolder(folder)) return false;
  const std::filesystem::path lockPath = folder / DownloadStagingArea::lockFileName;
  Descriptor lock(::open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  // No lock file: not a folder this code made and locked; leave it.
  if (lock.get() < 0) return false;
  struct stat status {};
  // The check uses the open descriptor rather than the path, so it describes the very file that is
  // locked next.
  if (::fstat(lock.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) return false;
  // Held: a running copy's.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false;
  std::error_code ec;
  // `lock` stays held until the function returns, so the folder counts as in use during its
  // removal.
  std::filesystem::remove_all(folder, ec);
  if (ec) {
    logger().notice("Could not remove the abandoned staging folder {}: {}", logPrivate(folder.string()),
                    logPublic(ec.message()));
    return false;
  }
  return true;
}

// The caller must hold the parent lock. Otherwise a folder that another process has just made,
// with its lock file created but not yet locked, would look abandoned.
std::size_t sweep(const std::filesystem::path& parent) {
  // Names are collected first because deleting entries during a directory walk leaves it open what
  // the walk will still report.
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (hasStagingName(it->path().filename().string())) candidates.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const auto& folder : candidates) {
    if (removeIfAbandoned(folder)) ++removed;
  }
  return removed;
}

}  // namespace

// The first variable holding an absolute path decides. With XDG_CACHE_HOME unset and HOME=/home/u
// the answer is /home/u/.cache/Pellimor. There is no fallback to the shared temporary folder.
std::optional<std::filesystem::path> DownloadStagingArea::defaultParent() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') {
    return std::filesystem::path(cache) / "Pellimor";
  }
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    return std::filesystem::path(home) / ".cache" / "Pellimor";
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    return std::filesystem::path(runtime) / "Pellimor";
  }
  return std::nullopt;
}

// A result of 0 can mean that nothing was abandoned, but also that the parent was unsuitable or
// could not be locked.
std::size_t DownloadStagingArea::removeAbandoned(const std::filesystem::path& parent) {
  if (!ensureParent(parent)) return 0;
  Descriptor parentLock = lockParent(parent);
  if (parentLock.get() < 0) return 0;
  return sweep(parent);
}

std::unique_ptr<DownloadStagingArea> DownloadStagingArea::open(const std::filesystem::path& parent) {
  if (!ensureParent(parent)) {
    logger().error("The download staging folder {} is not a private folder of this user", logPrivate(parent.string()));
    return nullptr;
  }
  // Held until this function returns, so it covers the sweep as well as the gap between making the
  // new folder and locking it.
  Descriptor parentLock = lockParent(parent);
  if (parentLock.get() < 0) {
    logger().error("Could not lock the download staging folder: {}", logPublic(std::string(std::strerror(errno))));
    return nullptr;
  }
  const std::size_t removed = sweep(parent);
  if (removed > 0) logger().info("Removed {} staging folders of earlier runs", logPublic(removed));

  std::string pattern = (parent / (std::string(folderPrefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer that
  // ends in a null character.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    logger().error("Could not make a download staging folder: {}", logPublic(std::string(std::strerror(errno))));
    return nullptr;
  }
  const std::filesystem::path folder(buffer.data());
  const std::filesystem::path lockPath = folder / lockFileName;
  // O_EXCL demands that the lock file is created by this very call; an existing one makes it fail.
  Descriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    logger().error("Could not lock the download staging folder: {}", logPublic(std::string(std::strerror(errno))));
    return nullptr;
  }
  // release passes the descriptor on still open. Closing it here would drop the lock, and the next
  // sweep would take this live folder for an abandoned one.
  return std::unique_ptr<DownloadStagingArea>(new DownloadStagingArea(folder, lock.release()));
}

DownloadStagingArea::~DownloadStagingArea() {
  // Only an empty folder goes now (the lock file aside): a folder that still
  // holds files is left for the next start's sweep, which is safe once the
  // lock is released.
  std::error_code ec;
  bool empty = true;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != lockFileName) {
      empty = false;
      break;
    }
  }
  // A failed walk leaves ec set, and then nothing is deleted, since the folder was not proved
  // empty.
  if (!ec && empty) {
    // The lock file has to go first because remove refuses a folder that is not empty.
    std::filesystem::remove(folder_ / lockFileName, ec);
    std::filesystem::remove(folder_, ec);
  }
  // Closed last, so the lock is held while the folder is examined and removed.
  if (lockFD_ >= 0) ::close(lockFD_);
}

// Empties the folder but spares the lock file, without which removeIfAbandoned would leave the
// folder alone for good.
void DownloadStagingArea::removeContents() {
  std::error_code ec;
  std::vector<std::filesystem::path> items;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != lockFileName) items.push_back(it->path());
  }
  for (const auto& item : items) {
    // Each item has its own error code, so one that cannot be removed does not keep the rest from
    // going.
    std::error_code removeError;
    std::filesystem::remove_all(item, removeError);
  }
}

}  // namespace pellimor
