/*
 * Drives pairs of relay session streams end to end through a relay double. The fixture registers a
 * session and joins it, and each test then opens a server or viewer stream whose cipher shares the
 * session's keys and fingerprints. Everything asynchronous runs on the fixture's one loop: plain
 * test code enters it with run, and coroutine bodies await several operations in turn. The tests
 * cover framing, sealing, closing, cancellation, heartbeats and the gate that holds back session
 * bytes until authentication. Streams must be marked authenticated before ordinary sends and
 * receives, which the fixture's helpers do.
 */
#include "ZanvoRelayProtocol/RelayCryptoError.hpp"
#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/RelayServiceTLS.hpp"
#include "ZanvoTransport/RendezvousClient.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/ZanvoRelaySessionIO.hpp"
#include "support/relay/RelayServiceDouble.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RelayServiceDouble;
using Clock = std::chrono::steady_clock;

Bytes pattern(std::size_t size, uint8_t seed) {
  Bytes bytes(size);
  // The product repeats every 256 bytes, so the shifted term adds one per 512 bytes to tell
  // distant blocks apart. With seed 3, index 0 gives 3, index 1 gives 34 and index 512 gives 4.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
  return bytes;
}

// Consecutive byte values; coroutines avoid braced lists, whose backing
// arrays g++ 12 cannot place in a coroutine frame.
Bytes seq(uint8_t first, std::size_t count) {
  Bytes bytes(count);
  // Values wrap past 255; seq(4, 5) is 4, 5, 6, 7, 8.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// Catches whatever the body throws and hands it back as a pointer, so a test can go on using the
// stream after the failure. A body that ends normally gives null.
template <class F>
std::exception_ptr failureOf(F&& body) {
  try {
    body();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Rethrows the stored exception to reach its text. Null becomes "no error", so an operation that
// wrongly succeeds shows up as a text mismatch.
std::string textOf(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
  return "no error";
}

// g++ 12 cannot copy gtest's string-literal arguments into a coroutine
// frame, so coroutines check through these plain functions.
template <class A, class B>
void expectSame(const A& actual, const B& expected, int line) {
  // The caller passes its own __LINE__, since gtest would otherwise report only this line for
  // every coroutine check.
  EXPECT_EQ(actual, expected) << "line " << line;
}
void expectTrue(bool value, int line) { EXPECT_TRUE(value) << "line " << line; }

/// A relay session registered and joined on the double, with both ends'
/// ciphers; streams are made on demand.
class RelaySessionIOTest : public ::testing::Test {
 protected:
  RelaySessionIOTest() {
    // The anchors must be in place before the registration below, which already connects to the
    // double over TLS.
    RelayServiceTLS::useTrustAnchors(relay_.caCertificatePEM());
    RelayRegistrationParams reg;
    reg.baseURL = relay_.baseURL();
    reg.serverFingerprint = serverFingerprint_;
    reg.serverName = "Host";
    reg.capabilities.remoteInput = true;
    reg.serverEphemeralPublicKey.assign(serverKey_.publicKeyRaw().begin(), serverKey_.publicKeyRaw().end());
    // Registration comes first because the join needs the session code it returns.
    registered_ = loop_.run(RendezvousClient::registerSession(reg));
    RelayJoinParams join;
    join.baseURL = relay_.baseURL();
    join.sessionCode = registered_.sessionCode;
    join.viewerFingerprint = viewerFingerprint_;
    join.viewerName = "Viewer";
    join.viewerEphemeralPublicKey.assign(viewerKey_.publicKeyRaw().begin(), viewerKey_.publicKeyRaw().end());
    joined_ = loop_.run(RendezvousClient::joinSession(join));
  }
  ~RelaySessionIOTest() override {
    // Streams are closed while the loop and the relay still exist. Some tests have closed theirs
    // already, so this relies on close being repeatable.
    for (auto& stream : streams_) loop_.run(stream->close());
    // The trust setting is static, so without this reset it would carry over into tests that run
    // later in the same process.
    RelayServiceTLS::useSystemTrust();
  }

  std::shared_ptr<ZanvoRelaySessionIO> serverStream(RelayHeartbeatPolicy policy = {}) {
    auto url = RendezvousClient::makeWebSocketURL(relay_.baseURL(), registered_.sessionId, "server",
                                                  registered_.serverTicket);
    // Both ends pass the viewer's fingerprint before the server's; only the private key, the peer
    // key and the role change sides.
    RelaySessionCipher cipher(serverKey_, viewerKey_.publicKeyRaw(), viewerFingerprint_, serverFingerprint_,
                              SessionRole::server);
    return keep(ZanvoRelaySessionIO::make(loop_.executor(), url, registered_.sessionId, cipher, policy));
  }

  // The ticket override reaches only the URL, and the session id override reaches only the frames.
  // A test can thus spoil one of them while the socket address and keys stay right.
  std::shared_ptr<ZanvoRelaySessionIO> viewerStream(RelayHeartbeatPolicy policy = {},
                                                    std::optional<std::string> ticket = {},
                                                    std::optional<std::string> sessionIdForFrames = {}) {
    auto url = RendezvousClient::makeWebSocketURL(relay_.baseURL(), joined_.sessionId, "viewer",
                                                  ticket.value_or(joined_.viewerTicket));
    // The server's key is taken from the join answer, not from serverKey_, so the key as passed on
    // by the relay is what has to work.
    auto serverKey = StrictBase64::decode(joined_.serverEphemeralPublicKeyBase64).value();
    RelaySessionCipher cipher(viewerKey_, serverKey, viewerFingerprint_, serverFingerprint_, SessionRole::viewer);
    return keep(ZanvoRelaySessionIO::make(loop_.executor(), url, sessionIdForFrames.value_or(joined_.sessionId),
                                          cipher, policy));
  }

  /// The stream as the sessions get it: past the relay authentication.
  std::shared_ptr<ZanvoRelaySessionIO> keep(std::shared_ptr<ZanvoRelaySessionIO> stream) {
    // The fixture shares ownership so that its destructor can close the stream even after the
    // test's own pointer is gone.
    streams_.push_back(stream);
    loop_.run(stream->markAuthenticated());
    return stream;
  }

  // Members are destroyed in reverse order, so the streams go before the loop, and the loop before
  // the relay. Keep that order when adding members.
  RelayServiceDouble relay_;
  IoContextMainActor loop_;
  DeviceFingerprint serverFingerprint_{std::string(64, 'c')};
  DeviceFingerprint viewerFingerprint_{std::string(64, 'd')};
  X25519PrivateKey serverKey_ = X25519PrivateKey::generate();
  X25519PrivateKey viewerKey_ = X25519PrivateKey::generate();
  RelayRegisteredSession registered_;
  RelayJoinedSession joined_;
  std::vector<std::shared_ptr<ZanvoRelaySessionIO>> streams_;
};

TEST_F(RelaySessionIOTest, CarriesBytesBothWaysInSealedChunksThatHideThePlaintext) {
  auto host = serverStream();
  auto viewer = viewerStream();
  const std::string marker = "PLAINTEXT-MARKER-7f3a";
  Bytes big = pattern(400000, 3);
  // Offset 1000 puts the marker well inside the first chunk, not across a boundary where the
  // search below could miss it.
  std::copy(marker.begin(), marker.end(), big.begin() + 1000);
  // The closure is called on the spot but lives until the whole statement ends, after run has
  // returned, so the coroutine may use its captured references throughout.
  loop_.run([&]() -> asio::awaitable<void> {
    co_await host->send(big);
    // One receiveExact has to gather all three frames of the send.
    auto got1 = co_await viewer->receiveExact(big.size());
    expectSame(got1, big, __LINE__);
    Bytes reply = bytesOf("RFB 003.008\n" + marker);
    co_await viewer->send(reply);
    auto got2 = co_await host->receiveExact(reply.size());
    expectSame(got2, reply, __LINE__);
  }());
  // 196608 + 196608 + 6784 bytes of plaintext, each with its tag, then the reply.
  EXPECT_EQ(relay_.forwardedMessageCount(), 4u);
  const Bytes seen = relay_.forwardedBytes();
  // The marker has 21 characters and the greeting before it 12, which makes 400000 + 48 + 33 + 16
  // = 400097. An exact match shows that a frame carries nothing beyond its ciphertext and tag.
  EXPECT_EQ(seen.size(), 400000u + 3 * 16 + marker.size() + 12 + 16);
  // std::search returns the end when nothing matches. The marker was sent in both directions, so
  // either one leaking would fail here.
  EXPECT_EQ(std::search(seen.begin(), seen.end(), marker.begin(), marker.end()), seen.end());
}

TEST_F(RelaySessionIOTest, ReceiveChunkReturnsAWholeFrameWhateverTheLimit) {
  auto host = serverStream();
  auto viewer = viewerStream();
  const Bytes frame = pattern(ZanvoRelaySessionIO::maxFramePlaintextBytes, 9);
  loop_.run([&]() -> asio::awaitable<void> {
    co_await host->send(Bytes());  // nothing leaves, no counter is used up
    co_await host->send(frame);
    // The limit of 65536 is a third of the 196608-byte frame, yet the frame arrives uncut.
    auto got3 = co_await viewer->receiveChunk(65536);
    expectSame(got3, frame, __LINE__);
  }());
  EXPECT_EQ(relay_.forwardedMessageCount(), 1u);
}

TEST_F(RelaySessionIOTest, ReceiveExactStagesTheRestOfAFrame) {
  auto host = serverStream();
  auto viewer = viewerStream();
  loop_.run([&]() -> asio::awaitable<void> {
    co_await host->send(seq(1, 3));
    co_await host->send(seq(4, 5));
    // Four bytes take the whole first frame (1, 2, 3) and one byte of the second; 5 to 8 stay
    // staged.
    auto got4 = co_await viewer->receiveExact(4);
    expectSame(got4, seq(1, 4), __LINE__);
    // Staged bytes come out together as well: a limit of 1 still yields all four.
    auto got5 = co_await viewer->receiveChunk(1);
    expectSame(got5, seq(5, 4), __LINE__);
    // Nothing more was sent, so a zero-length read must return at once instead of waiting for a
    // frame.
    auto none = co_await viewer->receiveExact(0);
    expectTrue(none.empty(), __LINE__);
  }());
}

TEST_F(RelaySessionIOTest, TextMessageFailsTheReaderAndClosesTheStream) {
  auto host = serverStream();
  auto viewer = viewerStream();
  loop_.run([&]() -> asio::awaitable<void> {
    // The round trip proves both sockets are up before the relay injects its own message.
    co_await host->send(seq(1, 1));
    (void)co_await viewer->receiveExact(1);
  }());
  relay_.sendTextTo("viewer", "hello");
  auto readFailure = failureOf([&] { loop_.run(viewer->receiveChunk(10)); });
  EXPECT_EQ(textOf(readFailure), "Network connection failed: Relay sent unexpected text WebSocket frame");
  // Only the reader sees the cause; a later operation finds the stream closed and gets the general
  // text.
  auto sendFailure = failureOf([&] { loop_.run(viewer->send(seq(1, 1))); });
  EXPECT_EQ(textOf(sendFailure), "Remote peer closed the connection");
}

TEST_F(RelaySessionIOTest, FramesSealedForAnotherSessionFailToOpen) {
  auto host = serverStream();
  // Ticket, URL and keys all match. Only the session id bound to the frames as associated data
  // differs, and that alone must make opening fail.
  auto viewer = viewerStream({}, {}, std::string("another-session"));
  loop_.run(host->send(seq(1, 3)));
  auto failure = failureOf([&] { loop_.run(viewer->receiveExact(3)); });
  EXPECT_EQ(textOf(failure), RelayCryptoError::decryptionFailed().what());
  EXPECT_EQ(textOf(failureOf([&] { loop_.run(viewer->receiveChunk(1)); })), "Remote peer closed the connection");
}

TEST_F(RelaySessionIOTest, ARefusedTicketFailsTheFirstOperations) {
  auto viewer = viewerStream({}, std::string("not-the-ticket"));
  // Making the stream and marking it authenticated succeed even with a bad ticket; the refusal
  // surfaces at the first operation.
  auto sendFailure = failureOf([&] { loop_.run(viewer->send(seq(1, 1))); });
  ASSERT_TRUE(sendFailure);
  // rfind at position 0 is a starts-with test. The rest of the text is left open and printed on a
  // mismatch.
  EXPECT_EQ(textOf(sendFailure).rfind("Network connection failed: ", 0), 0u) << textOf(sendFailure);
  EXPECT_EQ(relay_.refusedUpgrades(), 1u);
  EXPECT_EQ(textOf(failureOf([&] { loop_.run(viewer->receiveChunk(1)); })), "Remote peer closed the connection");
}

TEST_F(RelaySessionIOTest, ADroppedRelaySocketFailsTheWaitingReader) {
  auto host = serverStream();
  auto viewer = viewerStream();
  loop_.run([&]() -> asio::awaitable<void> {
    co_await host->send(seq(1, 1));
    (void)co_await viewer->receiveExact(1);
  }());
  // The drop needs its own thread because run blocks this one. The delay lets the reader start
  // waiting first.
  std::thread dropper([&] {
    std::this_thread::sleep_for(100ms);
    relay_.dropAllSockets();
  });
  auto failure = failureOf([&] { loop_.run(viewer->receiveChunk(1), 10s); });
  // failureOf swallows the exception, so this join is reached either way; destroying a joinable
  // std::thread would end the process.
  dropper.join();
  EXPECT_EQ(textOf(failure), "Remote peer closed the connection");
}

TEST_F(RelaySessionIOTest, CloseSendsNormalClosureAndIsIdempotent) {
  auto host = serverStream();
  auto viewer = viewerStream();
  loop_.run([&]() -> asio::awaitable<void> {
    co_await viewer->send(seq(1, 1));
    (void)co_await host->receiveExact(1);
    co_await viewer->close();
    co_await viewer->close();
    // The relay ends the session for the host too.
    std::exception_ptr failure;
    // failureOf cannot be used here, as its body would have to call run on a loop that is already
    // running. The exception is stored and compared after the handler.
    try {
      (void)co_await host->receiveChunk(1);
    } catch (...) {
      failure = std::current_exception();
    }
    expectSame(textOf(failure), "Remote peer closed the connection", __LINE__);
  }());
  // 1000 is the WebSocket code for a normal closure.
  EXPECT_EQ(relay_.closeCodeFrom("viewer"), std::optional<uint16_t>(1000));
}

TEST_F(RelaySessionIOTest, CancellingAWaitingReaderClosesTheStream) {
  auto viewer = viewerStream();
  loop_.run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // The stream is passed as a parameter, which is copied into the coroutine frame. A capture
    // would die with the temporary closure at the end of this statement.
    Task reader = Task::start(executor, [](std::shared_ptr<ZanvoRelaySessionIO> s) -> asio::awaitable<void> {
      (void)co_await s->receiveExact(4);
    }(viewer));
    // Gives the reader time to be truly waiting, so the cancel hits a pending read and not an
    // unstarted task.
    co_await sleepFor(200ms);
    reader.cancel();
    co_await reader.wait();
    expectTrue(Task::isCancellation(reader.error()), __LINE__);
    std::exception_ptr failure;
    try {
      // Cancelling one read ends the stream in both directions, so sending fails too.
      co_await viewer->send(seq(1, 1));
    } catch (...) {
      failure = std::current_exception();
    }
    expectSame(textOf(failure), "Remote peer closed the connection", __LINE__);
  }());
}

TEST_F(RelaySessionIOTest, ARelayThatStopsAnsweringPingsFailsTheStream) {
  relay_.setAnswerPings(false);
  RelayHeartbeatPolicy policy;
  policy.interval = 200ms;
  policy.timeout = 300ms;
  auto viewer = viewerStream(policy);
  const auto start = Clock::now();
  auto failure = failureOf([&] { loop_.run(viewer->receiveChunk(1), 10s); });
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(textOf(failure), "Network connection failed: Relay heartbeat failed: Network connection failed: Relay "
                             "heartbeat timed out");
  // The first ping leaves after 200 ms and times out 300 ms later, about 500 ms in all; 50 ms are
  // allowed for timer slack.
  EXPECT_GE(elapsed, 450ms);
  EXPECT_LT(elapsed, 3s);
  // Unlike a closure by the peer, a heartbeat failure is remembered: later operations repeat its
  // full text.
  EXPECT_EQ(textOf(failureOf([&] { loop_.run(viewer->send(seq(1, 1))); })), textOf(failure));
}

TEST_F(RelaySessionIOTest, AnsweredPingsKeepTheStreamOpen) {
  RelayHeartbeatPolicy policy;
  policy.interval = 30ms;
  policy.timeout = 500ms;
  auto host = serverStream(policy);
  auto viewer = viewerStream(policy);
  loop_.run([&]() -> asio::awaitable<void> {
    co_await viewer->send(seq(1, 1));  // the viewer's heartbeat is running from here
    (void)co_await host->receiveExact(1);
    // The wait also exceeds the first interval plus the timeout, 530 ms, so a ping whose answer
    // went unnoticed would have failed the stream by now.
    co_await sleepFor(800ms);  // many pings answered while nobody reads
    co_await host->send(seq(2, 1));
    auto got6 = co_await viewer->receiveExact(1);
    expectSame(got6, seq(2, 1), __LINE__);
  }());
}

TEST_F(RelaySessionIOTest, SuspensionDropsThePingInFlightAndResumingWaitsAFullInterval) {
  std::vector<Clock::time_point> pings;
  std::vector<OneShotContinuation<void>::Ptr> waiters;
  RelayHeartbeatPolicy policy;
  policy.interval = 150ms;
  policy.timeout = 400ms;
  // Replaces the real ping. Holding on to the waiter keeps it pending until the stream or the test
  // settles it.
  policy.sendPing = [&](const OneShotContinuation<void>::Ptr& waiter) {
    pings.push_back(Clock::now());
    waiters.push_back(waiter);  // never answered
  };
  auto host = serverStream();
  auto viewer = viewerStream(policy);
  loop_.run([&]() -> asio::awaitable<void> {
    co_await viewer->send(seq(1, 1));
    // The ping goes out at about 150 ms and would time out at about 550 ms, so 250 ms falls
    // between the two.
    co_await sleepFor(250ms);  // one ping in flight
    expectSame(pings.size(), 1u, __LINE__);
    co_await viewer->setHeartbeatSuspended(true);
    // Suspending settles the waiter itself; left pending, the old ping could still time out later.
    expectTrue(!(waiters.at(0)->isPending()), __LINE__);
    co_await sleepFor(600ms);  // longer than interval + timeout: no failure, no ping
    expectSame(pings.size(), 1u, __LINE__);
    co_await viewer->send(seq(2, 1));
    const auto resumed = Clock::now();
    co_await viewer->setHeartbeatSuspended(false);
    co_await sleepFor(250ms);
    expectSame(pings.size(), 2u, __LINE__);
    // The check above does not stop the coroutine, so the index needs its own guard.
    if (pings.size() == 2) {
      // A resumed heartbeat starts a fresh 150 ms interval; 10 ms are slack for the timer.
      expectTrue(pings[1] - resumed >= 140ms, __LINE__);
    }
    waiters.back()->resumeReturning();
    // The host gets 1 and 2 in order, the second having been sent during the suspension.
    auto got7 = co_await host->receiveExact(2);
    expectSame(got7, seq(1, 2), __LINE__);
  }());
}

}  // namespace
}  // namespace zanvo

namespace zanvo {
namespace {

TEST_F(RelaySessionIOTest, EmptyFramesAreSkippedSoAChunkIsNeverEmpty) {
  auto host = serverStream();
  auto viewer = viewerStream();
  loop_.run([&]() -> asio::awaitable<void> {
    co_await host->send(seq(1, 1));  // both sockets are up once this arrives
    auto first = co_await viewer->receiveExact(1);
    expectSame(first, seq(1, 1), __LINE__);
  }());
  // The relay's own frames in the host's direction, from counter 1 on (the
  // host used counter 0).
  RelaySessionCipher forged(serverKey_, viewerKey_.publicKeyRaw(), viewerFingerprint_, serverFingerprint_,
                            SessionRole::server);
  // Associated data must be built from the same session id the viewer uses, or the forged frames
  // would not open.
  const Bytes associated = ZanvoRelaySessionIO::makeAssociatedData(registered_.sessionId);
  (void)forged.seal(seq(1, 1), associated);
  // The empty frames are validly sealed and use up counters, so the viewer has to open each one
  // before skipping it.
  relay_.sendBinaryTo("viewer", forged.seal(Bytes(), associated));
  relay_.sendBinaryTo("viewer", forged.seal(Bytes(), associated));
  relay_.sendBinaryTo("viewer", forged.seal(seq(7, 3), associated));
  EXPECT_EQ(loop_.run(viewer->receiveChunk(64)), seq(7, 3));
}

TEST_F(RelaySessionIOTest, NoSessionBytePassesBeforeAuthentication) {
  auto host = serverStream();
  auto url = RendezvousClient::makeWebSocketURL(relay_.baseURL(), joined_.sessionId, "viewer", joined_.viewerTicket);
  auto serverKey = StrictBase64::decode(joined_.serverEphemeralPublicKeyBase64).value();
  RelaySessionCipher cipher(viewerKey_, serverKey, viewerFingerprint_, serverFingerprint_, SessionRole::viewer);
  // Built by hand because the viewerStream helper would mark it authenticated at once.
  auto viewer = ZanvoRelaySessionIO::make(loop_.executor(), url, joined_.sessionId, cipher);
  streams_.push_back(viewer);
  const std::string refused = "Network connection failed: the relay peer is not authenticated";
  // These four bytes show that refused reads consume nothing: the handshake view later gets 1 and
  // 2, and the session gets 3 and 4.
  loop_.run(host->send(seq(1, 4)));
  EXPECT_EQ(textOf(failureOf([&] { loop_.run(viewer->send(seq(1, 1))); })), refused);
  EXPECT_EQ(textOf(failureOf([&] { loop_.run(viewer->receiveChunk(16)); })), refused);
  EXPECT_EQ(textOf(failureOf([&] { loop_.run(viewer->receiveExact(1)); })), refused);
  // The proof exchange has its own view of the stream.
  auto handshake = viewer->handshakeStream();
  EXPECT_EQ(loop_.run(handshake->receiveExact(2)), seq(1, 2));
  loop_.run(viewer->markAuthenticated());
  // The rest of a frame begun by the handshake view passes on to the session, so no byte is lost
  // at the switch.
  EXPECT_EQ(loop_.run(viewer->receiveExact(2)), seq(3, 2));
}

}  // namespace
}  // namespace zanvo
