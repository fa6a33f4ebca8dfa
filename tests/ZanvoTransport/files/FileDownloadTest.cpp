/*
 * Runs downloads on real files: preparing one opens and hashes the file and registers a transfer,
 * and chunks of 65536 bytes are then read by transfer ID and index. A download ends with its last
 * chunk, with a failed read, or when it is closed or its viewer is removed. The tests watch this
 * through the service's count of downloads and the process's open descriptors, because a
 * registered download keeps its file open. Counting descriptors reads /proc/self/fd and so needs
 * Linux. The digest functions and the unchecked chunk read are tested without a transfer.
 */
#include "SharedFolderFixture.hpp"

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/Task.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace zanvo {

/// Reaches the service's unchecked chunk read, which nothing a viewer sends
/// can reach.
struct FileTransferServiceTestAccess {
  static Bytes readChunk(const FileTransferService& service, const fs::path& file, uint32_t index) {
    return service.readChunk(file, index);
  }
};

namespace testing {
namespace {

// Makes content in which neighbouring chunks differ. i * 131 alone repeats every 256 bytes, so all
// chunks would look alike; adding i / 65536 shifts each chunk by one, so byte 0 is 0 and byte
// 65536 is 1. A chunk served from the wrong offset therefore shows up.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 65536) & 0xFF);
  return out;
}

// The directory iterator's own descriptor is part of the result. That cancels out as long as
// counts are only compared with each other.
std::size_t openDescriptorCount() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Keeps one viewer and one request ID for the whole test. prepare() must come first, since chunk()
// finds the download by the transfer ID in its metadata.
class FileDownloadTest : public SharedFolderFixture {
 protected:
  PreparedDownload prepare(const std::string& path) {
    return call(service().prepareDownload(owner_, requestID_, path));
  }
  Bytes chunk(const PreparedDownload& prepared, uint32_t index) {
    return call(service().readDownloadChunk(prepared.metadata.transferID, index));
  }
  static std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

  boost::uuids::uuid owner_ = newID();
  boost::uuids::uuid requestID_ = newID();
};

TEST_F(FileDownloadTest, ServesEveryChunkAroundTheChunkBoundary) {
  // Sizes just below, at and above one chunk: 65537 needs a second chunk of one byte, and 3 *
  // 65536 + 7 needs a fourth of seven bytes.
  for (std::size_t size :
       {std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537}, std::size_t{3 * 65536 + 7}}) {
    SCOPED_TRACE(size);
    const std::string content = patterned(size);
    write("docs/data.bin", content);
    // The doubled slash is accepted and leads to the same file, as the check of fileURL below
    // shows.
    auto prepared = prepare("docs//data.bin");
    const auto& m = prepared.metadata;
    EXPECT_EQ(m.requestID, requestID_);
    EXPECT_EQ(m.fileName, "data.bin");
    EXPECT_EQ(m.totalSize, static_cast<int64_t>(size));
    // Rounds up: 65536 bytes give 1 chunk and 65537 give 2.
    EXPECT_EQ(m.totalChunks, (size + 65535) / 65536);
    EXPECT_EQ(m.sha256Hex, sha256Of(content));
    EXPECT_EQ(prepared.fileURL, canonicalRoot() / "docs" / "data.bin");
    std::string served;
    for (uint32_t i = 0; i < m.totalChunks; ++i) {
      // Checked before each read, so the download has to stay registered until its last chunk has
      // been asked for.
      EXPECT_EQ(call(service().counts()).downloads, 1u);
      served += text(chunk(prepared, i));
    }
    EXPECT_EQ(served, content);
    // The last chunk ended the download.
    EXPECT_EQ(call(service().counts()).downloads, 0u);
    expectFileError([&] { chunk(prepared, 0); }, FileTransferError::transferNotFound(m.transferID));
  }
}

TEST_F(FileDownloadTest, AnEmptyFileHasNoChunksAndIsNotRegistered) {
  write("empty", "");
  auto prepared = prepare("empty");
  EXPECT_EQ(prepared.metadata.totalChunks, 0u);
  EXPECT_EQ(prepared.metadata.sha256Hex, sha256Of(""));
  // An empty file has no last chunk that could end the download, so a registered entry would
  // linger. The transfer ID in the metadata is therefore unknown from the start.
  EXPECT_EQ(call(service().counts()).downloads, 0u);
  expectFileError([&] { chunk(prepared, 0); }, FileTransferError::transferNotFound(prepared.metadata.transferID));
}

TEST_F(FileDownloadTest, ChunksComeInAnyOrderUntilTheLastAndAnIndexPastTheEndEndsTheDownload) {
  const std::string content = patterned(3 * 65536);
  write("f.bin", content);
  auto prepared = prepare("f.bin");
  EXPECT_EQ(text(chunk(prepared, 1)), content.substr(65536, 65536));
  EXPECT_EQ(text(chunk(prepared, 0)), content.substr(0, 65536));
  // Chunk 1 is read a second time after chunk 0: reads go by index and don't depend on what was
  // read before.
  EXPECT_EQ(text(chunk(prepared, 1)), content.substr(65536, 65536));
  // Three chunks have the indexes 0 to 2, so 3 is the first one past the end.
  expectFileError([&] { chunk(prepared, 3); }, FileTransferError::invalidChunkSequence(3, 3));
  EXPECT_STREQ(FileTransferError::invalidChunkSequence(3, 3).what(), "Unexpected upload chunk index 3 (expected 3)");
  // Index 2 was valid until now; it fails because the bad index before it ended the download.
  expectFileError([&] { chunk(prepared, 2); }, FileTransferError::transferNotFound(prepared.metadata.transferID));
}

TEST_F(FileDownloadTest, ServesWhatWasPreparedThroughTheOpenDescriptor) {
  const std::string content = patterned(2 * 65536 + 100);
  // Grown after preparation: served at the prepared size.
  write("grow.bin", content);
  auto grown = prepare("grow.bin");
  // The temporary stream is closed at the end of this statement, so the added bytes are in the
  // file before the next chunk is read.
  std::ofstream(root() / "grow.bin", std::ios::app) << "more bytes";
  EXPECT_EQ(text(chunk(grown, 2)), content.substr(2 * 65536));
  // Renamed and replaced after preparation: the original content is served.
  write("moved.bin", content);
  auto moved = prepare("moved.bin");
  // The open descriptor follows the file and not its name, so the replacement written next under
  // the old name can't reach this download.
  fs::rename(root() / "moved.bin", root() / "elsewhere.bin");
  write("moved.bin", "replacement");
  EXPECT_EQ(text(chunk(moved, 0)), content.substr(0, 65536));
  // Truncated after preparation: the first chunk that reaches the missing
  // bytes fails and ends the download.
  write("shrink.bin", content);
  auto shrunk = prepare("shrink.bin");
  // Leaves 65546 bytes: chunk 0 is complete, while chunk 1 expects 65536 bytes and finds only 10.
  fs::resize_file(root() / "shrink.bin", 65536 + 10);
  EXPECT_EQ(text(chunk(shrunk, 0)), content.substr(0, 65536));
  expectFileError([&] { chunk(shrunk, 1); }, FileTransferError::ioFailed("Source file changed size during download"));
  // `grown` ended with its last chunk and `shrunk` with the error.
  EXPECT_EQ(call(service().counts()).downloads, 1u);  // only `moved` is left
}

TEST_F(FileDownloadTest, RefusesWhatIsNoRegularFileOrTooLarge) {
  fs::create_directories(root() / "folder");
  write("limit.bin", std::string(1000, 'x'));
  write("over.bin", std::string(1001, 'x'));
  fs::create_symlink(root() / "limit.bin", root() / "link.bin");
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((outside() / "outside-pipe").c_str(), 0600), 0);
  // The limit itself is still allowed: 1000 bytes pass and 1001 are refused.
  service(FileTransferPolicy::downloadOnly, 1000);
  EXPECT_EQ(prepare("limit.bin").metadata.totalSize, 1000);
  const struct {
    std::string path;
    FileTransferError error;
  } cases[] = {
      {"over.bin", FileTransferError::fileTooLarge(1001, 1000)},
      {"folder", FileTransferError::directoryNotSupportedAsFile("folder")},
      {"", FileTransferError::directoryNotSupportedAsFile("")},
      {"link.bin", FileTransferError::symlinkBlocked("link.bin")},
      {"missing.bin", FileTransferError::fileNotFound("missing.bin")},
      {"folder/../limit.bin", FileTransferError::pathTraversalBlocked("folder/../limit.bin")},
      {"pipe", FileTransferError::policyDenied("Only regular files may be downloaded")},
  };
  // Counted after limit.bin was prepared, so its open descriptor belongs to the baseline and every
  // refusal has to leave the number unchanged.
  const std::size_t descriptors = openDescriptorCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A pipe without a writer would block a plain open for good.
    auto pending =
        boost::asio::co_spawn(pool_, service().prepareDownload(owner_, requestID_, c.path), boost::asio::use_future);
    // The deadline turns a hang into a reported failure.
    if (pending.wait_for(10s) != std::future_status::ready) {
      // A writer joining the pipe releases an open that is stuck waiting for one, so the wait
      // below can return. O_NONBLOCK keeps this open from getting stuck itself.
      int unblock = ::open((root() / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
      ADD_FAILURE() << "preparation blocked";
      pending.wait();
      ::close(unblock);
      continue;
    }
    expectFileError([&] { pending.get(); }, c.error);
  }
  EXPECT_EQ(openDescriptorCount(), descriptors);
  EXPECT_EQ(call(service().counts()).downloads, 1u);  // limit.bin, still open
  resetService();
  service(FileTransferPolicy::disabled);
  expectFileError([&] { prepare("limit.bin"); }, FileTransferError::policyDenied("File downloads are disabled"));
}

TEST_F(FileDownloadTest, OtherRequestsProceedWhileAFileIsHashedAndCancellingTheHashClosesTheFile) {
  // A sparse file large enough that hashing it takes a while.
  const int64_t size = int64_t{1} << 30;
  {
    int fd = ::open((root() / "large.bin").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  write("small.txt", "small");
  // The size limit equals the size of the large file, which is just allowed, so the preparation
  // gets as far as hashing.
  service(FileTransferPolicy::readWrite, size);
  const std::size_t descriptors = openDescriptorCount();
  std::promise<std::exception_ptr> ended;
  // The coroutine receives its data as parameters and not as captures: parameters are kept in the
  // coroutine's frame, while captures would vanish with the temporary lambda. `ended` is passed by
  // reference and must outlive the coroutine.
  Task preparing = Task::start(boost::asio::make_strand(pool_.get_executor()),
                               [](FileTransferService& s, boost::uuids::uuid owner, boost::uuids::uuid request,
                                  std::promise<std::exception_ptr>& done) -> boost::asio::awaitable<void> {
                                 // Success and failure both go into the promise, so the test can
                                 // wait for either one and then inspect the exception.
                                 try {
                                   co_await s.prepareDownload(owner, request, "large.bin");
                                   done.set_value(nullptr);
                                 } catch (...) {
                                   done.set_value(std::current_exception());
                                 }
                               }(service(), owner_, requestID_, ended));
  auto result = ended.get_future();
  // Wait until the hash has started (its descriptor is open), then use the
  // service for something else.
  for (int i = 0; i < 500 && openDescriptorCount() == descriptors; ++i) std::this_thread::sleep_for(2ms);
  auto small = prepare("small.txt");
  EXPECT_EQ(small.metadata.sha256Hex, sha256Of("small"));
  // A wait of zero only asks whether the large file is still being hashed. If it were finished,
  // the small download would not prove that the two overlapped.
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "the large file was hashed too fast to tell";
  preparing.cancel();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  auto error = result.get();
  EXPECT_TRUE(Task::isCancellation(error));
  EXPECT_EQ(call(service().counts()).downloads, 1u);  // small.txt
  // small.txt still holds a descriptor. Once it is closed, a count above the baseline could only
  // come from the cancelled download.
  call(service().closeDownload(small.metadata.transferID));
  EXPECT_EQ(openDescriptorCount(), descriptors);
}

TEST_F(FileDownloadTest, RemovingAViewerClosesItsDownloads) {
  write("a.bin", patterned(200000));
  auto mine = prepare("a.bin");
  auto other = call(service().prepareDownload(newID(), requestID_, "a.bin"));
  call(service().removeTransfers(owner_));
  expectFileError([&] { chunk(mine, 0); }, FileTransferError::transferNotFound(mine.metadata.transferID));
  // 200000 bytes make four chunks, so reading chunk 0 leaves this download registered for the two
  // closes that follow. The second close finds nothing and must not fail.
  EXPECT_EQ(chunk(other, 0).size(), 65536u);
  call(service().closeDownload(other.metadata.transferID));
  call(service().closeDownload(other.metadata.transferID));
  EXPECT_EQ(call(service().counts()).downloads, 0u);
  // Registers a download again, so that cancelAllTransfers has something to remove.
  prepare("a.bin");
  call(service().cancelAllTransfers());
  EXPECT_EQ(call(service().counts()).downloads, 0u);
}

TEST_F(FileDownloadTest, DigestsCheckTheSizeTheFileHadWhenItWasExamined) {
  const std::string content = patterned(100000);
  write("d.bin", content);
  UniqueFd fd(::open((root() / "d.bin").c_str(), O_RDONLY));
  EXPECT_EQ(sha256HexOfDescriptor(fd.get(), 100000, {}), sha256Of(content));
  // The same descriptor is hashed again, and each run covers the file from its beginning, wherever
  // the last one stopped. Being one byte short of the real size is enough to report growth.
  expectFileError([&] { sha256HexOfDescriptor(fd.get(), 99999, {}); },
                  FileTransferError::ioFailed("Source file grew during download preparation"));
  expectFileError([&] { sha256HexOfDescriptor(fd.get(), 100005, {}); },
                  FileTransferError::ioFailed("Source file truncated during preparation (100000 / 100005 bytes)"));
  // The callback is asked whether to stop; the empty one passed above means that nobody can
  // cancel.
  EXPECT_THROW(sha256HexOfDescriptor(fd.get(), 100000, [] { return true; }), CancellationError);
}

TEST_F(FileDownloadTest, TheWholeFileDigestForUploadsReadsAnyLocalFile) {
  write("abc.txt", "abc");
  // This is the well-known SHA-256 test value for "abc", so the check doesn't lean on the helper
  // that computes the digests elsewhere.
  EXPECT_EQ(call(FileTransferService::sha256Hex(root() / "abc.txt")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_THROW(call(FileTransferService::sha256Hex(root() / "missing")), FileTransferError);
}

TEST_F(FileDownloadTest, TheUncheckedChunkReadReadsOneChunkOfALocalFile) {
  const std::string content = patterned(70000);
  write("local.bin", content);
  auto& s = service();
  // Chunk 1 starts at 65536 and holds the remaining 4464 bytes. Chunk 2 would start at 131072,
  // past the end, and comes back empty instead of failing.
  EXPECT_EQ(text(FileTransferServiceTestAccess::readChunk(s, root() / "local.bin", 1)), content.substr(65536));
  EXPECT_TRUE(FileTransferServiceTestAccess::readChunk(s, root() / "local.bin", 2).empty());
  EXPECT_THROW(FileTransferServiceTestAccess::readChunk(s, root() / "missing", 0), FileTransferError);
}

}  // namespace
}  // namespace testing
}  // namespace zanvo
