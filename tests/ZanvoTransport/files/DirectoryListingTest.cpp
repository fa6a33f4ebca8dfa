/*
 * Checks folder listings at three levels: through the file transfer service on real folders,
 * directly on the snapshot store, and on the page cutter and the name order alone. A listing
 * without a cursor takes a snapshot, and its page hands back a cursor made of the snapshot ID, a
 * colon and the index of the next entry. Sending that cursor with the same path and owner reads on
 * from the same snapshot, until it expires or is evicted. The time is passed in with the calls, so
 * the tests reach expiry by adding seconds to a fixed instant instead of waiting.
 */
#include "SharedFolderFixture.hpp"

#include "ZanvoRelayProtocol/UUIDText.hpp"
#include "ZanvoRelayProtocol/ZanvoControlCodec.hpp"
#include "ZanvoRelayProtocol/ZanvoControlServerMessage.hpp"
#include "ZanvoTransport/files/DirectoryListing.hpp"
#include "ZanvoTransport/files/NaturalNameOrder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace zanvo::testing {
namespace {

/// Creates `count` empty files named prefix + index in `folder`.
void makeFiles(const fs::path& folder, std::size_t count, const std::string& prefix = "file") {
  // An existing folder is accepted, so a second call with another prefix adds to the files already
  // there.
  fs::create_directories(folder);
  for (std::size_t i = 0; i < count; ++i) {
    // O_EXCL turns a name that is already taken into a failure, so a passing call has added
    // exactly `count` files. A failed ASSERT leaves only this helper; the calling test carries on
    // with the failure recorded.
    int fd = ::open((folder / (prefix + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

// Gives a test one viewer, one request ID and one instant, so repeated calls look like the same
// viewer paging at the same moment unless the test passes something else.
class DirectoryListingTest : public SharedFolderFixture {
 protected:
  using Date = FileTransferService::Date;

  // An omitted owner becomes owner_ and an omitted time becomes now_. Because an empty owner is
  // replaced here, a request that really has no owner must call the service directly.
  DirectoryListingPage list(const std::string& path, std::optional<std::string> cursor = {},
                            std::optional<int64_t> limit = {}, std::optional<boost::uuids::uuid> owner = {},
                            std::optional<Date> at = {},
                            std::size_t budget = FileTransferService::listingPayloadBudget) {
    if (!owner) owner = owner_;
    return call(service().listDirectory(requestID_, path, std::move(cursor), limit, budget, owner, at.value_or(now_)));
  }

  // Stale cursors of different kinds end in this one error, so the tests can't tell the causes
  // apart by its text and have to isolate each cause in their setup.
  void expectExpired(const std::function<void()>& body) {
    expectFileError(body, FileTransferError::ioFailed("Folder listing expired. Refresh the folder."));
  }

  static std::vector<std::string> names(const DirectoryListingPage& page) {
    std::vector<std::string> out;
    for (const auto& entry : page.entries) out.push_back(entry.name);
    return out;
  }

  boost::uuids::uuid requestID_ = newID();
  boost::uuids::uuid owner_ = newID();
  // Read once per test, so a snapshot's age is an exact difference between passed values, however
  // long the test itself runs.
  Date now_ = std::chrono::system_clock::now();
};

TEST_F(DirectoryListingTest, AnEmptyFolderIsOnePageAndStillKeepsItsSnapshot) {
  fs::create_directory(root() / "empty");
  auto page = list("empty");
  EXPECT_TRUE(page.entries.empty());
  EXPECT_FALSE(page.nextCursor);
  EXPECT_EQ(call(service().counts()).snapshots, 1u);
}

TEST_F(DirectoryListingTest, PagesThreeHundredEntriesByLimitAndCursor) {
  makeFiles(root() / "many", 300);
  std::vector<std::string> all;
  auto first = list("many", {}, 100);
  ASSERT_EQ(first.entries.size(), 100u);
  ASSERT_TRUE(first.nextCursor);
  // The number after the colon is the index of the next entry: entries 0 to 99 are served, so it
  // is 100.
  EXPECT_TRUE(first.nextCursor->ends_with(":100")) << *first.nextCursor;
  auto second = list("many", first.nextCursor, 100);
  ASSERT_TRUE(second.nextCursor);
  EXPECT_TRUE(second.nextCursor->ends_with(":200")) << *second.nextCursor;
  // Entries 200 to 299 end exactly at the last one. The page is full and still carries no cursor,
  // which saves the client an extra request for an empty page.
  auto third = list("many", second.nextCursor, 100);
  EXPECT_EQ(third.entries.size(), 100u);
  EXPECT_FALSE(third.nextCursor);
  for (const auto* page : {&first, &second, &third}) {
    for (const auto& name : names(*page)) all.push_back(name);
  }
  // Numeric runs by value: file0, file1, file2, ..., file10, ..., file299.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], "file" + std::to_string(i));
  EXPECT_EQ(first.entries[5].relativePath, "many/file5");
}

TEST_F(DirectoryListingTest, ACursorAtTheEndIsAnEmptyPageAndOnePastItHasExpired) {
  makeFiles(root() / "three", 3);
  auto first = list("three", {}, 1);
  ASSERT_TRUE(first.nextCursor);
  // Taking the snapshot ID out of a real cursor lets the test append offsets of its own. With
  // three entries, offset 3 is the end itself and offset 4 lies beyond it.
  std::string id = first.nextCursor->substr(0, first.nextCursor->find(':'));
  auto end = list("three", id + ":3");
  EXPECT_TRUE(end.entries.empty());
  EXPECT_FALSE(end.nextCursor);
  expectExpired([&] { list("three", id + ":4"); });
}

TEST_F(DirectoryListingTest, EveryWayACursorGoesStaleIsExpired) {
  makeFiles(root() / "a", 3);
  makeFiles(root() / "b", 1);
  auto first = list("a", {}, 1);
  ASSERT_TRUE(first.nextCursor);
  const std::string cursor = *first.nextCursor;
  const std::string id = cursor.substr(0, cursor.find(':'));
  // Each row changes one thing, the path, the cursor or the owner, in a request that would
  // otherwise succeed. Folder "b" exists, so the first row can't fail merely because its folder is
  // missing.
  const struct {
    const char* why;
    std::string path;
    std::string cursor;
    std::optional<boost::uuids::uuid> owner;
    Date at;
  } stale[] = {
      {"another folder path", "b", cursor, owner_, now_},
      {"the same folder spelled otherwise", "a/", cursor, owner_, now_},
      {"another viewer", "a", cursor, newID(), now_},
      {"no colon", "a", id + "1", owner_, now_},
      {"two colons", "a", id + ":1:1", owner_, now_},
      {"an offset that is no number", "a", id + ":one", owner_, now_},
      {"a negative offset", "a", id + ":-1", owner_, now_},
      {"an empty offset", "a", id + ":", owner_, now_},
      {"an unknown snapshot", "a", uuidText(newID()) + ":1", owner_, now_},
      {"a snapshot ID that is no UUID", "a", "snapshot:1", owner_, now_},
  };
  for (const auto& c : stale) {
    SCOPED_TRACE(c.why);
    expectExpired([&] {
      call(service().listDirectory(requestID_, c.path, c.cursor, 1, FileTransferService::listingPayloadBudget, c.owner,
                                   c.at));
    });
  }
  // Still valid in lower case, with a sign, and at 59 s; gone at 60 s.
  std::string lower = cursor;
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(names(list("a", lower, 1)), std::vector<std::string>{"file1"});
  EXPECT_EQ(names(list("a", id + ":+2", 1)), std::vector<std::string>{"file2"});
  EXPECT_EQ(names(list("a", cursor, 1, owner_, now_ + 59s)), std::vector<std::string>{"file1"});
  // The successful read at 59 s came just before, so this also shows that using a cursor doesn't
  // prolong its snapshot: the 60 seconds run from the first listing.
  expectExpired([&] { list("a", cursor, 1, owner_, now_ + 60s); });
}

TEST_F(DirectoryListingTest, ASnapshotWithoutOwnerServesOnlyRequestsWithoutOwner) {
  makeFiles(root() / "a", 2);
  auto first = call(
      service().listDirectory(requestID_, "a", {}, 1, FileTransferService::listingPayloadBudget, std::nullopt, now_));
  ASSERT_TRUE(first.nextCursor);
  auto again = call(service().listDirectory(requestID_, "a", first.nextCursor, 1,
                                            FileTransferService::listingPayloadBudget, std::nullopt, now_));
  EXPECT_EQ(names(again), std::vector<std::string>{"file1"});
  // The same cursor has just worked without an owner, so naming an owner is the only reason for it
  // to fail here.
  expectExpired([&] { list("a", first.nextCursor, 1, owner_); });
}

TEST_F(DirectoryListingTest, ALimitOfZeroOrLessStillGivesOneEntryAndNoLimitFillsTheBudget) {
  makeFiles(root() / "five", 5);
  // Limits of 0 and -7 both count as 1. An empty page with entries still to come would leave the
  // next cursor at the same offset, and a client following it would never finish.
  EXPECT_EQ(list("five", {}, 0).entries.size(), 1u);
  EXPECT_EQ(list("five", {}, -7).entries.size(), 1u);
  EXPECT_EQ(list("five").entries.size(), 5u);
}

TEST_F(DirectoryListingTest, TheNinthFolderEvictsTheSnapshotThatExpiresFirst) {
  for (int i = 0; i < 9; ++i) makeFiles(root() / ("d" + std::to_string(i)), 2);
  std::vector<std::string> cursors;
  for (int i = 0; i < 9; ++i) {
    // Two files and a limit of one leave a remainder, so every folder yields a cursor to try
    // later. The start times lie one second apart, which makes d0 the first to expire.
    auto page = list("d" + std::to_string(i), {}, 1, owner_, now_ + std::chrono::seconds(i));
    ASSERT_TRUE(page.nextCursor);
    cursors.push_back(*page.nextCursor);
  }
  EXPECT_EQ(call(service().counts()).snapshots, 8u);
  // At this time d0's snapshot would be only 9 seconds old, so the failure comes from eviction and
  // not from the 60-second lifetime.
  expectExpired([&] { list("d0", cursors[0], 1, owner_, now_ + 9s); });
  for (int i = 1; i < 9; ++i) {
    EXPECT_EQ(list("d" + std::to_string(i), cursors[i], 1, owner_, now_ + 9s).entries.size(), 1u) << i;
  }
}

TEST(DirectorySnapshotStoreTest, ANewFolderEvictsOlderSnapshotsUntilTheEntryTotalFits) {
  DirectorySnapshotStore store;
  boost::uuids::random_generator random;
  auto now = std::chrono::system_clock::now();
  auto a = random(), b = random(), c = random();
  store.store(a, "a", {}, now, std::vector<RemoteFileEntry>(50000));
  store.store(b, "b", {}, now + 1s, std::vector<RemoteFileEntry>(30000));
  // All three together would hold 140000 entries. Dropping a, the first to expire, leaves 30000 +
  // 60000 = 90000, which fits, so eviction stops there and b survives.
  store.store(c, "c", {}, now + 2s, std::vector<RemoteFileEntry>(60000));
  EXPECT_FALSE(store.contains(a));
  EXPECT_TRUE(store.contains(b));
  EXPECT_TRUE(store.contains(c));
  EXPECT_EQ(store.totalEntries(), 90000u);
  // Removing an owner that holds nothing must not touch the snapshots stored without an owner.
  store.removeOwner(random());
  EXPECT_EQ(store.count(), 2u);
  // b was stored at now + 1s and is exactly 60 seconds old here, which counts as expired; c is 59
  // seconds old and stays.
  store.prune(now + 61s);
  EXPECT_FALSE(store.contains(b));
  EXPECT_TRUE(store.contains(c));
}

// One viewer listing folder after folder, or one folder of the largest size,
// makes room among its own snapshots only: another viewer's paging goes on.
TEST(DirectorySnapshotStoreTest, EachOwnerMakesRoomAmongItsOwnSnapshotsOnly) {
  DirectorySnapshotStore store;
  boost::uuids::random_generator random;
  auto now = std::chrono::system_clock::now();
  const auto patient = random(), busy = random();
  const auto kept = random(), unowned = random();
  // This snapshot and the unowned one carry the earliest time in the store, so an eviction that
  // looked across owners would take them first.
  store.store(kept, "kept", patient, now, std::vector<RemoteFileEntry>(40000));
  store.store(unowned, "unowned", std::nullopt, now, std::vector<RemoteFileEntry>(10));
  std::vector<boost::uuids::uuid> many;
  // Twelve is more than the eight snapshots one owner may hold, so this owner is already evicting
  // its own before the largest folder arrives.
  for (int i = 0; i < 12; ++i) {
    many.push_back(random());
    store.store(many.back(), "f" + std::to_string(i), busy, now + std::chrono::seconds(i + 1),
                std::vector<RemoteFileEntry>(10));
  }
  const auto largest = random();
  // This snapshot uses up the whole allowance of entries, so nothing else of the same owner can
  // stay beside it. The 40000 entries of `patient` don't count against it.
  store.store(largest, "largest", busy, now + 20s, std::vector<RemoteFileEntry>(DirectorySnapshotStore::maxTotalEntries));
  EXPECT_TRUE(store.contains(kept));
  EXPECT_TRUE(store.contains(unowned));
  EXPECT_TRUE(store.contains(largest));
  for (const auto& id : many) EXPECT_FALSE(store.contains(id));
  EXPECT_EQ(store.totalEntries(busy), DirectorySnapshotStore::maxTotalEntries);
  EXPECT_EQ(store.totalEntries(patient), 40000u);
  // Within one owner the rules stand: eight at most, the first to expire out.
  for (int i = 0; i < 8; ++i) store.store(random(), "p" + std::to_string(i), patient, now + std::chrono::seconds(i + 1), {});
  // With `kept` the eight new snapshots would make nine for this owner, and `kept` has the
  // earliest time.
  EXPECT_FALSE(store.contains(kept));
  // One for `busy`, one without an owner and eight for `patient`.
  EXPECT_EQ(store.count(), 1u + 1u + 8u);
}

TEST_F(DirectoryListingTest, AnotherViewersListingsLeaveThisViewersCursorsValid) {
  makeFiles(root() / "mine", 3);
  for (int i = 0; i < 9; ++i) makeFiles(root() / ("theirs" + std::to_string(i)), 2);
  auto first = list("mine", {}, 1);
  ASSERT_TRUE(first.nextCursor);
  const auto other = newID();
  // Nine folders are one more than an owner may hold, so the other viewer evicts its own first
  // snapshot: eight of its snapshots and the one of "mine" remain.
  for (int i = 0; i < 9; ++i) list("theirs" + std::to_string(i), {}, 1, other, now_ + std::chrono::seconds(i + 1));
  EXPECT_EQ(names(list("mine", first.nextCursor, 1, owner_, now_ + 10s)), std::vector<std::string>{"file1"});
  EXPECT_EQ(call(service().counts()).snapshots, 1u + 8u);
}

TEST_F(DirectoryListingTest, LeavesOutHiddenItemsLinksAndStagingFilesAndPutsFoldersFirst) {
  fs::create_directories(root() / "docs" / "b-folder");
  fs::create_directories(root() / "docs" / "Z-folder");
  write("docs/a.txt", "12345");
  write("docs/.secret", "s");
  write("docs/.pellimor-upload-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9.tmp", "staging");
  write("docs/File10", "");
  write("docs/file2", "");
  // The bytes 0xFF and 0xFE never occur in UTF-8. A name that isn't valid text is missing from the
  // expected list below.
  write("docs/" + std::string("bad\xff\xfename"), "");
  // Links are left out whether their target lies inside the shared folder, as here, or outside it,
  // as in the next line.
  fs::create_symlink(root() / "docs" / "a.txt", root() / "docs" / "link.txt");
  fs::create_directory_symlink(outside(), root() / "docs" / "outside-link");
  ::mkfifo((root() / "docs" / "pipe").c_str(), 0600);
  // UTIME_OMIT keeps the access time; only the modification time is set, to a whole second that
  // the listing has to return exactly.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "docs" / "a.txt").c_str(), times, 0), 0);

  // Trailing slashes are dropped before the entries' paths are built, so the file below is
  // "docs/a.txt" and not "docs///a.txt".
  auto page = list("docs//");
  // Within the folders b comes before Z because case is ignored, and file2 comes before File10
  // because 2 is less than 10. The pipe is listed although it is neither a regular file nor a
  // folder.
  EXPECT_EQ(names(page), (std::vector<std::string>{"b-folder", "Z-folder", "a.txt", "file2", "File10", "pipe"}));
  const RemoteFileEntry& folder = page.entries[0];
  EXPECT_TRUE(folder.isDirectory);
  EXPECT_EQ(folder.sizeBytes, 0);
  const RemoteFileEntry& file = page.entries[2];
  EXPECT_FALSE(file.isDirectory);
  EXPECT_EQ(file.sizeBytes, 5);
  EXPECT_EQ(file.relativePath, "docs/a.txt");
  EXPECT_EQ(file.modifiedAt, WholeSecondDate(std::chrono::seconds(1700000000)));
  // At the root the entries' paths are bare names; a doubled slash inside the
  // folder path stays as sent.
  EXPECT_EQ(list("").entries.front().relativePath, "docs");
  fs::create_directories(root() / "docs" / "b-folder" / "deep");
  EXPECT_EQ(list("docs//b-folder").entries.front().relativePath, "docs//b-folder/deep");
}

TEST_F(DirectoryListingTest, RefusesWhenDisabledAndForItemsThatAreNoFolder) {
  write("plain.txt", "x");
  // A file and a missing name give the same error, with the path quoted as it was sent.
  expectFileError([&] { list("plain.txt"); }, FileTransferError::fileNotFound("plain.txt"));
  expectFileError([&] { list("nowhere"); }, FileTransferError::fileNotFound("nowhere"));
  expectFileError([&] { list("../"); }, FileTransferError::pathTraversalBlocked("../"));
  fs::create_directory_symlink(outside(), root() / "out");
  expectFileError([&] { list("out"); }, FileTransferError::symlinkBlocked("out"));
  // Each policy gets a service of its own, so the current one is reset before the next policy is
  // passed in.
  resetService();
  service(FileTransferPolicy::disabled);
  expectFileError([&] { list(""); }, FileTransferError::policyDenied("Directory listing is disabled"));
  resetService();
  service(FileTransferPolicy::downloadOnly);
  EXPECT_EQ(names(list("")), std::vector<std::string>{"plain.txt"});
}

TEST_F(DirectoryListingTest, PagesOfLongNamesStayWithinTheBudgetAndLoseNothing) {
  const std::string longName(200, 'n');
  // An entry carries its long name twice, alone and within its path, which makes more than 600
  // bytes. 3000 of them exceed 1.8 MB. With up to four digits added, a name stays at 204 bytes,
  // below the usual file name limit of 255.
  makeFiles(root() / std::string(200, 'p'), 3000, longName);
  const std::string path(200, 'p');
  std::vector<RemoteFileEntry> seen;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    auto page = list(path, cursor);
    // The budget covers the whole encoded message, so the page is measured together with its
    // request ID, path and cursor.
    ZanvoControlServerMessage::DirectoryListing message{requestID_, path, page.entries, page.nextCursor};
    EXPECT_LE(ZanvoControlCodec::encode(ZanvoControlServerMessage(message)).size(),
              FileTransferService::listingPayloadBudget);
    seen.insert(seen.end(), page.entries.begin(), page.entries.end());
    cursor = page.nextCursor;
    ++pages;
  } while (cursor && pages < 100);
  EXPECT_GT(pages, 1);
  ASSERT_EQ(seen.size(), 3000u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].name, longName + std::to_string(i));
}

TEST_F(DirectoryListingTest, AnEntryThatCannotFitAloneIsRefused) {
  write("one/" + std::string(200, 'x'), "");
  // Name and path alone need 200 + 204 bytes, more than the budget of 300. An error is the only
  // way out, since an empty page would return the same offset again and again.
  expectFileError([&] { list("one", {}, {}, {}, {}, 300); },
                  FileTransferError::ioFailed("Directory entry exceeds the listing payload limit"));
}

TEST(ListingPageTest, TrimsAnOptimisticEstimateUntilTheEncodingFits) {
  // Control characters cost six bytes each in JSON but one in the estimate.
  std::vector<RemoteFileEntry> entries(40);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Encoded, the hundred control characters take 600 bytes, and name and path together over
    // 1200. Forty such entries come to more than 48000 bytes against a budget of 8000.
    entries[i].name = std::string(100, '\x01') + std::to_string(i);
    entries[i].relativePath = entries[i].name;
  }
  boost::uuids::uuid request{}, snapshot{};
  const std::size_t budget = 8000;
  // Starting at entry 0 without a limit leaves the budget as the only thing that can end the page.
  auto page = cutListingPage(request, "", snapshot, entries, 0, std::nullopt, budget);
  ZanvoControlServerMessage::DirectoryListing message{request, "", page.entries, page.nextCursor};
  EXPECT_LE(ZanvoControlCodec::encode(ZanvoControlServerMessage(message)).size(), budget);
  ASSERT_FALSE(page.entries.empty());
  // One more entry would not have fitted.
  message.entries.push_back(entries[page.entries.size()]);
  EXPECT_GT(ZanvoControlCodec::encode(ZanvoControlServerMessage(message)).size(), budget);
}

TEST_F(DirectoryListingTest, AHundredThousandEntriesListAndOneMoreIsTooMany) {
  makeFiles(root() / "huge", 100000);
  auto page = list("huge", {}, 10);
  EXPECT_EQ(page.entries.size(), 10u);
  EXPECT_EQ(page.entries[9].name, "file9");
  // The other prefix avoids the names already present, which makeFiles would refuse, and brings
  // the folder to 100001 entries.
  makeFiles(root() / "huge", 1, "extra");
  expectFileError([&] { list("huge"); }, FileTransferError::ioFailed("Folder contains too many entries to list."));
}

TEST(NaturalNameOrderTest, OrdersNamesCaseInsensitivelyWithNumbersByValue) {
  // Strictly ascending. In "a2" and "a02b" the numbers are equal despite the leading zero, so the
  // letter that follows decides; "a10" comes after both because 10 is greater than 2, and "ab"
  // after that because digits precede letters.
  const std::vector<std::string> ordered = {
      "1", "2", "10", "a", "A1", "a2", "a02b", "a10", "ab", "Ärger", "b", "file2", "File10", "file10a", "zebra",
  };
  NaturalNameOrder order("");
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    // Each pair is compared in both directions, because sorting relies on the two answers being
    // opposite.
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      int c = order.compare(ordered[i], ordered[j]);
      if (i < j) {
        EXPECT_LT(c, 0) << ordered[i] << " / " << ordered[j];
      } else if (i > j) {
        EXPECT_GT(c, 0) << ordered[i] << " / " << ordered[j];
      }
    }
  }
  // Names that differ only in case compare as equal, so this order alone doesn't settle which of
  // them comes first.
  EXPECT_EQ(order.compare("Report", "report"), 0);
  EXPECT_EQ(order.compare("ÄRGER", "ärger"), 0);
  EXPECT_NE(order.compare("arger", "ärger"), 0);
  // These numbers don't fit into 64 bits and differ only in the last digit. A conversion that
  // overflowed, saturated or rounded could not order them reliably.
  EXPECT_LT(order.compare("x99999999999999999999998", "x99999999999999999999999"), 0);
  // The host's locale decides where accented letters go: Swedish puts Ä
  // after Z.
  NaturalNameOrder swedish("sv_SE");
  EXPECT_GT(swedish.compare("Ärger", "zebra"), 0);
  EXPECT_LT(swedish.compare("file2", "File10"), 0);
}

TEST(NaturalNameOrderTest, RecognisesWellFormedUTF8) {
  EXPECT_TRUE(isValidUTF8("plain ärger 日本 😀"));
  // In order: a byte that UTF-8 never uses, an overlong form, an encoded surrogate, a three-byte
  // sequence cut short, and a code point above U+10FFFF.
  for (std::string bad : {std::string("\xff"), std::string("\xc0\xaf"), std::string("\xed\xa0\x80"),
                          std::string("\xe6\x97"), std::string("\xf4\x90\x80\x80")}) {
    EXPECT_FALSE(isValidUTF8(bad));
  }
}

}  // namespace
}  // namespace zanvo::testing
