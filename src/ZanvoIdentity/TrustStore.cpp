/*
 * Keeps a map of paired devices in step with a JSON file that several processes may share. Public
 * calls hand a coroutine to onStrand; its body answers from peers_, after a refresh where current
 * records matter, or passes a small change to commit. There writeMerged locks, rereads, changes
 * and replaces the file, and only then does the result become peers_ and fileStamp_. Refresh
 * rereads when the path's stamp differs from fileStamp_, so the store does not reread its own
 * output. The bodies contain no co_await, so each runs through in one go and blocks its thread
 * during disk work.
 */
#include "ZanvoIdentity/TrustStore.hpp"

#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoIdentity/TrustFileFormat.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"
#include "ZanvoSupport/Log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zanvo {

namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

const Logger& log() {
  static const Logger logger(std::string(ZanvoCoreConstants::subsystem), "TrustStore");
  return logger;
}

std::string systemError(int error) { return std::strerror(error); }

// The folder that holds `path`; "." for a bare relative file name.
fs::path folderOf(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Closes a descriptor on every path out.
struct FileDescriptor {
  int fd = -1;
  FileDescriptor() = default;
  explicit FileDescriptor(int value) : fd(value) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Keeps the permission bits and drops the file type: 0100644 becomes "0644". At most four digits
// result, which fit the buffer with their terminator.
std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Creates every missing folder of `folder`, each private to the user.
std::optional<std::string> createFolders(const fs::path& folder) {
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    // Existing folders, the root included, answer EEXIST and keep their mode. A plain file in the
    // last place does too, and openFolder reports it afterwards.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return systemError(errno);
  }
  return std::nullopt;
}

// Opens the folder; a missing one (or a file in its place) gives -1 with
// `missing` set.
int openFolder(const fs::path& folder, bool& missing, std::string& error) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  missing = fd < 0 && (errno == ENOENT || errno == ENOTDIR);
  if (fd < 0) error = systemError(errno);
  return fd;
}

// Only a folder that this user owns and no one else can enter may hold the file.
std::optional<std::string> checkPrivateFolder(int fd, const fs::path& folder) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return systemError(errno);
  if (info.st_uid != ::geteuid()) {
    return "The folder " + folder.string() + " belongs to another user (uid " + std::to_string(info.st_uid) + ").";
  }
  if ((info.st_mode & 077) != 0) {
    return "The folder " + folder.string() + " is open to other users (mode " + octalMode(info.st_mode) +
           "); it must have mode 0700.";
  }
  return std::nullopt;
}

using FileStamp = TrustStore::FileStamp;

// What identifies one version of the file: every write makes a new inode.
FileStamp stampOf(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
          static_cast<uint64_t>(info.st_size),
          static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

struct FileRead {
  enum class State { missing, read, refused };
  State state = State::missing;
  Bytes bytes;
  std::string error;
  std::optional<FileStamp> stamp;  // of the file opened
};

FileRead refused(std::string error) { return {FileRead::State::refused, {}, std::move(error), std::nullopt}; }

// Reads `name` in the folder open as `folderFd`, only when it is a regular
// file of this user that no one else can change. Never follows a symbolic
// link and never waits on a FIFO or a device.
FileRead readOwnFile(int folderFd, const std::string& name) {
  // O_NONBLOCK lets the open of a FIFO return at once; the type check below then refuses it.
  // O_NOFOLLOW turns a link in the last place into ELOOP.
  FileDescriptor file(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.fd < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP) return refused("The file is a symbolic link.");
    return refused(systemError(errno));
  }
  struct stat info {};
  // Inspecting the descriptor rather than the name ties the checks and the stamp to the file that
  // is read, even if another process renames a new one into place.
  if (::fstat(file.fd, &info) != 0) return refused(systemError(errno));
  FileRead out;
  out.stamp = stampOf(info);
  const auto refusedWithStamp = [&out](std::string error) {
    FileRead result = refused(std::move(error));
    result.stamp = out.stamp;
    return result;
  };
  if (!S_ISREG(info.st_mode)) return refusedWithStamp("The file is not a regular file.");
  if (info.st_uid != ::geteuid()) {
    return refusedWithStamp("The file belongs to another user (uid " + std::to_string(info.st_uid) + ").");
  }
  // Only write permission matters here: 0644 & 022 is 0 and passes, 0664 & 022 is 020 and is
  // refused.
  if ((info.st_mode & 022) != 0) {
    return refusedWithStamp("The file can be changed by other users (mode " + octalMode(info.st_mode) + ").");
  }
  if (static_cast<uint64_t>(info.st_size) > TrustFileFormat::maximumFileSize) {
    return refusedWithStamp("The file is larger than " + std::to_string(TrustFileFormat::maximumFileSize) +
                            " bytes.");
  }
  out.state = FileRead::State::read;
  // The buffer starts at the size from fstat and grows by 4096 once full, so that one more read
  // can see the end: a 10000-byte file ends with a 14096-byte buffer, a read of 0 and a cut back
  // to 10000.
  out.bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (true) {
    if (done == out.bytes.size()) {
      // The file may have grown since fstat; read on within the limit.
      if (out.bytes.size() > TrustFileFormat::maximumFileSize) break;
      out.bytes.resize(out.bytes.size() + 4096);
    }
    const ssize_t n = ::read(file.fd, out.bytes.data() + done, out.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refusedWithStamp(systemError(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A file that grew past the limit leaves more than maximumFileSize bytes here; decode then
  // refuses them by their size.
  out.bytes.resize(done);
  return out;
}

// The records of a file read, the later of two with one fingerprint winning;
// nullopt with `error` set when the file was refused or does not decode.
std::optional<std::unordered_map<std::string, TrustedPeer>> recordsOf(const FileRead& file, std::string& error) {
  if (file.state == FileRead::State::refused) {
    error = file.error;
    return std::nullopt;
  }
  TrustFileFormat::Decoded decoded = TrustFileFormat::decode(file.bytes);
  if (decoded.error) {
    error = *decoded.error;
    return std::nullopt;
  }
  std::unordered_map<std::string, TrustedPeer> records;
  for (auto& peer : decoded.peers) {
    // The key is copied out before the record is moved from. Lookups use sha256Hex(), so id() has
    // to give the same text.
    const std::string key = peer.id();
    records.insert_or_assign(key, std::move(peer));
  }
  return records;
}

std::optional<std::string> writeAll(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError(errno);
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Replaces `path` with `bytes` in one step: the file is always either the
// old or the new content, also across a crash.
std::optional<std::string> replaceAtomically(const fs::path& path, int folderFd, ByteView bytes, FileStamp& written) {
  // The temporary file sits in the target's folder because rename cannot cross file systems.
  // mkostemp replaces the six X in place, so `temporary` holds the real name afterwards.
  std::string temporary = (folderOf(path) / ("." + path.filename().string() + ".XXXXXX")).string();
  FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.fd < 0) return systemError(errno);
  auto fail = [&](std::string error) {
    ::unlink(temporary.c_str());
    return std::optional<std::string>(std::move(error));
  };
  if (::fchmod(file.fd, 0600) != 0) return fail(systemError(errno));
  if (auto error = writeAll(file.fd, bytes)) return fail(*error);
  // The content has to reach the disk before the rename; otherwise a crash could leave the final
  // name on an incomplete file.
  if (::fsync(file.fd) != 0) return fail(systemError(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return fail(systemError(errno));
  // Taken after the last write, so size and time are final. The rename keeps device, inode, size
  // and modification time, so a later lstat of the path gives the same stamp.
  written = stampOf(info);
  const int fd = file.fd;
  // Given up before the explicit close, whose result matters here, so the destructor does not
  // close the same number again.
  file.fd = -1;
  if (::close(fd) != 0) return fail(systemError(errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(systemError(errno));
  // Make the rename itself durable.
  ::fsync(folderFd);
  return std::nullopt;
}

std::string utcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// Moves an unreadable or refused file (a symbolic link itself, not its
// target) out of the way under a name no other file has.
std::optional<std::string> moveAside(int folderFd, const fs::path& path, fs::path& movedTo) {
  const std::string name = path.filename().string();
  const std::string base = name + ".unreadable-" + utcStamp();
  for (int attempt = 1; attempt < 1000; ++attempt) {
    const std::string aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    // RENAME_NOREPLACE makes the test for a free name and the move one step. The names tried are
    // base, base-2, base-3 and on to base-999; an error other than a taken name ends the search.
    if (::renameat2(folderFd, name.c_str(), folderFd, aside.c_str(), RENAME_NOREPLACE) == 0) {
      movedTo = folderOf(path) / aside;
      return std::nullopt;
    }
    if (errno == ENOENT) return std::nullopt;  // already gone: nothing to keep
    if (errno != EEXIST) return systemError(errno);
  }
  return systemError(EEXIST);
}

// Reads the store's file through the folder checks; the stamp is that of
// the entry found at the path, even when it was refused.
FileRead readStoreFile(const fs::path& path) {
  const fs::path folder = folderOf(path);
  bool missing = false;
  std::string error;
  FileDescriptor folderFd(openFolder(folder, missing, error));
  if (missing) return {};
  FileRead file;
  if (folderFd.fd < 0) {
    file = refused(error);
  } else if (auto notPrivate = checkPrivateFolder(folderFd.fd, folder)) {
    file = refused(*notPrivate);
  } else {
    file = readOwnFile(folderFd.fd, path.filename().string());
  }
  struct stat info {};
  // Refusals before fstat, such as that of a symbolic link, carry no stamp yet. lstat gives the
  // link's own, which is what refresh compares with.
  if (!file.stamp && ::lstat(path.c_str(), &info) == 0) file.stamp = stampOf(info);
  return file;
}

// Holds an exclusive advisory lock on the lock file beside the trust file
// until it goes away, so that one process at a time reads, merges and writes.
class WriteLock {
 public:
  std::optional<std::string> acquire(int folderFd, const std::string& name) {
    // The lock file is separate because each write puts a new inode at the trust file's name; a
    // lock on the old inode would not hold back a process that opens the new one. It stays in
    // place after use.
    lock_.fd = ::openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                        0600);
    if (lock_.fd < 0) return systemError(errno);
    while (::flock(lock_.fd, LOCK_EX) != 0) {
      if (errno != EINTR) return systemError(errno);
    }
    return std::nullopt;
  }

 private:
  FileDescriptor lock_;  // closing the descriptor releases the lock
};

}  // namespace

TrustStore::TrustStore(const boost::asio::any_io_executor& executor, std::optional<fs::path> storageURL, Clock clock)
    : StrandActor(executor), storageURL_(std::move(storageURL)), clock_(std::move(clock)) {
  load();
}

TrustStore::HomeEnvironment TrustStore::HomeEnvironment::current() {
  HomeEnvironment out;
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) out.xdgDataHome = xdg;
  if (const char* home = std::getenv("HOME")) out.home = home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // pw_dir points into `buffer`, so it is copied before returning. On failure, or if the entry
  // does not fit, accountHome stays unset.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    out.accountHome = found->pw_dir;
  }
  return out;
}

fs::path TrustStore::defaultStorageURL() { return defaultStorageURL(HomeEnvironment::current()); }

fs::path TrustStore::defaultStorageURL(const HomeEnvironment& environment) {
  const fs::path folder = fs::path(std::string(ZanvoCoreConstants::productName)) / fileName;
  const auto& xdg = environment.xdgDataHome;
  if (xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg) / folder;
  fs::path home;
  if (environment.home && !environment.home->empty()) {
    home = *environment.home;
    // A relative HOME throws instead of falling through to accountHome; only an unset or empty
    // HOME lets the account entry in.
    if (!home.is_absolute()) {
      throw IdentityError::trustStorePersistenceFailed(
          "open", "HOME is not an absolute path (\"" + *environment.home + "\"), so trusted devices have no place.");
    }
  } else if (environment.accountHome && fs::path(*environment.accountHome).is_absolute()) {
    home = *environment.accountHome;
  } else {
    throw IdentityError::trustStorePersistenceFailed("open",
                                                     "No home folder is known for this user, so trusted devices "
                                                     "have no place.");
  }
  return home / ".local" / "share" / folder;
}

std::optional<std::string> TrustStore::readAndAdopt() {
  const FileRead file = readStoreFile(*storageURL_);
  // Stored even when the file is refused, so refresh does not read and log the same bad version
  // again on each lookup.
  fileStamp_ = file.stamp;
  if (file.state == FileRead::State::missing) return std::nullopt;
  std::string error;
  auto records = recordsOf(file, error);
  if (!records) return error;
  // An empty array in the file empties the map, whereas a missing file returned above and left it
  // alone.
  peers_ = std::move(*records);
  return std::nullopt;
}

void TrustStore::load() {
  if (!storageURL_) return;
  const auto error = readAndAdopt();
  if (!error) return;
  loadError_ = "Failed to load trusted devices: " + *error;
  lastPersistenceError_ = loadError_;
  log().error("Failed to load trust store at {}: {}", logPublic(storageURL_->string()), logPrivate(*error));
}

void TrustStore::refresh() {
  if (!storageURL_) return;
  struct stat info {};
  // A file that went away leaves the records as they are.
  if (::lstat(storageURL_->c_str(), &info) != 0) return;
  // An unchanged file costs one lstat. An unset stamp compares unequal, so a file that appears
  // after start-up is read.
  if (fileStamp_ == stampOf(info)) return;
  // This failure is only logged: lastPersistenceError_ and the records in memory stay as they
  // were.
  if (const auto error = readAndAdopt()) {
    log().notice("Ignored the changed trust store at {}: {}", logPublic(storageURL_->string()), logPrivate(*error));
  }
}

std::optional<std::string> TrustStore::writeMerged(const Change& change, Records& written, FileStamp& stamp) {
  const fs::path& path = *storageURL_;
  const fs::path folder = folderOf(path);
  // Folders come first, then the ownership and mode check, then the lock, so no file is created in
  // a folder that was refused.
  if (auto error = createFolders(folder)) return error;
  bool missing = false;
  std::string error;
  FileDescriptor folderFd(openFolder(folder, missing, error));
  if (folderFd.fd < 0) return error;
  if (auto notPrivate = checkPrivateFolder(folderFd.fd, folder)) return notPrivate;

  WriteLock lock;
  if (auto failed = lock.acquire(folderFd.fd, path.filename().string() + ".lock")) return failed;
  // Read under the lock, so what another cooperating process wrote since the last refresh is
  // merged and not lost.
  const FileRead file = readOwnFile(folderFd.fd, path.filename().string());
  std::optional<Records> current;
  if (file.state != FileRead::State::missing) {
    current = recordsOf(file, error);
    if (!current) {
      fs::path movedTo;
      if (auto failed = moveAside(folderFd.fd, path, movedTo)) return failed;
      // movedTo is empty when the file had vanished before the move.
      if (!movedTo.empty()) {
        log().notice("Kept the unreadable trust store as {}: {}", logPublic(movedTo.string()), logPrivate(error));
      }
    }
  }
  // With {A, B} in the file and {A} in memory, trusting C writes {A, B, C}; with no usable file,
  // memory stands in and {A, C} is written.
  Records next = current ? std::move(*current) : peers_;
  change(next);
  std::vector<TrustedPeer> records;
  records.reserve(next.size());
  for (const auto& [key, peer] : next) records.push_back(peer);
  if (auto failed = replaceAtomically(path, folderFd.fd, TrustFileFormat::encode(records), stamp)) return failed;
  written = std::move(next);
  return std::nullopt;
}

void TrustStore::commit(const std::string& operation, const Change& change) {
  if (!storageURL_) {
    change(peers_);
    return;
  }
  // The change runs on writeMerged's own copy, so a failure leaves peers_ and fileStamp_ untouched
  // and nothing needs undoing.
  Records written;
  FileStamp stamp;
  if (auto error = writeMerged(change, written, stamp)) {
    const IdentityError failure = IdentityError::trustStorePersistenceFailed(operation, *error);
    lastPersistenceError_ = failure.description();
    log().error("TrustStore {} write failed: {}", logPublic(operation), logPrivate(*error));
    throw failure;
  }
  peers_ = std::move(written);
  fileStamp_ = stamp;
  lastPersistenceError_.reset();
}

// Not a coroutine itself: the argument moves into the body's frame, so it does not depend on the
// caller's variable while the work waits for the strand.
awaitable<bool> TrustStore::isTrusted(DeviceFingerprint fingerprint) {
  return onStrand(isTrustedBody(std::move(fingerprint)));
}
awaitable<std::optional<TrustedPeer>> TrustStore::peer(DeviceFingerprint fingerprint) {
  return onStrand(peerBody(std::move(fingerprint)));
}
awaitable<std::vector<TrustedPeer>> TrustStore::allPeers() { return onStrand(allPeersBody()); }
awaitable<std::optional<std::string>> TrustStore::persistenceError() { return onStrand(persistenceErrorBody()); }
awaitable<void> TrustStore::trust(TrustedPeer peer) { return onStrand(trustBody(std::move(peer))); }
awaitable<void> TrustStore::markSeen(DeviceFingerprint fingerprint) {
  return onStrand(markSeenBody(std::move(fingerprint)));
}
awaitable<void> TrustStore::revoke(DeviceFingerprint fingerprint) {
  return onStrand(revokeBody(std::move(fingerprint)));
}
awaitable<void> TrustStore::revokeAll() { return onStrand(revokeAllBody()); }

awaitable<bool> TrustStore::isTrustedBody(DeviceFingerprint fingerprint) {
  refresh();
  co_return peers_.count(fingerprint.sha256Hex()) > 0;
}

awaitable<std::optional<TrustedPeer>> TrustStore::peerBody(DeviceFingerprint fingerprint) {
  refresh();
  const auto found = peers_.find(fingerprint.sha256Hex());
  if (found == peers_.end()) co_return std::nullopt;
  co_return found->second;
}

awaitable<std::vector<TrustedPeer>> TrustStore::allPeersBody() {
  refresh();
  std::vector<TrustedPeer> out;
  out.reserve(peers_.size());
  for (const auto& [key, peer] : peers_) out.push_back(peer);
  std::sort(out.begin(), out.end(), [](const TrustedPeer& a, const TrustedPeer& b) {
    return a.lastSeenAt > b.lastSeenAt;
  });
  co_return out;
}

// Does not refresh, so it reports this store's own last failed load or write.
awaitable<std::optional<std::string>> TrustStore::persistenceErrorBody() { co_return lastPersistenceError_; }

awaitable<void> TrustStore::trustBody(TrustedPeer peer) {
  // commit calls the lambda before it returns, so capturing `peer` by reference holds. The
  // co_return below is what makes this function a coroutine.
  commit("trust", [&peer](Records& records) { records.insert_or_assign(peer.id(), peer); });
  co_return;
}

awaitable<void> TrustStore::markSeenBody(DeviceFingerprint fingerprint) {
  const std::string& key = fingerprint.sha256Hex();
  refresh();
  if (peers_.count(key) == 0) co_return;
  const TrustedPeer::Date now = clock_();
  // The record is looked up again because the file read under the lock may lack it; the file is
  // then still rewritten, with no record added.
  commit("markSeen", [&key, now](Records& records) {
    const auto found = records.find(key);
    if (found != records.end()) found->second.lastSeenAt = now;
  });
}

awaitable<void> TrustStore::revokeBody(DeviceFingerprint fingerprint) {
  const std::string& key = fingerprint.sha256Hex();
  refresh();
  if (peers_.count(key) == 0) co_return;
  commit("revoke", [&key](Records& records) { records.erase(key); });
}

awaitable<void> TrustStore::revokeAllBody() {
  // No refresh is needed, since whatever the file holds is dropped; the file becomes an empty
  // array.
  commit("revokeAll", [](Records& records) { records.clear(); });
  co_return;
}

}  // namespace zanvo
