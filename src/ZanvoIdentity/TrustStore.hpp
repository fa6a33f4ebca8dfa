#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoIdentity/TrustedPeer.hpp"
#include "ZanvoSupport/StrandActor.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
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
/// The file is replaced atomically (temporary file, fsync, rename), mode
/// 0600, in a folder created with mode 0700. A file that cannot be read at
/// opening is moved aside to "trusted-peers.json.unreadable-<UTC time>"
/// before the first write, so no pairing is overwritten unseen.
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

  /// $XDG_DATA_HOME/Pellimor/trusted-peers.json (default
  /// ~/.local/share/Pellimor); the temporary folder stands in for a data
  /// folder that cannot be found.
  static std::filesystem::path defaultStorageURL();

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

  void load();
  /// Writes the file; throws IdentityError::trustStorePersistenceFailed(operation, reason).
  void persist(const std::string& operation);
  /// Writes the records; returns the failure's description, or nullopt.
  std::optional<std::string> writeFile();

  std::optional<std::filesystem::path> storageURL_;
  Clock clock_;
  std::unordered_map<std::string, TrustedPeer> peers_;
  std::optional<std::string> loadError_;
  std::optional<std::string> lastPersistenceError_;
  bool unreadableFileToMoveAside_ = false;
};

}  // namespace zanvo
