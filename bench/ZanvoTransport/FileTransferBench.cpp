// The host's file-transfer service on a real folder in the temporary
// directory, each measurement paired with a reference in the same process
// (see PairedComparison.hpp):
// - BM_FirstListingPage: the first page of a folder of 100,000 entries
//   (enumerate, sort, encode the page) beside a bare readdir + fstatat pass
//   over the same folder ("vs_bare_enumeration", a time ratio).
// - BM_DownloadDigest: the SHA-256 a download's preparation computes over a
//   256 MiB file beside the sha256sum tool run on the same file
//   ("vs_sha256sum", time ratio; goal at most 1.10).
// - BM_DownloadChunkReads: every chunk but the last of a prepared 256 MiB
//   download, read through the service from one coroutine as the host's
//   download task does, beside a bare 64 KiB pread loop over the same bytes
//   ("vs_pread", a throughput ratio; goal at least 0.80).
// The files stay in the page cache, so both sides read from memory.
#include "ZanvoTransport/files/FileDigest.hpp"
#include "ZanvoTransport/files/FileTransferService.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/uuid/random_generator.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "PairedComparison.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace zanvo;

extern char** environ;

namespace {

constexpr int64_t largeFileBytes = int64_t{256} << 20;
constexpr std::size_t folderEntries = 100000;

/// The benchmark's scratch folder, removed at exit.
struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "pellimor-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    fs::create_directories(root / "many");
    for (std::size_t i = 0; i < folderEntries; ++i) {
      int fd = ::open((root / "many" / ("entry " + std::to_string(i) + ".dat")).c_str(), O_WRONLY | O_CREAT, 0600);
      if (fd < 0) throw std::runtime_error("cannot create the folder");
      ::close(fd);
    }
    std::vector<char> block(1 << 20);
    std::mt19937 random(7);
    for (auto& b : block) b = static_cast<char>(random());
    int fd = ::open((root / "large.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (int64_t written = 0; written < largeFileBytes; written += static_cast<int64_t>(block.size())) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        throw std::runtime_error("cannot write the large file");
      }
    }
    ::close(fd);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

Scratch& scratch() {
  static Scratch instance;
  return instance;
}

struct ServiceHarness {
  asio::thread_pool pool{2};
  FileTransferService service{pool.get_executor(), scratch().root, FileTransferPolicy::readWrite};
  boost::uuids::random_generator random;

  template <class T>
  T call(asio::awaitable<T> operation) {
    return asio::co_spawn(pool, std::move(operation), asio::use_future).get();
  }
  ~ServiceHarness() {
    call(service.cancelAllTransfers());
    pool.join();
  }
};

std::size_t bareEnumeration(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  std::size_t count = 0;
  while (const dirent* item = ::readdir(dir)) {
    if (item->d_name[0] == '.') continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++count;
  }
  ::closedir(dir);
  return count;
}

void BM_FirstListingPage(benchmark::State& state) {
  ServiceHarness harness;
  bench::PairedComparison comparison("vs_bare_enumeration");
  const auto folder = scratch().root / "many";
  for (auto _ : state) {
    comparison.pair(
        state,
        [&] {
          auto page = harness.call(harness.service.listDirectory(harness.random(), "many", std::nullopt, std::nullopt,
                                                                 FileTransferService::listingPayloadBudget,
                                                                 std::nullopt, std::chrono::system_clock::now()));
          benchmark::DoNotOptimize(page.entries.data());
        },
        [&] { benchmark::DoNotOptimize(bareEnumeration(folder)); });
  }
  comparison.report(state);
}
BENCHMARK(BM_FirstListingPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void runSha256sum(const fs::path& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string path = file.string();
  char* argv[] = {const_cast<char*>("sha256sum"), const_cast<char*>(path.c_str()), nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, "sha256sum", &actions, nullptr, argv, environ) != 0) {
    throw std::runtime_error("sha256sum is not installed");
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(child, &status, 0);
}

void BM_DownloadDigest(benchmark::State& state) {
  const fs::path file = scratch().root / "large.bin";
  int fd = ::open(file.c_str(), O_RDONLY);
  bench::PairedComparison comparison("vs_sha256sum");
  for (auto _ : state) {
    comparison.pair(
        state, [&] { benchmark::DoNotOptimize(sha256HexOfDescriptor(fd, largeFileBytes, {})); },
        [&] { runSha256sum(file); });
  }
  ::close(fd);
  comparison.report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * largeFileBytes);
}
BENCHMARK(BM_DownloadDigest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

asio::awaitable<std::size_t> readChunks(FileTransferService& service, boost::uuids::uuid transferID,
                                        uint32_t chunks) {
  std::size_t total = 0;
  for (uint32_t i = 0; i < chunks; ++i) {
    Bytes chunk = co_await service.readDownloadChunk(transferID, i);
    total += chunk.size();
  }
  co_return total;
}

void BM_DownloadChunkReads(benchmark::State& state) {
  ServiceHarness harness;
  auto prepared = harness.call(harness.service.prepareDownload(harness.random(), harness.random(), "large.bin"));
  // Reading the last chunk would end the download; every other one can be
  // read again and again.
  const uint32_t chunks = prepared.metadata.totalChunks - 1;
  const std::size_t chunkBytes = FileTransferService::defaultChunkSizeBytes;
  int fd = ::open((scratch().root / "large.bin").c_str(), O_RDONLY);
  bench::PairedComparison comparison("vs_pread");
  for (auto _ : state) {
    comparison.pair(
        state,
        [&] { benchmark::DoNotOptimize(harness.call(readChunks(harness.service, prepared.metadata.transferID, chunks))); },
        [&] {
          std::vector<uint8_t> buffer(chunkBytes);
          std::size_t total = 0;
          for (uint32_t i = 0; i < chunks; ++i) {
            total += static_cast<std::size_t>(::pread(fd, buffer.data(), chunkBytes, off_t(i) * off_t(chunkBytes)));
          }
          benchmark::DoNotOptimize(total);
        });
  }
  ::close(fd);
  comparison.reportRate(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chunks * static_cast<int64_t>(chunkBytes));
}
BENCHMARK(BM_DownloadChunkReads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
