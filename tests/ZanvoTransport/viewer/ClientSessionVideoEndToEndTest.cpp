// H.264 and HEVC end to end against the host listener: pictures close to the
// published frames in each explicit mode, and in automatic mode video under
// heavy motion repaired losslessly once the desktop is still. Run alone: the
// host adapts its bitrate to the load of the machine.
#include "ClientSessionEndToEndSupport.hpp"

namespace zanvo::testing {
namespace {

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
            // The first pictures of a mode come at whatever bitrate the
            // host's controller holds at the switch (HEVC keeps it until the
            // next keyframe), at times its floor: each picture must be
            // close, and the sequence must end on the published frame.
            EXPECT_GE(last, minimumVideoPSNR - 5.0) << mode.label << " " << name;
            if (&name == &typing.back()) {
              EXPECT_GE(last, minimumVideoPSNR) << mode.label << " " << name;
            }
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

}  // namespace
}  // namespace zanvo::testing
