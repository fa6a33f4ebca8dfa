// How a viewer session ends: by the host, by the user, by deadlines, by bad
// handshakes, and by a hostile host's bytes. Every end but `stop()` delivers
// exactly one `disconnected`; no event follows it.
#include "ClientSessionTestSupport.hpp"
#include "ZanvoCodec/CodecError.hpp"
#include "ZanvoCodec/VideoPacketWireCodec.hpp"
#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoRFB/RFBError.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"
#include "ZanvoRFB/RFBWriter.hpp"
#include "ZanvoRelayProtocol/ControlEnvelopeCodec.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"

namespace zanvo::testing {
namespace {

namespace asio = boost::asio;
using E = ZanvoClientSessionEvent;

// The tests connect a viewer to a scripted host, end the session in different ways and check what
// the caller sees. The end of the handshake is the dividing line: before it a failure is thrown by
// the connect call and no event is delivered, after it the failure arrives as a `Disconnected`
// event with a reason. `connectAgainst` runs a test's own host behaviour beside the connect call
// and turns the outcome into text, while tests that need a working session use the fixture's
// `connect`. Deadlines in the shared `timing` are shortened before the session is made. Once a
// session has ended, `expectNothingMore` checks that it stays silent, even when stopped again.
class ClientSessionLifecycle : public ClientSessionFixture {
 protected:
  // After a disconnect: nothing more arrives, and the session is inert.
  asio::awaitable<void> expectNothingMore(std::shared_ptr<ZanvoClientSession> session) {
    // That no event comes can only be checked over a span of time, so late ones get 50 ms to show
    // up.
    co_await sleepFor(50ms);
    EXPECT_EQ(events.pending(), 0u);
    // This counts every disconnect recorded so far, including the one the caller has already taken
    // from the queue, so the right value is 1 while nothing is pending.
    EXPECT_EQ(events.disconnectedCount(), 1);
    EXPECT_FALSE(session->hasStream());
    // Stopping a session that has already ended must be harmless and must not report a second end.
    co_await session->stop();
    co_await sleepFor(20ms);
    EXPECT_EQ(events.pending(), 0u);
  }

  // Connects with a host whose side is `hostBody` (given the accepted TLS
  // stream) and returns the connect call's error text, or "connected".
  asio::awaitable<std::string> connectAgainst(std::function<asio::awaitable<void>(std::shared_ptr<ZanvoConnectionIO>)> hostBody,
                                              std::shared_ptr<ZanvoClientSession> session) {
    co_await host.pairWith(viewerIdentity, viewerTrust);
    // The host runs as its own task, started first, because the connect call stays suspended until
    // the host answers. Awaiting the host here instead would leave both sides waiting.
    Task hostSide = Task::start(co_await asio::this_coro::executor, runHost(&host, hostBody));
    NetworkEndpoint endpoint = host.endpoint();
    std::string alpn(ZanvoTLSParameters::defaultALPN);
    ZanvoClientEventCallback callback = events.callback();
    std::string outcome = "connected";
    try {
      co_await session->connectDirect(endpoint, alpn, nullptr, callback);
    } catch (const std::exception& e) {
      // Only the text is saved here. C++ does not allow `co_await` inside a catch handler, so the
      // host task is cancelled and awaited after the try block.
      outcome = e.what();
    }
    // A host that is still running stays up: what the session does next is
    // the test's to watch.
    if (outcome != "connected") {
      // A host body may still be in a sleep of seconds. Cancelling cuts that short, and the wait
      // makes sure the task is finished with the host before the next case uses it.
      hostSide.cancel();
      co_await hostSide.wait();
    } else {
      hostSide_ = std::move(hostSide);
    }
    co_return outcome;
  }

  // Keeps the handle of the host task after `connectAgainst` has returned. It is set only when the
  // connect succeeded.
  Task hostSide_;

  // `body` is taken by value on purpose. A coroutine lambda reaches its captures through the
  // closure object, so the copy in this frame has to live until the body has finished.
  static asio::awaitable<void> runHost(ScriptedHost* host,
                                       std::function<asio::awaitable<void>(std::shared_ptr<ZanvoConnectionIO>)> body) {
    auto io = co_await host->acceptTLS();
    co_await body(io);
  }
};

TEST_F(ClientSessionLifecycle, HostCloseGivesExactlyOneDisconnectedWithTheClosedStreamText) {
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = host.makeHello();
        RFBServerInit initial = serverInit(32, 32);
        Link link = co_await connect(hello, initial);
        co_await link.hostIO->close();
        auto gone = co_await events.nextOf<E::Disconnected>();
        EXPECT_EQ(gone.reason, std::optional<std::string>(TransportError::connectionClosed().what()));
        co_await expectNothingMore(link.session);
        // Once finished, control commands fail and input is dropped quietly.
        ZanvoControlClientMessage select{ZanvoControlClientMessage::SelectDisplay{1}};
        // The two kinds of send differ once the session is over: a control command throws, so its
        // caller learns that it was lost, while pointer input returns as if nothing had happened.
        std::string failure;
        try {
          co_await link.session->sendControlMessage(select);
        } catch (const TransportError& e) {
          failure = e.what();
        }
        // The text is spelled out here, whereas the check above compares with the factory
        // function, so a change of wording is noticed.
        EXPECT_EQ(failure, "Remote peer closed the connection");
        // Returning normally is the whole check, since an exception would escape the test's
        // coroutine.
        co_await link.session->sendPointer(1, 2, 3);
      }(),
      30s);
}

TEST_F(ClientSessionLifecycle, StopDeliversNothingAndLaterConnectsAreCancelled) {
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = host.makeHello();
        RFBServerInit initial = serverInit(32, 32);
        Link link = co_await connect(hello, initial);
        co_await link.session->stop();
        EXPECT_FALSE(link.session->hasStream());
        // The host sees the stream end.
        for (int i = 0; i < 100 && !link.rfb->readerEnded(); ++i) co_await sleepFor(20ms);
        // The polling loop gives up after 100 rounds of 20 ms, about two seconds, so this check
        // tells a real end of the stream from a timeout.
        EXPECT_TRUE(link.rfb->readerEnded());
        co_await sleepFor(50ms);
        EXPECT_EQ(events.pending(), 0u);
        // Zero and not one: the caller asked for this end, so it is not reported back.
        EXPECT_EQ(events.disconnectedCount(), 0);

        // A session that never connected: stop is immediate and final.
        auto fresh = makeSession();
        co_await fresh->stop();
        // Stopping is final even for a session that was never connected. A later connect on the
        // same object throws `CancellationError`, so a new attempt needs a new session.
        bool cancelled = false;
        try {
          NetworkEndpoint endpoint = host.endpoint();
          std::string alpn(ZanvoTLSParameters::defaultALPN);
          co_await fresh->connectDirect(endpoint, alpn, nullptr, events.callback());
        } catch (const CancellationError&) {
          cancelled = true;
        }
        EXPECT_TRUE(cancelled);
        EXPECT_EQ(events.pending(), 0u);
      }(),
      30s);
}

// Hosts that get the handshake wrong or stall in it: the connect call fails
// with the right text and no event is delivered.
TEST_F(ClientSessionLifecycle, HandshakeFailuresFailTheConnectCall) {
  // `host` plays the other end once TLS is accepted, and `expected` is the full error text. An
  // empty `expected` marks the case whose text depends on fingerprints created at run time.
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(std::shared_ptr<ZanvoConnectionIO>, const ScriptedHost&)> host;
    std::string expected;
  };
  // After sending, the coroutine sleeps and so holds on to the stream while the viewer judges the
  // bytes. `connectAgainst` cancels the sleep as soon as the connect fails, so the two seconds are
  // not spent in full.
  auto sendEnvelope = [](std::shared_ptr<ZanvoConnectionIO> io, nlohmann::json record) -> asio::awaitable<void> {
    Bytes envelope = ControlEnvelopeCodec::encodeJSON(record);
    co_await io->send(std::move(envelope));
    co_await sleepFor(2s);
  };
  const auto otherHost = DeviceIdentityStore::createEphemeral("Impostor");
  const Case cases[] = {
      {"no hello within the deadline",
       [](std::shared_ptr<ZanvoConnectionIO>, const ScriptedHost&) -> asio::awaitable<void> { co_await sleepFor(3s); },
       "Session initialization timed out during peer approval and server hello"},
      {"a hello of version 2",
       [&](std::shared_ptr<ZanvoConnectionIO> io, const ScriptedHost& h) -> asio::awaitable<void> {
         ZanvoHello hello = h.makeHello();
         // Everything else in the hello stays as the host makes it, so the version alone causes
         // the refusal.
         hello.protocolVersion = 2;
         co_await sendEnvelope(io, ControlEnvelopeCodec::toJSON(hello));
       },
       "Incompatible Pellimor transport version 2"},
      {"a hello naming another device",
       [&](std::shared_ptr<ZanvoConnectionIO> io, const ScriptedHost& h) -> asio::awaitable<void> {
         ZanvoHello hello = h.makeHello();
         // The host still accepts TLS with its own identity and only the hello claims another one.
         // The viewer has to compare the two, and the error names the host's short code first and
         // the claimed one second.
         hello.fingerprint = otherHost->fingerprint();
         co_await sendEnvelope(io, ControlEnvelopeCodec::toJSON(hello));
       },
       ""},  // filled in below: it names both short codes
      {"an envelope announcing more than 16384 bytes",
       [](std::shared_ptr<ZanvoConnectionIO> io, const ScriptedHost&) -> asio::awaitable<void> {
         // The length prefix is big-endian: 0x4001 is 16385, one above the limit. No body follows,
         // so the viewer has to refuse on the length alone.
         Bytes header{0, 0, 0x40, 0x01};
         co_await io->send(std::move(header));
         co_await sleepFor(2s);
       },
       "Control envelope size 16385 exceeds limit 16384"},
      {"a hello that is not JSON",
       [](std::shared_ptr<ZanvoConnectionIO> io, const ScriptedHost&) -> asio::awaitable<void> {
         // The prefix of 3 matches the three bytes that follow, so the framing is correct and only
         // the JSON parsing can fail.
         Bytes envelope{0, 0, 0, 3, '{', '{', '{'};
         co_await io->send(std::move(envelope));
         co_await sleepFor(2s);
       },
       "Failed to decode control envelope"},
      {"the host closes before its hello",
       [](std::shared_ptr<ZanvoConnectionIO> io, const ScriptedHost&) -> asio::awaitable<void> { co_await io->close(); },
       "Remote peer closed the connection"},
  };
  // Half a second is far below the three seconds for which the first host stays silent, so the
  // deadline fires first. The other hosts act at once.
  timing.helloSeconds = 0.5;
  for (const auto& c : cases) {
    std::string expected = c.expected;
    if (expected.empty()) {
      // `what()` points into a temporary exception, so its text is copied into `expected` within
      // the same statement.
      expected = TransportError::peerIdentityMismatch(host.identity()->fingerprint().shortFingerprint(),
                                                      otherHost->fingerprint().shortFingerprint())
                     .what();
    }
    // Every case needs a new session, because a failed one is not connected again.
    auto session = makeSession();
    const std::string outcome = loop.run(connectAgainst(
        [&](std::shared_ptr<ZanvoConnectionIO> io) { return c.host(io, host); }, session), 20s);
    EXPECT_EQ(outcome, expected) << c.name;
    // The session's state is read in a coroutine on the loop. No hello may remain stored, even in
    // the cases where one arrived complete and was then rejected.
    loop.run(
        [](std::shared_ptr<ZanvoClientSession> s) -> asio::awaitable<void> {
          EXPECT_FALSE(s->hasStream());
          EXPECT_FALSE(s->activeHello());
          co_return;
        }(session),
        5s);
    EXPECT_EQ(events.pending(), 0u) << c.name;
  }
}

TEST_F(ClientSessionLifecycle, HostThatNeverStartsRFBEndsTheSessionAtTheDeadline) {
  // Must be well below the three seconds the host stays quiet after the acknowledgement, so that
  // the deadline and not a closing host ends the session.
  timing.rfbInitializationSeconds = 0.4;
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = makeSession();
        const auto started = std::chrono::steady_clock::now();
        auto body = [this](std::shared_ptr<ZanvoConnectionIO> io) -> asio::awaitable<void> {
          ZanvoHello hello = host.makeHello();
          co_await ScriptedHost::sendHello(io, hello);
          co_await ScriptedHost::readAck(io);
          co_await sleepFor(3s);  // accepts, answers the hello, never speaks RFB
        };
        std::string outcome = co_await connectAgainst(body, session);
        // The connect call returns once hello and acknowledgement are exchanged, before RFB has
        // started. This is why the later timeout comes as an event and not as an exception.
        EXPECT_EQ(outcome, "connected");
        auto gone = co_await events.nextOf<E::Disconnected>(5s);
        EXPECT_EQ(gone.reason,
                  std::optional<std::string>("Session initialization timed out during RFB initialization"));
        // The clock was started before the connect, so the measured time includes the handshake
        // and can only exceed the 0.4 second deadline. An earlier end would mean that the deadline
        // was not waited for.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
        co_await expectNothingMore(session);
      }(),
      30s);
}

TEST_F(ClientSessionLifecycle, StopWhileWaitingForTheHelloFailsTheConnectWithoutAnEvent) {
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = makeSession();
        // The session is passed as a parameter instead of being captured, so the coroutine frame
        // holds its own shared pointer. The 300 ms give the connect time to reach its wait for the
        // hello.
        auto stopSoon = [](std::shared_ptr<ZanvoClientSession> s) -> asio::awaitable<void> {
          co_await sleepFor(300ms);
          co_await s->stop();
        };
        // Has to be started before `connectAgainst` is awaited, since that call does not return
        // until the stop has interrupted it.
        Task stopper = Task::start(co_await asio::this_coro::executor, stopSoon(session));
        auto body = [](std::shared_ptr<ZanvoConnectionIO>) -> asio::awaitable<void> { co_await sleepFor(3s); };
        std::string outcome = co_await connectAgainst(body, session);
        // The connect may fail before `stop()` itself has returned, so the stopper is awaited
        // before the session's state is checked.
        co_await stopper.wait();
        EXPECT_NE(outcome, "connected");
        co_await sleepFor(50ms);
        EXPECT_EQ(events.pending(), 0u);
        EXPECT_FALSE(session->hasStream());
      }(),
      30s);
}

// A hostile host's bytes once the session runs: each ends the session with
// the engine's or the decoder's text, or is ignored where that is the rule.
TEST_F(ClientSessionLifecycle, HostileHostBytesEndTheSessionCleanlyOrAreIgnored) {
  struct Case {
    const char* name;
    // A function and not ready-made bytes, so that each message, some over a megabyte long, is
    // built only when its case runs.
    std::function<Bytes()> bytes;
    std::optional<std::string> reason;  // none: ignored, the session goes on
    // Set where the bytes stop in the middle of a message and the viewer would otherwise wait for
    // the rest.
    bool hostClosesAfter = false;
  };
  auto update = [](std::vector<RFBEncodedRectangle> rectangles) {
    return RFBWireCodec::encode(RFBServerMessage::FramebufferUpdate{std::move(rectangles)}, RFBCutTextEncoding::utf8);
  };
  // An update announcing `count` rectangles and the header of the first.
  auto announced = [](uint16_t count, uint16_t width, uint16_t height, int32_t encoding) {
    RFBWriter w;
    w.writeUInt8(0);
    w.writeUInt8(0);
    w.writeUInt16(count);
    w.writeUInt16(0);
    w.writeUInt16(0);
    w.writeUInt16(width);
    w.writeUInt16(height);
    w.writeInt32(encoding);
    // Only 16 bytes come out: 4 of message header and 12 of rectangle header. Pixel data is left
    // out, so a refusal must rest on the announced numbers.
    return w.take();
  };
  // Larger than the 32 by 32 desktop, so that rectangles cut from it can reach beyond the
  // desktop's edge.
  const FrameBuffer big(40, 40, 1, 1, 1);
  const Case cases[] = {
      {"a rectangle cut short, then the end of the stream",
       [&] {
         Bytes b = update({rawRectangle(big, FrameRect{0, 0, 16, 16})});
         // The whole message is 16 bytes of headers and 16 x 16 x 4 = 1024 bytes of pixels. Half
         // of that, 520 bytes, ends inside the pixel data.
         b.resize(b.size() / 2);
         return b;
       },
       std::string(TransportError::connectionClosed().what()), true},
      {"a Raw rectangle larger than the desktop",
       [&] { return update({rawRectangle(big, FrameRect{0, 0, 40, 40})}); },
       std::string(CodecError::invalidRectangle(0, 0, 40, 40, 32, 32).what())},
      {"a rectangle beyond the wire limits", [&] { return announced(1, 20000, 20000, 0); },
       std::string(RFBError::dimensionLimitExceeded(20000, 20000, 16384).what())},
      {"a video rectangle not covering the desktop",
       [&] {
         // The 16 by 16 rectangle lies inside the desktop, which would do for raw pixels, but
         // video has to cover all 32 by 32.
         EncodedVideoFrame frame;
         frame.isKeyframe = true;
         frame.sampleData = Bytes{0, 0, 0, 1, 0x65};
         return update({RFBEncodedRectangle{RFBRectangleHeader(0, 0, 16, 16, RFBEncoding::zanvoH264),
                                            RFBRectanglePayload::VideoFrame{RFBVideoCodec::h264,
                                                                            VideoPacketWireCodec::encode(frame)}}});
       },
       std::string(CodecError::invalidRectangle(0, 0, 16, 16, 32, 32).what())},
      // 32 x 32 pixels of 4 bytes, twice, and 1 MiB: what one update of this
      // desktop may hold while it arrives.
      {"an update of 4,096 rectangles that never ends, past what the desktop can need",
       [&] {
         Bytes b{0, 0, 0x10, 0};
         // One rectangle counts 12 bytes of header, 4 of length and 262144 of data, 262160 in all.
         // The limit is 8192 + 1048576 = 1056768, so four rectangles (1048640) still fit and the
         // fifth (1310800) goes over.
         for (int i = 0; i < 5; ++i) {
           Bytes one = update({RFBEncodedRectangle{RFBRectangleHeader(0, 0, 32, 32, RFBEncoding::zrle),
                                                   RFBRectanglePayload::ZRLE{Bytes(262144, 0x5A)}}});
           // The first 4 bytes of each encoded message are its own header. They are skipped so
           // that the rectangles follow one another under the single header announcing 4,096.
           b.insert(b.end(), one.begin() + 4, one.end());
         }
         return b;
       },
       std::string(RFBError::payloadLimitExceeded("framebufferUpdateBytes", 5 * 262160, 2 * 32 * 32 * 4 + 1048576).what())},
      {"a rectangle announcing 32 MiB for a small desktop",
       [&] {
         // The four length bytes added next read 0x02000000, which is 33554432. With the 16 bytes
         // of rectangle header and length this passes the limit of 1056768 before any data has
         // come, so the announcement alone must be refused.
         Bytes b = announced(4096, 32, 32, 16);
         for (uint8_t byte : {0x02, 0x00, 0x00, 0x00}) b.push_back(byte);  // a ZRLE length of 32 MiB
         return b;
       },
       std::string(RFBError::payloadLimitExceeded("framebufferUpdateBytes", 16 + 33554432, 2 * 32 * 32 * 4 + 1048576).what())},
      {"an unknown message type", [] { return Bytes{77, 1, 2, 3}; },
       std::string(RFBError::unsupportedMessageType(77).what())},
      {"cut text one byte over 1 MiB",
       [] {
         RFBWriter w;
         w.writeUInt8(3);
         w.writeUInt8(0);
         w.writeUInt16(0);
         // One byte more than the largest text that the clipboard test sees delivered.
         w.writeUInt32(1048577);
         Bytes b = w.take();
         b.resize(b.size() + 1048577, 'x');
         return b;
       },
       std::string(RFBError::payloadLimitExceeded("serverCutText", 1048577, 1048576).what())},
      {"a control message that does not decode",
       [] {
         // The JSON is broken but the RFB message around it is well formed, so the viewer knows
         // where it ends and can skip it.
         RFBServerMessage m{RFBServerMessage::ZanvoControl{bytesOf("{\"nonsense\": [")}};
         return RFBWireCodec::encode(m, RFBCutTextEncoding::utf8);
       },
       std::nullopt},
      {"a control message of an unknown case",
       [] {
         // This is valid JSON with a case name the decoder does not have, and it must be skipped
         // just like broken JSON.
         RFBServerMessage m{RFBServerMessage::ZanvoControl{bytesOf("{\"selfDestruct\": {}}")}};
         return RFBWireCodec::encode(m, RFBCutTextEncoding::utf8);
       },
       std::nullopt},
      {"a bell and a colour map", [] { return Bytes{2, 1, 0, 0, 0, 0, 1, 0, 1, 0, 2, 0, 3}; }, std::nullopt},
  };
  for (const auto& c : cases) {
    EventRecorder caseEvents(loop.executor());
    loop.run(
        [&]() -> asio::awaitable<void> {
          ZanvoHello hello = host.makeHello();
          RFBServerInit initial = serverInit(32, 32);
          Link link = co_await connect(hello, initial);
          Bytes hostile = c.bytes();
          try {
            co_await link.rfb->sendRaw(std::move(hostile));
          } catch (const TransportError&) {
            // The viewer may hang up before a hostile message is all written.
          }
          // Only the cut-off rectangle needs this. In the other ending cases the viewer must act
          // on the bytes while the stream is still open.
          if (c.hostClosesAfter) co_await link.hostIO->close();
          if (c.reason) {
            auto gone = co_await events.nextOf<E::Disconnected>();
            EXPECT_EQ(gone.reason, c.reason) << c.name;
            co_await expectNothingMore(link.session);
          } else {
            // Ignored: the next update is handled as usual.
            const FrameBuffer frame(32, 32, 5, 6, 7);
            auto good = std::vector<RFBEncodedRectangle>{};
            good.push_back(rawRectangle(frame, frame.bounds()));
            co_await link.rfb->sendUpdate(std::move(good));
            auto shown = co_await events.nextOf<E::FramebufferUpdated>();
            // Comparing every pixel also shows that the viewer consumed exactly the ignored bytes.
            // In the last case these are 1 byte of bell and 12 of colour map; reading one too few
            // or too many would garble this update.
            EXPECT_TRUE(shown.frame == frame) << c.name;
            co_await link.session->stop();
          }
        }(),
        30s);
    // `expectNothingMore` expects a total of exactly one disconnect, so the shared recorder is
    // replaced after each case. Otherwise the second case that ends its session would count two.
    events = EventRecorder(loop.executor());
  }
}

}  // namespace
}  // namespace zanvo::testing
