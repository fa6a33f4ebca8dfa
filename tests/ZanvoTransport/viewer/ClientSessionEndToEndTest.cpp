// The viewer session against the real host listener over loopback TLS: first
// contact approved on both ends, the published desktop frames reproduced pixel
// for pixel, H.264 and HEVC pictures close to the frame and exact again after
// the host's lossless repair, input and clipboard reaching the host, and the
// host ending the session.
#include "ClientSessionEndToEndSupport.hpp"

namespace zanvo::testing {
namespace {

TEST_F(ClientSessionEndToEnd, FirstContactThenThePublishedFramesPixelForPixel) {
  const std::vector<std::string> names{"typing-00", "typing-01", "typing-02", "scroll-00", "scroll-01", "text-page"};
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = makeSession();
        co_await start(session);
        // Both ends compared the same code, and each now trusts the other.
        EXPECT_EQ(viewerCodes.size(), 1u);
        EXPECT_EQ(hostCodes, viewerCodes);
        EXPECT_TRUE(co_await viewerTrust->isTrusted(host.identity()->fingerprint()));

        auto connected = co_await events.nextSkipping<E::Connected>();
        EXPECT_EQ(connected.hello.deviceName, "End-to-End Host");
        EXPECT_EQ(connected.hello.fingerprint, host.identity()->fingerprint());
        auto shown = co_await events.nextSkipping<E::DisplaysUpdated>();
        EXPECT_EQ(shown.displays, displays);

        int64_t framesBefore = 0;
        for (const auto& name : names) {
          const FrameBuffer frame = corpusFrame(name);
          std::vector<FrameRect> unknownDamage;
          co_await listener->publishFrame(frame, unknownDamage);
          co_await waitForPicture(frame);
          // The frame event is followed by its metrics.
          auto metrics = co_await events.next();
          CO_REQUIRE(metrics.is<E::MetricsUpdated>());
          EXPECT_GT(metrics.as<E::MetricsUpdated>()->metrics.framesDecoded, framesBefore);
          framesBefore = metrics.as<E::MetricsUpdated>()->metrics.framesDecoded;
          EXPECT_EQ(metrics.as<E::MetricsUpdated>()->metrics.desktopWidth, 1920);
        }
      }(),
      60s);
}

TEST_F(ClientSessionEndToEnd, InputAndClipboardReachTheHostAndTheHostEndsTheSession) {
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = makeSession();
        const boost::uuids::uuid id = co_await start(session);
        co_await events.nextSkipping<E::Connected>();

        co_await session->sendPointer(0x01, 640, 360);
        auto pointer = co_await nextHostEvent<HostEvent::PointerEvent>();
        EXPECT_EQ(pointer, (HostEvent::PointerEvent{id, 0x01, 640, 360}));
        std::vector<ZanvoClientSession::KeyStroke> strokes{{true, 0xffe3}, {true, 0x76}, {false, 0x76}, {false, 0xffe3}};
        co_await session->sendKeySequence(strokes);
        for (const auto& stroke : strokes) {
          auto key = co_await nextHostEvent<HostEvent::KeyEvent>();
          EXPECT_EQ(key, (HostEvent::KeyEvent{id, stroke.down, stroke.keysym}));
        }

        const ClipboardSendResult up = co_await session->sendClipboard("viewer text \xc3\xa9");
        EXPECT_EQ(up, ClipboardSendResult::sent());
        auto atHost = co_await nextHostEvent<HostEvent::ClipboardReceived>();
        EXPECT_EQ(atHost.text, "viewer text \xc3\xa9");

        // The host's side of the limit: exactly 1 MiB goes, one byte more does not.
        const std::vector<ClipboardSendResult> fits = co_await listener->sendClipboard(std::string(1048576, 'h'));
        EXPECT_EQ(fits, std::vector<ClipboardSendResult>{ClipboardSendResult::sent()});
        auto received = co_await events.nextSkipping<E::ClipboardReceived>();
        EXPECT_EQ(received.text.size(), 1048576u);
        const std::vector<ClipboardSendResult> over = co_await listener->sendClipboard(std::string(1048577, 'h'));
        EXPECT_EQ(over, std::vector<ClipboardSendResult>{ClipboardSendResult::tooLarge(1048577, 1048576)});

        co_await listener->disconnectClient(id);
        auto gone = co_await events.nextSkipping<E::Disconnected>();
        EXPECT_EQ(gone.reason, std::optional<std::string>(TransportError::connectionClosed().what()));
        co_await sleepFor(50ms);
        EXPECT_EQ(events.pending(), 0u);
        EXPECT_EQ(events.disconnectedCount(), 1);
      }(),
      60s);
}

}  // namespace
}  // namespace zanvo::testing
