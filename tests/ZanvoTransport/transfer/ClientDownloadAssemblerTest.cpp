// The viewer's download assembly on real files: verified completion, every
// refusal with its staging file gone, and staging that a reused transfer ID
// or a planted folder or link cannot subvert.
#include "TransferTestSupport.hpp"
#include "ZanvoRelayProtocol/ControlEnvelopeError.hpp"
#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoTransport/files/ClientDownloadAssembler.hpp"
#include "ZanvoTransport/files/DownloadFileName.hpp"
#include "ZanvoTransport/files/FileDigest.hpp"

#include <sys/stat.h>

namespace zanvo::testing {
namespace {

// The parent folder is only a path here. Except for the test that plants a link or an open folder,
// nothing creates it, so each first accepted start also shows the assembler making its own
// directories.
class DownloadAssembly : public ::testing::Test {
 protected:
  // Size and digest are taken from the content, so the record is truthful until a test overwrites
  // a field. The chunk count is the caller's and is not checked against the size. Each call draws
  // new random IDs, so two records never share a transfer by accident.
  FileDownloadMetadata metadataFor(const std::string& content, uint32_t chunks, std::string name = "a.bin") {
    return FileDownloadMetadata{random(), random(), std::move(name), int64_t(content.size()), chunks, sha256(content)};
  }
  /// The staging files left (every folder below the parent).
  std::vector<std::string> stagedFiles() const {
    // Staging is two levels deep, a folder below the parent and the files in it. Only the file
    // names are returned, so a folder left empty counts as nothing staged.
    std::vector<std::string> names;
    for (const auto& folder : folderNames(parent)) {
      for (const auto& name : folderNames(parent / folder)) names.push_back(name);
    }
    return names;
  }
  // Must stay declared before the parent path, whose initializer calls temp.path(); members are
  // initialized in declaration order.
  TemporaryDirectory temp;
  std::filesystem::path parent = temp.path() / "cache" / "Pellimor";
  boost::uuids::random_generator random;
};

TEST_F(DownloadAssembly, ChunksBecomeAVerifiedPrivateFile) {
  ClientDownloadAssembler assembler(parent);
  // This is 131079 bytes: two full chunks of 65536 and a last one of 7, so the short final chunk
  // is covered too.
  const std::string content = patternBytes(65536 * 2 + 7, 1);
  const auto metadata = metadataFor(content, 3);
  // An empty result means the download was accepted and waits for chunks. Only a download without
  // content is already complete when begin returns.
  EXPECT_FALSE(assembler.begin(metadata));
  std::optional<CompletedFileDownload> done;
  for (uint32_t i = 0; i < 3; ++i) {
    // For i = 2 the substring starts at 131072 and is cut at the end of the content, which leaves
    // the 7 remaining bytes.
    auto appended = assembler.append(metadata.transferID, i, base64(content.substr(i * 65536, 65536)));
    // The running totals are 65536, 131072 and then 131079, because the minimum caps the 196608
    // that three full chunks would give.
    EXPECT_EQ(appended.progress.bytesTransferred, std::min<int64_t>((i + 1) * 65536, content.size()));
    // Commit and completed record arrive together, in the answer to the last chunk; no separate
    // finishing call exists for the caller to forget.
    EXPECT_EQ(appended.progress.isCommitted, i == 2);
    EXPECT_EQ(appended.completed.has_value(), i == 2);
    if (appended.completed) done = appended.completed;
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(readFile(done->fileURL), content);
  EXPECT_EQ(done->byteCount, int64_t(content.size()));
  EXPECT_EQ(done->sha256Hex, sha256(content));
  // The modes are read from the file system rather than from the returned record, so they are what
  // other local users would meet.
  struct stat file {}, folder {};
  ASSERT_EQ(::stat(done->fileURL.c_str(), &file), 0);
  ASSERT_EQ(::stat(done->fileURL.parent_path().c_str(), &folder), 0);
  // The mask drops the file type bits from st_mode. What is left must be owner read and write for
  // the file, and owner access alone for its folder.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  // A completed download gives up its place among the active ones although its file stays on disk.
  EXPECT_EQ(assembler.activeCount(), 0u);
}

TEST_F(DownloadAssembly, ReusedTransferIDLeavesTheFirstVerifiedDownloadIntact) {
  ClientDownloadAssembler assembler(parent);
  const std::string first = patternBytes(1000, 2);
  auto metadata = metadataFor(first, 1);
  EXPECT_FALSE(assembler.begin(metadata));
  auto completed = assembler.append(metadata.transferID, 0, base64(first)).completed;
  ASSERT_TRUE(completed);
  // The same ID again, for other content, and then failing.
  const std::string second = patternBytes(500, 3);
  // The length is truthful, 500 bytes in one chunk, but the digest belongs to the first content.
  // The chunk therefore passes the size checks and fails only at the digest, after a staging file
  // for this reused ID has been written.
  FileDownloadMetadata again{metadata.transferID, random(), "a.bin", int64_t(second.size()), 1, sha256(first)};
  EXPECT_FALSE(assembler.begin(again));
  EXPECT_THROW(assembler.append(again.transferID, 0, base64(second)), FileTransferError);
  // And an empty download under that ID, which completes in a file of its own.
  FileDownloadMetadata empty{metadata.transferID, random(), "a.bin", 0, 0, sha256("")};
  // Zero bytes in zero chunks leave nothing to wait for, so begin itself returns the completed
  // record. That it accepts the ID also shows that the failed attempt released it.
  auto emptyDone = assembler.begin(empty);
  ASSERT_TRUE(emptyDone);
  EXPECT_NE(emptyDone->fileURL, completed->fileURL);
  // Read after both the failed and the empty reuse, so neither the clean-up of one nor the file
  // creation of the other touched the first result.
  EXPECT_EQ(readFile(completed->fileURL), first);
  // Removal belongs to whoever holds the completed record. It is not idempotent: a second call
  // finds no file and throws, so callers must remove once.
  completed->removeStagedFile();
  EXPECT_THROW(completed->removeStagedFile(), std::filesystem::filesystem_error);
}

TEST_F(DownloadAssembly, RefusedStartsCreateNothing) {
  ClientDownloadAssembler assembler(parent);
  // One ID serves every case and the accepted start at the end. This works only because a refused
  // start does not leave its ID registered.
  const boost::uuids::uuid id = random();
  struct Case {
    const char* what;
    FileDownloadMetadata metadata;
    FileTransferError error;
  };
  // The limit is 256 * 1024 * 1024 = 268435456 bytes, and the first case is one byte above it. Its
  // 4097 chunks are the right count for that size (4096 full ones and one byte), so only the size
  // can be the reason. The two mismatched cases show that bytes and chunks must be zero together.
  const std::vector<Case> cases{
      {"over 256 MiB", {id, id, "x", 268435457, 4097, ""}, FileTransferError::fileTooLarge(268435457, 268435456)},
      {"negative size", {id, id, "x", -1, 1, ""}, FileTransferError::fileTooLarge(-1, 268435456)},
      {"chunks without bytes", {id, id, "x", 0, 2, ""},
       FileTransferError::ioFailed("Download advertised zero bytes with 2 chunks")},
      {"bytes without chunks", {id, id, "x", 10, 0, ""},
       FileTransferError::ioFailed("Download advertised 10 bytes with zero chunks")},
      {"empty file, wrong digest", {id, id, "x", 0, 0, std::string(64, 'a')},
       FileTransferError::checksumMismatch(std::string(64, 'a'), sha256(""))},
  };
  for (const auto& c : cases) {
    try {
      assembler.begin(c.metadata);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const FileTransferError& e) {
      // The errors are compared as values, including sizes and digests, so a refusal for another
      // reason does not pass.
      EXPECT_EQ(e, c.error) << c.what << ": " << e.what();
    }
  }
  EXPECT_TRUE(stagedFiles().empty());
  // The digest of no data in upper case still matches.
  std::string upper = sha256("");
  for (auto& ch : upper) ch = char(std::toupper(ch));
  auto done = assembler.begin(FileDownloadMetadata{id, id, "empty", 0, 0, upper});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->byteCount, 0);
  // The record carries the computed digest, not the upper-case text that was sent.
  EXPECT_EQ(done->sha256Hex, sha256(""));
}

TEST_F(DownloadAssembly, FaultyChunksDiscardTheDownloadAndItsFile) {
  const std::string content = patternBytes(65536 * 3, 4);
  // Gives the correct encoded chunk for indexes 0 to 2; the cases below combine these with wrong
  // indexes or altered data.
  auto chunk = [&](uint32_t i) { return base64(content.substr(i * 65536, 65536)); };
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, std::string>> chunks;  // the last one fails
    FileTransferError error;
    // Left empty, the true digest from metadataFor stays in place; only the digest case sets it.
    std::string digest = {};
  };
  // Each expected number follows from the chunks before it. After chunks 0 and 1 the next index is
  // 2, so 3 is refused as (2, 3). One extra byte makes 196609 against 196608. A last chunk of 5
  // bytes gives 131072 + 5 = 131077. The digest is sent as capital B and reported in lower case,
  // so it is normalized before the comparison.
  const std::vector<Case> cases{
      {"out of order", {{0, chunk(0)}, {1, chunk(1)}, {3, chunk(2)}}, FileTransferError::invalidChunkSequence(2, 3)},
      {"repeated", {{0, chunk(0)}, {0, chunk(0)}}, FileTransferError::invalidChunkSequence(1, 0)},
      {"corrupt base64", {{0, chunk(0)}, {1, "not base64!"}},
       FileTransferError::ioFailed("Corrupt base64 chunk in download")},
      {"line break in base64", {{0, chunk(0).substr(0, 40) + "\n" + chunk(0).substr(40)}},
       FileTransferError::ioFailed("Corrupt base64 chunk in download")},
      {"one byte more", {{0, chunk(0)}, {1, chunk(1)}, {2, base64(content.substr(131072) + "x")}},
       FileTransferError::fileTooLarge(65536 * 3 + 1, 65536 * 3)},
      {"ended early", {{0, chunk(0)}, {1, chunk(1)}, {2, base64("short")}},
       FileTransferError::ioFailed("Download ended early (131077 / 196608 bytes)")},
      {"digest differs", {{0, chunk(0)}, {1, chunk(1)}, {2, chunk(2)}},
       FileTransferError::checksumMismatch(std::string(64, 'b'), sha256(content)), std::string(64, 'B')},
  };
  for (const auto& c : cases) {
    // A new assembler for each case shares the same parent folder, so a file left behind by one
    // case would show up in the checks that follow.
    ClientDownloadAssembler assembler(parent);
    auto metadata = metadataFor(content, 3);
    if (!c.digest.empty()) metadata.sha256Hex = c.digest;
    assembler.begin(metadata);
    // These calls stand outside the try block on purpose: an early chunk that is refused ends the
    // test instead of being taken for the expected failure.
    for (std::size_t i = 0; i + 1 < c.chunks.size(); ++i) {
      assembler.append(metadata.transferID, c.chunks[i].first, c.chunks[i].second);
    }
    try {
      assembler.append(metadata.transferID, c.chunks.back().first, c.chunks.back().second);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const FileTransferError& e) {
      EXPECT_EQ(e, c.error) << c.what << ": " << e.what();
    }
    EXPECT_TRUE(stagedFiles().empty()) << c.what;
    // The download is gone: a later chunk names an unknown transfer.
    EXPECT_THROW(assembler.append(metadata.transferID, 0, chunk(0)), FileTransferError) << c.what;
  }
}

TEST_F(DownloadAssembly, AtMostEightAtOnceAndCancelAllSparesCompletedFiles) {
  ClientDownloadAssembler assembler(parent);
  const std::string content = patternBytes(100, 5);
  auto finished = metadataFor(content, 1);
  // Finished before the eight are started, so the test also shows that a completed download does
  // not use up one of the eight places.
  assembler.begin(finished);
  auto completed = assembler.append(finished.transferID, 0, base64(content)).completed;
  ASSERT_TRUE(completed);
  std::vector<FileDownloadMetadata> running;
  for (int i = 0; i < 8; ++i) {
    running.push_back(metadataFor(content, 1));
    assembler.begin(running.back());
  }
  // One error covers both conditions, so the caller cannot tell from it whether the limit or the
  // ID was the cause.
  const FileTransferError refused =
      FileTransferError::policyDenied("Too many active downloads or duplicate transfer ID");
  try {
    // This record has an ID of its own, so the limit alone explains the refusal.
    assembler.begin(metadataFor(content, 1));
    ADD_FAILURE() << "a ninth download was accepted";
  } catch (const FileTransferError& e) {
    EXPECT_EQ(e, refused);
  }
  try {
    assembler.begin(running.front());
    ADD_FAILURE() << "a duplicate transfer ID was accepted";
  } catch (const FileTransferError& e) {
    EXPECT_EQ(e, refused);
  }
  assembler.cancel(random());  // unknown: nothing happens
  assembler.cancel(running.front().transferID);
  // Seven downloads still running and the completed file make eight; the cancelled one has lost
  // its staging file at once.
  EXPECT_EQ(stagedFiles().size(), 8u);
  assembler.cancelAll();
  // Comparing the whole list proves both halves: the seven partial files are gone and the
  // completed one, now the caller's, remains.
  EXPECT_EQ(stagedFiles(), std::vector<std::string>{completed->fileURL.filename().string()});
}

TEST_F(DownloadAssembly, PlantedStagingFolderOrLinkIsRefused) {
  // Another local user's link where the private folder should be, and a
  // folder others may write to: neither is used.
  const std::filesystem::path target = temp.path() / "elsewhere";
  std::filesystem::create_directories(target);
  // Only the folder above is created. The parent itself must not exist yet, or the link could not
  // be placed under its name.
  std::filesystem::create_directories(parent.parent_path());
  std::filesystem::create_directory_symlink(target, parent);
  const std::string content = patternBytes(10, 6);
  {
    ClientDownloadAssembler assembler(parent);
    try {
      assembler.begin(metadataFor(content, 1));
      ADD_FAILURE() << "staged through a link";
    } catch (const FileTransferError& e) {
      EXPECT_EQ(e, FileTransferError::ioFailed("Unable to create local download staging file"));
    }
  }
  // Looks behind the link: the refusal has to come before anything is written through it.
  EXPECT_TRUE(folderNames(target).empty());
  // Removing a symbolic link deletes the link and not its target, which frees the name for the
  // real folder below.
  std::filesystem::remove(parent);
  std::filesystem::create_directories(parent);
  // Sets mode 0777. The folder is now a real one of the same user, so its open permissions are the
  // only thing left to object to.
  std::filesystem::permissions(parent, std::filesystem::perms::all);
  ClientDownloadAssembler open(parent);
  EXPECT_THROW(open.begin(metadataFor(content, 1)), FileTransferError);
  EXPECT_TRUE(folderNames(parent).empty());
}

// Names a host may send to reach outside the staging folder, to hide as
// another name, or to drive a terminal; each becomes one safe base name.
TEST(DownloadFileName, HostNamesBecomeSafeBaseNames) {
  struct Case {
    // A std::string and not a C string, because one case holds a zero byte and is built with an
    // explicit length of 8.
    std::string host;
    std::string safe;
  };
  // Both slashes separate folders, and the last non-empty part is kept. Control characters vanish
  // but the printable rest of an escape sequence stays, hence "[31m". Direction marks, zero-width
  // characters and invalid UTF-8 bytes are dropped too. Names that end up empty or as dots become
  // "download". The limit is 255 bytes on a character boundary: 254 letters and a two-byte
  // character make 256, so the whole character goes. The split literal "\x9b" "2J" keeps the 2 out
  // of the hex escape.
  const std::vector<Case> cases{
      {"report.pdf", "report.pdf"},
      {"../../../../tmp/x", "x"},
      {"/tmp/x", "x"},
      {"/etc/", "etc"},
      {"C:\\Users\\me\\run.bat", "run.bat"},
      {"a/b\\c", "c"},
      {"evil\x1b[31mred\nname.txt", "evil[31mredname.txt"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"tab\there\x7f", "tabhere"},
      {"c1\xc2\x9b" "2J.txt", "c12J.txt"},
      {"\xe2\x80\xaegpj.exe", "gpj.exe"},
      {"zero\xe2\x80\x8bwidth\xef\xbb\xbf", "zerowidth"},
      {"caf\xc3\xa9 \xe2\x82\xac.txt", "caf\xc3\xa9 \xe2\x82\xac.txt"},
      {"bad\xff\xc3utf8", "badutf8"},
      {"", "download"},
      {".", "download"},
      {"..", "download"},
      {"a/..", "download"},
      {"\n\r", "download"},
      {"///", "download"},
      {".hidden", ".hidden"},
      {std::string(300, 'a'), std::string(255, 'a')},
      {std::string(254, 'a') + "\xc3\xa9", std::string(254, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(safeDownloadFileName(c.host), c.safe) << c.host;
}

TEST(TransferRecords, FractionsAndWireTranslations) {
  const boost::uuids::uuid id{};
  struct Fraction {
    FileTransferProgress progress;
    double expected;
  };
  // Preparing wins over the numbers: 50 of 100 still gives 0. A total of zero or less gives 1
  // without dividing, and 150 of 100 is capped at 1. Only the last row is a plain quotient.
  const std::vector<Fraction> fractions{
      {{id, "a", true, 50, 100, false, true}, 0.0},   // preparing
      {{id, "a", false, 0, 0, false, false}, 1.0},    // empty
      {{id, "a", false, 7, -1, false, false}, 1.0},   // negative total
      {{id, "a", false, 150, 100, false, false}, 1.0},// grew meanwhile
      {{id, "a", false, 25, 100, false, false}, 0.25},
  };
  for (const auto& f : fractions) EXPECT_DOUBLE_EQ(f.progress.fractionCompleted(), f.expected);
  // The two records differ in the last flag alone, so equality has to include it.
  EXPECT_NE((FileTransferProgress{id, "a", true, 0, 1, false, true}), (FileTransferProgress{id, "a", true, 0, 1, false, false}));

  using T = TransferErrorCode;
  struct Mapping {
    std::optional<T> code;
    FileTransferError error;
  };
  // Three codes keep a meaning of their own: an existing file, and the two that become an I/O
  // error. All others, and a reply without a code, become a policy denial with the host's text.
  const std::vector<Mapping> mappings{
      {T::alreadyExists, FileTransferError::fileAlreadyExists("m")},
      {T::policyDenied, FileTransferError::policyDenied("m")},
      {T::notFound, FileTransferError::policyDenied("m")},
      {T::integrityMismatch, FileTransferError::ioFailed("m")},
      {T::payloadTooLarge, FileTransferError::ioFailed("m")},
      {T::cancelled, FileTransferError::policyDenied("m")},
      {T::ioFailure, FileTransferError::policyDenied("m")},
      {std::nullopt, FileTransferError::policyDenied("m")},
  };
  for (const auto& m : mappings) EXPECT_EQ(transferFailure("m", m.code), m.error);
  // The host's own refusal text already carries the policy prefix; the user
  // reads it once.
  EXPECT_STREQ(transferFailure("File transfer blocked by policy: File uploads are disabled", T::policyDenied).what(),
               "File transfer blocked by policy: File uploads are disabled");
  // The prefix is recognized in the text itself, so it is not doubled when the host sent no code
  // either.
  EXPECT_STREQ(transferFailure("File transfer blocked by policy: x", std::nullopt).what(),
               "File transfer blocked by policy: x");
  // The opposite direction, from a caught exception to the code sent on the wire. The type
  // decides: a checksum mismatch and an oversized control message have codes of their own, and an
  // exception of an unrelated type falls back to ioFailure.
  EXPECT_EQ(transferErrorCode(std::make_exception_ptr(FileTransferError::checksumMismatch("a", "b"))),
            T::integrityMismatch);
  EXPECT_EQ(transferErrorCode(std::make_exception_ptr(ControlEnvelopeError::payloadTooLarge(300000, 262144))),
            T::payloadTooLarge);
  EXPECT_EQ(transferErrorCode(std::make_exception_ptr(std::runtime_error("x"))), T::ioFailure);
}

}  // namespace
}  // namespace zanvo::testing
