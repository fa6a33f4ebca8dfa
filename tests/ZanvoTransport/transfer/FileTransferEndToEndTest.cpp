// File transfer between the real viewer session and the real host listener
// over loopback TLS, on a shared folder in a temporary directory: paged
// listings, uploads and downloads byte for byte with their progress, audits
// and limits, cancellation from the viewer, a viewer that stops
// acknowledging, and the host's policies.
#include "TransferTestSupport.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/files/FileDigest.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace zanvo::testing {
namespace {

namespace asio = boost::asio;
using E = ZanvoClientSessionEvent;
using uuid = boost::uuids::uuid;

/// Progress of a chunk written (or sent), for holding the viewer model there.
bool afterFirstChunk(const E& event) {
  // The cast gives null for every other kind of event. Requiring more than zero bytes skips the
  // announcement, which reports progress before any data has moved.
  const auto* p = event.as<E::FileTransferProgressed>();
  return p && p->progress.bytesTransferred > 0;
}

class FileTransferEndToEnd : public TransferFixture {
 protected:
  /// Files the host's staging never leaves behind.
  bool noUploadStaging() const {
    // The walk is recursive because an upload may be staged beside a destination in a subfolder,
    // not only at the top of the share.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.path().filename().string().starts_with(".pellimor-upload-")) return false;
    }
    return true;
  }
  // The viewer can learn the end of a transfer before the host has released it, so the counters
  // are polled. 200 rounds of 10 ms allow about two seconds; after that the exception fails the
  // test rather than letting it hang.
  asio::awaitable<void> waitUntilServiceIdle() {
    for (int i = 0; i < 200; ++i) {
      auto counts = co_await service->counts();
      if (counts.uploads == 0 && counts.downloads == 0) co_return;
      co_await sleepFor(10ms);
    }
    throw std::runtime_error("the service still holds transfers");
  }
};

TEST_F(FileTransferEndToEnd, ListsThreeHundredFilesPageByPageFoldersFirstInNaturalOrder) {
  makeHost(FileTransferPolicy::readWrite);
  // Files are created from 300 down to 1 and the folders after them, so neither creation order nor
  // its reverse matches the whole expected list.
  for (int i = 300; i >= 1; --i) writeFile(root / "big" / ("file " + std::to_string(i) + ".txt"), "x");
  std::filesystem::create_directories(root / "big" / "sub 10");
  std::filesystem::create_directories(root / "big" / "sub 9");
  // The hidden file takes part in no page: it is missing from the expected names and does not
  // shift the cursor counts.
  writeFile(root / "big" / ".hidden", "h");
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = co_await connectViewer();
        std::vector<std::string> names;
        std::vector<std::optional<std::string>> cursors;
        std::optional<std::string> cursor;
        // The cursor of each page is the start of the next request, and a page without one ends
        // the loop. The cap of 1000 names stops it if the host should keep handing out cursors.
        do {
          const uuid request = newID();
          std::string folder = "big";
          std::optional<std::string> from = cursor;
          // Asks for pages of 100. With 302 visible entries that gives three full pages and one of
          // two.
          co_await session->listDirectory(request, std::move(folder), std::move(from), 100);
          auto page = co_await nextFileEvent<E::DirectoryListed>();
          EXPECT_EQ(page.requestID, request);
          EXPECT_EQ(page.relativePath, "big");
          for (const auto& entry : page.entries) names.push_back(entry.name);
          cursor = page.nextCursor;
          cursors.push_back(cursor);
        } while (cursor && names.size() < 1000);
        // Three cursors and the empty one of the last page. Checked first, since the lines below
        // index into the list.
        CO_REQUIRE(cursors.size() == 4);
        // Only the ending is compared: the number of entries delivered so far. What stands before
        // the colon is left open.
        EXPECT_TRUE(cursors[0]->ends_with(":100"));
        EXPECT_TRUE(cursors[1]->ends_with(":200"));
        EXPECT_TRUE(cursors[2]->ends_with(":300"));
        // Natural order compares digits as numbers, so 9 comes before 10; plain text order would
        // put "sub 10" first. Folders precede all files.
        std::vector<std::string> expected{"sub 9", "sub 10"};
        for (int i = 1; i <= 300; ++i) expected.push_back("file " + std::to_string(i) + ".txt");
        EXPECT_EQ(names, expected);
      }(),
      60s);
}

TEST_F(FileTransferEndToEnd, UploadsArriveByteForByteAfterTheirDigest) {
  makeHost(FileTransferPolicy::readWrite);
  // The sizes surround the chunk border: one below, exact and one above 65536, with a single byte
  // and a round 16 chunks at the ends.
  const std::vector<std::size_t> sizes{1, 65535, 65536, 65537, 1 << 20};
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = co_await connectViewer();
        uint32_t seed = 10;
        for (const std::size_t size : sizes) {
          // The seed moves on with every file, so content left over from an earlier upload could
          // not pass as this one.
          const std::string content = patternBytes(size, ++seed);
          const std::string name = "up-" + std::to_string(size) + ".bin";
          writeFile(temp.path() / "local" / name, content);
          const uuid id = newID();
          std::filesystem::path local = temp.path() / "local" / name;
          std::string remote = name;
          // Returns only once the host has committed the file, which is why the next line may read
          // the destination without waiting.
          co_await session->uploadFile(std::move(local), std::move(remote), id, UploadConflictPolicy::failIfExists);
          EXPECT_EQ(readFile(root / name), content) << size;
          // Preparing, announced, one per chunk, committed.
          auto progress = co_await progressUntilCommitted();
          // Rounds up: 65536 bytes give 1 chunk, 65537 give 2.
          const std::size_t chunks = (size + 65535) / 65536;
          // For 65537 bytes that means 5 events: preparing, announced, two chunks and the commit.
          // The check stops the test here, before the indexing below could run past the end.
          CO_REQUIRE(progress.size() == chunks + 3);
          EXPECT_TRUE(progress[0].isPreparing);
          EXPECT_EQ(progress[1].bytesTransferred, 0);
          EXPECT_FALSE(progress[1].isPreparing);
          for (std::size_t i = 0; i < chunks; ++i) {
            // The last chunk already reports the full size. The commit event then repeats that
            // number with the committed flag set, so full progress alone does not mean that the
            // file is in place.
            EXPECT_EQ(progress[i + 2].bytesTransferred, int64_t(std::min(size, (i + 1) * 65536)));
          }
          EXPECT_EQ(progress.back(), (FileTransferProgress{id, name, true, int64_t(size), int64_t(size), true, false}));
          auto uploaded = co_await nextFileEvent<E::FileUploadCompleted>();
          EXPECT_EQ(uploaded, (E::FileUploadCompleted{id, name, name}));
          // Audits are read in pairs for each file, so the queue is empty again before the next
          // upload and the lines cannot be mixed up.
          const std::string started = co_await nextAudit();
          const std::string committed = co_await nextAudit();
          EXPECT_EQ(started, "File upload started: " + name + " (" + std::to_string(size) + " bytes)");
          EXPECT_EQ(committed, "File upload verified (SHA-256) and committed: " + name);
        }
        // Checked once after all sizes: every staged upload was either moved to its final name or
        // removed.
        EXPECT_TRUE(noUploadStaging());
      }(),
      60s);
}

TEST_F(FileTransferEndToEnd, EmptyUploadsAndKeepBothCopies) {
  makeHost(FileTransferPolicy::readWrite);
  writeFile(root / "notes.txt", "original");
  writeFile(temp.path() / "local" / "notes.txt", "second");
  writeFile(temp.path() / "local" / "empty.txt", "");
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = co_await connectViewer();
        const uuid copy = newID();
        std::filesystem::path notes = temp.path() / "local" / "notes.txt";
        std::string notesName = "notes.txt";
        // The requested name is taken, so the host has to choose another. The viewer learns it
        // from the commit progress and from the completion event, and both are checked.
        co_await session->uploadFile(std::move(notes), std::move(notesName), copy, UploadConflictPolicy::keepBoth);
        auto progress = co_await progressUntilCommitted();
        EXPECT_EQ(progress.back().fileName, "notes (2).txt");
        auto uploaded = co_await nextFileEvent<E::FileUploadCompleted>();
        EXPECT_EQ(uploaded.resolvedRelativePath, "notes (2).txt");
        // The existing file has other content than the upload, so an overwrite would be seen here.
        EXPECT_EQ(readFile(root / "notes.txt"), "original");
        EXPECT_EQ(readFile(root / "notes (2).txt"), "second");

        const uuid empty = newID();
        std::filesystem::path emptyFile = temp.path() / "local" / "empty.txt";
        std::string emptyName = "empty.txt";
        // Although failIfExists applies, nothing of that name is on the host, so the empty file is
        // simply created.
        co_await session->uploadFile(std::move(emptyFile), std::move(emptyName), empty,
                                     UploadConflictPolicy::failIfExists);
        EXPECT_TRUE(std::filesystem::exists(root / "empty.txt"));
        EXPECT_EQ(std::filesystem::file_size(root / "empty.txt"), 0u);
        auto emptyProgress = co_await progressUntilCommitted();
        EXPECT_EQ(emptyProgress.size(), 3u);  // preparing, announced, committed: no chunk
        co_await nextFileEvent<E::FileUploadCompleted>();
        std::vector<std::string> audits;
        // The audits of both uploads are collected at the end, two for each in the order of the
        // uploads. The start line names the requested file and the commit line the resolved one.
        // An upload without content is logged as completed, with no mention of a digest.
        for (int i = 0; i < 4; ++i) {
          std::string audit = co_await nextAudit();
          audits.push_back(std::move(audit));
        }
        EXPECT_EQ(audits, (std::vector<std::string>{"File upload started: notes.txt (6 bytes)",
                                                    "File upload verified (SHA-256) and committed: notes (2).txt",
                                                    "File upload started: empty.txt (0 bytes)",
                                                    "File upload completed: empty.txt"}));
      }(),
      60s);
}

TEST_F(FileTransferEndToEnd, AFileOverTheLimitIsRefusedBeforeAnythingIsSent) {
  makeHost(FileTransferPolicy::readWrite);
  const auto sparse = temp.path() / "local" / "huge.bin";
  std::filesystem::create_directories(sparse.parent_path());
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The file is one byte longer than the limit of 268435456, the smallest size that must be
    // refused.
    ASSERT_EQ(::ftruncate(fd, 268435457), 0);  // sparse: no disk, no time
    ::close(fd);
  }
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = co_await connectViewer();
        try {
          std::filesystem::path local = sparse;
          std::string remote = "huge.bin";
          co_await session->uploadFile(std::move(local), std::move(remote), newID(), UploadConflictPolicy::replace);
          ADD_FAILURE() << "an upload over the limit was accepted";
        } catch (const FileTransferError& e) {
          // The error carries actual size and limit. It is raised from the local file's size,
          // before a request goes out.
          EXPECT_EQ(e, FileTransferError::fileTooLarge(268435457, 268435456));
        }
        // The host never heard of it: the next thing it audits is a listing.
        std::string nowhere = "nowhere";
        // This failing request serves as a marker. Audits arrive in order, so had the upload
        // reached the host, its start line would come out before the blocked listing.
        co_await session->listDirectory(newID(), std::move(nowhere));
        auto failed = co_await nextFileEvent<E::FileTransferFailed>();
        EXPECT_EQ(failed.code, TransferErrorCode::notFound);
        const std::string blocked = co_await nextAudit();
        EXPECT_TRUE(blocked.starts_with("File list blocked (nowhere): ")) << blocked;
        EXPECT_FALSE(std::filesystem::exists(root / "huge.bin"));
      }(),
      60s);
}

TEST_F(FileTransferEndToEnd, DownloadsArriveVerifiedByteForByte) {
  makeHost(FileTransferPolicy::downloadOnly);
  // These cover one byte, one exact chunk, one chunk and a byte, two exact chunks and 160 chunks
  // (10 MiB).
  const std::vector<std::size_t> sizes{1, 65536, 65537, 131072, 10 << 20};
  // The size doubles as the seed, so the same bytes can be built again for the comparison after
  // the download.
  for (const std::size_t size : sizes) writeFile(root / ("down-" + std::to_string(size)), patternBytes(size, size));
  writeFile(root / "empty", "");
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = co_await connectViewer();
        for (const std::size_t size : sizes) {
          const std::string name = "down-" + std::to_string(size);
          const uuid request = newID();
          std::string remote = name;
          // Returns once the request is sent; the outcome arrives through events, unlike an
          // upload, which is awaited to its end.
          co_await session->downloadFile(request, std::move(remote));
          auto progress = co_await progressUntilCommitted();
          const std::size_t chunks = (size + 65535) / 65536;
          // One opening event at zero bytes and one for each chunk. There is no preparing step,
          // and the last chunk's event is itself the committed one, so 65537 bytes give 3 events.
          CO_REQUIRE(progress.size() == chunks + 1);
          EXPECT_EQ(progress.front().bytesTransferred, 0);
          EXPECT_EQ(progress.back().bytesTransferred, int64_t(size));
          auto done = co_await nextFileEvent<E::FileDownloadCompleted>();
          const std::string content = patternBytes(size, size);
          EXPECT_EQ(done.download.fileName, name);
          EXPECT_EQ(done.download.byteCount, int64_t(size));
          EXPECT_EQ(done.download.sha256Hex, sha256(content));
          // Ties the result to its progress by transfer ID. The request ID is a separate value
          // chosen by the viewer before the transfer exists.
          EXPECT_EQ(done.download.transferID, progress.front().id);
          // Compared as a boolean so that a mismatch does not print up to 10 MiB of binary data;
          // the size is enough to find the case.
          EXPECT_TRUE(readFile(done.download.fileURL) == content) << size;
          EXPECT_TRUE(done.download.fileURL.string().starts_with(staging.string()));
          const std::string started = co_await nextAudit();
          EXPECT_EQ(started, "File download started: " + name + " (" + std::to_string(size) + " bytes)");
          // A completed file belongs to the receiver of the event, so the test deletes it to keep
          // the staging folder from growing with each size.
          done.download.removeStagedFile();
        }
        // No content: completed at once, no progress.
        std::string emptyName = "empty";
        co_await session->downloadFile(newID(), std::move(emptyName));
        auto empty = co_await nextFileEvent<E::FileDownloadCompleted>();
        EXPECT_EQ(empty.download.byteCount, 0);
        EXPECT_EQ(readFile(empty.download.fileURL), "");
        const std::string emptyStarted = co_await nextAudit();
        EXPECT_EQ(emptyStarted, "File download started: empty (0 bytes)");
        // Read-only: uploads are refused with the host's text.
        writeFile(temp.path() / "local" / "new.txt", "new");
        const uuid upload = newID();
        try {
          std::filesystem::path local = temp.path() / "local" / "new.txt";
          std::string remote = "new.txt";
          co_await session->uploadFile(std::move(local), std::move(remote), upload, UploadConflictPolicy::failIfExists);
          ADD_FAILURE() << "a read-only host took an upload";
        } catch (const FileTransferError& e) {
          // Compares the text the user reads, which shows that the policy prefix appears once
          // although both the host and the local error type supply it.
          EXPECT_STREQ(e.what(), "File transfer blocked by policy: File uploads are disabled");
        }
        EXPECT_FALSE(std::filesystem::exists(root / "new.txt"));
        // Refused and completed transfers alike must release their place in the service.
        co_await waitUntilServiceIdle();
      }(),
      60s);
}

TEST_F(FileTransferEndToEnd, CancellingADownloadStopsTheHostAndLeavesNoStagingFile) {
  makeHost(FileTransferPolicy::readWrite);
  writeFile(root / "big.bin", patternBytes(20 << 20, 7));
  // The viewer holds each chunk's progress until told, so the download is
  // surely running when it is cancelled.
  gate = afterFirstChunk;
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = co_await connectViewer();
        std::string big = "big.bin";
        // No transfer ID is known yet at this point. It comes with the first progress event, and
        // cancellation needs it.
        co_await session->downloadFile(newID(), std::move(big));
        auto started = co_await nextFileEvent<E::FileTransferProgressed>();
        co_await nextFileEvent<E::FileTransferProgressed>();  // one chunk written
        // Sent while the viewer is still held at the first chunk. Releasing the gate first could
        // let the download go on before the cancellation is made.
        co_await session->cancelTransfer(started.progress.id);
        releaseGate();
        // The start and cancel lines come directly after each other, so the host logs a cancelled
        // download neither as blocked nor as finished.
        const std::string started20 = co_await nextAudit();
        const std::string cancelled = co_await nextAudit();
        EXPECT_EQ(started20, "File download started: big.bin (20971520 bytes)");
        EXPECT_EQ(cancelled, "File download cancelled: big.bin");
        co_await waitUntilServiceIdle();
        // Nothing follows for it: the next event is the answer to a listing.
        std::string top;
        co_await session->listDirectory(newID(), std::move(top));
        // Progress queued before the cancellation may still come out and is skipped. A completion
        // event is not allowed, and the listing's answer marks the point after which nothing older
        // can follow.
        while (true) {
          auto event = co_await events.next(10s);
          if (event.is<E::DirectoryListed>()) break;
          CO_REQUIRE(!isFileEvent(event) || !event.is<E::FileDownloadCompleted>());
        }
        // Staging folders may remain, but each one has to be empty.
        for (const auto& folder : folderNames(staging)) EXPECT_TRUE(folderNames(staging / folder).empty());
      }(),
      60s);
}

TEST_F(FileTransferEndToEnd, CancellingAnUploadLeavesNothingAtTheDestination) {
  makeHost(FileTransferPolicy::readWrite);
  writeFile(temp.path() / "local" / "big.bin", patternBytes(8 << 20, 8));
  // The preparing and announcing events report zero bytes and pass through, so the viewer is held
  // only after data has really been sent.
  gate = [](const E& event) {
    const auto* p = event.as<E::FileTransferProgressed>();
    return p && p->progress.isUpload && p->progress.bytesTransferred > 0;
  };
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = co_await connectViewer();
        const uuid id = newID();
        auto executor = co_await asio::this_coro::executor;
        std::filesystem::path local = temp.path() / "local" / "big.bin";
        // The upload call ends only with the transfer, so it runs as a task of its own while the
        // test cancels it. Session, path and ID are passed as parameters and not captured: a
        // coroutine keeps its parameters in its frame, while captures live in the lambda object,
        // which may be gone when it resumes.
        Task upload = Task::start(executor,
                                  [](std::shared_ptr<ZanvoClientSession> s, std::filesystem::path from,
                                     uuid transferID) -> asio::awaitable<void> {
                                    std::string remote = "big.bin";
                                    co_await s->uploadFile(std::move(from), std::move(remote), transferID,
                                                           UploadConflictPolicy::replace);
                                  }(session, local, id));
        // These are preparing, announced and the first chunk; after the third the gate is holding
        // the viewer.
        for (int i = 0; i < 3; ++i) co_await nextFileEvent<E::FileTransferProgressed>();
        co_await session->cancelTransfer(id);
        releaseGate();
        co_await upload.wait();
        // The caller of the upload sees a cancellation and not a transfer error, so a user's own
        // decision can be told apart from a failure.
        EXPECT_TRUE(Task::isCancellation(upload.error()));
        const std::string started8 = co_await nextAudit();
        EXPECT_EQ(started8, "File upload started: big.bin (8388608 bytes)");
        // Must come before the two checks below: the host removes its partial file on its own
        // time, and looking earlier could still find it.
        co_await waitUntilServiceIdle();
        EXPECT_FALSE(std::filesystem::exists(root / "big.bin"));
        EXPECT_TRUE(noUploadStaging());
      }(),
      60s);
}

TEST_F(FileTransferEndToEnd, AViewerThatStopsAcknowledgingGetsAnIOFailure) {
  // Set before the host is made so that the listener is built with it. The short limit keeps the
  // test from sitting through the regular timeout.
  listenerTimings.session.fileCreditTimeout = 300ms;
  makeHost(FileTransferPolicy::readWrite);
  // 4 MiB are 64 chunks, enough that the host runs out of unacknowledged credit long before the
  // file is finished.
  writeFile(root / "big.bin", patternBytes(4 << 20, 9));
  // The viewer model stalls on the first chunk's progress: no acknowledgement
  // follows it.
  gate = afterFirstChunk;
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = co_await connectViewer();
        const uuid request = newID();
        std::string big = "big.bin";
        co_await session->downloadFile(request, std::move(big));
        auto started = co_await nextFileEvent<E::FileTransferProgressed>();
        // The second event is the first chunk, where the gate stops the viewer. From here the host
        // gets no acknowledgement and its 300 ms run out.
        co_await nextFileEvent<E::FileTransferProgressed>();
        auto failed = co_await nextFileEvent<E::FileTransferFailed>();
        // Both IDs are set because the transfer had already begun. Refusals made before a start
        // carry only the request ID.
        EXPECT_EQ(failed, (E::FileTransferFailed{request, started.progress.id,
                                                 "File I/O error: File receiver stopped acknowledging data",
                                                 TransferErrorCode::ioFailure}));
        const std::string started4 = co_await nextAudit();
        const std::string blocked = co_await nextAudit();
        EXPECT_EQ(started4, "File download started: big.bin (4194304 bytes)");
        EXPECT_EQ(blocked, "File download blocked (big.bin): File I/O error: File receiver stopped acknowledging data");
        // The viewer stays blocked until now, so the failure was reported while it was stalled and
        // did not depend on its recovery.
        releaseGate();
        co_await waitUntilServiceIdle();
      }(),
      60s);
}

TEST_F(FileTransferEndToEnd, AFifthDownloadOrARepeatedRequestIsRefused) {
  makeHost(FileTransferPolicy::readWrite);
  writeFile(root / "big.bin", patternBytes(1 << 20, 11));
  // Holds every progress event, even the opening one at zero bytes. No download can finish while
  // the requests go out, so the first four are certain to occupy their places when the fifth
  // arrives.
  gate = [](const E& event) { return event.is<E::FileTransferProgressed>(); };
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = co_await connectViewer();
        std::vector<uuid> requests;
        for (int i = 0; i < 5; ++i) requests.push_back(newID());
        for (const auto& request : requests) {
          std::string big = "big.bin";
          co_await session->downloadFile(request, std::move(big));
        }
        std::string again = "big.bin";
        // The first request is still running, so its ID is in use when it comes a second time.
        co_await session->downloadFile(requests.front(), std::move(again));
        std::vector<E::FileTransferFailed> refusals;
        // Other events are passed over. Both refusals arrive although the gate is still closed, so
        // they do not wait for a running download.
        while (refusals.size() < 2) {
          auto event = co_await events.next(20s);
          if (auto* failed = event.as<E::FileTransferFailed>()) refusals.push_back(*failed);
        }
        // No transfer ID is given, since none was assigned before the refusal.
        const E::FileTransferFailed fifth{requests.back(), std::nullopt, "Too many active downloads",
                                          TransferErrorCode::policyDenied};
        const E::FileTransferFailed repeated{requests.front(), std::nullopt, "Too many active downloads",
                                             TransferErrorCode::policyDenied};
        // The order matters: the host answers in the order of the requests, the fifth before the
        // repeated one.
        EXPECT_EQ(refusals, (std::vector<E::FileTransferFailed>{fifth, repeated}));
        releaseGate();
        int completed = 0;
        // Exactly the four accepted downloads must finish. The repeated ID was refused without
        // harming the transfer already running under it.
        while (completed < 4) {
          auto event = co_await events.next(30s);
          if (auto* done = event.as<E::FileDownloadCompleted>()) {
            EXPECT_EQ(done->download.byteCount, 1 << 20);
            done->download.removeStagedFile();
            ++completed;
          }
        }
      }(),
      90s);
}

TEST_F(FileTransferEndToEnd, AHostWithoutFileTransferRefusesEveryRequest) {
  makeHost(FileTransferPolicy::disabled, false);
  writeFile(temp.path() / "local" / "a.txt", "a");
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = co_await connectViewer();
        // Three separate IDs make sure that each refusal is matched with its own request and not
        // with an earlier one.
        const uuid list = newID(), download = newID(), upload = newID();
        std::string top;
        co_await session->listDirectory(list, std::move(top));
        const auto listFailed = co_await nextFileEvent<E::FileTransferFailed>();
        // The host answers instead of staying silent, so the viewer is not left waiting. The text
        // reaches the event unchanged, without the policy prefix.
        EXPECT_EQ(listFailed, (E::FileTransferFailed{list, std::nullopt, "File transfer is disabled on this host",
                                                     TransferErrorCode::policyDenied}));
        std::string file = "a.txt";
        co_await session->downloadFile(download, std::move(file));
        const auto downloadFailed = co_await nextFileEvent<E::FileTransferFailed>();
        EXPECT_EQ(downloadFailed, (E::FileTransferFailed{download, std::nullopt,
                                                         "File transfer is disabled on this host",
                                                         TransferErrorCode::policyDenied}));
        try {
          std::filesystem::path local = temp.path() / "local" / "a.txt";
          std::string remote = "a.txt";
          co_await session->uploadFile(std::move(local), std::move(remote), upload, UploadConflictPolicy::failIfExists);
          ADD_FAILURE() << "the upload succeeded";
        } catch (const FileTransferError& e) {
          // Listing and download report their refusal as events, but an upload throws it to its
          // caller. The host's plain text becomes a policy denial, the same translation that is
          // applied to its other refusals.
          EXPECT_EQ(e, FileTransferError::policyDenied("File transfer is disabled on this host"));
        }
      }(),
      60s);
}

}  // namespace
}  // namespace zanvo::testing
