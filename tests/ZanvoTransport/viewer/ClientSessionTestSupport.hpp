#pragma once

#include "ViewerTestHost.hpp"
#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <memory>

/// ASSERT_* cannot be used in a coroutine (it returns); this stops the
/// coroutine with an exception that fails the test instead.
#define CO_REQUIRE(condition)                                                                   \
  do {                                                                                          \
    if (!(condition)) throw std::runtime_error("requirement failed: " #condition);              \
  } while (false)

namespace zanvo::testing {

/// A stream that records what the session asks of it and passes everything
/// on to a real stream: the size of every write and every heartbeat switch.
class RecordingStream final : public ZanvoStreamIO {
 public:
  explicit RecordingStream(std::shared_ptr<ZanvoStreamIO> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<void> send(Bytes data) override;
  boost::asio::awaitable<Bytes> receiveChunk(std::size_t maxBytes) override { return inner_->receiveChunk(maxBytes); }
  boost::asio::awaitable<Bytes> receiveExact(std::size_t count) override { return inner_->receiveExact(count); }
  boost::asio::awaitable<Bytes> drainStaging() override { return inner_->drainStaging(); }
  boost::asio::awaitable<void> setHeartbeatSuspended(bool suspended) override;
  boost::asio::awaitable<void> close() override { return inner_->close(); }
  boost::asio::any_io_executor executor() const override { return inner_->executor(); }

  std::vector<std::size_t> writes;
  std::vector<bool> heartbeatSuspensions;

 private:
  std::shared_ptr<ZanvoStreamIO> inner_;
};

/// One viewer session against one scripted host over loopback TLS, with
/// decoding on a CPU pool of its own.
class ClientSessionFixture : public ::testing::Test {
 protected:
  struct Link {
    std::shared_ptr<ZanvoClientSession> session;
    std::unique_ptr<HostRFB> rfb;
    std::shared_ptr<ZanvoConnectionIO> hostIO;
    ZanvoClientAck ack;
  };

  ~ClientSessionFixture() override;

  std::shared_ptr<ZanvoClientSession> makeSession(ClipboardPolicy requested = ClipboardPolicy::bidirectional);

  /// Pairs both ends, connects, exchanges hello and acknowledgement, and runs
  /// the RFB handshake up to the viewer's first update request; the
  /// `connected` event has been checked and taken.
  boost::asio::awaitable<Link> connect(ZanvoHello hello, RFBServerInit serverInit,
                                       ClipboardPolicy requested = ClipboardPolicy::bidirectional);

  /// As `connect`, but the viewer's TLS stream is opened here and handed to
  /// the session wrapped in a `RecordingStream` (the established-stream road).
  boost::asio::awaitable<Link> connectRecorded(ZanvoHello hello, RFBServerInit serverInit,
                                               std::shared_ptr<RecordingStream>* recorded,
                                               ClipboardPolicy requested = ClipboardPolicy::bidirectional);

  /// Whether the scripted host of the next `connect` offers continuous updates.
  bool hostAnnouncesContinuousUpdates = true;

  /// The host's side of `connect` before RFB: accept, hello, acknowledgement.
  static boost::asio::awaitable<void> hostHandshake(ScriptedHost* host, ZanvoHello hello, Link* link);

  static RFBServerInit serverInit(uint16_t width, uint16_t height, std::string name = "Test Desktop") {
    return RFBServerInit{width, height, RFBPixelFormat::bgrx32LittleEndian, std::move(name)};
  }

  // The pool outlives the loop: work still queued on the loop when it goes
  // may hold decode workers, whose strands live on the pool.
  boost::asio::thread_pool cpu{2};
  IoContextMainActor loop;
  std::shared_ptr<const DeviceIdentity> viewerIdentity = DeviceIdentityStore::createEphemeral("Test Viewer");
  std::shared_ptr<TrustStore> viewerTrust = std::make_shared<TrustStore>(loop.executor(), std::nullopt);
  ScriptedHost host{loop.executor()};
  EventRecorder events{loop.executor()};
  ZanvoClientSession::Timing timing;
  /// Given to every session made from now on (the decode worker's clock).
  ClientFrameDecodeWorker::Clock decodeClockForSessions;
  std::vector<std::shared_ptr<ZanvoClientSession>> sessions;
};

}  // namespace zanvo::testing
