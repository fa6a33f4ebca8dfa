/*
 * Runs a device trust store against real files in a temporary folder. The fixture opens stores on
 * one path with a clock that the test moves, drives their coroutines on a single loop, and checks
 * the outcome both through the store and by decoding the file, so memory and disk are compared
 * separately. Helpers plant damaged or foreign files, make writes fail, or hold the lock beside
 * the trust file. The concurrency tests use thread pools instead of the loop, because their
 * operations have to overlap or block while the test goes on.
 */
#include "ZanvoIdentity/TrustStore.hpp"

#include "LogCapture.hpp"
#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoIdentity/TrustFileFormat.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "support/TestEnvironment.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>

namespace zanvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Repeats one digit 64 times, the length of a SHA-256 in hex, so a single character is enough to
// tell two test devices apart.
DeviceFingerprint fingerprint(char digit) { return DeviceFingerprint(std::string(64, digit)); }

// The pairing time is derived as one day before `lastSeen`. Two calls with the same digit but
// different times therefore differ in both dates, which a whole-record comparison notices.
TrustedPeer peerWith(char digit, TrustedPeer::Date lastSeen, std::string name = "Mac") {
  return {fingerprint(digit), std::move(name), lastSeen - 24h, lastSeen, true};
}

// Reads in binary mode so that contents can be compared byte for byte. A file that cannot be
// opened comes back as empty text, not as an error.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates `folder` (and its parents) with the folder itself private, as the store requires.
void makePrivateFolder(const fs::path& folder) {
  // Folder creation is subject to the umask, which commonly leaves mode 0755. The mode is
  // therefore replaced with 0700 afterwards; without that step the store would refuse the folder,
  // as the "folder open to others" case below shows. Parents keep the mode they were created with.
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

// The stream is a temporary, so it is flushed and closed at the end of its statement and a store
// opened right after this call sees the whole text.
void writeText(const fs::path& path, const std::string& text) {
  makePrivateFolder(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Uses the production encoder, so a planted file has the store's own format and is refused, if at
// all, for the fault the test adds.
std::string encoded(const std::vector<TrustedPeer>& peers) {
  const Bytes bytes = TrustFileFormat::encode(peers);
  return std::string(bytes.begin(), bytes.end());
}

// The names in `folder`, sorted.
std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The files the store moved aside in `folder`.
std::vector<fs::path> keptAside(const fs::path& folder) {
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. What follows the prefix is left unchecked.
    if (entry.path().filename().string().rfind("trusted-peers.json.unreadable-", 0) == 0) kept.push_back(entry);
  }
  return kept;
}

// What the folder holds after a completed write. The names are in sorted order because `entriesOf`
// sorts, and the two vectors are compared directly.
const std::vector<std::string> kFileAndLock = {"trusted-peers.json", "trusted-peers.json.lock"};

// Decodes the file without going through a store, so a change that stayed in a store's memory is
// not mistaken for a saved one. A decoding error fails the test but does not stop it.
std::vector<TrustedPeer> recordsIn(const fs::path& path) {
  const std::string text = readText(path);
  const auto decoded = TrustFileFormat::decode(bytesOf(text));
  EXPECT_FALSE(decoded.error) << text;
  return decoded.peers;
}

// Makes every later write of more than `bytes` to a file fail with EFBIG,
// the way a full disk or a quota fails a write, also for root.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Exceeding the limit raises SIGXFSZ, whose default action ends the process. With the signal
    // ignored, the write call returns EFBIG instead. The signal stays ignored after this object is
    // gone; the destructor puts back the limit alone.
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    // Starts from the saved values and lowers the soft limit only. An unprivileged process may
    // raise its soft limit again up to the hard one, but could not undo a lowered hard limit, and
    // the destructor would then fail to restore it.
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

// Gives each test its own folder, loop and clock. Stores opened here refer back to the fixture
// through the clock callback, so they must not outlive it; the tests keep them as locals.
class TrustStoreTest : public ::testing::Test {
 protected:
  // Two folder levels below the temporary folder, neither of which exists at first, so the first
  // write has to create them.
  fs::path file() const { return folder_.path() / "data" / "Pellimor" / "trusted-peers.json"; }
  std::unique_ptr<TrustStore> open(std::optional<fs::path> path) {
    // The callback reads `now_` at the time of the call. Moving `now_` in a test thus also moves
    // the time of stores that are already open.
    return std::make_unique<TrustStore>(loop_.executor(), std::move(path), [this] { return now_; });
  }
  std::unique_ptr<TrustStore> open() { return open(file()); }
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return loop_.run(std::move(body), 10s);
  }
  void run(boost::asio::awaitable<void> body) { loop_.run(std::move(body), 10s); }

  // Turns the outcome into text, so one comparison covers both whether the write failed and why. A
  // write that goes through gives "succeeded", which matches no expected message; an exception of
  // another type escapes and fails the test.
  std::string persistFailure(boost::asio::awaitable<void> body) {
    try {
      run(std::move(body));
      return "succeeded";
    } catch (const IdentityError& e) {
      EXPECT_EQ(e.kind(), IdentityError::Kind::trustStorePersistenceFailed);
      return e.what();
    }
  }

  testing::TemporaryDirectory folder_;
  IoContextMainActor loop_;
  TrustedPeer::Date now_ = TrustedPeer::now();
};

// Opening has no effect on the disk: a missing folder is neither created nor reported as a load
// error. It is the first `trust` that makes both the folder and the file.
TEST_F(TrustStoreTest, StartsEmptyAndCreatesFolderAndFileAtTheFirstTrust) {
  auto store = open();
  EXPECT_FALSE(fs::exists(file().parent_path()));
  EXPECT_FALSE(store->loadError());
  EXPECT_TRUE(run(store->allPeers()).empty());

  const TrustedPeer peer = peerWith('a', now_);
  run(store->trust(peer));
  EXPECT_TRUE(run(store->isTrusted(peer.fingerprint)));
  EXPECT_EQ(run(store->peer(peer.fingerprint)), peer);
  EXPECT_EQ(recordsIn(file()), std::vector<TrustedPeer>{peer});

  struct stat info {};
  // The mask 0777 drops the file-type bits that `stat` returns in the same field, leaving the
  // permissions: 0600 for the file and 0700 for its folder.
  ASSERT_EQ(stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // No temporary file is left beside it; the lock file stays.
  EXPECT_EQ(entriesOf(file().parent_path()), kFileAndLock);
}

// After each change a fresh store is opened on the same path. It has nothing but the file to go
// by, so a mutation that changed only the first store's memory would show up here.
TEST_F(TrustStoreTest, EveryMutationPersistsAndSurvivesARestart) {
  auto store = open();
  const auto a = peerWith('a', now_ - 1h), b = peerWith('b', now_ - 2h), c = peerWith('c', now_ - 3h);
  run(store->trust(a));
  run(store->trust(b));
  run(store->trust(c));
  EXPECT_EQ(run(open()->allPeers()), (std::vector<TrustedPeer>{a, b, c}));

  // Five minutes later, marking `c` seen lifts it from last place (three hours ago) to first, so
  // the new order proves that the new time was saved.
  now_ += 5min;
  run(store->markSeen(c.fingerprint));
  auto seen = c;
  seen.lastSeenAt = now_;
  EXPECT_EQ(run(open()->allPeers()), (std::vector<TrustedPeer>{seen, a, b}));

  run(store->revoke(a.fingerprint));
  EXPECT_EQ(run(open()->allPeers()), (std::vector<TrustedPeer>{seen, b}));

  // A later trust of the same device replaces its record wholesale.
  auto renamed = peerWith('b', now_ + 1min, "Renamed");
  // Changes a field besides the name and the dates, so the comparison of whole records below would
  // catch a merge that kept the old permission.
  renamed.allowRemoteInput = false;
  run(store->trust(renamed));
  EXPECT_EQ(run(open()->peer(renamed.fingerprint)), renamed);

  run(store->revokeAll());
  // Revoking everything leaves a file with an empty list; the file itself is not deleted.
  EXPECT_EQ(readText(file()), "[]");
  EXPECT_TRUE(run(open()->allPeers()).empty());
  EXPECT_FALSE(run(store->persistenceError()));
}

TEST_F(TrustStoreTest, AllPeersComeNewestLastSeenFirst) {
  auto store = open();
  const auto yesterday = peerWith('1', now_ - 24h), lastWeek = peerWith('2', now_ - 7 * 24h),
             lastYear = peerWith('3', now_ - 365 * 24h);
  // The devices are added in an order that is neither the expected one nor its reverse, so the
  // result cannot simply echo the order of the calls.
  for (const auto& p : {lastWeek, lastYear, yesterday}) run(store->trust(p));
  EXPECT_EQ(run(store->allPeers()), (std::vector<TrustedPeer>{yesterday, lastWeek, lastYear}));
}

TEST_F(TrustStoreTest, DuplicateFingerprintsLoadTheLaterRecordAndWriteOnlyIt) {
  const auto first = peerWith('a', now_ - 2h, "First"), later = peerWith('a', now_ - 1h, "Later");
  writeText(file(), encoded({first, later}));
  auto store = open();
  EXPECT_EQ(run(store->allPeers()), std::vector<TrustedPeer>{later});
  // Marking the device seen has the file written again from the loaded records, so the two planted
  // entries for one fingerprint become one.
  run(store->markSeen(later.fingerprint));
  const auto records = recordsIn(file());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].displayName, "Later");
}

TEST_F(TrustStoreTest, AnUnreadableFileGivesAnEmptyStoreAndIsKeptAsideBeforeTheFirstWrite) {
  // The first text lacks `allowRemoteInput`, the second has a string where `pairedAt` should be a
  // number, and the third breaks off in the middle of a key. One bad record is enough to make the
  // whole file count as unreadable.
  const char* damaged[] = {
      R"([{"fingerprint":{"sha256Hex":"aa"},"displayName":"M","pairedAt":1,"lastSeenAt":2}])",
      R"([{"fingerprint":{"sha256Hex":"aa"},"displayName":"M","pairedAt":"2026","lastSeenAt":2,"allowRemoteInput":true}])",
      R"([{"fingerprint":{"sha256Hex":"aa"},"displayName":"M","pai)",
  };
  for (const char* text : damaged) {
    // Clears what the previous round left behind; otherwise its kept-aside file would be counted
    // again below.
    fs::remove_all(folder_.path() / "data");
    writeText(file(), text);
    // Must exist before the store is opened, because the warning is logged during opening.
    testing::LogCapture log;
    auto store = open();
    ASSERT_TRUE(store->loadError()) << text;
    EXPECT_EQ(store->loadError()->rfind("Failed to load trusted devices: ", 0), 0u);
    // The load failure is also the initial persistence error. The first successful write clears
    // the latter, while `loadError` goes on describing the opening.
    EXPECT_EQ(run(store->persistenceError()), store->loadError());
    EXPECT_TRUE(run(store->allPeers()).empty());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].category, "TrustStore");
    // The log names the path in clear but replaces the cause with a placeholder; the full cause is
    // available through `loadError`.
    EXPECT_EQ(log.lines()[0].message, "Failed to load trust store at " + file().string() + ": <private>");

    const auto added = peerWith('b', now_);
    run(store->trust(added));
    // The damaged text must turn up unchanged under another name, which shows that the first write
    // moved the file and did not overwrite it.
    const auto kept = keptAside(file().parent_path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readText(kept[0]), text);
    EXPECT_EQ(recordsIn(file()), std::vector<TrustedPeer>{added});
    EXPECT_FALSE(run(store->persistenceError()));
    EXPECT_TRUE(store->loadError());  // fixed at opening

    // A second write does not move the good file aside.
    run(store->markSeen(added.fingerprint));
    EXPECT_EQ(entriesOf(file().parent_path()).size(), 3u);  // the kept file, the new one, the lock
    EXPECT_FALSE(open()->loadError());
  }
}

// Tries each mutation while writes fail and then looks up the affected record. Memory has to
// return to the state before the call, or the store would answer differently from the file until
// it is read again.
TEST_F(TrustStoreTest, AFailedWriteRollsBackEveryMutation) {
  auto store = open();
  const auto known = peerWith('a', now_ - 1h), other = peerWith('b', now_ - 2h);
  run(store->trust(known));
  run(store->trust(other));
  const std::string before = readText(file());

  testing::LogCapture log;
  {
    // One byte is too little even for the shortest content: the "[]" that `revokeAll` would write
    // has two. So every mutation in this block fails, whatever the size of its data.
    FileSizeLimit limit(1);
    const std::string tooLarge = std::strerror(EFBIG);
    EXPECT_EQ(persistFailure(store->trust(peerWith('c', now_))), "Trust store trust failed: " + tooLarge);
    EXPECT_FALSE(run(store->isTrusted(fingerprint('c'))));
    EXPECT_EQ(run(store->persistenceError()), "Trust store trust failed: " + tooLarge);

    // Here a record already exists under the fingerprint. Rolling back must restore the old
    // record; merely removing the new one would lose a paired device.
    EXPECT_EQ(persistFailure(store->trust(peerWith('a', now_, "Replaced"))), "Trust store trust failed: " + tooLarge);
    EXPECT_EQ(run(store->peer(known.fingerprint)), known);

    // Moves the clock so that a last-seen time that was not rolled back would differ from the one
    // in `known`.
    now_ += 1h;
    EXPECT_EQ(persistFailure(store->markSeen(known.fingerprint)), "Trust store markSeen failed: " + tooLarge);
    EXPECT_EQ(run(store->peer(known.fingerprint)), known);

    EXPECT_EQ(persistFailure(store->revoke(other.fingerprint)), "Trust store revoke failed: " + tooLarge);
    EXPECT_EQ(run(store->peer(other.fingerprint)), other);

    EXPECT_EQ(persistFailure(store->revokeAll()), "Trust store revokeAll failed: " + tooLarge);
    EXPECT_EQ(run(store->allPeers()), (std::vector<TrustedPeer>{known, other}));
  }
  // The old file is byte for byte what it was, so the failed attempts did not truncate or partly
  // overwrite it. The folder listing then shows that they left no temporary file either.
  EXPECT_EQ(readText(file()), before);
  EXPECT_EQ(entriesOf(file().parent_path()), kFileAndLock);
  ASSERT_FALSE(log.lines().empty());
  // The first captured line belongs to the first failed call, the `trust` of device 'c'. It names
  // the operation and withholds the cause.
  EXPECT_EQ(log.lines()[0].message, "TrustStore trust write failed: <private>");

  // The next successful write clears the error.
  run(store->markSeen(known.fingerprint));
  EXPECT_FALSE(run(store->persistenceError()));
}

TEST_F(TrustStoreTest, AFolderThatCannotBeMadeFailsTheWriteButNotTheNoOps) {
  // A regular file takes the folder's place, so the path leads through something that is not a
  // directory and the system answers ENOTDIR. This works the same for root, which permission bits
  // would not stop.
  writeText(folder_.path() / "data" / "Pellimor", "a file where the folder should be");
  auto store = open();
  EXPECT_FALSE(store->loadError());
  // Nothing to change: nothing is written, nothing fails.
  run(store->markSeen(fingerprint('a')));
  run(store->revoke(fingerprint('a')));
  EXPECT_FALSE(run(store->persistenceError()));

  EXPECT_EQ(persistFailure(store->trust(peerWith('a', now_))),
            std::string("Trust store trust failed: ") + std::strerror(ENOTDIR));
  EXPECT_FALSE(run(store->isTrusted(fingerprint('a'))));
  // Unlike `revoke` of an unknown device, `revokeAll` attempts a write even when this store holds
  // no records. Another store may have added some that this one has not read, as the test with two
  // stores shows.
  EXPECT_EQ(persistFailure(store->revokeAll()), std::string("Trust store revokeAll failed: ") + std::strerror(ENOTDIR));
}

TEST_F(TrustStoreTest, AStoreWithoutLocationAcceptsEverythingAndWritesNothing) {
  // Without a path the store works from memory alone. The empty folder at the end shows that not
  // even a lock file was made.
  auto store = open(std::nullopt);
  const auto peer = peerWith('a', now_);
  run(store->trust(peer));
  run(store->markSeen(peer.fingerprint));
  EXPECT_TRUE(run(store->isTrusted(peer.fingerprint)));
  run(store->revoke(peer.fingerprint));
  run(store->revokeAll());
  EXPECT_FALSE(run(store->persistenceError()));
  EXPECT_FALSE(store->loadError());
  EXPECT_TRUE(fs::is_empty(folder_.path()));
}

// Case is folded when a fingerprint is constructed, not when it is looked up. The verbatim form
// keeps its capitals and therefore does not match the record stored in lower case.
TEST_F(TrustStoreTest, LookupsMatchTheExactText) {
  auto store = open();
  run(store->trust(peerWith('a', now_)));
  EXPECT_TRUE(run(store->isTrusted(DeviceFingerprint(std::string(64, 'A')))));  // the initialiser lower-cases
  EXPECT_FALSE(run(store->isTrusted(DeviceFingerprint::verbatim(std::string(64, 'A')))));
}

TEST(TrustStoreDefaultLocationTest, FollowsXDGDataHomeThenHomeAndNeverASharedFolder) {
  using Env = TrustStore::HomeEnvironment;
  const std::optional<std::string> none;
  struct Case {
    Env environment;
    std::string expected;  // the path, or the start of the error's text
  };
  const std::string noHome = "Trust store open failed: No home folder is known for this user";
  // The fields are XDG_DATA_HOME, HOME and the account's home, in that order. An absolute XDG path
  // wins; a relative or empty one is passed over. An unset or empty HOME falls back to the
  // account's home, but a relative HOME is an error unless XDG has already settled the location. A
  // relative account home counts as none.
  const Case cases[] = {
      {{"/data/x", "/home/u", "/home/account"}, "/data/x/Pellimor/trusted-peers.json"},
      {{"relative", "/home/u", none}, "/home/u/.local/share/Pellimor/trusted-peers.json"},
      {{"", "/home/u", none}, "/home/u/.local/share/Pellimor/trusted-peers.json"},
      {{none, "/home/u", "/home/account"}, "/home/u/.local/share/Pellimor/trusted-peers.json"},
      {{none, none, "/home/account"}, "/home/account/.local/share/Pellimor/trusted-peers.json"},
      {{none, "", "/home/account"}, "/home/account/.local/share/Pellimor/trusted-peers.json"},
      {{none, "home/u", "/home/account"}, "Trust store open failed: HOME is not an absolute path (\"home/u\")"},
      {{"/data/x", "home/u", none}, "/data/x/Pellimor/trusted-peers.json"},
      {{none, none, none}, noHome},
      {{none, none, "relative/account"}, noHome},
      {{"relative", "", ""}, noHome},
  };
  for (const auto& c : cases) {
    std::string found;
    try {
      found = TrustStore::defaultStorageURL(c.environment).string();
    } catch (const IdentityError& e) {
      EXPECT_EQ(e.kind(), IdentityError::Kind::trustStorePersistenceFailed);
      EXPECT_EQ(e.operation(), "open");
      // Cuts the message to the length of the expected text, so a table entry may give just the
      // beginning of an error. A message shorter than that still fails the comparison.
      found = std::string(e.what()).substr(0, c.expected.size());
    }
    EXPECT_EQ(found, c.expected) << c.environment.xdgDataHome.value_or("(unset)") << " | "
                                 << c.environment.home.value_or("(unset)") << " | "
                                 << c.environment.accountHome.value_or("(unset)");
  }
}

TEST(TrustStoreDefaultLocationTest, ReadsTheProcessEnvironment) {
  const char* savedXDG = std::getenv("XDG_DATA_HOME");
  const char* savedHome = std::getenv("HOME");
  // The values are copied because later `setenv` and `unsetenv` calls may invalidate the pointers.
  // From here on the pointers serve only to tell whether a variable was set at all.
  const std::string xdg = savedXDG ? savedXDG : "", home = savedHome ? savedHome : "";
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/u", 1);
  // The checks from here on are of the non-fatal kind, so a failed one still reaches the code at
  // the end that restores the environment for later tests.
  EXPECT_EQ(TrustStore::defaultStorageURL(), fs::path("/home/u/.local/share/Pellimor/trusted-peers.json"));
  setenv("HOME", "relative-home", 1);
  EXPECT_THROW(TrustStore::defaultStorageURL(), IdentityError);
  unsetenv("HOME");
  // With HOME unset, the account's own home folder is used.
  const std::optional<std::string> accountHome = getpwuid(geteuid())->pw_dir;
  EXPECT_EQ(TrustStore::HomeEnvironment::current().accountHome, accountHome);
  setenv("XDG_DATA_HOME", "/data/x", 1);
  EXPECT_EQ(TrustStore::defaultStorageURL(), fs::path("/data/x/Pellimor/trusted-peers.json"));
  // Unset and empty are different states, so a variable that did not exist before is removed again
  // and not set to an empty string.
  if (savedXDG) {
    setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
  if (savedHome) {
    setenv("HOME", home.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

// A file or folder that is not this user's own, planted where the store
// looks; each is refused with the load warning and nothing planted is lost.
struct Planted {
  const char* name;
  const char* reason;            // what the load warning or the write failure ends with
  bool folder;                   // the folder is at fault: writes fail too
  // The type of the entry itself, read without following links, so a moved symbolic link must
  // still be a link.
  fs::file_type keptAs;          // what the kept-aside entry is
  bool needsRoot;
  // Called when a valid file already lies at `file`; it spoils that file, replaces it, or changes
  // its folder. `elsewhere` is the target for the symbolic link.
  std::function<void(const fs::path& file, const fs::path& elsewhere)> plant;
};

// Unlike `writeText`, this leaves the folder's mode alone and needs the folder to exist. An
// existing file is truncated and refilled in place.
void writeAt(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<Planted> plantedCases() {
  // The expected messages below spell out the same number, so the two have to change together.
  constexpr uid_t nobody = 65534;
  return {
      {"symbolic link", "The file is a symbolic link.", false, fs::file_type::symlink, false,
       [](const fs::path& file, const fs::path& elsewhere) {
         // The valid file has to go first, because creating a link fails when the name is taken.
         // The same holds for `mkfifo` further down.
         fs::remove(file);
         fs::create_symlink(elsewhere, file);
       }},
      {"another user's file", "The file belongs to another user (uid 65534).", false, fs::file_type::regular, true,
       [](const fs::path& file, const fs::path&) { ASSERT_EQ(chown(file.c_str(), nobody, nobody), 0); }},
      {"group-writable file", "The file can be changed by other users (mode 0620).", false, fs::file_type::regular,
       false, [](const fs::path& file, const fs::path&) { ASSERT_EQ(chmod(file.c_str(), 0620), 0); }},
      {"world-writable file", "The file can be changed by other users (mode 0602).", false, fs::file_type::regular,
       false, [](const fs::path& file, const fs::path&) { ASSERT_EQ(chmod(file.c_str(), 0602), 0); }},
      {"FIFO", "The file is not a regular file.", false, fs::file_type::fifo, false,
       [](const fs::path& file, const fs::path&) {
         fs::remove(file);
         ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
       }},
      {"folder open to others", "is open to other users (mode 0755); it must have mode 0700.", true,
       fs::file_type::regular, false,
       [](const fs::path& file, const fs::path&) { ASSERT_EQ(chmod(file.parent_path().c_str(), 0755), 0); }},
      {"another user's folder", "belongs to another user (uid 65534).", true, fs::file_type::regular, true,
       [](const fs::path& file, const fs::path&) { ASSERT_EQ(chown(file.parent_path().c_str(), nobody, nobody), 0); }},
  };
}

// The length check comes first because the subtraction is unsigned: with a shorter `text` it would
// wrap to a huge position and `compare` would throw.
bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(TrustStoreTest, AFileThatIsNotTheUsersOwnIsRefusedAtOpeningAndKeptAside) {
  const auto original = peerWith('e', now_, "Planted");
  const std::string originalText = encoded({original});
  for (const auto& c : plantedCases()) {
    if (c.needsRoot && geteuid() != 0) continue;  // only root can give a file away
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_.path() / "data");
    const fs::path elsewhere = folder_.path() / "elsewhere.json";
    // The link's target holds a valid record for the same device. If opening followed the link,
    // that device would be trusted and the lookup below would notice.
    writeAt(elsewhere, originalText);
    writeText(file(), originalText);
    c.plant(file(), elsewhere);

    auto store = open();  // must neither hang on a FIFO nor read through a link
    ASSERT_TRUE(store->loadError());
    EXPECT_EQ(store->loadError()->rfind("Failed to load trusted devices: ", 0), 0u) << *store->loadError();
    EXPECT_TRUE(endsWith(*store->loadError(), c.reason)) << *store->loadError();
    EXPECT_FALSE(run(store->isTrusted(original.fingerprint)));

    const auto added = peerWith('b', now_);
    // When the folder is at fault nothing may be written in it: the `trust` fails and is rolled
    // back, the file keeps its text, and not even a lock file appears. With a faulty file in a
    // good folder, the write succeeds after moving that file aside.
    if (c.folder) {
      const std::string failure = persistFailure(store->trust(added));
      EXPECT_EQ(failure.rfind("Trust store trust failed: The folder " + file().parent_path().string(), 0), 0u)
          << failure;
      EXPECT_TRUE(endsWith(failure, c.reason)) << failure;
      EXPECT_FALSE(run(store->isTrusted(added.fingerprint)));
      EXPECT_EQ(readText(file()), originalText);
      EXPECT_EQ(entriesOf(file().parent_path()), std::vector<std::string>{"trusted-peers.json"});
      continue;
    }
    run(store->trust(added));
    EXPECT_EQ(recordsIn(file()), std::vector<TrustedPeer>{added});
    // Looks at the entry itself. Had the store written through the link, the name would still be a
    // symbolic link here.
    EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::regular);
    const auto kept = keptAside(file().parent_path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fs::symlink_status(kept[0]).type(), c.keptAs);
    // The text is compared for regular files only; opening a FIFO for reading would block until
    // someone opened it for writing.
    if (c.keptAs == fs::file_type::regular) {
      EXPECT_EQ(readText(kept[0]), originalText);
    }
    if (c.keptAs == fs::file_type::symlink) {
      EXPECT_EQ(fs::read_symlink(kept[0]), elsewhere);
    }
    EXPECT_EQ(readText(elsewhere), originalText);  // the link's target is never written
  }
}

TEST_F(TrustStoreTest, AFilePlantedAfterOpeningIsNeitherMergedNorOverwritten) {
  const auto planted = peerWith('e', now_, "Planted");
  const std::string plantedText = encoded({planted});
  for (const auto& c : plantedCases()) {
    if (c.needsRoot && geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_.path() / "data");
    const auto known = peerWith('a', now_ - 1h);
    writeText(file(), encoded({known}));
    auto store = open();
    // The file is good at this point, so any refusal below comes from checks made when the store
    // goes back to the file, not from those at opening.
    ASSERT_FALSE(store->loadError());

    const fs::path elsewhere = folder_.path() / "elsewhere.json";
    writeAt(elsewhere, plantedText);
    writeAt(file(), plantedText);
    c.plant(file(), elsewhere);
    // Lookups take up another writer's file, but never a refused one.
    EXPECT_EQ(run(store->allPeers()), std::vector<TrustedPeer>{known});
    const auto added = peerWith('b', now_);
    if (c.folder) {
      EXPECT_TRUE(endsWith(persistFailure(store->trust(added)), c.reason));
      EXPECT_EQ(run(store->allPeers()), std::vector<TrustedPeer>{known});
      continue;
    }
    run(store->trust(added));
    // The store's own records stand in for the refused file; nothing of it is merged.
    EXPECT_EQ(run(store->allPeers()), (std::vector<TrustedPeer>{added, known}));
    // A fresh store finds the same two records, so the file now holds the remembered device as
    // well as the new one, and nothing of the planted record.
    EXPECT_EQ(run(open()->allPeers()), (std::vector<TrustedPeer>{added, known}));
    const auto kept = keptAside(file().parent_path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fs::symlink_status(kept[0]).type(), c.keptAs);
    EXPECT_EQ(readText(elsewhere), plantedText);
  }
}

// Neither store is told of the other's changes; they meet only in the file. Each step therefore
// checks that a lookup or a write takes the file's current records into account and not just those
// in memory.
TEST_F(TrustStoreTest, TwoStoresOnOneFileKeepEachOthersChanges) {
  const auto x = peerWith('1', now_ - 3h, "X"), y = peerWith('2', now_ - 2h, "Y");
  writeText(file(), encoded({x, y}));
  auto first = open();
  auto second = open();

  // A device forgotten by one store is forgotten by the other at once, and
  // stays forgotten when the other marks it seen.
  run(first->revoke(x.fingerprint));
  EXPECT_FALSE(run(second->isTrusted(x.fingerprint)));
  EXPECT_EQ(run(second->peer(x.fingerprint)), std::nullopt);
  now_ += 1min;
  run(second->markSeen(x.fingerprint));
  EXPECT_FALSE(run(second->isTrusted(x.fingerprint)));
  EXPECT_EQ(recordsIn(file()), std::vector<TrustedPeer>{y});

  // Records the other store added or refreshed meanwhile survive a write.
  const auto w = peerWith('3', now_ - 1h, "W");
  run(second->trust(w));
  EXPECT_EQ(run(first->peer(w.fingerprint)), w);
  now_ += 1min;
  // This write by the first store has to carry along W, which the second one added. Y is now the
  // most recently seen and so comes before W.
  run(first->markSeen(y.fingerprint));
  auto seenY = y;
  seenY.lastSeenAt = now_;
  EXPECT_EQ(run(first->allPeers()), (std::vector<TrustedPeer>{seenY, w}));
  EXPECT_EQ(run(open()->allPeers()), (std::vector<TrustedPeer>{seenY, w}));

  // Another store's trust does not resurrect what this one revoked, and the
  // revocation does not undo the other's refresh.
  now_ += 1min;
  // The second store refreshes Y just before the first writes. If the first wrote its own older
  // copy, Y's last-seen time in the file would fall back by a minute.
  run(second->markSeen(y.fingerprint));
  run(first->revoke(w.fingerprint));
  seenY.lastSeenAt = now_;
  EXPECT_EQ(run(open()->allPeers()), std::vector<TrustedPeer>{seenY});

  // Forgetting every device also forgets one this store never read.
  const auto z = peerWith('4', now_, "Z");
  run(first->trust(z));
  run(second->revokeAll());
  EXPECT_EQ(readText(file()), "[]");
  EXPECT_TRUE(run(second->allPeers()).empty());
}

TEST(TrustStoreConcurrencyTest, TwoStoresWritingAtOnceLoseNoRecord) {
  testing::TemporaryDirectory folder;
  const auto path = folder.path() / "trusted-peers.json";
  // One pool per store, so the two share no executor and nothing but the file and its lock keeps
  // their writes apart.
  boost::asio::thread_pool firstPool(3), secondPool(3);
  TrustStore first(firstPool.get_executor(), path), second(secondPool.get_executor(), path);
  std::vector<std::future<void>> done;
  for (int i = 0; i < 30; ++i) {
    const auto now = TrustedPeer::now();
    TrustedPeer a{DeviceFingerprint("a" + std::to_string(i)), "A", now, now, true};
    TrustedPeer b{DeviceFingerprint("b" + std::to_string(i)), "B", now, now, true};
    done.push_back(boost::asio::co_spawn(firstPool, first.trust(a), boost::asio::use_future));
    done.push_back(boost::asio::co_spawn(secondPool, second.trust(b), boost::asio::use_future));
  }
  // `get` waits for each write and rethrows its failure. After the loop all 30 + 30 writes are
  // done, and a write based on stale contents would leave fewer than 60 records.
  for (auto& d : done) d.get();
  EXPECT_EQ(recordsIn(path).size(), 60u);
  firstPool.join();
  secondPool.join();
}

// Holds the lock file as another process's write would.
class HeldLock {
 public:
  // An flock lock belongs to the open file description, so this separate `open` conflicts with a
  // store in the same process just as it would with one in another. O_CREAT covers the case where
  // no write has made the lock file yet.
  explicit HeldLock(const fs::path& trustFile)
      : fd_(::open((trustFile.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(flock(fd_, LOCK_EX), 0);
  }
  ~HeldLock() { release(); }
  // May be called more than once: tests release early and the destructor releases again. Setting
  // the descriptor to -1 keeps the second call from closing a number that has since been reused.
  void release() {
    if (fd_ < 0) return;
    flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST(TrustStoreConcurrencyTest, AMarkSeenWaitingForTheLockDoesNotBringBackADeviceRevokedMeanwhile) {
  testing::TemporaryDirectory folder;
  const auto path = folder.path() / "trusted-peers.json";
  const auto now = TrustedPeer::now();
  const TrustedPeer x{fingerprint('1'), "X", now, now, true}, y{fingerprint('2'), "Y", now, now, true};
  writeAt(path, encoded({x, y}));
  boost::asio::thread_pool pool(1);
  TrustStore store(pool.get_executor(), path);

  // Declared after the pool, so that on an early return the lock is released before the pool's
  // destructor waits for its thread, which may be blocked on that lock.
  HeldLock other(path);
  // The store has read the file and waits for the lock to write.
  auto seen = boost::asio::co_spawn(pool, store.markSeen(x.fingerprint), boost::asio::use_future);
  EXPECT_EQ(seen.wait_for(200ms), std::future_status::timeout);
  // Meanwhile the other process forgets X and writes its file.
  const fs::path replacement = folder.path() / "replacement";
  // The new content is written under another name and then renamed over the trust file, so the
  // path changes from the old version to the new one in a single step.
  writeAt(replacement, encoded({y}));
  fs::rename(replacement, path);
  other.release();
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  seen.get();
  // Once it has the lock, the store must go by the file as it is now. X is no longer there, so
  // marking it seen has nothing to update and must not write X back.
  EXPECT_EQ(recordsIn(path), std::vector<TrustedPeer>{y});
  EXPECT_FALSE(boost::asio::co_spawn(pool, store.isTrusted(x.fingerprint), boost::asio::use_future).get());
  pool.join();
}

TEST(TrustStoreConcurrencyTest, AWriteWaitsForTheLockHeldByAnotherProcess) {
  testing::TemporaryDirectory folder;
  const auto path = folder.path() / "trusted-peers.json";
  boost::asio::thread_pool pool(1);
  TrustStore store(pool.get_executor(), path);
  HeldLock other(path);
  const auto now = TrustedPeer::now();
  auto written = boost::asio::co_spawn(pool, store.trust({fingerprint('a'), "A", now, now, true}),
                                       boost::asio::use_future);
  EXPECT_EQ(written.wait_for(300ms), std::future_status::timeout);
  // While the lock is held the trust file does not even exist, so the lock is taken before the
  // file is created and not merely before it is completed.
  EXPECT_FALSE(fs::exists(path));
  other.release();
  ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
  written.get();
  EXPECT_EQ(recordsIn(path).size(), 1u);
  pool.join();
}

TEST(TrustStoreConcurrencyTest, OperationsFromManyThreadsAreSerialized) {
  testing::TemporaryDirectory folder;
  boost::asio::thread_pool pool(4);
  const auto path = folder.path() / "trusted-peers.json";
  TrustStore store(pool.get_executor(), path);
  std::vector<std::future<void>> done;
  for (int i = 0; i < 40; ++i) {
    // A `markSeen` may run before the `trust` of the same device. It then finds no record and
    // changes nothing, so either order ends with 40 records.
    TrustedPeer peer{DeviceFingerprint(std::to_string(i)), "Mac", TrustedPeer::now(), TrustedPeer::now(), i % 2 == 0};
    done.push_back(boost::asio::co_spawn(pool, store.trust(peer), boost::asio::use_future));
    done.push_back(boost::asio::co_spawn(pool, store.markSeen(peer.fingerprint), boost::asio::use_future));
  }
  for (auto& d : done) d.get();
  EXPECT_EQ(boost::asio::co_spawn(pool, store.allPeers(), boost::asio::use_future).get().size(), 40u);
  EXPECT_EQ(recordsIn(path).size(), 40u);
  pool.join();
}

}  // namespace
}  // namespace zanvo
