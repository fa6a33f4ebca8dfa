#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoIdentity/TrustedPeer.hpp"
#include "ZanvoSupport/StrandActor.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zanvo {

/// The devices this one has paired with, kept in memory by fingerprint and
/// written to one JSON file after every change. An actor: every operation
/// runs on its strand, and a change, its write and its rollback are never
/// interleaved with another operation. One store is opened at start-up and
/// shared by both roles and the interface.
///
/// The file is trusted only as this user's own: it is opened without
/// following a symbolic link and without blocking, and read only when it is a
/// regular file owned by the user, not writable by group or others, in a
/// folder owned by the user with no access for group or others (mode 0700).
/// Any other file is refused like an unreadable one: the load warning, an
/// empty store, and the original kept aside (below).
///
/// The file is replaced atomically (temporary file, fsync, rename), mode
/// 0600, in folders created with mode 0700. A file that cannot be read or is
/// refused is moved aside to "trusted-peers.json.unreadable-<UTC time>"
/// before the write that replaces it, so no pairing is overwritten unseen.
///
/// Several processes may share one file. Each write holds an exclusive
/// `flock` on "trusted-peers.json.lock" beside the file, reads the file again
/// and applies only the calling operation's own change to what it finds
/// there; the result becomes both the new file and this store's records:
/// - `trust` puts its record, replacing whatever the file holds for it;
/// - `markSeen` sets `lastSeenAt` only on a record the file still holds, so
///   a device another process forgot is not brought back;
/// - `revoke` removes that one record, `revokeAll` every record in the file;
/// - records another process added or changed meanwhile are kept.
/// When the file is missing, unreadable or refused at that moment, this
/// store's own records stand in for it. Lookups, and `markSeen` and `revoke`
/// before they decide, first take up the file's records when another process
/// has replaced the file since this store last read or wrote it, so a device
/// forgotten in one process is not admitted by another; a refused or
/// unreadable file is ignored there.
/// Logs under the category "TrustStore".
class TrustStore : public StrandActor {
 public:
  using Clock = std::function<TrustedPeer::Date()>;

  /// Opens the store over `storageURL` (none: in memory, never written) and
  /// reads the file on the calling thread. Never fails: a file that exists
  /// but cannot be read leaves the store empty and sets `loadError()` and
  /// the persistence error to "Failed to load trusted devices: " + the reason.
  /// `clock` gives "now" for `markSeen`.
  TrustStore(const boost::asio::any_io_executor& executor, std::optional<std::filesystem::path> storageURL,
             Clock clock = &TrustedPeer::now);

  /// Where the default location is looked up: the environment's
  /// XDG_DATA_HOME and HOME, and the home folder of the user's account.
  struct HomeEnvironment {
    std::optional<std::string> xdgDataHome;
    std::optional<std::string> home;
    std::optional<std::string> accountHome;
    /// The process's environment and its user's account entry.
    static HomeEnvironment current();
  };

  /// $XDG_DATA_HOME/Pellimor/trusted-peers.json when XDG_DATA_HOME is an
  /// absolute path (any other value is ignored), else
  /// $HOME/.local/share/Pellimor/trusted-peers.json, with the account's home
  /// folder when HOME is unset or empty. A HOME that is not absolute, or no
  /// home folder at all, throws IdentityError::trustStorePersistenceFailed
  /// ("open", reason): the store never falls back to a shared folder.
  static std::filesystem::path defaultStorageURL();
  static std::filesystem::path defaultStorageURL(const HomeEnvironment& environment);

  /// Identifies one version of the file (device, inode, size, modification
  /// time): every write makes a new file, so another writer shows as a change.
  struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
  };

  /// The file's name.
  static constexpr const char* fileName = "trusted-peers.json";

  /// Set when the file existed but was unreadable at opening; never changes.
  const std::optional<std::string>& loadError() const { return loadError_; }
  const std::optional<std::filesystem::path>& storageURL() const { return storageURL_; }

  /// True when a record with that fingerprint's text exists.
  boost::asio::awaitable<bool> isTrusted(DeviceFingerprint fingerprint);
  /// That record, or none.
  boost::asio::awaitable<std::optional<TrustedPeer>> peer(DeviceFingerprint fingerprint);
  /// Every record, latest `lastSeenAt` first (equal dates in no defined order).
  boost::asio::awaitable<std::vector<TrustedPeer>> allPeers();
  /// The text of the last failed load or write; cleared by the next successful write.
  boost::asio::awaitable<std::optional<std::string>> persistenceError();

  /// Stores `peer`, replacing any record with its fingerprint, and writes the
  /// file. On a failed write the previous record (or none) is put back and
  /// IdentityError::trustStorePersistenceFailed("trust", reason) is thrown.
  boost::asio::awaitable<void> trust(TrustedPeer peer);
  /// Moves the record's `lastSeenAt` to now and writes; no record: nothing
  /// happens. Fails and rolls back as `trust` ("markSeen").
  boost::asio::awaitable<void> markSeen(DeviceFingerprint fingerprint);
  /// Removes the record and writes; no record: nothing happens. Fails and
  /// rolls back as `trust` ("revoke").
  boost::asio::awaitable<void> revoke(DeviceFingerprint fingerprint);
  /// Removes every record and writes, also when there were none. Fails and
  /// rolls back as `trust` ("revokeAll").
  boost::asio::awaitable<void> revokeAll();

 private:
  boost::asio::awaitable<bool> isTrustedBody(DeviceFingerprint fingerprint);
  boost::asio::awaitable<std::optional<TrustedPeer>> peerBody(DeviceFingerprint fingerprint);
  boost::asio::awaitable<std::vector<TrustedPeer>> allPeersBody();
  boost::asio::awaitable<std::optional<std::string>> persistenceErrorBody();
  boost::asio::awaitable<void> trustBody(TrustedPeer peer);
  boost::asio::awaitable<void> markSeenBody(DeviceFingerprint fingerprint);
  boost::asio::awaitable<void> revokeBody(DeviceFingerprint fingerprint);
  boost::asio::awaitable<void> revokeAllBody();

  using Records = std::unordered_map<std::string, TrustedPeer>;
  /// One operation's change, applied to the records the file holds at write time.
  using Change = std::function<void(Records&)>;

  void load();
  /// Reads the file and takes up its records (none found: nothing changes);
  /// returns the reason when a file is there but cannot be taken up.
  std::optional<std::string> readAndAdopt();
  /// Takes up the file's records when another process has written it since
  /// this store last read or wrote it; a refused or unreadable file is ignored.
  void refresh();
  /// Applies `change` to the file's current records under the lock, writes
  /// them and adopts them; in memory alone when there is no location. On a
  /// failed write nothing changes and
  /// IdentityError::trustStorePersistenceFailed(operation, reason) is thrown.
  void commit(const std::string& operation, const Change& change);
  /// The write of `commit`; returns the failure's description, or nullopt.
  std::optional<std::string> writeMerged(const Change& change, Records& written, FileStamp& stamp);

  std::optional<std::filesystem::path> storageURL_;
  Clock clock_;
  Records peers_;
  std::optional<FileStamp> fileStamp_;  // the file as last read or written
  std::optional<std::string> loadError_;
  std::optional<std::string> lastPersistenceError_;
};

}  // namespace zanvo
