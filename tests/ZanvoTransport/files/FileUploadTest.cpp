/*
 * Runs the file transfer service's upload calls against a real folder and checks both the answers
 * and what the folder holds afterwards. A test builds metadata, begins the upload and appends
 * chunks under the same transfer ID; the answer to the last chunk carries the final name, while an
 * upload announced with zero chunks is already complete when it begins. Begin and append block
 * until the service has answered, so each step sees the disk state the previous one left. Refusals
 * are compared as full error values, and many tests then search for leftover staging files. A hook
 * inside the commit lets some tests change the folder at a moment that plain calls could not hit.
 */
#include "SharedFolderFixture.hpp"

#include "ZanvoRelayProtocol/UUIDText.hpp"
#include "ZanvoSupport/Task.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace zanvo::testing {
namespace {

class FileUploadTest : public SharedFolderFixture {
 protected:
  // Size and digest both come from `content`, so a test creates a mismatch by changing a field
  // afterwards or by appending other bytes. The transfer ID is drawn anew on each call, so two
  // calls for the same path describe two separate uploads, and a test must keep the object to
  // address later chunks.
  FileUploadMetadata metadataFor(const std::string& path, const std::string& content,
                                 UploadConflictPolicy policy = UploadConflictPolicy::failIfExists,
                                 uint32_t chunks = 1) {
    FileUploadMetadata metadata;
    metadata.transferID = newID();
    metadata.relativePath = path;
    metadata.totalSize = static_cast<int64_t>(content.size());
    metadata.totalChunks = chunks;
    metadata.sha256Hex = sha256Of(content);
    metadata.conflictPolicy = policy;
    metadata.acknowledgementWindow = 8;
    return metadata;
  }

  // Without an explicit owner the upload counts against `owner_`; tests about limits or conflicts
  // between viewers pass another ID.
  UploadCommitResult begin(const FileUploadMetadata& metadata, std::optional<boost::uuids::uuid> owner = {}) {
    return call(service().beginUpload(metadata, owner.value_or(owner_)));
  }
  // A chunk is matched to its upload by transfer ID alone. No owner is passed, so this also works
  // for uploads begun under another viewer.
  UploadCommitResult append(const FileUploadMetadata& metadata, uint32_t index, const std::string& bytes) {
    return call(service().appendUploadChunk(metadata.transferID, index, Bytes(bytes.begin(), bytes.end())));
  }

  /// Uploads `content` as one chunk and returns the final answer.
  UploadCommitResult upload(const std::string& path, const std::string& content,
                            UploadConflictPolicy policy = UploadConflictPolicy::failIfExists) {
    auto metadata = metadataFor(path, content, policy);
    // One chunk is still due, so begin must not report completion, even for content that is
    // already fully announced.
    EXPECT_FALSE(begin(metadata).completed);
    return append(metadata, 0, content);
  }

  // This has to match the name the service chooses itself. The tests that look up, plant or forbid
  // this exact name depend on it.
  std::string stagingName(const FileUploadMetadata& metadata) const {
    return ".pellimor-upload-" + uuidText(metadata.transferID) + ".tmp";
  }

  /// No staging file is left anywhere under the root.
  void expectNoStaging() const {
    // The search is recursive because staging files lie beside their destination, which may be a
    // subfolder. Directory links are not followed, so nothing outside the root is searched.
    for (const auto& item : fs::recursive_directory_iterator(root())) {
      EXPECT_FALSE(item.path().filename().string().starts_with(".pellimor-upload-")) << item.path();
    }
  }

  boost::uuids::uuid owner_ = newID();
};

TEST_F(FileUploadTest, CommitsUnderEachConflictPolicy) {
  using P = UploadConflictPolicy;
  const struct {
    const char* why;
    // A name ending in a slash is created as a folder, any other as a file holding "old".
    std::vector<std::string> existing;
    std::string path;
    UploadConflictPolicy policy;
    // Under `keepBoth` the number starts at 2 and goes before the last extension only:
    // "archive.tar.gz" becomes "archive.tar (2).gz". The dot that opens ".profile" does not start
    // an extension, so the number goes at the end.
    std::string resolved;
  } cases[] = {
      {"a free name", {}, "docs/new.txt", P::failIfExists, "docs/new.txt"},
      {"a doubled slash", {}, "docs//new.txt", P::failIfExists, "docs/new.txt"},
      {"replace over a file", {"docs/report.pdf"}, "docs/report.pdf", P::replace, "docs/report.pdf"},
      {"replace on a free name", {}, "docs/report.pdf", P::replace, "docs/report.pdf"},
      {"keep both, free", {}, "report.pdf", P::keepBoth, "report.pdf"},
      {"keep both, taken", {"report.pdf"}, "report.pdf", P::keepBoth, "report (2).pdf"},
      {"keep both, two taken", {"report.pdf", "report (2).pdf"}, "report.pdf", P::keepBoth, "report (3).pdf"},
      {"keep both, no extension", {"notes"}, "notes", P::keepBoth, "notes (2)"},
      {"keep both, double extension", {"archive.tar.gz"}, "archive.tar.gz", P::keepBoth, "archive.tar (2).gz"},
      {"keep both, hidden name", {".profile"}, ".profile", P::keepBoth, ".profile (2)"},
      {"keep both beside a folder", {"docs/album/"}, "docs/album", P::keepBoth, "docs/album (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case needs an empty folder, because a name left by the previous case would shift the
    // number that `keepBoth` picks.
    fs::remove_all(root());
    fs::create_directories(root() / "docs");
    for (const auto& name : c.existing) {
      if (name.ends_with("/")) {
        fs::create_directories(root() / name);
      } else {
        write(name, "old");
      }
    }
    auto result = upload(c.path, "new content", c.policy);
    EXPECT_EQ(result, (UploadCommitResult{true, c.resolved}));
    EXPECT_EQ(read(c.resolved), "new content");
    for (const auto& name : c.existing) {
      // Under `replace` the old content is meant to go, and a folder has no content to read; in
      // every other case the existing file must be untouched.
      if (c.policy != P::replace && !name.ends_with("/")) {
        EXPECT_EQ(read(name), "old") << name;
      }
    }
    expectNoStaging();
  }
}

TEST_F(FileUploadTest, FailIfExistsRefusesAtTheStartAndLeavesTheFile) {
  write("taken.txt", "old");
  auto metadata = metadataFor("taken.txt", "new");
  // The refusal comes from begin, before any chunk is sent, and the count of zero shows that the
  // refused upload is not kept as active.
  expectFileError([&] { begin(metadata); }, FileTransferError::fileAlreadyExists("taken.txt"));
  EXPECT_EQ(read("taken.txt"), "old");
  EXPECT_EQ(call(service().counts()).uploads, 0u);
}

TEST_F(FileUploadTest, ATargetThatAppearsBeforeTheCommitIsNeverOverwritten) {
  // Once between the start and the last chunk, once inside the commit between
  // its examination of the destination and the move.
  for (bool insideCommit : {false, true}) {
    SCOPED_TRACE(insideCommit ? "inside the commit" : "before the last chunk");
    fs::remove_all(root());
    fs::create_directories(root());
    auto metadata = metadataFor("race.txt", "uploaded");
    begin(metadata);
    // In the second round the commit has already found the name free when the file appears, so the
    // move itself must refuse an existing target.
    if (insideCommit) {
      service().setBeforePlacingHookForTesting([&] { write("race.txt", "planted"); });
    } else {
      write("race.txt", "planted");
    }
    expectFileError([&] { append(metadata, 0, "uploaded"); }, FileTransferError::fileAlreadyExists("race.txt"));
    // Removes the hook, so no later commit writes the file again.
    service().setBeforePlacingHookForTesting({});
    EXPECT_EQ(read("race.txt"), "planted");
    expectNoStaging();
  }
}

TEST_F(FileUploadTest, KeepBothTakesTheNextNameWhenTheTargetAppearsInsideTheCommit) {
  auto metadata = metadataFor("race.txt", "uploaded", UploadConflictPolicy::keepBoth);
  begin(metadata);
  // "race.txt" was free when the commit examined it. Once it is taken, the commit has to go on to
  // number 2 instead of failing or overwriting.
  service().setBeforePlacingHookForTesting([&] { write("race.txt", "planted"); });
  EXPECT_EQ(append(metadata, 0, "uploaded"), (UploadCommitResult{true, "race (2).txt"}));
  EXPECT_EQ(read("race.txt"), "planted");
  EXPECT_EQ(read("race (2).txt"), "uploaded");
}

TEST_F(FileUploadTest, ACallerCancelledWhileTheCommitRunsStillGetsItsAnswer) {
  // The caller is cancelled while the service is inside the commit, which
  // never suspends: the commit completes, its answer reaches the caller and
  // the caller's task ends cleanly.
  auto metadata = metadataFor("late.txt", "content");
  begin(metadata);
  std::optional<UploadCommitResult> answer;
  Task caller;
  service().setBeforePlacingHookForTesting([&] {
    caller.cancel();
    std::this_thread::sleep_for(50ms);  // the cancellation is delivered meanwhile
  });
  // The lambda captures nothing and takes its data as parameters, which live in the coroutine
  // frame. Captures would belong to the temporary lambda object, which is gone at the end of this
  // statement while the coroutine still runs.
  caller = Task::start(boost::asio::make_strand(pool_.get_executor()),
                       [](FileTransferService& s, boost::uuids::uuid id,
                          std::optional<UploadCommitResult>& out) -> boost::asio::awaitable<void> {
                         out = co_await s.appendUploadChunk(id, 0, bytesOf("content"));
                       }(service(), metadata.transferID, answer));
  // Blocks until the task has ended, which makes it valid to read `answer` below and keeps the
  // referenced locals alive for as long as the coroutine uses them.
  call(caller.wait());
  service().setBeforePlacingHookForTesting({});
  // An answer that was never delivered leaves the optional empty, which compares unequal and fails
  // here.
  EXPECT_EQ(answer, (UploadCommitResult{true, "late.txt"}));
  EXPECT_EQ(read("late.txt"), "content");
}

TEST_F(FileUploadTest, KeepBothGivesUpAfterNineHundredNinetyNineNames) {
  write("report.pdf", "0");
  // Together with "report.pdf" this takes 999 names, the plain one and the numbers 2 to 999, so no
  // candidate remains.
  for (int n = 2; n <= 999; ++n) write("report (" + std::to_string(n) + ").pdf", "x");
  auto metadata = metadataFor("report.pdf", "new", UploadConflictPolicy::keepBoth);
  // Begin succeeds although every name is taken, because under `keepBoth` the name is settled at
  // the commit.
  begin(metadata);
  expectFileError([&] { append(metadata, 0, "new"); },
                  FileTransferError::ioFailed("Unable to allocate a unique file name for report.pdf"));
  expectNoStaging();
  EXPECT_EQ(namesIn().size(), 999u);
}

TEST_F(FileUploadTest, KeepBothRefusesALinkAmongTheCandidates) {
  write("report.pdf", "0");
  // The link dangles, as its target is not created. A check that follows links would take "report
  // (2).pdf" for a free name, and a write through it would create the file outside the root.
  fs::create_symlink(outside() / "elsewhere.pdf", root() / "report (2).pdf");
  auto metadata = metadataFor("report.pdf", "new", UploadConflictPolicy::keepBoth);
  begin(metadata);
  // The error names the requested path, not the numbered candidate that turned out to be a link.
  expectFileError([&] { append(metadata, 0, "new"); }, FileTransferError::symlinkBlocked("report.pdf"));
  EXPECT_FALSE(fs::exists(outside() / "elsewhere.pdf"));
  expectNoStaging();
}

TEST_F(FileUploadTest, ReplaceNeverPutsAFileWhereAFolderStands) {
  fs::create_directories(root() / "album");
  write("album/photo.jpg", "photo");
  auto onFolder = metadataFor("album", "file", UploadConflictPolicy::replace);
  expectFileError([&] { begin(onFolder); }, FileTransferError::directoryNotSupportedAsFile("album"));

  // A folder that appears after the start is refused at the commit.
  auto later = metadataFor("later", "file", UploadConflictPolicy::replace);
  begin(later);
  fs::create_directories(root() / "later");
  // A file inside the folder shows that the refused commit neither removed nor emptied it.
  write("later/kept.txt", "kept");
  expectFileError([&] { append(later, 0, "file"); }, FileTransferError::directoryNotSupportedAsFile("later"));
  EXPECT_EQ(read("album/photo.jpg"), "photo");
  EXPECT_EQ(read("later/kept.txt"), "kept");
  expectNoStaging();
}

TEST_F(FileUploadTest, EmptyFilesAndShortUploads) {
  // With zero chunks no last chunk will arrive to trigger the commit, so begin has to create the
  // file itself.
  auto empty = metadataFor("empty.txt", "", UploadConflictPolicy::failIfExists, 0);
  EXPECT_EQ(begin(empty), (UploadCommitResult{true, "empty.txt"}));
  EXPECT_EQ(fs::file_size(root() / "empty.txt"), 0u);

  // The announced number of chunks decides when to commit, not the bytes still missing: here zero
  // bytes are missing after begin, yet the upload waits for its one empty chunk.
  auto oneEmptyChunk = metadataFor("one-empty.txt", "", UploadConflictPolicy::failIfExists, 1);
  begin(oneEmptyChunk);
  EXPECT_EQ(append(oneEmptyChunk, 0, ""), (UploadCommitResult{true, "one-empty.txt"}));

  // Zero chunks but five announced bytes: begin tries to finish at once, finds 0 of 5 and must
  // drop the upload.
  auto shortOne = metadataFor("short.txt", "12345", UploadConflictPolicy::failIfExists, 0);
  expectFileError([&] { begin(shortOne); }, FileTransferError::ioFailed("Upload ended early (0 / 5 bytes)"));
  EXPECT_FALSE(exists("short.txt"));
  expectNoStaging();
  EXPECT_EQ(call(service().counts()).uploads, 0u);
}

TEST_F(FileUploadTest, ChunksUpToTwiceTheChunkSizeAreAcceptedAndOneByteMoreEndsTheUpload) {
  const std::string fits(131072, 'a');
  auto accepted = metadataFor("big.bin", fits);
  begin(accepted);
  EXPECT_TRUE(append(accepted, 0, fits).completed);
  EXPECT_EQ(read("big.bin"), fits);

  // One byte over the limit of 131072. The announced size matches the content, so the size of the
  // single chunk is the only reason to refuse it.
  const std::string tooLong(131073, 'b');
  auto refused = metadataFor("bigger.bin", tooLong);
  begin(refused);
  expectFileError([&] { append(refused, 0, tooLong); }, FileTransferError::fileTooLarge(131073, 131072));
  // The oversized chunk ended the whole upload, so even a small valid chunk no longer finds its
  // transfer ID.
  expectFileError([&] { append(refused, 0, "x"); }, FileTransferError::transferNotFound(refused.transferID));
  expectNoStaging();
}

TEST_F(FileUploadTest, ChunksOutOfOrderOrPastTheSizeAbortTheUpload) {
  const struct {
    const char* why;
    // The last chunk in each list is the one that must fail. The sequence error holds the expected
    // index first and the received one second: (0, 1) for a skipped chunk, (1, 0) for a repeated
    // one.
    std::vector<std::pair<uint32_t, std::string>> chunks;
    FileTransferError error;
  } cases[] = {
      {"a skipped index", {{1, "ab"}}, FileTransferError::invalidChunkSequence(0, 1)},
      {"a repeated index", {{0, "ab"}, {0, "cd"}}, FileTransferError::invalidChunkSequence(1, 0)},
      {"more bytes than announced", {{0, "abc"}, {1, "def"}}, FileTransferError::fileTooLarge(6, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Four bytes in three chunks: no case sends more than two, so none reaches a commit. In the
    // last case 3 bytes are accepted and 3 more would make 6 of 4, hence `fileTooLarge(6, 4)`.
    auto metadata = metadataFor("seq.txt", "abcd", UploadConflictPolicy::failIfExists, 3);
    begin(metadata);
    // Sends all chunks but the last, which must be accepted. A list with a single chunk skips the
    // loop.
    for (std::size_t i = 0; i + 1 < c.chunks.size(); ++i) append(metadata, c.chunks[i].first, c.chunks[i].second);
    expectFileError([&] { append(metadata, c.chunks.back().first, c.chunks.back().second); }, c.error);
    EXPECT_EQ(call(service().counts()).uploads, 0u);
    EXPECT_FALSE(exists("seq.txt"));
    expectNoStaging();
  }
}

TEST_F(FileUploadTest, AWrongDigestLeavesNothingBehindAndTheDigestsLetterCaseDoesNotMatter) {
  auto mismatch = metadataFor("file.txt", "expected content");
  begin(mismatch);
  // Both texts are 16 bytes long, so the size check passes and only the digest can reveal the
  // difference.
  expectFileError([&] { append(mismatch, 0, "tampered content"); },
                  FileTransferError::checksumMismatch(sha256Of("expected content"), sha256Of("tampered content")));
  EXPECT_TRUE(namesIn().empty());

  // Using the same path again also shows that the failed upload has released its destination.
  auto upper = metadataFor("file.txt", "content");
  std::transform(upper.sha256Hex.begin(), upper.sha256Hex.end(), upper.sha256Hex.begin(), ::toupper);
  begin(upper);
  EXPECT_TRUE(append(upper, 0, "content").completed);
}

TEST_F(FileUploadTest, StartChecksRefuseInOrder) {
  write("plain.txt", "x");
  fs::create_directory_symlink(outside(), root() / "out");
  const int64_t limit = FileTransferService::defaultMaxFileSizeBytes;
  const struct {
    const char* why;
    std::string path;
    int64_t size;
    FileTransferError error;
  } cases[] = {
      {"too large", "a.txt", limit + 1, FileTransferError::fileTooLarge(limit + 1, limit)},
      {"negative size", "a.txt", -1, FileTransferError::fileTooLarge(-1, limit)},
      {"the shared folder itself", "", 1, FileTransferError::pathTraversalBlocked("")},
      {"only slashes", "//", 1, FileTransferError::pathTraversalBlocked("//")},
      {"a parent step", "../a.txt", 1, FileTransferError::pathTraversalBlocked("../a.txt")},
      {"a missing folder", "nowhere/a.txt", 1, FileTransferError::fileNotFound("nowhere/a.txt")},
      {"a file as folder", "plain.txt/a.txt", 1, FileTransferError::fileNotFound("plain.txt/a.txt")},
      {"through a link", "out/a.txt", 1, FileTransferError::symlinkBlocked("out/a.txt")},
      {"onto a link", "out", 1, FileTransferError::symlinkBlocked("out")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto metadata = metadataFor(c.path, "x");
    // Set after the metadata is built, so sizes such as `limit + 1` or -1 need no matching
    // content; the refusal comes before any chunk.
    metadata.totalSize = c.size;
    expectFileError([&] { begin(metadata); }, c.error);
  }
  EXPECT_EQ(call(service().counts()).uploads, 0u);
  // Nothing in this test writes to the outside folder, so a second entry would mean that a refused
  // upload got through the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside()), fs::directory_iterator()), 1);
  expectNoStaging();
  for (auto policy : {FileTransferPolicy::disabled, FileTransferPolicy::downloadOnly}) {
    // The service is built anew with the policy before begin, which asks for the service without
    // naming a policy and has to meet this instance.
    resetService();
    service(policy);
    expectFileError([&] { begin(metadataFor("a.txt", "x")); },
                    FileTransferError::policyDenied("File uploads are disabled"));
  }
}

TEST_F(FileUploadTest, OneDestinationOrTransferIDTakesOneUploadAtATime) {
  fs::create_directories(root() / "docs");
  auto first = metadataFor("docs/a.txt", "1");
  begin(first);
  // The text differs from "docs/a.txt" but leads to the same file, so the conflict must be judged
  // on the normalized path. The error still carries the path as it was sent.
  auto sameTarget = metadataFor("docs//a.txt", "2");
  expectFileError([&] { begin(sameTarget); }, FileTransferError::concurrentUploadConflict("docs//a.txt"));
  auto sameID = metadataFor("docs/b.txt", "3");
  // Another destination and another owner do not help: chunks carry the transfer ID alone, so an
  // ID in use must be refused for every viewer.
  sameID.transferID = first.transferID;
  expectFileError([&] { begin(sameID, newID()); }, FileTransferError::concurrentUploadConflict("docs/b.txt"));
}

TEST_F(FileUploadTest, EachViewerHoldsAtMostEightUploads) {
  std::vector<FileUploadMetadata> started;
  for (int i = 0; i < 8; ++i) {
    started.push_back(metadataFor("f" + std::to_string(i), "x"));
    begin(started.back());
  }
  expectFileError([&] { begin(metadataFor("ninth", "x")); },
                  FileTransferError::policyDenied("Too many active uploads"));
  auto other = newID();
  // The limit counts per owner, so a second viewer can start although the first has no place left.
  begin(metadataFor("other", "x"), other);
  // A finished upload frees its place.
  append(started[0], 0, "x");
  begin(metadataFor("ninth", "x"));

  // At this point `owner_` holds f1 to f7 and "ninth", eight uploads in all. Removing them leaves
  // the one of the other viewer.
  call(service().removeTransfers(owner_));
  EXPECT_EQ(call(service().counts()).uploads, 1u);
  call(service().cancelAllTransfers());
  EXPECT_EQ(call(service().counts()).uploads, 0u);
  expectNoStaging();
  // Only f0 was committed before the removals; no unfinished upload may leave a file under its
  // final name.
  EXPECT_EQ(namesIn(), std::vector<std::string>{"f0"});
}

TEST_F(FileUploadTest, StagingIsAPrivateHiddenFileBesideTheDestination) {
  fs::create_directories(root() / "docs");
  auto metadata = metadataFor("docs/a.txt", "content");
  begin(metadata);
  const fs::path staging = root() / "docs" / stagingName(metadata);
  struct stat st {};
  // `lstat` does not follow links, so a link under the staging name would fail the regular-file
  // check instead of passing for its target.
  ASSERT_EQ(::lstat(staging.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Masks out the file type bits; what remains must be read and write for the owner and nothing
  // for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto page = call(service().listDirectory(newID(), "docs", {}, {}, FileTransferService::listingPayloadBudget, owner_,
                                           std::chrono::system_clock::now()));
  // The staging file is in "docs" at this moment, as just checked, so an empty page shows that
  // listings leave it out.
  EXPECT_TRUE(page.entries.empty());
  call(service().abortUpload(metadata.transferID));
  // The second abort finds no such upload and must return without an error.
  call(service().abortUpload(metadata.transferID));
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(FileUploadTest, APlantedStagingNameIsNeverWrittenThrough) {
  const std::string victim = (outside() / "victim.txt").string();
  std::ofstream(victim) << "precious";
  for (bool asLink : {true, false}) {
    SCOPED_TRACE(asLink ? "a link" : "a file");
    // Each round draws a new transfer ID and with it a new staging name. The ID is chosen by the
    // client, so the name is known before the upload begins.
    auto metadata = metadataFor("a.txt", "evil");
    if (asLink) {
      // Opening the staging name without exclusive creation would follow this link and overwrite
      // the file outside the root.
      fs::create_symlink(victim, root() / stagingName(metadata));
    } else {
      write(stagingName(metadata), "planted");
    }
    expectFileError([&] { begin(metadata); }, FileTransferError::ioFailed("Unable to allocate upload staging file"));
    // Removes the link itself, not the file it points to.
    fs::remove(root() / stagingName(metadata));
  }
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
}

// One viewer's upload under `replace` onto another's staging name would swap
// that staging file out, and the other upload would then commit this one's
// content. Every name of the staging form is refused, whatever its case.
TEST_F(FileUploadTest, ADestinationNamedLikeAStagingFileIsRefused) {
  fs::create_directories(root() / "docs");
  auto victim = metadataFor("docs/report.txt", "genuine", UploadConflictPolicy::replace);
  begin(victim, newID());
  const std::string victimStaging = stagingName(victim);
  std::string lower = victimStaging;
  // The cast matters because `tolower` is undefined for negative values other than EOF, which a
  // plain `char` can hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The last two targets carry no valid transfer ID: one has an "x" in capitals around it, one has
  // nothing between prefix and ending. The refusal therefore has to go by the form of the name,
  // not by a known upload.
  const std::vector<std::string> targets{"docs/" + victimStaging, "docs/" + lower, ".PELLIMOR-UPLOAD-x.TMP",
                                         "docs/.pellimor-upload-.tmp"};
  for (const auto& target : targets) {
    for (auto policy : {UploadConflictPolicy::replace, UploadConflictPolicy::keepBoth,
                        UploadConflictPolicy::failIfExists}) {
      SCOPED_TRACE(target);
      expectFileError([&] { begin(metadataFor(target, "evil", policy)); },
                      FileTransferError::policyDenied("Upload destination name is reserved for staging files"));
    }
  }
  // The victim's upload still commits its own content.
  EXPECT_TRUE(append(victim, 0, "genuine").completed);
  EXPECT_EQ(read("docs/report.txt"), "genuine");
  // Names that only look alike are ordinary destinations.
  for (const std::string name : {"pellimor-upload-a.tmp", ".pellimor-upload-a.tmp.txt", "x.pellimor-upload-a.tmp"}) {
    EXPECT_TRUE(upload(name, "fine").completed) << name;
    EXPECT_EQ(read(name), "fine");
  }
  // Checks the one staging file directly, since `expectNoStaging` would trip over
  // ".pellimor-upload-a.tmp.txt", which was just uploaded as an ordinary file and starts with the
  // same prefix.
  EXPECT_FALSE(fs::exists(root() / "docs" / victimStaging));
  EXPECT_EQ(call(service().counts()).uploads, 0u);
}

TEST_F(FileUploadTest, ALinkSwappedIntoThePathBeforeTheCommitIsRefused) {
  fs::create_directories(root() / "docs");
  fs::create_directories(outside() / "elsewhere");
  const struct {
    const char* why;
    std::function<void()> swap;
  } swaps[] = {
      {"the destination", [&] { fs::create_symlink(outside() / "elsewhere" / "a.txt", root() / "docs" / "a.txt"); }},
      {"its folder",
       [&] {
         // The staging file moves along into "docs-away", while the old path now leads outside the
         // root. The check at the end finds it there if the service fails to delete it.
         fs::rename(root() / "docs", root() / "docs-away");
         fs::create_directory_symlink(outside() / "elsewhere", root() / "docs");
       }},
  };
  for (const auto& s : swaps) {
    SCOPED_TRACE(s.why);
    fs::remove_all(root());
    fs::create_directories(root() / "docs");
    // `replace` permits an existing target, so the link is the only ground for refusing the
    // commit.
    auto metadata = metadataFor("docs/a.txt", "content", UploadConflictPolicy::replace);
    begin(metadata);
    s.swap();
    expectFileError([&] { append(metadata, 0, "content"); }, FileTransferError::symlinkBlocked("docs/a.txt"));
    EXPECT_TRUE(fs::is_empty(outside() / "elsewhere"));
  }
  expectNoStaging();
}

TEST_F(FileUploadTest, DroppingTheServiceDeletesUnfinishedStagingFiles) {
  auto metadata = metadataFor("a.txt", "content");
  begin(metadata);
  // Without this check the last expectation would also pass if the staging file had never existed
  // under this name.
  ASSERT_TRUE(exists(stagingName(metadata)));
  resetService();
  EXPECT_FALSE(exists(stagingName(metadata)));
}

}  // namespace
}  // namespace zanvo::testing
