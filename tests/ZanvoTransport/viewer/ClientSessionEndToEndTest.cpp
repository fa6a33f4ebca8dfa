// The viewer session against the real host listener over loopback TLS: first
// contact approved on both ends, the published desktop frames reproduced pixel
// for pixel, H.264 and HEVC pictures close to the frame and exact again after
// the host's lossless repair, input and clipboard reaching the host, and the
// host ending the session.
#include "ClientSessionTestSupport.hpp"
#include "FrameLoader.hpp"
#include "VideoTestFrames.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"
#include "ZanvoTransport/host/ZanvoServerListener.hpp"

namespace zanvo::testing {
namespace {

namespace asio = boost::asio;
using E = ZanvoClientSessionEvent;
using HostEvent = ZanvoServerEvent;

FrameBuffer corpusFrame(const std::string& name) {
  auto loaded = tools::loadPNG(tools::framesFolder() / (name + ".png"));
  if (!loaded) throw std::runtime_error("missing corpus frame " + name);
  return FrameBuffer(loaded->width, loaded->height, std::move(loaded->bgrx));
}

// The host adapts its bitrate to how fast the viewer answers; under the
// sanitizers everything runs several times slower and the host, rightly,
// sends coarser pictures. The quality goal holds for the product build.
#if defined(__SANITIZE_ADDRESS__)
constexpr double minimumVideoPSNR = 28.0;
#else
constexpr double minimumVideoPSNR = 35.0;
#endif

class ClientSessionEndToEnd : public ClientSessionFixture {
 protected:
  ClientSessionEndToEnd() {
    ServerListenerTimings timings;
    timings.session.losslessRepairDelay = std::chrono::milliseconds(100);
    listener = ZanvoServerListener::create(loop.executor(), cpu.get_executor(), host.identity(), host.trustStore(),
                                           "End-to-End Host",
                                           ServerCapabilities::currentHost(true, ClipboardPolicy::bidirectional, false,
                                                                           FileTransferPolicy::disabled, displays, 1),
                                           ClipboardPolicy::bidirectional, timings);
  }
  ~ClientSessionEndToEnd() override {
    try {
      loop.run([](std::shared_ptr<ZanvoServerListener> l) -> asio::awaitable<void> { co_await l->stop(); }(listener),
               10s);
    } catch (...) {
    }
  }

  // Starts the host (approving every first contact and noting its code) and
  // connects a viewer that approves as well; returns the host's id of it.
  asio::awaitable<boost::uuids::uuid> start(std::shared_ptr<ZanvoClientSession> session) {
    ApprovalHandler hostApproval = [this](PairingChallenge challenge) -> asio::awaitable<bool> {
      hostCodes.push_back(challenge.verificationCode);
      co_return true;
    };
    ServerEventHandler handler = [this](HostEvent event) -> asio::awaitable<void> {
      hostEvents.push(std::move(event));
      co_return;
    };
    std::string serviceType = "_pellimor._tcp";
    std::string alpn(ZanvoTLSParameters::defaultALPN);
    const uint16_t port = co_await listener->start(0, false, serviceType, alpn, hostApproval, handler);
    ApprovalHandler viewerApproval = [this](PairingChallenge challenge) -> asio::awaitable<bool> {
      viewerCodes.push_back(challenge.verificationCode);
      co_return true;
    };
    NetworkEndpoint endpoint{NetworkEndpoint::HostPort{"127.0.0.1", port}};
    ZanvoClientEventCallback callback = events.callback();
    co_await session->connectDirect(endpoint, alpn, viewerApproval, callback);
    boost::uuids::uuid id{};
    for (;;) {
      HostEvent event = co_await hostEvents.pop(10s, "the host's connected event");
      if (const auto* connected = event.as<HostEvent::ClientConnected>()) {
        id = connected->info.id;
        break;
      }
    }
    co_return id;
  }

  template <class T>
  asio::awaitable<T> nextHostEvent() {
    std::optional<T> found;
    while (!found) {
      auto event = std::make_unique<HostEvent>(co_await hostEvents.pop(10s, "a host event"));
      if (auto* wanted = event->template as<T>()) found.emplace(std::move(*wanted));
    }
    co_return std::move(*found);
  }

  // Viewer frames until one equals `frame` (the host may send it in pieces).
  asio::awaitable<int> waitForPicture(const FrameBuffer& frame) {
    for (int seen = 1; seen <= 20; ++seen) {
      auto updated = co_await events.nextSkipping<E::FramebufferUpdated>(5s);
      if (updated.frame == frame) co_return seen;
    }
    throw std::runtime_error("the viewer's picture never matched the published frame");
  }

  std::vector<DisplayDescriptor> displays{DisplayDescriptor{1, "Main", 1920, 1080, 0, 0}};
  std::shared_ptr<ZanvoServerListener> listener;
  AsyncQueue<HostEvent> hostEvents{loop.executor()};
  std::vector<std::string> hostCodes, viewerCodes;
};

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

TEST_F(ClientSessionEndToEnd, VideoModesDecodeCloseToTheFrameAndTheRepairIsExact) {
  loop.run(
      [&]() -> asio::awaitable<void> {
        auto session = makeSession();
        co_await start(session);
        co_await events.nextSkipping<E::Connected>();
        const FrameBuffer first = corpusFrame("desktop");
        std::vector<FrameRect> unknownDamage;
        co_await listener->publishFrame(first, unknownDamage);
        co_await waitForPicture(first);

        // Explicit video modes: the host sends video; over a sequence of
        // small desktop changes the pictures converge on the published frames.
        struct Mode {
          VideoCodecPreference preference;
          const char* label;
        };
        std::vector<Mode> modes{{VideoCodecPreference::h264, "H.264"}, {VideoCodecPreference::hevc, "HEVC"}};
        const std::vector<std::string> typing{"typing-00", "typing-01", "typing-02", "typing-03", "typing-04",
                                              "typing-05"};
        for (const auto& mode : modes) {
          co_await session->setVideoMode(mode.preference);
          auto confirmed = co_await events.nextSkipping<E::VideoModeUpdated>();
          EXPECT_GT(confirmed.targetBitrateKbps, 0);
          // The mode change re-sends the picture already shown, as video.
          co_await events.nextSkipping<E::VideoFrameUpdated>();
          for (const auto& name : typing) {
            const FrameBuffer frame = corpusFrame(name);
            co_await listener->publishFrame(frame, unknownDamage);
            auto video = co_await events.nextSkipping<E::VideoFrameUpdated>();
            const double last = psnr(video.frame.materializeFrameBuffer(), frame, 1920, 1080);
            if (std::getenv("PELLIMOR_TRACE_EVENTS")) {
              std::fprintf(stderr, "%s %s psnr %.2f\n", mode.label, name.c_str(), last);
            }
            EXPECT_EQ(session->metrics().activeCodec, mode.label);
            EXPECT_GE(last, minimumVideoPSNR) << mode.label << " " << name;
          }
        }
        // Automatic mode turns to video under heavy motion and repairs the
        // lossy picture losslessly once the desktop is still.
        co_await session->setVideoMode(VideoCodecPreference::automatic);
        co_await events.nextSkipping<E::VideoModeUpdated>();
        const std::vector<FrameBuffer> motion{corpusFrame("photo"), corpusFrame("desktop"), corpusFrame("photo"),
                                              corpusFrame("text-page")};
        bool sawVideo = false;
        for (const auto& frame : motion) {
          co_await listener->publishFrame(frame, unknownDamage);
          for (;;) {
            auto event = std::make_unique<E>(co_await events.next());
            if (event->is<E::VideoFrameUpdated>()) {
              sawVideo = true;
              break;
            }
            if (const auto* update = event->as<E::FramebufferUpdated>(); update && update->frame == frame) break;
          }
        }
        EXPECT_TRUE(sawVideo) << "heavy motion in automatic mode goes to video";
        co_await waitForPicture(motion.back());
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
