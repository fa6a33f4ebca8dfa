/*
 * Serves a folder listing in pages: the store keeps listings in memory, and `cutListingPage` cuts
 * a slice that encodes within a byte limit. The cursor links the two: a cut writes the snapshot's
 * ID and the next index into it, and `find` turns that text back into the snapshot and the start
 * of the next page. Callers pass in the time and have to call `prune` for expiry to take effect,
 * since `find` does not look at `expiresAt`.
 */
#include "ZanvoTransport/files/DirectoryListing.hpp"

#include "ZanvoRelayProtocol/ControlEnvelopeError.hpp"
#include "ZanvoRelayProtocol/ZanvoControlCodec.hpp"
#include "ZanvoRelayProtocol/ZanvoControlServerMessage.hpp"
#include "ZanvoTransport/files/FileTransferError.hpp"

#include <algorithm>

namespace zanvo {

void DirectorySnapshotStore::prune(Date now) {
  std::erase_if(snapshots_, [&](const auto& item) { return item.second.expiresAt <= now; });
}

std::optional<std::pair<ListingCursor, const DirectorySnapshot*>> DirectorySnapshotStore::find(
    std::string_view cursor, std::string_view path, const std::optional<boost::uuids::uuid>& ownerID) const {
  auto parsed = ListingCursor::parse(cursor);
  if (!parsed) return std::nullopt;
  auto it = snapshots_.find(parsed->snapshotID);
  if (it == snapshots_.end()) return std::nullopt;
  const DirectorySnapshot& snapshot = it->second;
  // An offset equal to the entry count is accepted and leads to an empty last page. The owner
  // check keeps one viewer's cursor from opening another's listing.
  if (snapshot.path != path || snapshot.ownerID != ownerID || parsed->offset > snapshot.entries.size()) {
    return std::nullopt;
  }
  // The pointer refers into the map: it stays valid while other snapshots come and go, but not
  // once `prune`, `store` or a removal erases this one.
  return std::make_pair(*parsed, &snapshot);
}

std::size_t DirectorySnapshotStore::totalEntries() const {
  std::size_t total = 0;
  for (const auto& [id, snapshot] : snapshots_) total += snapshot.entries.size();
  return total;
}

std::size_t DirectorySnapshotStore::totalEntries(const std::optional<boost::uuids::uuid>& ownerID) const {
  std::size_t total = 0;
  for (const auto& [id, snapshot] : snapshots_) {
    if (snapshot.ownerID == ownerID) total += snapshot.entries.size();
  }
  return total;
}

const DirectorySnapshot& DirectorySnapshotStore::store(const boost::uuids::uuid& id, std::string path,
                                                       std::optional<boost::uuids::uuid> ownerID, Date now,
                                                       std::vector<RemoteFileEntry> entries) {
  // Collected afresh on each round, because erasing a snapshot invalidates its iterator in the old
  // list.
  auto owned = [&] {
    std::vector<std::map<boost::uuids::uuid, DirectorySnapshot>::iterator> mine;
    for (auto it = snapshots_.begin(); it != snapshots_.end(); ++it) {
      if (it->second.ownerID == ownerID) mine.push_back(it);
    }
    return mine;
  };
  std::size_t total = totalEntries(ownerID);
  // If an owner holds 60,000 and 30,000 entries and adds 20,000, the sum of 110,000 is too much;
  // dropping the 60,000, if it expires first, leaves 50,000. The empty check guards `min_element`,
  // whose result is dereferenced.
  for (auto mine = owned(); !mine.empty() && (mine.size() >= maxSnapshots || total + entries.size() > maxTotalEntries);
       mine = owned()) {
    auto earliest = *std::min_element(mine.begin(), mine.end(), [](const auto& a, const auto& b) {
      return a->second.expiresAt < b->second.expiresAt;
    });
    total -= earliest->second.entries.size();
    snapshots_.erase(earliest);
  }
  auto& stored = snapshots_[id];
  stored = DirectorySnapshot{std::move(path), ownerID, now + lifetime, std::move(entries)};
  return stored;
}

void DirectorySnapshotStore::removeOwner(const boost::uuids::uuid& ownerID) {
  std::erase_if(snapshots_, [&](const auto& item) { return item.second.ownerID == ownerID; });
}

void DirectorySnapshotStore::clear() { snapshots_.clear(); }

namespace {

// Measures the page by encoding the real message for entries `begin` up to but not including
// `end`. None means the codec refused it, which `fits` treats as too large.
std::optional<std::size_t> encodedSize(const boost::uuids::uuid& requestID, const std::string& relativePath,
                                       const std::vector<RemoteFileEntry>& entries, std::size_t begin, std::size_t end,
                                       const std::optional<std::string>& nextCursor) {
  ZanvoControlServerMessage::DirectoryListing listing;
  listing.requestID = requestID;
  listing.relativePath = relativePath;
  listing.entries.assign(entries.begin() + static_cast<std::ptrdiff_t>(begin),
                         entries.begin() + static_cast<std::ptrdiff_t>(end));
  listing.nextCursor = nextCursor;
  try {
    return ZanvoControlCodec::encode(ZanvoControlServerMessage(std::move(listing))).size();
  } catch (const ControlEnvelopeError&) {
    return std::nullopt;
  }
}

}  // namespace

DirectoryListingPage cutListingPage(const boost::uuids::uuid& requestID, const std::string& relativePath,
                                    const boost::uuids::uuid& snapshotID, const std::vector<RemoteFileEntry>& entries,
                                    std::size_t offset, std::optional<int64_t> limit, std::size_t maxPayloadBytes) {
  const std::size_t count = entries.size();
  const std::size_t remaining = offset < count ? count - offset : 0;
  std::size_t wanted = remaining;
  // Raised to 1 before the cast, since a limit of -5 would otherwise turn into a huge unsigned
  // number. A limit of 50 with 30 entries left gives 30.
  if (limit) wanted = std::min<std::size_t>(remaining, static_cast<std::size_t>(std::max<int64_t>(1, *limit)));

  // The cheap estimate picks the page; the exact encoding below only trims it.
  std::size_t estimate = relativePath.size() + 256;
  std::size_t end = offset;
  while (end < offset + wanted) {
    const RemoteFileEntry& entry = entries[end];
    std::size_t cost = 160 + entry.name.size() + entry.relativePath.size();
    // The first entry is taken whatever its estimate, so that the exact check decides about it.
    // With a limit of 1000, a 4-byte path starts at 260; entries costing 200 each reach 860 after
    // three, and a fourth would make 1060.
    if (end > offset && estimate + cost > maxPayloadBytes) break;
    estimate += cost;
    ++end;
  }

  auto cursorAt = [&](std::size_t next) -> std::optional<std::string> {
    if (next == count) return std::nullopt;
    return ListingCursor{snapshotID, next}.text();
  };
  auto fits = [&](std::size_t pageEnd) {
    // The cursor is part of the message and changes with the page's end, so each try is measured
    // with the cursor it would carry.
    auto size = encodedSize(requestID, relativePath, entries, offset, pageEnd, cursorAt(pageEnd));
    return size && *size <= maxPayloadBytes;
  };
  bool fitting = fits(end);
  // Each step encodes the page again. It stops at one entry, as an empty page would return the
  // same offset and paging would never advance.
  while (!fitting && end - offset >= 2) {
    --end;
    fitting = fits(end);
  }
  if (!fitting) throw FileTransferError::ioFailed("Directory entry exceeds the listing payload limit");

  DirectoryListingPage page;
  page.entries.assign(entries.begin() + static_cast<std::ptrdiff_t>(offset),
                      entries.begin() + static_cast<std::ptrdiff_t>(end));
  // Uses the same `end` that was last measured, so the returned page is the one that fitted.
  page.nextCursor = cursorAt(end);
  return page;
}

}  // namespace zanvo
