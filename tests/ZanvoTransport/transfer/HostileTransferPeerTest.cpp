// File transfer against peers that misbehave: a scripted host that sends
// corrupt or out-of-order chunks, stops acknowledging, or never confirms a
// commit; a viewer session that is cancelled or ends while an upload waits;
// pushes downloads nobody asked for or names them to escape the staging
// folder; and a hostile viewer that sends corrupt chunks, floods the host's
// queue or the shared service with folder enumerations.
#include "TransferTestSupport.hpp"
#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoRelayProtocol/UUIDText.hpp"
#include "ZanvoRelayProtocol/ZanvoControlCodec.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/files/FileDigest.hpp"

#include <future>

namespace zanvo::testing {
namespace {

namespace asio = boost::asio;
using E = ZanvoClientSessionEvent;
using M = ZanvoControlServerMessage;
using C = ZanvoControlClientMessage;
using uuid = boost::uuids::uuid;

// Drives one end of a file transfer by hand so that it can break the protocol while the other end
// runs the real code. In the scripted-host tests a viewer session connects to a bare RFB end:
// hostSend pushes whatever message the test builds, nextViewerControl reads what the viewer
// answers, and events holds what the viewer model was told. Tests of a bad viewer call makeHost
// instead and send raw control messages through the session. Replies are read in order and
// consumed, so each test must take them in the order the session produces them.
class HostileTransferPeer : public TransferFixture {
 protected:
  // Starts from the host's ordinary hello and overrides two capabilities, so the viewer sees a
  // host that allows transfers both ways and takes part in acknowledgement credits. Tests of the
  // behaviour without credits switch that flag off again on the returned copy.
  ZanvoHello creditHello() {
    ZanvoHello hello = host.makeHello();
    hello.capabilities.fileTransferCredits = true;
    hello.capabilities.fileTransfer = FileTransferPolicy::readWrite;
    return hello;
  }
  // Encodes the message as a control payload and writes it straight to the RFB link. No host
  // transfer logic runs, so neither order, content nor window is checked on the way out. The
  // message is taken by value because the coroutine's frame must own it while the send is
  // suspended.
  static asio::awaitable<void> hostSend(HostRFB& rfb, ZanvoControlServerMessage message) {
    RFBServerMessage wire = RFBServerMessage::ZanvoControl{ZanvoControlCodec::encode(message)};
    co_await rfb.sendMessage(std::move(wire));
  }
  /// The viewer's next control message, skipping its other messages.
  static asio::awaitable<C> nextViewerControl(HostRFB& rfb, std::chrono::steady_clock::duration limit = 10s) {
    // Stays empty while other kinds of viewer message go by; those are consumed and lost to later
    // readers.
    std::optional<C> found;
    while (!found) {
      // The limit applies to one read, not to the whole search: with 10s, a viewer that sends an
      // unrelated message every few seconds keeps the loop going past ten seconds.
      RFBServerEvent event = co_await rfb.nextInput(limit);
      if (const auto* control = event.as<RFBServerEvent::ZanvoControl>()) {
        found = ZanvoControlCodec::decode<C>(control->payload);
      }
    }
    co_return std::move(*found);
  }
  /// True when the viewer sends no control message within `quiet`.
  static asio::awaitable<bool> viewerStaysQuiet(HostRFB& rfb, std::chrono::steady_clock::duration quiet) {
    // Silence shows up as the std::runtime_error that nextViewerControl lets through when its read
    // gives up. Other exception types pass on to the caller. A message that does arrive is
    // consumed and reported here by name, so the caller just checks the result.
    try {
      C message = co_await nextViewerControl(rfb, quiet);
      ADD_FAILURE() << "the viewer sent " << message.caseName();
      co_return false;
    } catch (const std::runtime_error&) {
      co_return true;
    }
  }
  /// The viewer asks for "f.bin" under `requestID`; the host has read the request.
  static asio::awaitable<void> requestDownload(Link& link, uuid requestID) {
    std::string path = "f.bin";
    // The session must know requestID before the host sends a DownloadStart for it, as a start
    // under an unknown request is refused. Reading the request here also takes it off the link, so
    // that the test's next nextViewerControl yields an acknowledgement or a cancellation.
    co_await link.session->downloadFile(requestID, std::move(path));
    C request = co_await nextViewerControl(*link.rfb);
    const auto* asked = std::get_if<C::DownloadFile>(&request.value);
    // The ASSERT macros of GoogleTest contain a plain return, which a coroutine may not have, so
    // checks that must stop the test use CO_REQUIRE.
    CO_REQUIRE(asked && asked->requestID == requestID);
  }
  bool stagingEmpty() const {
    // Staged files lie one level down, at staging/folder/file. A folder left without files still
    // counts as empty, so this checks for leftover data and not for leftover folders.
    for (const auto& folder : folderNames(staging)) {
      if (!folderNames(staging / folder).empty()) return false;
    }
    return true;
  }
  /// Runs the upload of `local` in a task of its own.
  Task startUpload(std::shared_ptr<ZanvoClientSession> session, std::filesystem::path local, uuid id) {
    // The lambda captures nothing and gets its session, path and ID as parameters. Parameters are
    // moved into the coroutine frame, whereas captures would stay in the temporary closure, which
    // is gone at the end of this statement while the upload still runs.
    return Task::start(loop.executor(),
                       [](std::shared_ptr<ZanvoClientSession> s, std::filesystem::path from,
                          uuid transferID) -> asio::awaitable<void> {
                         std::string remote = "up.bin";
                         co_await s->uploadFile(std::move(from), std::move(remote), transferID,
                                                UploadConflictPolicy::replace);
                       }(std::move(session), std::move(local), id));
  }
  template <class Error>
  static void expectFailure(const Task& task, const Error& expected) {
    // In a function returning void this leaves at once when the task has no error. Going on would
    // pass a null exception_ptr to rethrow_exception, which is undefined behaviour.
    ASSERT_TRUE(task.error()) << "the upload reported success";
    try {
      std::rethrow_exception(task.error());
    } catch (const Error& e) {
      EXPECT_EQ(e, expected) << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected failure: " << e.what();
    }
  }
};

// Runs two bad chunk streams over one link, so the first failure must end just its transfer and
// leave the session fit for the second. In both, chunk 0 is good, the second message is bad and
// the third is well formed but arrives too late to matter.
TEST_F(HostileTransferPeer, BadDownloadChunksFailTheDownloadAndDropWhatFollows) {
  const std::string content = patternBytes(65536 * 3, 21);
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, std::string>> chunks;  // the second one is bad
    std::string message;
    TransferErrorCode code;
  };
  // The content is 196608 bytes in three chunks starting at 0, 65536 and 131072. The first case
  // puts characters outside the Base64 alphabet in place of chunk 1; the second sends sound data
  // but swaps chunks 1 and 2, so the viewer meets index 2 while expecting 1.
  const std::vector<Case> cases{
      {"corrupt base64",
       {{0, base64(content.substr(0, 65536))}, {1, "@@@@"}, {2, base64(content.substr(131072))}},
       "File I/O error: Corrupt base64 chunk in download", TransferErrorCode::ioFailure},
      {"out of order",
       {{0, base64(content.substr(0, 65536))}, {2, base64(content.substr(131072))}, {1, base64(content.substr(65536, 65536))}},
       "Unexpected upload chunk index 2 (expected 1)", TransferErrorCode::integrityMismatch},
  };
  // The lambda is called at once and its captures live in the temporary closure, which lasts until
  // the end of this full expression. That is long enough because run returns after the coroutine
  // has finished; handing the coroutine to something that returns earlier would leave the captures
  // dangling.
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = creditHello();
        Link link = co_await connectScripted(hello);
        for (const auto& c : cases) {
          const uuid transferID = newID(), requestID = newID();
          co_await requestDownload(link, requestID);
          // The metadata tells the truth about size, chunk count and digest, which leaves the
          // chunk stream as the one thing the viewer can object to.
          FileDownloadMetadata metadata{transferID, requestID, "f.bin", int64_t(content.size()), 3, sha256(content)};
          {
            ZanvoControlServerMessage message = M::DownloadStart{metadata};
            co_await hostSend(*link.rfb, std::move(message));
          }
          // All three chunks go out before any event is read, so the one after the bad chunk is
          // already on its way when the transfer fails.
          for (const auto& [index, text] : c.chunks) {
            ZanvoControlServerMessage chunk = M::DownloadChunk{transferID, index, text};
            co_await hostSend(*link.rfb, std::move(chunk));
          }
          // The viewer model hears of the start at 0 bytes, then of the one good chunk, then of
          // the failure. Leaving out one of these reads would shift the later ones.
          auto started = co_await nextFileEvent<E::FileTransferProgressed>();
          EXPECT_EQ(started.progress.bytesTransferred, 0) << c.what;
          co_await nextFileEvent<E::FileTransferProgressed>();
          auto failed = co_await nextFileEvent<E::FileTransferFailed>();
          EXPECT_EQ(failed, (E::FileTransferFailed{std::nullopt, transferID, c.message, c.code})) << c.what;
          // The good chunk was acknowledged, then the host was told to stop.
          C ack = co_await nextViewerControl(*link.rfb);
          C cancel = co_await nextViewerControl(*link.rfb);
          EXPECT_EQ(ack.caseName(), "downloadAck") << c.what;
          const auto* cancelled = std::get_if<C::CancelTransfer>(&cancel.value);
          CO_REQUIRE(cancelled && cancelled->transferID == transferID);
          // The chunk after the bad one is dropped: nothing more for this
          // transfer, to the host or the viewer model.
          const bool quiet = co_await viewerStaysQuiet(*link.rfb, 200ms);
          EXPECT_TRUE(quiet) << c.what;
          EXPECT_TRUE(std::none_of(events.pendingEvents().begin(), events.pendingEvents().end(), isFileEvent));
          EXPECT_TRUE(stagingEmpty()) << c.what;
        }
      }(),
      60s);
}

// Chunks in other writers' JSON (keys reordered, whitespace, "\/" escapes in
// the Base64, an index written 2.0) leave the fast reader for the general
// one and still make up the verified file, interleaved with chunks of our
// own form.
TEST_F(HostileTransferPeer, ChunksInAnotherWritersFormMakeUpTheSameFile) {
  // Bytes whose Base64 holds "/" digits, so that the escapes matter.
  const std::string content(65536 * 3 + 100, '\xff');
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = creditHello();
        Link link = co_await connectScripted(hello);
        const uuid transferID = newID(), requestID = newID();
        co_await requestDownload(link, requestID);
        {
          ZanvoControlServerMessage start = M::DownloadStart{
              FileDownloadMetadata{transferID, requestID, "f.bin", int64_t(content.size()), 4, sha256(content)}};
          co_await hostSend(*link.rfb, std::move(start));
        }
        const std::string id = uuidText(transferID);
        auto escaped = [](std::string text) {
          // The insertion moves the slash from position at to at + 1, so the search resumes at at
          // + 2. For "a/b" the slash at 1 becomes "a\/b" and the search goes on at 3; resuming at
          // 2 would find the same slash again and never end.
          for (std::size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 2)) text.insert(at, "\\");
          return text;
        };
        // Chunks 0 and 3 share one compact form. Chunk 1 adds whitespace, another key order and
        // the escapes, and chunk 2 differs from the compact form just in its index of 2.0. The
        // indexes still run 0 to 3 in order, since a chunk out of turn would fail the transfer.
        const std::string chunks[] = {
            "{\"downloadChunk\":{\"chunkIndex\":0,\"dataBase64\":\"" + base64(content.substr(0, 65536)) +
                "\",\"transferID\":\"" + id + "\"}}",
            " { \"downloadChunk\" : { \"transferID\" : \"" + id + "\", \"dataBase64\" : \"" +
                escaped(base64(content.substr(65536, 65536))) + "\", \"chunkIndex\" : 1 } }",
            "{\"downloadChunk\":{\"chunkIndex\":2.0,\"dataBase64\":\"" + base64(content.substr(131072, 65536)) +
                "\",\"transferID\":\"" + id + "\"}}",
            "{\"downloadChunk\":{\"chunkIndex\":3,\"dataBase64\":\"" + base64(content.substr(196608)) +
                "\",\"transferID\":\"" + id + "\"}}",
        };
        for (const std::string& text : chunks) {
          // Built from raw bytes and not through hostSend, because the codec would write the
          // message in its own form and lose the differences under test.
          RFBServerMessage wire = RFBServerMessage::ZanvoControl{bytesOf(text)};
          co_await link.rfb->sendMessage(std::move(wire));
        }
        // One event for the start and one for each of the four chunks.
        for (int i = 0; i < 5; ++i) co_await nextFileEvent<E::FileTransferProgressed>();
        auto done = co_await nextFileEvent<E::FileDownloadCompleted>();
        EXPECT_EQ(done.download.transferID, transferID);
        EXPECT_EQ(readFile(done.download.fileURL), content);
        // The acknowledgements were sent while the chunks were being written and have waited on
        // the link since. Reading them now still checks that there is one for each index, in
        // ascending order.
        for (uint32_t i = 0; i < 4; ++i) {
          C ack = co_await nextViewerControl(*link.rfb);
          EXPECT_EQ(ack, C(C::DownloadAck{transferID, i}));
        }
        // A completed download's file stays in staging until its receiver removes it, so the test
        // does so after its last read.
        done.download.removeStagedFile();
      }(),
      60s);
}

// A host pushes downloads the viewer never asked for: each is refused and
// cancelled towards the host, leaves nothing in the staging folder and never
// reaches the viewer model; a request is answered by one download at most.
TEST_F(HostileTransferPeer, DownloadsTheViewerNeverAskedForAreRefusedAndCancelled) {
  // One full chunk and a second one of 9 bytes.
  const std::string content = patternBytes(65536 + 9, 26);
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = creditHello();
        Link link = co_await connectScripted(hello);
        // Sends a start and its chunks in one go without looking at the viewer's answers. The
        // bytes come by reference, which a coroutine does not keep alive: the call must be awaited
        // in the same expression, as the temporary string made from a literal lives just that
        // long.
        auto push = [&](uuid transferID, uuid requestID, const std::string& bytes,
                        uint32_t chunks) -> asio::awaitable<void> {
          {
            ZanvoControlServerMessage start = M::DownloadStart{
                FileDownloadMetadata{transferID, requestID, "pushed.bin", int64_t(bytes.size()), chunks, sha256(bytes)}};
            co_await hostSend(*link.rfb, std::move(start));
          }
          for (uint32_t i = 0; i < chunks; ++i) {
            // substr throws when its start lies past the end, so the chunk count has to fit the
            // bytes. For 65545 bytes and i = 1 it starts at 65536 and yields the last 9; with a
            // count of 0 the loop does not run at all.
            ZanvoControlServerMessage chunk = M::DownloadChunk{transferID, i, base64(bytes.substr(i * 65536, 65536))};
            co_await hostSend(*link.rfb, std::move(chunk));
          }
        };
        auto expectCancelled = [&](uuid transferID, const char* what) -> asio::awaitable<void> {
          C cancel = co_await nextViewerControl(*link.rfb);
          const auto* cancelled = std::get_if<C::CancelTransfer>(&cancel.value);
          EXPECT_TRUE(cancelled && cancelled->transferID == transferID) << what << ": " << cancel.caseName();
        };

        const uuid unknownBig = newID();
        co_await push(unknownBig, newID(), content, 2);
        // Three messages were pushed, but one cancellation is expected. A second one for the same
        // transfer would be read by the next expectCancelled and fail there on its ID.
        co_await expectCancelled(unknownBig, "an unknown request with chunks");
        // An empty file has no chunk to follow its start, so the refusal has to come from the
        // start itself, before the download could count as complete.
        const uuid unknownEmpty = newID();
        co_await push(unknownEmpty, newID(), "", 0);
        co_await expectCancelled(unknownEmpty, "an unknown request of an empty file");

        // A request that was asked for takes its first download; a second
        // start under the same request is refused, the first goes on.
        const uuid requestID = newID(), wanted = newID(), extra = newID();
        co_await requestDownload(link, requestID);
        {
          ZanvoControlServerMessage start = M::DownloadStart{
              FileDownloadMetadata{wanted, requestID, "f.bin", int64_t(content.size()), 2, sha256(content)}};
          co_await hostSend(*link.rfb, std::move(start));
        }
        // Sent while the first download is open and has no chunk yet, so the refusal must go by
        // the request being taken already and not by any progress made.
        co_await push(extra, requestID, content, 2);
        co_await expectCancelled(extra, "a second start for one request");
        for (uint32_t i = 0; i < 2; ++i) {
          ZanvoControlServerMessage chunk = M::DownloadChunk{wanted, i, base64(content.substr(i * 65536, 65536))};
          co_await hostSend(*link.rfb, std::move(chunk));
        }
        // The first file event of the whole test must belong to the wanted download, which shows
        // that the three refused pushes put nothing before it. One event for the start and two for
        // the chunks come before the completion.
        auto started = co_await nextFileEvent<E::FileTransferProgressed>();
        EXPECT_EQ(started.progress.id, wanted);
        co_await nextFileEvent<E::FileTransferProgressed>();
        co_await nextFileEvent<E::FileTransferProgressed>();
        auto done = co_await nextFileEvent<E::FileDownloadCompleted>();
        EXPECT_EQ(done.download.transferID, wanted);
        EXPECT_EQ(readFile(done.download.fileURL), content);
        // Only the wanted download's file is in the staging folder.
        std::size_t staged = 0;
        for (const auto& folder : folderNames(staging)) staged += folderNames(staging / folder).size();
        EXPECT_EQ(staged, 1u);
        EXPECT_TRUE(std::none_of(events.pendingEvents().begin(), events.pendingEvents().end(), isFileEvent));
        done.download.removeStagedFile();
      }(),
      60s);
}

// The name a host gives its download is its own text: the completed record
// carries a safe base name to save under and the host's text apart.
TEST_F(HostileTransferPeer, AHostsFileNameBecomesASafeBaseNameAndItsTextIsKeptApart) {
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = creditHello();
        Link link = co_await connectScripted(hello);
        const uuid requestID = newID(), transferID = newID();
        co_await requestDownload(link, requestID);
        {
          // Path parts up to the last slash are dropped and the control characters ESC, CR and LF
          // removed, while the printable rest of the escape sequence stays: "evil", "[2J" and
          // "name.txt" join to "evil[2Jname.txt". In the literal, the hex escape ends before "["
          // because that is no hex digit.
          ZanvoControlServerMessage start = M::DownloadStart{FileDownloadMetadata{
              transferID, requestID, "../../../../tmp/evil\x1b[2J\r\nname.txt", 5, 1, sha256("hello")}};
          co_await hostSend(*link.rfb, std::move(start));
        }
        {
          ZanvoControlServerMessage chunk = M::DownloadChunk{transferID, 0, base64("hello")};
          co_await hostSend(*link.rfb, std::move(chunk));
        }
        auto started = co_await nextFileEvent<E::FileTransferProgressed>();
        // The progress events carry the cleaned name too, from the start on, so the raw text
        // reaches the viewer model just in the separate hostFileName field.
        EXPECT_EQ(started.progress.fileName, "evil[2Jname.txt");
        auto written = co_await nextFileEvent<E::FileTransferProgressed>();
        EXPECT_EQ(written.progress.fileName, "evil[2Jname.txt");
        auto done = co_await nextFileEvent<E::FileDownloadCompleted>();
        EXPECT_EQ(done.download.fileName, "evil[2Jname.txt");
        EXPECT_EQ(done.download.hostFileName, "../../../../tmp/evil\x1b[2J\r\nname.txt");
        // The file has to lie under the staging folder even though the host's name climbs out with
        // "../" steps.
        EXPECT_TRUE(done.download.fileURL.string().starts_with(staging.string()));
        EXPECT_EQ(readFile(done.download.fileURL), "hello");
        done.download.removeStagedFile();
      }(),
      30s);
}

// The session ends in the middle of one download after another completed:
// the unfinished one's staging file goes, the one handed out stays.
TEST_F(HostileTransferPeer, StagingFilesGoWhenTheSessionEndsUnlessHandedOut) {
  const std::string content = patternBytes(65536 * 3, 27);
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = creditHello();
        Link link = co_await connectScripted(hello);
        const uuid finishedRequest = newID(), unfinishedRequest = newID();
        const uuid finished = newID(), unfinished = newID();
        // Both requests are made up front, since each start needs an open request of its own to be
        // accepted.
        co_await requestDownload(link, finishedRequest);
        co_await requestDownload(link, unfinishedRequest);
        {
          ZanvoControlServerMessage start =
              M::DownloadStart{FileDownloadMetadata{finished, finishedRequest, "done.txt", 4, 1, sha256("done")}};
          co_await hostSend(*link.rfb, std::move(start));
          ZanvoControlServerMessage chunk = M::DownloadChunk{finished, 0, base64("done")};
          co_await hostSend(*link.rfb, std::move(chunk));
        }
        co_await nextFileEvent<E::FileTransferProgressed>();
        co_await nextFileEvent<E::FileTransferProgressed>();
        auto done = co_await nextFileEvent<E::FileDownloadCompleted>();
        {
          ZanvoControlServerMessage start = M::DownloadStart{
              FileDownloadMetadata{unfinished, unfinishedRequest, "half.bin", int64_t(content.size()), 3, sha256(content)}};
          co_await hostSend(*link.rfb, std::move(start));
          ZanvoControlServerMessage chunk = M::DownloadChunk{unfinished, 0, base64(content.substr(0, 65536))};
          co_await hostSend(*link.rfb, std::move(chunk));
        }
        co_await nextFileEvent<E::FileTransferProgressed>();
        auto partway = co_await nextFileEvent<E::FileTransferProgressed>();
        // One of three chunks is on disk at this point: 65536 of 196608 bytes. The session is
        // therefore cut off with a real partial file in staging.
        EXPECT_EQ(partway.progress.bytesTransferred, 65536);
        std::size_t stagedBefore = 0;
        for (const auto& folder : folderNames(staging)) stagedBefore += folderNames(staging / folder).size();
        // The finished file and the partial one. Without this count the check after the disconnect
        // could pass because the partial file had never existed.
        EXPECT_EQ(stagedBefore, 2u);
        co_await link.hostIO->close();
        // Other events may still come before the disconnect and are skipped. The staging folder is
        // looked at straight afterwards, so the partial file must be gone by the time the
        // disconnect is reported.
        for (;;) {
          auto event = co_await events.next(10s);
          if (event.is<E::Disconnected>()) break;
        }
        std::vector<std::string> staged;
        for (const auto& folder : folderNames(staging)) {
          for (const auto& name : folderNames(staging / folder)) staged.push_back(name);
        }
        EXPECT_EQ(staged, std::vector<std::string>{done.download.fileURL.filename().string()});
        EXPECT_EQ(readFile(done.download.fileURL), "done");
        done.download.removeStagedFile();
      }(),
      30s);
}

/// Keeps the service every viewer shares busy, as another viewer's long
/// work would, until released (at the latest when it goes).
class ServiceHold {
 public:
  explicit ServiceHold(FileTransferService& service) {
    // A shared_future can be copied, as the handler's capture needs, and it keeps the shared state
    // alive if the handler outlasts this object. The handler blocks the thread it runs on, so the
    // service's strand must run on another thread than the test that calls release.
    std::shared_future<void> released = gate_.get_future().share();
    asio::post(service.strand(), [released] { released.wait(); });
  }
  // Covers the early exits: when a wait in the test throws, the strand is still let go and not
  // left blocked for good.
  ~ServiceHold() { release(); }
  void release() {
    // A second set_value on the same promise throws std::future_error. As tests call release
    // themselves and the destructor calls it again, the flag turns the second call into nothing.
    if (std::exchange(released_, true)) return;
    gate_.set_value();
  }

 private:
  std::promise<void> gate_;
  bool released_ = false;
};

// One viewer's folder enumerations run one at a time: while one is queued or
// running, another is refused at once with a code the peer knows, without
// waiting on the service; once it is answered or cancelled, the next runs.
TEST_F(HostileTransferPeer, AViewerHasOneFolderEnumerationInFlightAtATime) {
  makeHost(FileTransferPolicy::readWrite);
  writeFile(root / "a.txt", "a");
  const std::string busy = "Another folder listing is still in progress. Try again when it has finished.";
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = co_await connectViewer();
        auto list = [&](uuid id) -> asio::awaitable<void> {
          std::string top;
          co_await session->listDirectory(id, std::move(top));
        };
        {
          ServiceHold hold(*service);
          const uuid first = newID(), second = newID();
          // This enumeration takes the viewer's one place but cannot start, as the held strand is
          // ahead of it. The second one meets a place that is taken.
          co_await list(first);
          co_await list(second);
          // Read before the hold is released: a refusal that had to go through the service could
          // not arrive here.
          auto refused = co_await nextFileEvent<E::FileTransferFailed>();
          EXPECT_EQ(refused, (E::FileTransferFailed{second, std::nullopt, busy, TransferErrorCode::policyDenied}));
          std::string audit;
          // Connecting and other work write audit lines as well, so lines are skipped until the
          // blocked listing's own turns up.
          do {
            audit = co_await nextAudit();
          } while (!audit.starts_with("File list blocked"));
          EXPECT_EQ(audit, "File list blocked (): " + busy);
          hold.release();
          auto listed = co_await nextFileEvent<E::DirectoryListed>();
          EXPECT_EQ(listed.requestID, first);
        }
        // The first enumeration has been answered, which freed the place, so this one must be
        // accepted without any wait.
        const uuid third = newID();
        co_await list(third);
        auto listed = co_await nextFileEvent<E::DirectoryListed>();
        EXPECT_EQ(listed.requestID, third);
        // A cancelled enumeration frees its place as well.
        {
          ServiceHold hold(*service);
          const uuid cancelled = newID(), next = newID();
          co_await list(cancelled);
          // Cancelled while still queued behind the hold, so the place must be given back without
          // the service having done any work for it.
          co_await session->cancelTransfer(cancelled);
          co_await list(next);
          hold.release();
          std::optional<uuid> answered;
          // Reads raw events because a listing may be passed over here: a page under another ID is
          // ignored, and the loop ends on the one for next. A failure event means the place was
          // not given back and ends the loop too.
          while (!answered) {
            auto event = co_await events.next(20s);
            if (const auto* failed = event.as<E::FileTransferFailed>()) {
              ADD_FAILURE() << "refused: " << failed->message;
              break;
            }
            if (const auto* page = event.as<E::DirectoryListed>(); page && page->requestID == next) {
              answered = page->requestID;
            }
          }
        }
      }(),
      60s);
}

// The parameter says whether the host's hello offers acknowledgement credits.
class DownloadAcknowledgements : public HostileTransferPeer, public ::testing::WithParamInterface<bool> {};

// Stops the viewer at each chunk's progress event and looks at the link meanwhile. An
// acknowledgement that can be read while the event is still held was sent before the viewer model
// had dealt with it.
TEST_P(DownloadAcknowledgements, EachWrittenChunkIsAcknowledgedBeforeItsProgressOnlyUnderCredits) {
  const bool credits = GetParam();
  const std::string content = patternBytes(65536 * 2 + 5, 24);
  // Each chunk's progress is held until the test has looked at the host's side.
  gate = [](const E& event) {
    const auto* p = event.as<E::FileTransferProgressed>();
    return p && p->progress.bytesTransferred > 0;
  };
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = creditHello();
        hello.capabilities.fileTransferCredits = credits;
        Link link = co_await connectScripted(hello);
        const uuid requestID = newID(), transferID = newID();
        std::string path = "f.bin";
        co_await link.session->downloadFile(requestID, std::move(path));
        C request = co_await nextViewerControl(*link.rfb);
        const auto* asked = std::get_if<C::DownloadFile>(&request.value);
        CO_REQUIRE(asked && asked->requestID == requestID);
        // The viewer offers a window of 8 chunks when the host knows credits and leaves the field
        // out otherwise.
        EXPECT_EQ(asked->acknowledgementWindow, credits ? std::optional<int64_t>(8) : std::nullopt);
        {
          ZanvoControlServerMessage start = M::DownloadStart{
              FileDownloadMetadata{transferID, requestID, "f.bin", int64_t(content.size()), 3, sha256(content)}};
          co_await hostSend(*link.rfb, std::move(start));
        }
        co_await nextFileEvent<E::FileTransferProgressed>();
        for (uint32_t i = 0; i < 3; ++i) {
          ZanvoControlServerMessage chunk = M::DownloadChunk{transferID, i, base64(content.substr(i * 65536, 65536))};
          co_await hostSend(*link.rfb, std::move(chunk));
          auto progressed = co_await nextFileEvent<E::FileTransferProgressed>();  // held now
          // Just the last of the three chunks, i = 2, reports the file as committed.
          EXPECT_EQ(progressed.progress.isCommitted, i == 2);
          if (credits) {
            C ack = co_await nextViewerControl(*link.rfb);
            const auto* acked = std::get_if<C::DownloadAck>(&ack.value);
            CO_REQUIRE(acked && acked->transferID == transferID);
            EXPECT_EQ(acked->chunkIndex, i);
          }
          // Opens the gate for the held event, gives the session a moment to move on, then closes
          // the gate again before the next chunk is sent. If it stayed open, the next progress
          // would not be held and the order of acknowledgement and progress would go unchecked.
          releaseGate();
          co_await sleepFor(1ms);
          gateReleasedForTesting(false);
        }
        // Looked at after the last chunk, so one check covers the acknowledgements of all three.
        if (!credits) {
          const bool quiet = co_await viewerStaysQuiet(*link.rfb, 200ms);
          EXPECT_TRUE(quiet) << "acknowledged without credits";
        }
        auto done = co_await nextFileEvent<E::FileDownloadCompleted>();
        EXPECT_EQ(readFile(done.download.fileURL), content);
      }(),
      30s);
}

// Bool() runs the test once with false and once with true.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutCredits, DownloadAcknowledgements, ::testing::Bool());

TEST_F(HostileTransferPeer, AHostThatFloodsTheViewersQueueEndsTheSession) {
  // The viewer model takes its time over the download's first event; the
  // host keeps sending chunks regardless of any window.
  gate = [](const E& event) { return event.is<E::FileTransferProgressed>(); };
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = creditHello();
        Link link = co_await connectScripted(hello);
        const uuid transferID = newID(), requestID = newID();
        // 50 chunks are announced and at most 45 are sent, so the download cannot complete and
        // hide the overflow.
        const std::string content = patternBytes(65536 * 50, 25);
        co_await requestDownload(link, requestID);
        {
          ZanvoControlServerMessage start = M::DownloadStart{
              FileDownloadMetadata{transferID, requestID, "f.bin", int64_t(content.size()), 50, sha256(content)}};
          co_await hostSend(*link.rfb, std::move(start));
        }
        // The event can be seen here, yet the gate keeps the session from getting past it, so the
        // chunks sent next pile up in the viewer's queue.
        co_await nextFileEvent<E::FileTransferProgressed>();
        // Declared outside the loop because its value counts after a failed send: if sending chunk
        // 43 throws, the increment is skipped and sent stays 43. The check below wants at least 41
        // chunks to have gone out.
        uint32_t sent = 0;
        try {
          for (; sent < 45; ++sent) {
            ZanvoControlServerMessage chunk =
                M::DownloadChunk{transferID, sent, base64(content.substr(sent * 65536, 65536))};
            co_await hostSend(*link.rfb, std::move(chunk));
          }
        } catch (const std::exception&) {
          // The viewer hung up: that is the point.
        }
        EXPECT_GT(sent, 40u);
        std::optional<std::string> reason;
        for (;;) {
          auto event = co_await events.next(10s);
          if (const auto* gone = event.as<E::Disconnected>()) {
            reason = gone->reason;
            break;
          }
        }
        EXPECT_EQ(reason, "File receiver queue overflow");
        // The held event must be let go before staging is checked, as the receiver stuck behind it
        // still has its partial file to clear. The short sleep gives it time for that.
        releaseGate();
        co_await sleepFor(50ms);
        EXPECT_TRUE(stagingEmpty());
      }(),
      30s);
}

TEST_F(HostileTransferPeer, AHostThatNeverConfirmsTheCommitFailsTheUploadAndHearsNothingMore) {
  // Shortened so that the missing commit is noticed within the test's own waits.
  timing.uploadCompletionTimeout = 300ms;
  writeFile(temp.path() / "up.bin", "tiny");
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = creditHello();
        Link link = co_await connectScripted(hello);
        const uuid id = newID();
        Task upload = startUpload(link.session, temp.path() / "up.bin", id);
        // A file of one chunk gives three progress events before the host has answered anything.
        for (int i = 0; i < 3; ++i) co_await nextFileEvent<E::FileTransferProgressed>();
        C start = co_await nextViewerControl(*link.rfb);
        C chunk = co_await nextViewerControl(*link.rfb);
        const auto* announced = std::get_if<C::UploadStart>(&start.value);
        CO_REQUIRE(announced && announced->metadata.totalChunks == 1 && announced->metadata.acknowledgementWindow == 8);
        EXPECT_EQ(announced->metadata.sha256Hex, sha256("tiny"));
        CO_REQUIRE(std::holds_alternative<C::UploadChunk>(chunk.value));
        // The chunk is acknowledged, so the upload does not run out of credit and is left waiting
        // for the commit alone.
        ZanvoControlServerMessage stored = M::UploadAck{id, 0, false, std::nullopt};  // never committed
        co_await hostSend(*link.rfb, std::move(stored));
        co_await upload.wait();
        expectFailure(upload, FileTransferError::policyDenied("File receiver did not confirm completion"));
        auto failed = co_await nextFileEvent<E::FileTransferFailed>();
        EXPECT_EQ(failed, (E::FileTransferFailed{std::nullopt, id, "File receiver did not confirm completion",
                                                 TransferErrorCode::ioFailure}));
        // A commit that comes too late changes nothing.
        {
          ZanvoControlServerMessage message = M::UploadAck{id, 0, true, std::string("up.bin")};
          co_await hostSend(*link.rfb, std::move(message));
        }
        // Covers two things: no cancellation is sent after the timeout, unlike when credits run
        // out, and the late commit draws no answer either.
        const bool quiet = co_await viewerStaysQuiet(*link.rfb, 300ms);
        EXPECT_TRUE(quiet);
        EXPECT_TRUE(std::none_of(events.pendingEvents().begin(), events.pendingEvents().end(),
                                 [](const E& e) { return e.is<E::FileUploadCompleted>(); }));
      }(),
      60s);
}

TEST_F(HostileTransferPeer, AHostThatStopsAcknowledgingGetsEightChunksAndACancellation) {
  timing.fileCreditTimeout = 300ms;
  // Ten chunks against a window of eight: the upload is sure to need a ninth credit, which this
  // host never gives, as it sends no acknowledgement at all.
  writeFile(temp.path() / "up.bin", patternBytes(65536 * 10, 22));
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = creditHello();
        Link link = co_await connectScripted(hello);
        const uuid id = newID();
        Task upload = startUpload(link.session, temp.path() / "up.bin", id);
        std::vector<std::string> seen;
        // Ten reads are what the expected exchange needs: one start, eight chunks and one
        // cancellation. An upload that ignored the window would fill the list with a ninth chunk
        // in place of the cancellation and fail the comparison.
        for (int i = 0; i < 10; ++i) {
          C message = co_await nextViewerControl(*link.rfb);
          seen.emplace_back(message.caseName());
          if (std::holds_alternative<C::CancelTransfer>(message.value)) break;
        }
        std::vector<std::string> expected{"uploadStart"};
        for (int i = 0; i < 8; ++i) expected.emplace_back("uploadChunk");
        expected.emplace_back("cancelTransfer");
        EXPECT_EQ(seen, expected);
        co_await upload.wait();
        expectFailure(upload, FileTransferError::ioFailed("File receiver stopped acknowledging data"));
      }(),
      60s);
}

// The viewer model is slow on the last chunk's progress; meanwhile the upload
// is cancelled, or the session stops. Either way the upload then fails: only
// the host's committed acknowledgement is a success.
class UploadEndedWhileWaiting : public HostileTransferPeer, public ::testing::WithParamInterface<bool> {};

// The parameter picks how the upload is ended: true stops the session, false cancels the transfer.
// The scripted host never acknowledges anything here, so there is no commit that could make the
// upload a success.
TEST_P(UploadEndedWhileWaiting, NeverReportsSuccessWithoutTheCommit) {
  const bool stopSession = GetParam();
  writeFile(temp.path() / "up.bin", "abc");
  // "abc" is 3 bytes in one chunk, so a count of 3 means that the whole file has been sent. The
  // upload is then held at the point where it is easiest to mistake for finished.
  gate = [](const E& event) {
    const auto* p = event.as<E::FileTransferProgressed>();
    return p && p->progress.bytesTransferred == 3;
  };
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = creditHello();
        Link link = co_await connectScripted(hello);
        const uuid id = newID();
        Task upload = startUpload(link.session, temp.path() / "up.bin", id);
        for (int i = 0; i < 3; ++i) co_await nextFileEvent<E::FileTransferProgressed>();
        // The end comes while the event is still held, and the gate opens afterwards. When the
        // upload resumes it must notice that it was ended in the meantime.
        if (stopSession) {
          co_await link.session->stop();
        } else {
          co_await link.session->cancelTransfer(id);
        }
        releaseGate();
        co_await upload.wait();
        CO_REQUIRE(upload.error());
        // The caller can tell the two apart: a stopped session gives the connection's error, a
        // cancelled transfer gives a cancellation.
        if (stopSession) {
          expectFailure(upload, TransportError::connectionClosed());
        } else {
          EXPECT_TRUE(Task::isCancellation(upload.error()));
        }
      }(),
      30s);
}

// Bool() covers both ways: false cancels the transfer, true stops the session.
INSTANTIATE_TEST_SUITE_P(CancelledOrStopped, UploadEndedWhileWaiting, ::testing::Bool());

// Here the host is the real one and the viewer is at fault. The test writes the upload messages
// itself through sendControlMessage, since uploadFile would send sound chunks in order.
TEST_F(HostileTransferPeer, CorruptUploadChunksAreRefusedAndLeaveNothingBehind) {
  makeHost(FileTransferPolicy::readWrite);
  // The upload names this existing file with the replace policy, so a host that touched the target
  // before the whole upload was verified would be caught by the content checks below.
  writeFile(root / "keep.txt", "committed before");
  const std::string content = patternBytes(65536 * 3, 23);
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = co_await connectViewer();
        const uuid id = newID();
        FileUploadMetadata metadata{id, "keep.txt", int64_t(content.size()), 3, sha256(content),
                                    UploadConflictPolicy::replace, 8};
        {
          ZanvoControlClientMessage message = C::UploadStart{metadata};
          co_await session->sendControlMessage(std::move(message));
        }
        {
          ZanvoControlClientMessage message = C::UploadChunk{id, 0, base64(content.substr(0, 65536))};
          co_await session->sendControlMessage(std::move(message));
        }
        {
          // The right index with text that is not Base64, so the chunk fails on its content and
          // not on its order.
          ZanvoControlClientMessage message = C::UploadChunk{id, 1, "not base64"};
          co_await session->sendControlMessage(std::move(message));
        }
        {
          // A sound chunk after the failure. The host has dropped the transfer by then and answers
          // notFound, which is the second failure read below.
          ZanvoControlClientMessage message = C::UploadChunk{id, 2, base64(content.substr(131072))};
          co_await session->sendControlMessage(std::move(message));
        }
        auto corrupt = co_await nextFileEvent<E::FileTransferFailed>();
        EXPECT_EQ(corrupt, (E::FileTransferFailed{std::nullopt, id, "Invalid base64 chunk payload",
                                                  TransferErrorCode::integrityMismatch}));
        auto after = co_await nextFileEvent<E::FileTransferFailed>();
        EXPECT_EQ(after.code, TransferErrorCode::notFound);
        EXPECT_EQ(after.transferID, id);
        EXPECT_EQ(readFile(root / "keep.txt"), "committed before");
        // The host writes uploads under this prefix in the target folder; none may be left once
        // the upload has failed.
        for (const auto& name : folderNames(root)) EXPECT_FALSE(name.starts_with(".pellimor-upload-")) << name;

        // Chunks out of order and an unknown transfer.
        const uuid second = newID();
        // The rest of the metadata is used again as it was: a new ID is enough for a new upload
        // after the failed one, even for the same file name.
        metadata.transferID = second;
        {
          ZanvoControlClientMessage message = C::UploadStart{metadata};
          co_await session->sendControlMessage(std::move(message));
        }
        {
          // Skips chunk 0, so the host expects index 0 and gets 1.
          ZanvoControlClientMessage message = C::UploadChunk{second, 1, base64(content.substr(65536, 65536))};
          co_await session->sendControlMessage(std::move(message));
        }
        auto order = co_await nextFileEvent<E::FileTransferFailed>();
        EXPECT_EQ(order, (E::FileTransferFailed{std::nullopt, second, "Unexpected upload chunk index 1 (expected 0)",
                                                TransferErrorCode::integrityMismatch}));
        const uuid unknown = newID();
        {
          ZanvoControlClientMessage message = C::UploadChunk{unknown, 0, base64("x")};
          co_await session->sendControlMessage(std::move(message));
        }
        auto missing = co_await nextFileEvent<E::FileTransferFailed>();
        EXPECT_EQ(missing.code, TransferErrorCode::notFound);
        ZanvoControlClientMessage stray = C::DownloadAck{unknown, 3};  // ignored
        co_await session->sendControlMessage(std::move(stray));
        EXPECT_EQ(readFile(root / "keep.txt"), "committed before");
        // Neither failed upload may keep an entry in the shared service, where it would outlive
        // its transfer.
        auto counts = co_await service->counts();
        EXPECT_EQ(counts.uploads, 0u);
      }(),
      60s);
}

// Sends a cancellation before the ID has been used, then an upload and a listing under that ID.
// The host must remember the cancellation and drop both in silence.
TEST_F(HostileTransferPeer, CancelledIDsAreIgnoredWithoutAnAnswer) {
  makeHost(FileTransferPolicy::readWrite);
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = co_await connectViewer();
        const uuid id = newID();
        {
          ZanvoControlClientMessage message = C::CancelTransfer{id};
          co_await session->sendControlMessage(std::move(message));
        }
        // A complete and correct upload of one byte with the right digest. If the host accepted
        // it, late.txt would exist at the end.
        FileUploadMetadata metadata{id, "late.txt", 1, 1, sha256("x"), UploadConflictPolicy::replace, 8};
        {
          ZanvoControlClientMessage message = C::UploadStart{metadata};
          co_await session->sendControlMessage(std::move(message));
        }
        {
          ZanvoControlClientMessage message = C::UploadChunk{id, 0, base64("x")};
          co_await session->sendControlMessage(std::move(message));
        }
        {
          ZanvoControlClientMessage message = C::ListDirectory{id, "", std::nullopt, std::nullopt};
          co_await session->sendControlMessage(std::move(message));
        }
        // Answered in order: a listing under a fresh ID comes first.
        const uuid fresh = newID();
        {
          ZanvoControlClientMessage message = C::ListDirectory{fresh, "", std::nullopt, std::nullopt};
          co_await session->sendControlMessage(std::move(message));
        }
        auto listed = co_await nextFileEvent<E::DirectoryListed>();
        // The listing under the cancelled ID was sent first, so an answer to it would have come
        // before this one and failed on the ID.
        EXPECT_EQ(listed.requestID, fresh);
        EXPECT_FALSE(std::filesystem::exists(root / "late.txt"));
      }(),
      60s);
}

TEST_F(HostileTransferPeer, AFloodOfQueuedJobsEndsTheSession) {
  makeHost(FileTransferPolicy::readWrite);
  // A first listing that keeps the queue busy while the flood arrives.
  for (int i = 0; i < 20000; ++i) writeFile(root / "many" / ("f" + std::to_string(i)), "");
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = co_await connectViewer();
        {
          // A new ID and no cursor make this a full enumeration, which takes the viewer's one
          // place and gives the host a folder of 20000 files to go through.
          ZanvoControlClientMessage message = C::ListDirectory{newID(), "many", std::nullopt, 1};
          co_await session->sendControlMessage(std::move(message));
        }
        // Pages of a listing, each queued: a second full listing would be
        // refused at once while the first is in flight.
        const std::string cursor = "00000000-0000-0000-0000-000000000000:1";
        // Each request has an ID of its own and needs no answer before the next is sent, so they
        // gather behind the running enumeration until the host's queue is full.
        for (int i = 0; i < 120; ++i) {
          try {
            {
              ZanvoControlClientMessage message = C::ListDirectory{newID(), "many", cursor, 1};
              co_await session->sendControlMessage(std::move(message));
            }
          } catch (const std::exception&) {
            break;  // the host has hung up
          }
        }
        std::optional<std::string> reason;
        for (;;) {
          // Taken from the host's own events, as it is the host that ends the session here; events
          // before the disconnect are skipped.
          ZanvoServerEvent event = co_await hostEvents.pop(20s, "the viewer's disconnect");
          if (const auto* gone = event.as<ZanvoServerEvent::ClientDisconnected>()) {
            reason = gone->reason;
            break;
          }
        }
        EXPECT_EQ(reason, "File I/O error: File receiver queue overflow");
      }(),
      60s);
}

}  // namespace
}  // namespace zanvo::testing
