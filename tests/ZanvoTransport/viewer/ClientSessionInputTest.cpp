// What the viewer sends: pointer and key input (gated by the host's
// permission), key sequences in one write, clipboard text under each policy
// and at the size limit, control commands, and the host's control messages
// as the viewer reports them.
#include "ClientSessionTestSupport.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"
#include "ZanvoRelayProtocol/ZanvoControlCodec.hpp"
#include "ZanvoRelayProtocol/ZanvoControlServerMessage.hpp"

namespace zanvo::testing {
namespace {

namespace asio = boost::asio;
using E = ZanvoClientSessionEvent;
using S = RFBServerEvent;

// Each test runs one coroutine on the fixture's loop in which a viewer session and a scripted host
// take turns: one side sends, then the test awaits what the other side received. Traffic to the
// host is checked as decoded RFB events and, where a recording stream is attached, as the number
// and size of writes. Traffic to the viewer is checked through the shared `events` queue, which is
// read in arrival order, so an event left unread would surface in a later check. Control messages
// are wrapped as RFB messages by the helpers, and a full-desktop frame serves as a barrier when
// the expected result is that nothing happens.
RFBServerMessage control(const ZanvoControlServerMessage& message) {
  return RFBServerMessage::ZanvoControl{ZanvoControlCodec::encode(message)};
}

class ClientSessionInput : public ClientSessionFixture {
 protected:
  // The message is taken by value so that the coroutine frame owns it across the suspension. `rfb`
  // is only a reference and must outlive the await.
  asio::awaitable<void> sendControl(HostRFB& rfb, ZanvoControlServerMessage message) {
    RFBServerMessage wire = control(message);
    co_await rfb.sendMessage(std::move(wire));
  }
  // An update that proves everything the host sent before it was handled.
  asio::awaitable<void> roundTrip(HostRFB& rfb) {
    // The frame has the same 32 by 32 size that the tests pass to `serverInit`. A rectangle
    // reaching outside the desktop would end the session instead of producing a frame event.
    const FrameBuffer frame(32, 32, 3, 3, 3);
    std::vector<RFBEncodedRectangle> update;
    update.push_back(rawRectangle(frame, FrameRect{0, 0, 32, 32}));
    co_await rfb.sendUpdate(std::move(update));
    co_await events.nextOf<E::FramebufferUpdated>();
  }
};

TEST_F(ClientSessionInput, PointerKeysAndKeySequencesReachTheHostWithTheirValues) {
  hostAnnouncesContinuousUpdates = false;  // no write of the viewer's own comes between
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = host.makeHello();
        RFBServerInit initial = serverInit(32, 32);
        std::shared_ptr<RecordingStream> stream;
        Link link = co_await connectRecorded(hello, initial, &stream);
        co_await link.session->sendPointer(0x05, 1919, 1079);
        S gotPointer = co_await link.rfb->nextInput();
        EXPECT_EQ(gotPointer, S(S::PointerEvent{0x05, 1919, 1079}));
        co_await link.session->sendKey(true, 0xffe1);
        S gotKey = co_await link.rfb->nextInput();
        EXPECT_EQ(gotKey, S(S::KeyEvent{true, 0xffe1}));

        // The baseline is read after the host has received both earlier inputs, so their writes
        // are already counted and only the sequence can raise the number.
        const std::size_t writesBefore = stream->writes.size();
        // The strokes nest: the first key stays down while the second is pressed and released.
        // Sending them out of order would change their meaning, so the loop below compares them
        // one by one.
        std::vector<ZanvoClientSession::KeyStroke> strokes{{true, 0xffe3}, {true, 0x63}, {false, 0x63}, {false, 0xffe3}};
        co_await link.session->sendKeySequence(strokes);
        CO_REQUIRE(stream->writes.size() == writesBefore + 1);  // a key sequence is one write
        // An RFB key event takes 8 bytes, so four strokes must make one write of 32 bytes.
        EXPECT_EQ(stream->writes.back(), 4u * 8u);
        for (const auto& stroke : strokes) {
          S got = co_await link.rfb->nextInput();
          EXPECT_EQ(got, S(S::KeyEvent{stroke.down, stroke.keysym}));
        }
        std::vector<ZanvoClientSession::KeyStroke> none;
        co_await link.session->sendKeySequence(none);
        // The count stays at the baseline plus one, the one being the write of the four strokes
        // above.
        EXPECT_EQ(stream->writes.size(), writesBefore + 1) << "an empty sequence writes nothing";
      }(),
      30s);
}

TEST_F(ClientSessionInput, ViewOnlyHostGetsNoInputUntilItAllowsIt) {
  hostAnnouncesContinuousUpdates = false;  // no write of the viewer's own comes between
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = host.makeHello();
        // The permission starts out as whatever the hello says, so it has to be cleared before the
        // hello is handed to the connect call.
        hello.capabilities.remoteInput = false;
        RFBServerInit initial = serverInit(32, 32);
        std::shared_ptr<RecordingStream> stream;
        Link link = co_await connectRecorded(hello, initial, &stream);
        // Taken after the connect so that the handshake's own writes are not counted.
        const std::size_t writesBefore = stream->writes.size();
        co_await link.session->sendPointer(1, 2, 3);
        co_await link.session->sendKey(true, 0x61);
        std::vector<ZanvoClientSession::KeyStroke> strokes{{true, 0x61}};
        co_await link.session->sendKeySequence(strokes);
        // All three send calls complete normally while input is not allowed. They drop the input
        // rather than throw, so the write count is the evidence that nothing left the viewer.
        EXPECT_EQ(stream->writes.size(), writesBefore) << "a view-only viewer sends no input at all";

        ZanvoControlServerMessage message1{ZanvoControlServerMessage::RemoteInputChanged{true}};
        co_await sendControl(*link.rfb, std::move(message1));
        // Waiting for this event before sending again is essential: it shows that the session has
        // handled the new permission. A pointer sent straight after `sendControl` could still meet
        // the old one and be dropped.
        auto changed = co_await events.nextOf<E::RemoteInputChanged>();
        EXPECT_TRUE(changed.enabled);
        co_await link.session->sendPointer(1, 2, 3);
        S got = co_await link.rfb->nextInput();
        EXPECT_EQ(got, S(S::PointerEvent{1, 2, 3}));
      }(),
      30s);
}

TEST_F(ClientSessionInput, ClipboardBothWaysUnderEachNegotiatedPolicy) {
  // Holds what each side asks for and what the two must combine to. In these cases a direction
  // stays open only if both sides allow it: bidirectional with viewerToServer gives
  // viewerToServer, whichever side is the stricter, and off on either side gives off.
  struct Case {
    ClipboardPolicy viewer;
    ClipboardPolicy host;
    ClipboardPolicy effective;
  };
  using P = ClipboardPolicy;
  const Case cases[] = {
      {P::bidirectional, P::bidirectional, P::bidirectional}, {P::bidirectional, P::viewerToServer, P::viewerToServer},
      {P::viewerToServer, P::bidirectional, P::viewerToServer}, {P::off, P::bidirectional, P::off},
      {P::bidirectional, P::off, P::off},
  };
  // Each pair gets its own connection but shares the `events` queue, so a case must consume what
  // it causes and stop its session before the next one starts.
  for (const auto& c : cases) {
    const std::string label = std::string(rawValue(c.viewer)) + " / " + std::string(rawValue(c.host));
    loop.run(
        [&]() -> asio::awaitable<void> {
          ZanvoHello hello = host.makeHello(c.host);
          RFBServerInit initial = serverInit(32, 32);
          Link link = co_await connect(hello, initial, c.viewer);
          // The acknowledgement carries the viewer's own request, not the negotiated result. With
          // bidirectional against viewerToServer it still says bidirectional, while the session's
          // effective policy is viewerToServer.
          EXPECT_EQ(link.ack.requestedClipboard, c.viewer) << label;
          EXPECT_EQ(link.session->effectiveClipboardPolicy(), c.effective) << label;

          // The last three bytes are the UTF-8 form of the euro sign, which Latin-1 cannot hold,
          // so the text arrives unchanged only if both ends treat it as UTF-8.
          const ClipboardSendResult sent = co_await link.session->sendClipboard("from the viewer \xe2\x82\xac");
          if (c.effective == P::off) {
            // The host is not asked for input here, because nothing was sent and the read would
            // wait in vain.
            EXPECT_EQ(sent, ClipboardSendResult::unavailable()) << label;
          } else {
            EXPECT_EQ(sent, ClipboardSendResult::sent()) << label;
            S got = co_await link.rfb->nextInput();
            EXPECT_EQ(got, S(S::ClipboardText{"from the viewer \xe2\x82\xac"})) << label;
          }
          RFBServerMessage text{RFBServerMessage::ServerCutText{"from the host"}};
          co_await link.rfb->sendMessage(std::move(text));
          // The host sends its text under every policy, but only bidirectional lets it through.
          // Under the other two it is dropped without ending the session, which the round trip
          // below relies on.
          if (c.effective == P::bidirectional) {
            auto received = co_await events.nextOf<E::ClipboardReceived>();
            EXPECT_EQ(received.text, "from the host") << label;
          }
          // Dropped text leaves no event before the next frame.
          co_await roundTrip(*link.rfb);
          co_await link.session->stop();
        }(),
        30s);
  }
}

TEST_F(ClientSessionInput, ClipboardLimitIsOneMebibyteOnBothSides) {
  hostAnnouncesContinuousUpdates = false;  // no write of the viewer's own comes between
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = host.makeHello(ClipboardPolicy::bidirectional);
        RFBServerInit initial = serverInit(32, 32);
        std::shared_ptr<RecordingStream> stream;
        Link link = co_await connectRecorded(hello, initial, &stream);

        // 1024 times 1024 one-byte characters, so the character count equals the byte count the
        // limit applies to.
        const std::string atLimit(1048576, 'v');
        const ClipboardSendResult fits = co_await link.session->sendClipboard(atLimit);
        EXPECT_EQ(fits, ClipboardSendResult::sent());
        S got = co_await link.rfb->nextInput();
        const auto* text = got.as<S::ClipboardText>();
        // The cast yields a null pointer for another kind of event, so this must hold before
        // `text` is dereferenced.
        CO_REQUIRE(text);
        EXPECT_EQ(text->text.size(), 1048576u);

        const std::size_t writesBefore = stream->writes.size();
        const ClipboardSendResult refused = co_await link.session->sendClipboard(std::string(1048577, 'v'));
        // The result carries the actual size first and the limit second: 1048577 is one byte over
        // 1048576.
        EXPECT_EQ(refused, ClipboardSendResult::tooLarge(1048577, 1048576));
        // A refusal is reported twice, as the call's result and as an event on the queue. The
        // event has to be read here, ahead of the clipboard event awaited below.
        auto error = co_await events.nextOf<E::ControlError>();
        EXPECT_EQ(error, (E::ControlError{"clipboard", "Clipboard exceeds the 1 MB limit."}));
        EXPECT_EQ(stream->writes.size(), writesBefore) << "nothing is sent";

        // The host's largest text arrives whole; one byte more is refused
        // by the engine (a hostile-host case of the lifecycle tests).
        RFBServerMessage big{RFBServerMessage::ServerCutText{std::string(1048576, 'h')}};
        co_await link.rfb->sendMessage(std::move(big));
        auto received = co_await events.nextOf<E::ClipboardReceived>();
        EXPECT_EQ(received.text.size(), 1048576u);
      }(),
      30s);
}

// The events are read with plain `next()` instead of by type, so their exact order is checked, and
// an extra event between two expected ones would fail the test.
TEST_F(ClientSessionInput, ControlCommandsAndTheHostsControlMessages) {
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = host.makeHello();
        RFBServerInit initial = serverInit(32, 32);
        Link link = co_await connect(hello, initial);
        co_await link.session->setVideoMode(VideoCodecPreference::h264);
        co_await link.session->selectDisplay(3);
        // The expected messages are listed in the order of the two calls above, since the host has
        // to receive them in that order.
        std::vector<ZanvoControlClientMessage> sent;
        sent.emplace_back(ZanvoControlClientMessage::SetVideoMode{VideoCodecPreference::h264});
        sent.emplace_back(ZanvoControlClientMessage::SelectDisplay{3});
        for (const auto& expected : sent) {
          S got = co_await link.rfb->nextInput();
          const auto* payload = got.as<S::ZanvoControl>();
          CO_REQUIRE(payload);
          EXPECT_EQ(ZanvoControlCodec::decode<ZanvoControlClientMessage>(payload->payload), expected);
        }

        using M = ZanvoControlServerMessage;
        // The host reports bits per second and the viewer shows whole kilobits, rounded down:
        // 8000999 becomes 8000, not 8001.
        ZanvoControlServerMessage message2{M::VideoModeActive{"H.264", 8000999}};
        co_await sendControl(*link.rfb, std::move(message2));
        auto mode = co_await events.next();
        EXPECT_EQ(mode, E(E::VideoModeUpdated{"H.264", 8000}));
        // One mode message yields two events, the mode itself and then the metrics updated to
        // match it.
        auto metrics = co_await events.next();
        CO_REQUIRE(metrics.is<E::MetricsUpdated>());
        EXPECT_EQ(metrics.as<E::MetricsUpdated>()->metrics.activeCodec, "H.264");
        EXPECT_EQ(metrics.as<E::MetricsUpdated>()->metrics.targetBitrateKbps, 8000);

        // The mode event passes the empty label on as it is, but the metrics keep the last codec
        // name, H.264. The bitrate is still taken over: 12000000 becomes 12000.
        ZanvoControlServerMessage message3{M::VideoModeActive{"", 12000000}};
        co_await sendControl(*link.rfb, std::move(message3));
        auto emptyMode = co_await events.next();
        EXPECT_EQ(emptyMode, E(E::VideoModeUpdated{"", 12000}));
        auto kept = co_await events.next();
        EXPECT_EQ(kept.as<E::MetricsUpdated>()->metrics.activeCodec, "H.264") << "an empty label changes nothing";

        const int64_t bytesBefore = kept.as<E::MetricsUpdated>()->metrics.bytesReceived;
        // Unlike a mode message, this one yields only a metrics event. 1999 bits per second is cut
        // down to 1 kilobit, and the non-empty label replaces H.264.
        ZanvoControlServerMessage message4{M::SessionMetrics{12.5, 1999, "HEVC"}};
        co_await sendControl(*link.rfb, std::move(message4));
        auto rtt = co_await events.next();
        const auto& m = rtt.as<E::MetricsUpdated>()->metrics;
        EXPECT_EQ(m.lastFenceRTTMs, 12.5);
        EXPECT_EQ(m.targetBitrateKbps, 1);
        EXPECT_EQ(m.activeCodec, "HEVC");
        // No framebuffer update is sent in this test, so the session's own frame counter must
        // still be zero although the host's metrics were merged in.
        EXPECT_EQ(m.framesDecoded, 0);
        EXPECT_GT(m.bytesReceived, bytesBefore) << "the control message's own bytes were read";

        ZanvoControlServerMessage message5{M::ControlError{"selectDisplay", "No such display"}};
        co_await sendControl(*link.rfb, std::move(message5));
        auto refused = co_await events.next();
        EXPECT_EQ(refused, E(E::ControlError{"selectDisplay", "No such display"}));

        std::vector<DisplayDescriptor> displays{DisplayDescriptor{1, "Left", 800, 600, 0, 0},
                                                DisplayDescriptor{2, "Right", 800, 600, 800, 0}};
        ZanvoControlServerMessage message6{M::DisplaysUpdated{displays, 2}};
        co_await sendControl(*link.rfb, std::move(message6));
        auto listed = co_await events.next();
        EXPECT_EQ(listed, E(E::DisplaysUpdated{displays, 2}));

        ZanvoControlServerMessage message7{M::RemoteInputChanged{false}};
        co_await sendControl(*link.rfb, std::move(message7));
        auto viewOnly = co_await events.next();
        EXPECT_EQ(viewOnly, E(E::RemoteInputChanged{false}));
        // The change is also written into the stored hello, so code that asks `activeHello()`
        // later sees the current permission and not the one from the handshake.
        EXPECT_FALSE(link.session->activeHello()->capabilities.remoteInput);
      }(),
      30s);
}

}  // namespace
}  // namespace zanvo::testing
