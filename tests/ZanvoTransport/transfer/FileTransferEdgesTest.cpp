// File transfer at its edges: an upload without an acknowledgement window end
// to end, the host's and the viewer's bounded sets of ended transfer IDs, and
// an upload asked for on the VeNCrypt road.
#include "TransferTestSupport.hpp"
#include "ZanvoTransport/files/FileTransferError.hpp"

namespace zanvo::testing {
namespace {

namespace asio = boost::asio;
using E = ZanvoClientSessionEvent;
using C = ZanvoControlClientMessage;
using uuid = boost::uuids::uuid;

class FileTransferEdges : public TransferFixture {
 protected:
  /// A host whose hello offers no acknowledgement window, as an older host
  /// does: the viewer uploads without one and the host takes the stream's
  /// own pace.
  void makeHostWithoutCredits() {
    service = std::make_shared<FileTransferService>(disk.get_executor(), root, FileTransferPolicy::readWrite);
    ServerCapabilities capabilities = ServerCapabilities::currentHost(
        true, ClipboardPolicy::bidirectional, false, FileTransferPolicy::readWrite,
        {DisplayDescriptor{1, "Main", 64, 64, 0, 0}}, 1);
    capabilities.fileTransferCredits = false;
    listener = ZanvoServerListener::create(loop.executor(), cpu.get_executor(), host.identity(), host.trustStore(),
                                           "Transfer Host", capabilities, ClipboardPolicy::bidirectional,
                                           listenerTimings);
    listener->setFileTransferService(service);
  }
  // Messages are built in named locals before they are awaited: g++ 12 can
  // free a temporary of a co_await expression twice.
  static asio::awaitable<void> cancel(std::shared_ptr<ZanvoClientSession> session, uuid id) {
    ZanvoControlClientMessage message = C::CancelTransfer{id};
    co_await session->sendControlMessage(std::move(message));
  }
  /// The viewer's ended transfer IDs, read on its strand.
  static asio::awaitable<std::set<uuid>> terminalIDs(std::shared_ptr<ZanvoClientSession> session) {
    auto read = [](std::shared_ptr<ZanvoClientSession> s) -> asio::awaitable<std::set<uuid>> {
      co_return s->terminalTransferIDs();
    };
    auto strand = session->strand();
    std::set<uuid> ids = co_await asio::co_spawn(strand, read(std::move(session)), asio::use_awaitable);
    co_return ids;
  }
  static asio::awaitable<void> list(std::shared_ptr<ZanvoClientSession> session, uuid requestID) {
    ZanvoControlClientMessage message = C::ListDirectory{requestID, "", std::nullopt, std::nullopt};
    co_await session->sendControlMessage(std::move(message));
  }
};

TEST_F(FileTransferEdges, UploadsWithoutAnAcknowledgementWindowArriveCommitted) {
  makeHostWithoutCredits();
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = co_await connectViewer();
        CO_REQUIRE(session->activeHello() && !session->activeHello()->capabilities.fileTransferCredits);
        // More chunks than any window, then a second upload on the same session.
        for (const std::size_t size : {std::size_t(20 * 65536 + 7), std::size_t(3)}) {
          const std::string content = patternBytes(size, uint32_t(size));
          const std::string name = "plain-" + std::to_string(size) + ".bin";
          writeFile(temp.path() / "local" / name, content);
          const uuid id = newID();
          std::filesystem::path local = temp.path() / "local" / name;
          std::string remote = name;
          co_await session->uploadFile(std::move(local), std::move(remote), id, UploadConflictPolicy::failIfExists);
          EXPECT_EQ(readFile(root / name), content) << size;
          auto progress = co_await progressUntilCommitted();
          CO_REQUIRE(!progress.empty());
          EXPECT_EQ(progress.back().bytesTransferred, int64_t(size));
          auto uploaded = co_await nextFileEvent<E::FileUploadCompleted>();
          EXPECT_EQ(uploaded, (E::FileUploadCompleted{id, name, name}));
          const std::string started = co_await nextAudit();
          const std::string committed = co_await nextAudit();
          EXPECT_EQ(started, "File upload started: " + name + " (" + std::to_string(size) + " bytes)");
          EXPECT_EQ(committed, "File upload verified (SHA-256) and committed: " + name);
        }
      }(),
      60s);
}

// The host remembers at most 256 cancelled IDs: the 256th is still refused,
// and the 257th empties the set before it is added.
TEST_F(FileTransferEdges, TheHostForgetsCancelledIDsOnlyOnceItHoldsTwoHundredAndFiftySix) {
  makeHost(FileTransferPolicy::readWrite);
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = co_await connectViewer();
        std::vector<uuid> cancelled;
        for (int i = 0; i < 256; ++i) {
          cancelled.push_back(newID());
          co_await cancel(session, cancelled.back());
        }
        // Every one of the 256 is still ignored: the listing under a fresh
        // ID is the first answer.
        co_await list(session, cancelled.front());
        co_await list(session, cancelled.back());
        const uuid fresh = newID();
        co_await list(session, fresh);
        auto listed = co_await nextFileEvent<E::DirectoryListed>();
        EXPECT_EQ(listed.requestID, fresh);

        // One more: the old ones are forgotten, the newest is not.
        const uuid newest = newID();
        co_await cancel(session, newest);
        co_await list(session, newest);
        co_await list(session, cancelled.front());
        listed = co_await nextFileEvent<E::DirectoryListed>();
        EXPECT_EQ(listed.requestID, cancelled.front());
        const uuid marker = newID();
        co_await list(session, marker);
        listed = co_await nextFileEvent<E::DirectoryListed>();
        EXPECT_EQ(listed.requestID, marker) << "a cancelled ID was answered";
      }(),
      60s);
}

// The viewer keeps at most 257 ended transfers: the 258th empties the set
// before it is added.
TEST_F(FileTransferEdges, TheViewersEndedTransferIDsAreBoundedAtTwoHundredAndFiftySeven) {
  makeHost(FileTransferPolicy::readWrite);
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = co_await connectViewer();
        std::vector<uuid> ended;
        for (int i = 0; i < 257; ++i) {
          ended.push_back(newID());
          co_await session->cancelTransfer(ended.back());
        }
        auto terminal = co_await terminalIDs(session);
        EXPECT_EQ(terminal.size(), 257u);
        EXPECT_EQ(terminal.count(ended.front()), 1u);
        const uuid one = newID();
        co_await session->cancelTransfer(one);
        terminal = co_await terminalIDs(session);
        EXPECT_EQ(terminal, std::set<uuid>{one});
      }(),
      60s);
}

TEST_F(FileTransferEdges, AnUploadOnTheVeNCryptRoadFailsBeforeAnythingIsSent) {
  makeHost(FileTransferPolicy::readWrite);
  loop.run(
      [&]() -> asio::awaitable<void> {
        VeNCryptApprovalHandler approve = [](VeNCryptApprovalRequest) -> asio::awaitable<bool> { co_return true; };
        const uint16_t port = co_await listener->startVeNCryptListener(0, approve);
        auto session = makeSession();
        ApprovalHandler trustHost = [](PairingChallenge) -> asio::awaitable<bool> { co_return true; };
        NetworkEndpoint endpoint{NetworkEndpoint::HostPort{"127.0.0.1", port}};
        std::string name = "Host";
        ZanvoClientEventCallback callback = events.callback();
        co_await session->connectVeNCrypt(endpoint, std::move(name), trustHost, std::move(callback));
        co_await events.nextOf<E::Connected>();
        writeFile(temp.path() / "local" / "up.txt", "content");
        std::string failure;
        try {
          std::filesystem::path local = temp.path() / "local" / "up.txt";
          std::string remote = "up.txt";
          co_await session->uploadFile(std::move(local), std::move(remote), newID(), UploadConflictPolicy::replace);
          failure = "succeeded";
        } catch (const FileTransferError& e) {
          EXPECT_EQ(e.kind(), FileTransferError::Kind::policyDenied);
          failure = e.text();
        }
        EXPECT_EQ(failure, "File transfer requires an active native Pellimor connection");
        EXPECT_TRUE(folderNames(root).empty());
        EXPECT_FALSE(session->isStopped()) << "the session goes on";
        co_await session->stop();
      }(),
      60s);
}

}  // namespace
}  // namespace zanvo::testing
