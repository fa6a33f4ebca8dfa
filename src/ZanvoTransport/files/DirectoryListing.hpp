#pragma once

#include "ZanvoRelayProtocol/RemoteFileEntry.hpp"
#include "ZanvoTransport/files/ListingCursor.hpp"

#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zanvo {

/// One page of a folder listing: entries in listing order and the cursor of
/// the next page (none on the last).
struct DirectoryListingPage {
  std::vector<RemoteFileEntry> entries;
  std::optional<std::string> nextCursor;

  bool operator==(const DirectoryListingPage&) const = default;
};

/// A folder as its first page request saw it, kept so that later pages come
/// from memory and stay consistent with the first.
struct DirectorySnapshot {
  using Date = std::chrono::system_clock::time_point;

  /// The folder path exactly as the first request sent it.
  std::string path;
  std::optional<boost::uuids::uuid> ownerID;
  Date expiresAt{};
  std::vector<RemoteFileEntry> entries;
};

/// The listing snapshots behind paging cursors, each living 60 s from its
/// first request: at most 8 snapshots and 100,000 entries for each owner
/// (the snapshots without an owner count as one more), so one viewer's
/// listings never evict another's; what the store holds is bounded by that
/// times the viewers connected. Plain code; the service serializes access.
class DirectorySnapshotStore {
 public:
  using Date = DirectorySnapshot::Date;

  static constexpr std::size_t maxSnapshots = 8;
  static constexpr std::size_t maxTotalEntries = 100000;
  static constexpr std::chrono::seconds lifetime{60};

  /// Drops every snapshot whose `expiresAt` is not later than `now`.
  void prune(Date now);

  /// The snapshot a cursor text names, with the page's start, when the cursor
  /// parses, the snapshot exists, was made for `path` (compared as text) and
  /// `ownerID` (none equals none), and the offset is at most its entry count.
  /// Otherwise nothing: the listing has expired.
  std::optional<std::pair<ListingCursor, const DirectorySnapshot*>> find(
      std::string_view cursor, std::string_view path, const std::optional<boost::uuids::uuid>& ownerID) const;

  /// Makes room for `entries.size()` more entries of `ownerID` (evicting
  /// that owner's snapshots that expire first while it holds 8 or its total
  /// would pass 100,000; nobody else's) and stores the snapshot under `id`,
  /// expiring at `now` + 60 s.
  const DirectorySnapshot& store(const boost::uuids::uuid& id, std::string path,
                                 std::optional<boost::uuids::uuid> ownerID, Date now,
                                 std::vector<RemoteFileEntry> entries);

  /// Drops the snapshots of `ownerID` (those without an owner stay).
  void removeOwner(const boost::uuids::uuid& ownerID);
  void clear();

  std::size_t count() const { return snapshots_.size(); }
  std::size_t totalEntries() const;
  /// The entries of `ownerID`'s snapshots.
  std::size_t totalEntries(const std::optional<boost::uuids::uuid>& ownerID) const;
  bool contains(const boost::uuids::uuid& id) const { return snapshots_.count(id) != 0; }

 private:
  std::map<boost::uuids::uuid, DirectorySnapshot> snapshots_;
};

/// Cuts the page of `entries` that starts at `offset` for a `directoryListing`
/// message (`requestID`, `relativePath`) that must encode to at most
/// `maxPayloadBytes` bytes: at most max(1, `limit`) entries (all when `limit`
/// is none), chosen by a size estimate and then trimmed one entry at a time
/// until the exact encoding fits. The next cursor names `snapshotID` and the
/// index after the page. Throws `FileTransferError::ioFailed("Directory entry
/// exceeds the listing payload limit")` when not even one entry fits.
DirectoryListingPage cutListingPage(const boost::uuids::uuid& requestID, const std::string& relativePath,
                                    const boost::uuids::uuid& snapshotID, const std::vector<RemoteFileEntry>& entries,
                                    std::size_t offset, std::optional<int64_t> limit, std::size_t maxPayloadBytes);

}  // namespace zanvo
