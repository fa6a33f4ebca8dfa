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
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Creates every missing folder of `folder`, each private to the user.
std::optional<std::string> createFolders(const fs::path& folder) {
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return systemError(errno);
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return systemError(errno);
  if (!S_ISDIR(info.st_mode)) return systemError(ENOTDIR);
  return std::nullopt;
}

struct ReadResult {
  bool exists = false;
  Bytes bytes;
  std::optional<std::string> error;
};

ReadResult readWholeFile(const fs::path& path) {
  ReadResult out;
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    // A missing file, or a missing folder on the way to it, is no file.
    out.exists = errno != ENOENT && errno != ENOTDIR;
    if (out.exists) out.error = systemError(errno);
    return out;
  }
  out.exists = true;
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) {
    out.error = systemError(errno);
    return out;
  }
  if (S_ISDIR(info.st_mode)) {
    out.error = systemError(EISDIR);
    return out;
  }
  if (static_cast<uint64_t>(info.st_size) > TrustFileFormat::maximumFileSize) {
    out.error = "The file is larger than " + std::to_string(TrustFileFormat::maximumFileSize) + " bytes.";
    return out;
  }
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
    if (n < 0) {
      out.error = systemError(errno);
      return out;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.bytes.resize(done);
  return out;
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
std::optional<std::string> replaceAtomically(const fs::path& path, ByteView bytes) {
  std::string temporary = (folderOf(path) / ("." + path.filename().string() + ".XXXXXX")).string();
  FileDescriptor file{::mkostemp(temporary.data(), O_CLOEXEC)};
  if (file.fd < 0) return systemError(errno);
  auto fail = [&](std::string error) {
    ::unlink(temporary.c_str());
    return std::optional<std::string>(std::move(error));
  };
  if (::fchmod(file.fd, 0600) != 0) return fail(systemError(errno));
  if (auto error = writeAll(file.fd, bytes)) return fail(*error);
  if (::fsync(file.fd) != 0) return fail(systemError(errno));
  const int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) return fail(systemError(errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(systemError(errno));
  // Make the rename itself durable.
  FileDescriptor folder{::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd >= 0) ::fsync(folder.fd);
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

// Moves an unreadable file out of the way under a name no other file has.
std::optional<std::string> moveAside(const fs::path& path, fs::path& movedTo) {
  const std::string base = path.string() + ".unreadable-" + utcStamp();
  for (int attempt = 1; attempt < 1000; ++attempt) {
    movedTo = attempt == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(attempt));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, movedTo.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
    if (errno == ENOENT) {
      movedTo.clear();
      return std::nullopt;  // already gone: nothing to keep
    }
    if (errno != EEXIST) return systemError(errno);
  }
  return systemError(EEXIST);
}

}  // namespace

TrustStore::TrustStore(const boost::asio::any_io_executor& executor, std::optional<fs::path> storageURL, Clock clock)
    : StrandActor(executor), storageURL_(std::move(storageURL)), clock_(std::move(clock)) {
  load();
}

fs::path TrustStore::defaultStorageURL() {
  fs::path data;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    data = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      const passwd* user = ::getpwuid(::getuid());
      home = user ? user->pw_dir : nullptr;
    }
    if (home && *home) {
      data = fs::path(home) / ".local" / "share";
    } else {
      std::error_code ignored;
      data = fs::temp_directory_path(ignored);
      if (data.empty()) data = "/tmp";
    }
  }
  return data / std::string(ZanvoCoreConstants::productName) / fileName;
}

void TrustStore::load() {
  if (!storageURL_) return;
  const ReadResult file = readWholeFile(*storageURL_);
  if (!file.exists) return;
  std::optional<std::string> error = file.error;
  TrustFileFormat::Decoded decoded;
  if (!error) {
    decoded = TrustFileFormat::decode(file.bytes);
    error = decoded.error;
  }
  if (error) {
    loadError_ = "Failed to load trusted devices: " + *error;
    lastPersistenceError_ = loadError_;
    unreadableFileToMoveAside_ = true;
    log().error("Failed to load trust store at {}: {}", logPublic(storageURL_->string()), logPrivate(*error));
    return;
  }
  // A later record with the same fingerprint replaces an earlier one.
  for (auto& peer : decoded.peers) {
    const std::string key = peer.id();
    peers_.insert_or_assign(key, std::move(peer));
  }
}

std::optional<std::string> TrustStore::writeFile() {
  const fs::path& path = *storageURL_;
  if (auto error = createFolders(folderOf(path))) return error;
  if (unreadableFileToMoveAside_) {
    fs::path movedTo;
    if (auto error = moveAside(path, movedTo)) return error;
    unreadableFileToMoveAside_ = false;
    if (!movedTo.empty()) log().notice("Kept the unreadable trust store as {}", logPublic(movedTo.string()));
  }
  std::vector<TrustedPeer> records;
  records.reserve(peers_.size());
  for (const auto& [key, peer] : peers_) records.push_back(peer);
  return replaceAtomically(path, TrustFileFormat::encode(records));
}

void TrustStore::persist(const std::string& operation) {
  if (!storageURL_) return;
  if (auto error = writeFile()) {
    const IdentityError failure = IdentityError::trustStorePersistenceFailed(operation, *error);
    lastPersistenceError_ = failure.description();
    log().error("TrustStore {} write failed: {}", logPublic(operation), logPrivate(*error));
    throw failure;
  }
  lastPersistenceError_.reset();
}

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
  co_return peers_.count(fingerprint.sha256Hex()) > 0;
}

awaitable<std::optional<TrustedPeer>> TrustStore::peerBody(DeviceFingerprint fingerprint) {
  const auto found = peers_.find(fingerprint.sha256Hex());
  if (found == peers_.end()) co_return std::nullopt;
  co_return found->second;
}

awaitable<std::vector<TrustedPeer>> TrustStore::allPeersBody() {
  std::vector<TrustedPeer> out;
  out.reserve(peers_.size());
  for (const auto& [key, peer] : peers_) out.push_back(peer);
  std::sort(out.begin(), out.end(), [](const TrustedPeer& a, const TrustedPeer& b) {
    return a.lastSeenAt > b.lastSeenAt;
  });
  co_return out;
}

awaitable<std::optional<std::string>> TrustStore::persistenceErrorBody() { co_return lastPersistenceError_; }

awaitable<void> TrustStore::trustBody(TrustedPeer peer) {
  const std::string key = peer.id();
  const auto found = peers_.find(key);
  std::optional<TrustedPeer> previous;
  if (found != peers_.end()) previous = found->second;
  peers_.insert_or_assign(key, std::move(peer));
  try {
    persist("trust");
  } catch (const IdentityError&) {
    if (previous) {
      peers_.insert_or_assign(key, std::move(*previous));
    } else {
      peers_.erase(key);
    }
    throw;
  }
  co_return;
}

awaitable<void> TrustStore::markSeenBody(DeviceFingerprint fingerprint) {
  const auto found = peers_.find(fingerprint.sha256Hex());
  if (found == peers_.end()) co_return;
  const TrustedPeer previous = found->second;
  found->second.lastSeenAt = clock_();
  try {
    persist("markSeen");
  } catch (const IdentityError&) {
    peers_.insert_or_assign(fingerprint.sha256Hex(), previous);
    throw;
  }
}

awaitable<void> TrustStore::revokeBody(DeviceFingerprint fingerprint) {
  const auto found = peers_.find(fingerprint.sha256Hex());
  if (found == peers_.end()) co_return;
  TrustedPeer removed = std::move(found->second);
  peers_.erase(found);
  try {
    persist("revoke");
  } catch (const IdentityError&) {
    peers_.insert_or_assign(fingerprint.sha256Hex(), std::move(removed));
    throw;
  }
}

awaitable<void> TrustStore::revokeAllBody() {
  auto previous = std::move(peers_);
  peers_.clear();
  try {
    persist("revokeAll");
  } catch (const IdentityError&) {
    peers_ = std::move(previous);
    throw;
  }
  co_return;
}

}  // namespace zanvo
