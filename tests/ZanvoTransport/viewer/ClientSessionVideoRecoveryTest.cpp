// Video decoding recovery over a real stream: a scripted host sends real
// H.264 and HEVC pictures, then damaged ones; the viewer asks for one full
// picture, at most once a second while the damage goes on, and recovers with
// the next keyframe.
#include "ClientSessionTestSupport.hpp"
#include "VideoTestFrames.hpp"
#include "ZanvoCodec/VideoPacketWireCodec.hpp"
#include "ZanvoCodec/VideoToolboxEncoder.hpp"
#include "ZanvoSupport/Log.hpp"

#include <mutex>

namespace zanvo::testing {
namespace {

namespace asio = boost::asio;
using E = ZanvoClientSessionEvent;
using S = RFBServerEvent;
constexpr uint16_t W = 64, H = 48;

class ClientSessionVideoRecovery : public ClientSessionFixture, public ::testing::WithParamInterface<RFBVideoCodec> {
 protected:
  ClientSessionVideoRecovery() {
    hostAnnouncesContinuousUpdates = true;
    // The decode worker's limiter reads this clock; the test moves it.
    decodeClock = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    Logger::setSinkForTesting([this](const Logger::Line& line) {
      std::lock_guard lock(logMutex);
      if (line.category == "ClientSession") logLines.push_back(line.message);
    });
  }
  ~ClientSessionVideoRecovery() override { Logger::setSinkForTesting(nullptr); }

  asio::awaitable<void> sendPicture(HostRFB& rfb, const EncodedVideoFrame& frame) {
    std::vector<RFBEncodedRectangle> update;
    update.push_back(RFBEncodedRectangle{RFBRectangleHeader(0, 0, W, H, rfbEncoding(frame.codec)),
                                         RFBRectanglePayload::VideoFrame{frame.codec, VideoPacketWireCodec::encode(frame)}});
    co_await rfb.sendUpdate(std::move(update));
  }
  // Waits until the viewer has handled everything sent so far (a fence is
  // answered in order) and returns how many full-picture requests came
  // before the answer.
  asio::awaitable<int> fullRequestsUntilSynced(HostRFB& rfb) {
    const Bytes token{uint8_t(++syncs)};
    RFBServerMessage fence{RFBServerMessage::ServerFence{0x80000000u | 1u, token}};
    co_await rfb.sendMessage(std::move(fence));
    int full = 0;
    for (;;) {
      S event = co_await rfb.nextEvent();
      if (const auto* request = event.as<S::FramebufferUpdateRequested>(); request && !request->incremental) ++full;
      if (const auto* reply = event.as<S::ClientFence>(); reply && reply->payload == token) break;
    }
    co_return full;
  }
  int recoveryLines(const std::string& argument) {
    std::lock_guard lock(logMutex);
    const std::string line = "Recovering video decoder: " + argument + "; requesting full framebuffer";
    return int(std::count(logLines.begin(), logLines.end(), line));
  }

  int syncs = 0;
  std::shared_ptr<std::chrono::steady_clock::time_point> decodeClock;
  std::mutex logMutex;
  std::vector<std::string> logLines;
};

TEST_P(ClientSessionVideoRecovery, DamagedPicturesAskForOneRefreshAtMostOncePerSecond) {
  const RFBVideoCodec codec = GetParam();
  std::vector<FrameBuffer> sources;
  std::vector<EncodedVideoFrame> packets;
  {
    VideoToolboxEncoder encoder(codec, 4'000'000);
    for (int i = 0; i < 8; ++i) {
      sources.push_back(syntheticMotionFrame(W, H, i));
      packets.push_back(encoder.encode(sources.back(), i == 0 || i == 6));
    }
  }
  auto damaged = [](EncodedVideoFrame frame) {
    frame.sampleData.resize(6);  // a picture cut off after its first NAL header bytes
    return frame;
  };
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = host.makeHello();
        RFBServerInit initial = serverInit(W, H);
        co_await host.pairWith(viewerIdentity, viewerTrust);
        std::shared_ptr<RecordingStream> stream;
        auto clock = decodeClock;
        // The session is made inside connectRecorded; its clock is set there.
        decodeClockForSessions = [clock] { return *clock; };
        Link link = co_await connectRecorded(hello, initial, &stream);
        S enabled(S::ContinuousUpdatesChanged{true, 0, 0, W, H});
        co_await link.rfb->expectRequest(enabled);

        co_await sendPicture(*link.rfb, packets[0]);
        auto first = co_await events.nextOf<E::VideoFrameUpdated>();
        EXPECT_GT(psnr(first.frame.materializeFrameBuffer(), sources[0], W, H), 30.0);
        EXPECT_EQ(co_await fullRequestsUntilSynced(*link.rfb), 0);

        // The first damaged picture: one full request, with the decoder's status.
        const EncodedVideoFrame cut1 = damaged(packets[1]);
        co_await sendPicture(*link.rfb, cut1);
        EXPECT_EQ(co_await fullRequestsUntilSynced(*link.rfb), 1);
        EXPECT_EQ(recoveryLines("-12911"), 1);
        // Damage goes on: nothing more within the second, one more after it.
        const std::chrono::milliseconds steps[] = {400ms, 400ms, 300ms};
        const int expected[] = {0, 0, 1};
        for (int i = 0; i < 3; ++i) {
          *decodeClock += steps[i];
          co_await sendPicture(*link.rfb, packets[size_t(2 + i)]);
          EXPECT_EQ(co_await fullRequestsUntilSynced(*link.rfb), expected[i]) << "step " << i;
        }
        EXPECT_EQ(recoveryLines("waiting for keyframe"), 1);
        EXPECT_EQ(link.session->metrics().framesDecoded, 1) << "damaged pictures are not shown";

        // A keyframe recovers; the next damage asks again at once.
        co_await sendPicture(*link.rfb, packets[6]);
        auto recovered = co_await events.nextOf<E::VideoFrameUpdated>();
        EXPECT_GT(psnr(recovered.frame.materializeFrameBuffer(), sources[6], W, H), 30.0);
        *decodeClock += 100ms;
        const EncodedVideoFrame cut7 = damaged(packets[7]);
        co_await sendPicture(*link.rfb, cut7);
        EXPECT_EQ(co_await fullRequestsUntilSynced(*link.rfb), 1);
        EXPECT_EQ(events.disconnectedCount(), 0) << "a damaged picture never ends the session";
      }(),
      30s);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ClientSessionVideoRecovery,
                         ::testing::Values(RFBVideoCodec::h264, RFBVideoCodec::hevc),
                         [](const auto& info) { return info.param == RFBVideoCodec::h264 ? "H264" : "HEVC"; });

}  // namespace
}  // namespace zanvo::testing
