// File transfer against peers that misbehave: a scripted host that sends
// corrupt or out-of-order chunks, stops acknowledging, or never confirms a
// commit; a viewer session that is cancelled or ends while an upload waits;
// and a hostile viewer that sends corrupt chunks and floods the host's queue.
#include "TransferTestSupport.hpp"
#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoRelayProtocol/ZanvoControlCodec.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/files/FileDigest.hpp"

namespace zanvo::testing {
namespace {

namespace asio = boost::asio;
using E = ZanvoClientSessionEvent;
using M = ZanvoControlServerMessage;
using C = ZanvoControlClientMessage;
using uuid = boost::uuids::uuid;

class HostileTransferPeer : public TransferFixture {
 protected:
  ZanvoHello creditHello() {
    ZanvoHello hello = host.makeHello();
    hello.capabilities.fileTransferCredits = true;
    hello.capabilities.fileTransfer = FileTransferPolicy::readWrite;
    return hello;
  }
  static asio::awaitable<void> hostSend(HostRFB& rfb, ZanvoControlServerMessage message) {
    RFBServerMessage wire = RFBServerMessage::ZanvoControl{ZanvoControlCodec::encode(message)};
    co_await rfb.sendMessage(std::move(wire));
  }
  /// The viewer's next control message, skipping its other messages.
  static asio::awaitable<C> nextViewerControl(HostRFB& rfb, std::chrono::steady_clock::duration limit = 10s) {
    std::optional<C> found;
    while (!found) {
      RFBServerEvent event = co_await rfb.nextInput(limit);
      if (const auto* control = event.as<RFBServerEvent::ZanvoControl>()) {
        found = ZanvoControlCodec::decode<C>(control->payload);
      }
    }
    co_return std::move(*found);
  }
  /// True when the viewer sends no control message within `quiet`.
  static asio::awaitable<bool> viewerStaysQuiet(HostRFB& rfb, std::chrono::steady_clock::duration quiet) {
    try {
      C message = co_await nextViewerControl(rfb, quiet);
      ADD_FAILURE() << "the viewer sent " << message.caseName();
      co_return false;
    } catch (const std::runtime_error&) {
      co_return true;
    }
  }
  bool stagingEmpty() const {
    for (const auto& folder : folderNames(staging)) {
      if (!folderNames(staging / folder).empty()) return false;
    }
    return true;
  }
  /// Runs the upload of `local` in a task of its own.
  Task startUpload(std::shared_ptr<ZanvoClientSession> session, std::filesystem::path local, uuid id) {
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

TEST_F(HostileTransferPeer, BadDownloadChunksFailTheDownloadAndDropWhatFollows) {
  const std::string content = patternBytes(65536 * 3, 21);
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, std::string>> chunks;  // the second one is bad
    std::string message;
    TransferErrorCode code;
  };
  const std::vector<Case> cases{
      {"corrupt base64",
       {{0, base64(content.substr(0, 65536))}, {1, "@@@@"}, {2, base64(content.substr(131072))}},
       "File I/O error: Corrupt base64 chunk in download", TransferErrorCode::ioFailure},
      {"out of order",
       {{0, base64(content.substr(0, 65536))}, {2, base64(content.substr(131072))}, {1, base64(content.substr(65536, 65536))}},
       "Unexpected upload chunk index 2 (expected 1)", TransferErrorCode::integrityMismatch},
  };
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = creditHello();
        Link link = co_await connectScripted(hello);
        for (const auto& c : cases) {
          const uuid transferID = newID(), requestID = newID();
          FileDownloadMetadata metadata{transferID, requestID, "f.bin", int64_t(content.size()), 3, sha256(content)};
          {
            ZanvoControlServerMessage message = M::DownloadStart{metadata};
            co_await hostSend(*link.rfb, std::move(message));
          }
          for (const auto& [index, text] : c.chunks) {
            ZanvoControlServerMessage chunk = M::DownloadChunk{transferID, index, text};
            co_await hostSend(*link.rfb, std::move(chunk));
          }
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

class DownloadAcknowledgements : public HostileTransferPeer, public ::testing::WithParamInterface<bool> {};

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
          EXPECT_EQ(progressed.progress.isCommitted, i == 2);
          if (credits) {
            C ack = co_await nextViewerControl(*link.rfb);
            const auto* acked = std::get_if<C::DownloadAck>(&ack.value);
            CO_REQUIRE(acked && acked->transferID == transferID);
            EXPECT_EQ(acked->chunkIndex, i);
          }
          releaseGate();
          co_await sleepFor(1ms);
          gateReleasedForTesting(false);
        }
        if (!credits) {
          const bool quiet = co_await viewerStaysQuiet(*link.rfb, 200ms);
          EXPECT_TRUE(quiet) << "acknowledged without credits";
        }
        auto done = co_await nextFileEvent<E::FileDownloadCompleted>();
        EXPECT_EQ(readFile(done.download.fileURL), content);
      }(),
      30s);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutCredits, DownloadAcknowledgements, ::testing::Bool());

TEST_F(HostileTransferPeer, AHostThatFloodsTheViewersQueueEndsTheSession) {
  // The viewer model takes its time over the download's first event; the
  // host keeps sending chunks regardless of any window.
  gate = [](const E& event) { return event.is<E::FileTransferProgressed>(); };
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = creditHello();
        Link link = co_await connectScripted(hello);
        const uuid transferID = newID();
        const std::string content = patternBytes(65536 * 50, 25);
        {
          ZanvoControlServerMessage start = M::DownloadStart{
              FileDownloadMetadata{transferID, newID(), "f.bin", int64_t(content.size()), 50, sha256(content)}};
          co_await hostSend(*link.rfb, std::move(start));
        }
        co_await nextFileEvent<E::FileTransferProgressed>();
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
        releaseGate();
        co_await sleepFor(50ms);
        EXPECT_TRUE(stagingEmpty());
      }(),
      30s);
}

TEST_F(HostileTransferPeer, AHostThatNeverConfirmsTheCommitFailsTheUploadAndHearsNothingMore) {
  timing.uploadCompletionTimeout = 300ms;
  writeFile(temp.path() / "up.bin", "tiny");
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = creditHello();
        Link link = co_await connectScripted(hello);
        const uuid id = newID();
        Task upload = startUpload(link.session, temp.path() / "up.bin", id);
        for (int i = 0; i < 3; ++i) co_await nextFileEvent<E::FileTransferProgressed>();
        C start = co_await nextViewerControl(*link.rfb);
        C chunk = co_await nextViewerControl(*link.rfb);
        const auto* announced = std::get_if<C::UploadStart>(&start.value);
        CO_REQUIRE(announced && announced->metadata.totalChunks == 1 && announced->metadata.acknowledgementWindow == 8);
        EXPECT_EQ(announced->metadata.sha256Hex, sha256("tiny"));
        CO_REQUIRE(std::holds_alternative<C::UploadChunk>(chunk.value));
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
        const bool quiet = co_await viewerStaysQuiet(*link.rfb, 300ms);
        EXPECT_TRUE(quiet);
        EXPECT_TRUE(std::none_of(events.pendingEvents().begin(), events.pendingEvents().end(),
                                 [](const E& e) { return e.is<E::FileUploadCompleted>(); }));
      }(),
      60s);
}

TEST_F(HostileTransferPeer, AHostThatStopsAcknowledgingGetsEightChunksAndACancellation) {
  timing.fileCreditTimeout = 300ms;
  writeFile(temp.path() / "up.bin", patternBytes(65536 * 10, 22));
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = creditHello();
        Link link = co_await connectScripted(hello);
        const uuid id = newID();
        Task upload = startUpload(link.session, temp.path() / "up.bin", id);
        std::vector<std::string> seen;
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

TEST_P(UploadEndedWhileWaiting, NeverReportsSuccessWithoutTheCommit) {
  const bool stopSession = GetParam();
  writeFile(temp.path() / "up.bin", "abc");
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
        if (stopSession) {
          co_await link.session->stop();
        } else {
          co_await link.session->cancelTransfer(id);
        }
        releaseGate();
        co_await upload.wait();
        CO_REQUIRE(upload.error());
        if (stopSession) {
          expectFailure(upload, TransportError::connectionClosed());
        } else {
          EXPECT_TRUE(Task::isCancellation(upload.error()));
        }
      }(),
      30s);
}

INSTANTIATE_TEST_SUITE_P(CancelledOrStopped, UploadEndedWhileWaiting, ::testing::Bool());

TEST_F(HostileTransferPeer, CorruptUploadChunksAreRefusedAndLeaveNothingBehind) {
  makeHost(FileTransferPolicy::readWrite);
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
          ZanvoControlClientMessage message = C::UploadChunk{id, 1, "not base64"};
          co_await session->sendControlMessage(std::move(message));
        }
        {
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
        for (const auto& name : folderNames(root)) EXPECT_FALSE(name.starts_with(".pellimor-upload-")) << name;

        // Chunks out of order and an unknown transfer.
        const uuid second = newID();
        metadata.transferID = second;
        {
          ZanvoControlClientMessage message = C::UploadStart{metadata};
          co_await session->sendControlMessage(std::move(message));
        }
        {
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
        auto counts = co_await service->counts();
        EXPECT_EQ(counts.uploads, 0u);
      }(),
      60s);
}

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
          ZanvoControlClientMessage message = C::ListDirectory{newID(), "many", std::nullopt, 1};
          co_await session->sendControlMessage(std::move(message));
        }
        for (int i = 0; i < 120; ++i) {
          try {
            {
              ZanvoControlClientMessage message = C::ListDirectory{newID(), "many", std::nullopt, 1};
              co_await session->sendControlMessage(std::move(message));
            }
          } catch (const std::exception&) {
            break;  // the host has hung up
          }
        }
        std::optional<std::string> reason;
        for (;;) {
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
