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

#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>

namespace zanvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

DeviceFingerprint fingerprint(char digit) { return DeviceFingerprint(std::string(64, digit)); }

TrustedPeer peerWith(char digit, TrustedPeer::Date lastSeen, std::string name = "Mac") {
  return {fingerprint(digit), std::move(name), lastSeen - 24h, lastSeen, true};
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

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
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

class TrustStoreTest : public ::testing::Test {
 protected:
  fs::path file() const { return folder_.path() / "data" / "Pellimor" / "trusted-peers.json"; }
  std::unique_ptr<TrustStore> open(std::optional<fs::path> path) {
    return std::make_unique<TrustStore>(loop_.executor(), std::move(path), [this] { return now_; });
  }
  std::unique_ptr<TrustStore> open() { return open(file()); }
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return loop_.run(std::move(body), 10s);
  }
  void run(boost::asio::awaitable<void> body) { loop_.run(std::move(body), 10s); }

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
  ASSERT_EQ(stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(TrustStoreTest, EveryMutationPersistsAndSurvivesARestart) {
  auto store = open();
  const auto a = peerWith('a', now_ - 1h), b = peerWith('b', now_ - 2h), c = peerWith('c', now_ - 3h);
  run(store->trust(a));
  run(store->trust(b));
  run(store->trust(c));
  EXPECT_EQ(run(open()->allPeers()), (std::vector<TrustedPeer>{a, b, c}));

  now_ += 5min;
  run(store->markSeen(c.fingerprint));
  auto seen = c;
  seen.lastSeenAt = now_;
  EXPECT_EQ(run(open()->allPeers()), (std::vector<TrustedPeer>{seen, a, b}));

  run(store->revoke(a.fingerprint));
  EXPECT_EQ(run(open()->allPeers()), (std::vector<TrustedPeer>{seen, b}));

  // A later trust of the same device replaces its record wholesale.
  auto renamed = peerWith('b', now_ + 1min, "Renamed");
  renamed.allowRemoteInput = false;
  run(store->trust(renamed));
  EXPECT_EQ(run(open()->peer(renamed.fingerprint)), renamed);

  run(store->revokeAll());
  EXPECT_EQ(readText(file()), "[]");
  EXPECT_TRUE(run(open()->allPeers()).empty());
  EXPECT_FALSE(run(store->persistenceError()));
}

TEST_F(TrustStoreTest, AllPeersComeNewestLastSeenFirst) {
  auto store = open();
  const auto yesterday = peerWith('1', now_ - 24h), lastWeek = peerWith('2', now_ - 7 * 24h),
             lastYear = peerWith('3', now_ - 365 * 24h);
  for (const auto& p : {lastWeek, lastYear, yesterday}) run(store->trust(p));
  EXPECT_EQ(run(store->allPeers()), (std::vector<TrustedPeer>{yesterday, lastWeek, lastYear}));
}

TEST_F(TrustStoreTest, DuplicateFingerprintsLoadTheLaterRecordAndWriteOnlyIt) {
  const auto first = peerWith('a', now_ - 2h, "First"), later = peerWith('a', now_ - 1h, "Later");
  const Bytes bytes = TrustFileFormat::encode({first, later});
  writeText(file(), std::string(bytes.begin(), bytes.end()));
  auto store = open();
  EXPECT_EQ(run(store->allPeers()), std::vector<TrustedPeer>{later});
  run(store->markSeen(later.fingerprint));
  const auto records = recordsIn(file());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].displayName, "Later");
}

TEST_F(TrustStoreTest, AnUnreadableFileGivesAnEmptyStoreAndIsKeptAsideBeforeTheFirstWrite) {
  const char* damaged[] = {
      R"([{"fingerprint":{"sha256Hex":"aa"},"displayName":"M","pairedAt":1,"lastSeenAt":2}])",
      R"([{"fingerprint":{"sha256Hex":"aa"},"displayName":"M","pairedAt":"2026","lastSeenAt":2,"allowRemoteInput":true}])",
      R"([{"fingerprint":{"sha256Hex":"aa"},"displayName":"M","pai)",
  };
  for (const char* text : damaged) {
    fs::remove_all(folder_.path() / "data");
    writeText(file(), text);
    testing::LogCapture log;
    auto store = open();
    ASSERT_TRUE(store->loadError()) << text;
    EXPECT_EQ(store->loadError()->rfind("Failed to load trusted devices: ", 0), 0u);
    EXPECT_EQ(run(store->persistenceError()), store->loadError());
    EXPECT_TRUE(run(store->allPeers()).empty());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].category, "TrustStore");
    EXPECT_EQ(log.lines()[0].message, "Failed to load trust store at " + file().string() + ": <private>");

    const auto added = peerWith('b', now_);
    run(store->trust(added));
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(file().parent_path())) {
      if (entry.path().filename().string().rfind("trusted-peers.json.unreadable-", 0) == 0) kept.push_back(entry);
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readText(kept[0]), text);
    EXPECT_EQ(recordsIn(file()), std::vector<TrustedPeer>{added});
    EXPECT_FALSE(run(store->persistenceError()));
    EXPECT_TRUE(store->loadError());  // fixed at opening

    // A second write does not move the good file aside.
    run(store->markSeen(added.fingerprint));
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 2);
    EXPECT_FALSE(open()->loadError());
  }
}

TEST_F(TrustStoreTest, AFailedWriteRollsBackEveryMutation) {
  auto store = open();
  const auto known = peerWith('a', now_ - 1h), other = peerWith('b', now_ - 2h);
  run(store->trust(known));
  run(store->trust(other));
  const std::string before = readText(file());

  testing::LogCapture log;
  {
    FileSizeLimit limit(1);
    const std::string tooLarge = std::strerror(EFBIG);
    EXPECT_EQ(persistFailure(store->trust(peerWith('c', now_))), "Trust store trust failed: " + tooLarge);
    EXPECT_FALSE(run(store->isTrusted(fingerprint('c'))));
    EXPECT_EQ(run(store->persistenceError()), "Trust store trust failed: " + tooLarge);

    EXPECT_EQ(persistFailure(store->trust(peerWith('a', now_, "Replaced"))), "Trust store trust failed: " + tooLarge);
    EXPECT_EQ(run(store->peer(known.fingerprint)), known);

    now_ += 1h;
    EXPECT_EQ(persistFailure(store->markSeen(known.fingerprint)), "Trust store markSeen failed: " + tooLarge);
    EXPECT_EQ(run(store->peer(known.fingerprint)), known);

    EXPECT_EQ(persistFailure(store->revoke(other.fingerprint)), "Trust store revoke failed: " + tooLarge);
    EXPECT_EQ(run(store->peer(other.fingerprint)), other);

    EXPECT_EQ(persistFailure(store->revokeAll()), "Trust store revokeAll failed: " + tooLarge);
    EXPECT_EQ(run(store->allPeers()), (std::vector<TrustedPeer>{known, other}));
  }
  EXPECT_EQ(readText(file()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0].message, "TrustStore trust write failed: <private>");

  // The next successful write clears the error.
  run(store->markSeen(known.fingerprint));
  EXPECT_FALSE(run(store->persistenceError()));
}

TEST_F(TrustStoreTest, AFolderThatCannotBeMadeFailsTheWriteButNotTheNoOps) {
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
  EXPECT_EQ(persistFailure(store->revokeAll()), std::string("Trust store revokeAll failed: ") + std::strerror(ENOTDIR));
}

TEST_F(TrustStoreTest, AStoreWithoutLocationAcceptsEverythingAndWritesNothing) {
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

TEST_F(TrustStoreTest, LookupsMatchTheExactText) {
  auto store = open();
  run(store->trust(peerWith('a', now_)));
  EXPECT_TRUE(run(store->isTrusted(DeviceFingerprint(std::string(64, 'A')))));  // the initialiser lower-cases
  EXPECT_FALSE(run(store->isTrusted(DeviceFingerprint::verbatim(std::string(64, 'A')))));
}

TEST(TrustStoreDefaultLocationTest, FollowsXDGDataHomeThenHome) {
  const char* savedXDG = std::getenv("XDG_DATA_HOME");
  const char* savedHome = std::getenv("HOME");
  const std::string xdg = savedXDG ? savedXDG : "", home = savedHome ? savedHome : "";
  setenv("XDG_DATA_HOME", "/data/x", 1);
  EXPECT_EQ(TrustStore::defaultStorageURL(), fs::path("/data/x/Pellimor/trusted-peers.json"));
  setenv("XDG_DATA_HOME", "relative", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(TrustStore::defaultStorageURL(), fs::path("/home/u/.local/share/Pellimor/trusted-peers.json"));
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(TrustStore::defaultStorageURL(), fs::path("/home/u/.local/share/Pellimor/trusted-peers.json"));
  if (savedXDG) setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  if (savedHome) {
    setenv("HOME", home.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

TEST(TrustStoreConcurrencyTest, OperationsFromManyThreadsAreSerialized) {
  testing::TemporaryDirectory folder;
  boost::asio::thread_pool pool(4);
  const auto path = folder.path() / "trusted-peers.json";
  TrustStore store(pool.get_executor(), path);
  std::vector<std::future<void>> done;
  for (int i = 0; i < 40; ++i) {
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
