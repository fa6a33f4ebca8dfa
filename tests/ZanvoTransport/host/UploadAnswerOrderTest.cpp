// The host's answers to a viewer's upload chunks, read off the wire by a
// scripted viewer over real TLS: the host writes the next chunk while the
// answer to the one before is still being sent, so the answers must still
// leave one per chunk, in chunk order, each failure after the answers
// before it, all of them ahead of the reply to a fence sent after the
// chunks, and a viewer that hangs up in the middle must leave nothing behind.
#include "HostTestSupport.hpp"

#include "ZanvoRFB/RFBFenceFlags.hpp"
#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoRelayProtocol/ZanvoControlClientMessage.hpp"
#include "ZanvoRelayProtocol/ZanvoControlCodec.hpp"
#include "ZanvoTransport/files/FileDigest.hpp"
#include "ZanvoTransport/files/FileTransferService.hpp"
#include "support/TestEnvironment.hpp"

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zanvo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestHost;
using testing::TestViewer;
using E = ZanvoServerEvent;
using S = ZanvoControlServerMessage;
using V = ZanvoControlClientMessage;

constexpr std::size_t chunkBytes = 65536;

Bytes pattern(std::size_t count, uint32_t seed) {
  Bytes out(count);
  for (auto& byte : out) {
    seed = seed * 1664525u + 1013904223u;
    byte = uint8_t(seed >> 24);
  }
  return out;
}

std::string digestOf(const Bytes& bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finishHex();
}

/// What the viewer read: each control answer (or the fence's reply) in order.
struct Answer {
  std::string what;  // "ack 3", "ack 15 completed up.bin", "error <message>", "fence"
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& a) { return out << a.what; }

struct UploadRig {
  UploadRig() : host(loop), viewer(loop) {
    fs::create_directories(root);
    service = std::make_shared<FileTransferService>(disk.get_executor(), root, FileTransferPolicy::readWrite);
    host.listener->setFileTransferService(service);
    host.start();
    host.trust(viewer.identity->fingerprint());
    loop.run(viewer.join(host.port));
    EXPECT_TRUE(host.waitUntil([&] { return !host.eventsOf<E::ClientConnected>().empty(); }));
  }

  /// Sends `uploadStart` for `total` bytes and the chunks of `content` with
  /// the given indexes back to back, without waiting for any answer, then a
  /// fence that asks for a reply.
  void sendUpload(boost::uuids::uuid id, const Bytes& content, const std::vector<uint32_t>& indexes,
                  uint32_t totalChunks) {
    loop.run(
        [&]() -> asio::awaitable<void> {
          FileUploadMetadata metadata{id, "up.bin", int64_t(content.size()), totalChunks, digestOf(content),
                                      UploadConflictPolicy::replace, 8};
          const V start = V::UploadStart{metadata};
          co_await viewer.sendControl(start);
          for (uint32_t index : indexes) {
            const std::size_t from = std::size_t{index} * chunkBytes;
            const ByteView piece = ByteView(content).subspan(from, std::min(chunkBytes, content.size() - from));
            const V chunk = V::UploadChunk{id, index, StrictBase64::encode(piece)};
            co_await viewer.sendControl(chunk);
          }
          RFBClientMessage fence = RFBClientMessage::ClientFence{RFBFenceFlags::request, Bytes{'F'}};
          co_await viewer.send(std::move(fence));
        }(),
        30s);
  }

  /// The answers up to the fence's reply.
  std::vector<Answer> answersUntilFence() {
    std::vector<Answer> answers;
    loop.run(
        [&]() -> asio::awaitable<void> {
          for (;;) {
            RFBServerMessage message = co_await viewer.nextWhere([](const RFBServerMessage& m) {
              return m.is<RFBServerMessage::ZanvoControl>() || m.is<RFBServerMessage::ServerFence>();
            });
            if (const auto* fence = message.as<RFBServerMessage::ServerFence>()) {
              if (fence->payload == Bytes{'F'}) {
                answers.push_back({"fence"});
                co_return;
              }
              continue;  // the host's own fences after its frames
            }
            const S control =
                ZanvoControlCodec::decode<S>(message.as<RFBServerMessage::ZanvoControl>()->payload);
            if (const auto* ack = std::get_if<S::UploadAck>(&control.value)) {
              std::string what = "ack " + std::to_string(ack->chunkIndex);
              if (ack->completed) what += " completed " + ack->resolvedRelativePath.value_or("?");
              answers.push_back({what});
            } else if (const auto* error = std::get_if<S::TransferError>(&control.value)) {
              answers.push_back({"error " + error->message});
            }
          }
        }(),
        60s);
    return answers;
  }

  std::vector<std::string> stagingFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".pellimor-upload-")) names.push_back(name);
    }
    return names;
  }

  IoContextMainActor loop;
  testing::TemporaryDirectory temp;
  fs::path root = temp.path() / "shared";
  // Destroyed after the host, whose sessions still hand the service work
  // when they close.
  asio::thread_pool disk{2};
  std::shared_ptr<FileTransferService> service;
  TestHost host;
  TestViewer viewer;
  boost::uuids::random_generator random;
};

TEST(UploadAnswerOrder, EveryChunkIsAnsweredInOrderAndBeforeTheFenceThatFollows) {
  UploadRig rig;
  struct Case {
    const char* what;
    uint32_t totalChunks;
    std::vector<uint32_t> sent;
    std::vector<std::string> answers;  // before the fence
    bool committed;
  };
  std::vector<std::string> all;
  for (uint32_t i = 0; i < 15; ++i) all.push_back("ack " + std::to_string(i));
  all.push_back("ack 15 completed up.bin");
  std::vector<uint32_t> sixteen;
  for (uint32_t i = 0; i < 16; ++i) sixteen.push_back(i);
  const std::vector<Case> cases{
      {"sixteen chunks back to back", 16, sixteen, all, true},
      {"a chunk out of order after two good ones",
       4,
       {0, 1, 3, 2},
       {"ack 0", "ack 1", "error Unexpected upload chunk index 3 (expected 2)",
        "error No active file transfer with ID "},
       false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(rig.root / "up.bin", ec);
    const auto id = rig.random();
    const Bytes content = pattern(std::size_t{c.totalChunks} * chunkBytes - 1000, c.totalChunks);
    rig.sendUpload(id, content, c.sent, c.totalChunks);
    std::vector<Answer> answers = rig.answersUntilFence();
    ASSERT_FALSE(answers.empty()) << c.what;
    EXPECT_EQ(answers.back(), Answer{"fence"}) << c.what;
    answers.pop_back();
    ASSERT_EQ(answers.size(), c.answers.size()) << c.what;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      // An error's text may end in the transfer's ID.
      EXPECT_TRUE(answers[i].what.starts_with(c.answers[i])) << c.what << ": " << answers[i].what;
    }
    EXPECT_EQ(fs::exists(rig.root / "up.bin"), c.committed) << c.what;
    if (c.committed) {
      std::ifstream in(rig.root / "up.bin", std::ios::binary);
      const Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(stored == content) << c.what;
    }
    EXPECT_TRUE(rig.stagingFiles().empty()) << c.what;
  }
}

TEST(UploadAnswerOrder, AViewerThatHangsUpMidUploadLeavesNoStagingFile) {
  UploadRig rig;
  const auto id = rig.random();
  const Bytes content = pattern(32 * chunkBytes, 9);
  std::vector<uint32_t> half;
  for (uint32_t i = 0; i < 16; ++i) half.push_back(i);
  rig.sendUpload(id, content, half, 32);
  // Gone while chunks are being written and answered.
  rig.loop.run(rig.viewer.close());
  EXPECT_TRUE(rig.host.waitUntil([&] { return !rig.host.eventsOf<E::ClientDisconnected>().empty(); }, 20s));
  EXPECT_TRUE(rig.host.waitUntilNothingLeft());
  EXPECT_TRUE(rig.host.waitUntil(
      [&] {
        auto counts = rig.loop.run(rig.service->counts());
        return counts.uploads == 0 && rig.stagingFiles().empty();
      },
      20s));
  EXPECT_FALSE(fs::exists(rig.root / "up.bin"));
}

}  // namespace
}  // namespace zanvo
