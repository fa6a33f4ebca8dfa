/*
 * Sends pictures along the whole video path, from encoder to packet bytes to parser to decoder,
 * and compares what comes out with the source picture by PSNR. The parameterised test runs four
 * frames per codec, size and kind of content, while the switch test changes codec and size within
 * one stream. In both, one encoder and one decoder live through all frames, because later pictures
 * build on the state left by earlier ones. Frames must therefore be encoded and decoded in order.
 */
#include <gtest/gtest.h>

#include "VideoTestFrames.hpp"
#include "ZanvoCodec/VideoPacketWireCodec.hpp"
#include "ZanvoCodec/VideoToolboxDecoder.hpp"
#include "ZanvoCodec/VideoToolboxEncoder.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"

namespace zanvo {
namespace {

namespace asio = boost::asio;
using testing::loadDesktopFrame;
using testing::psnr;

constexpr int kDesktopBitrate = 12'000'000;

struct Sequence {
  const char* name;
  RFBVideoCodec codec;
  int64_t width, height;
  bool desktop;  // corpus frames, else synthetic motion
  // 35 dB is the goal for desktop content at 12 Mbit/s; saturated synthetic
  // edges lose more to 4:2:0 chroma, most of all in tiny pictures.
  double minimumPSNR;
};

// Depends on nothing but its arguments. Corpus pictures of another size are adapted by edge
// repeat, so a 1921x1081 case gets one more column and row, copied from the last ones, and not a
// rescaled, softer picture.
FrameBuffer sourceFrame(const Sequence& s, int index) {
  static const char* desktopNames[] = {"typing-00", "typing-01", "typing-02", "scroll-00", "scroll-01"};
  if (!s.desktop) return testing::syntheticMotionFrame(s.width, s.height, index);
  const FrameBuffer frame = loadDesktopFrame(desktopNames[index % 5]);
  return (frame.width() == s.width && frame.height() == s.height) ? frame
                                                                  : testing::resizedByEdgeRepeat(frame, s.width, s.height);
}

class VideoRoundTrip : public ::testing::TestWithParam<Sequence> {};

// Host side to viewer side: encoder, packet bytes, packet parser, decoder.
TEST_P(VideoRoundTrip, PicturesSurviveTheWireAtTheirTargetSize) {
  const Sequence& s = GetParam();
  IoContextMainActor loop;
  VideoToolboxEncoder encoder(s.codec, kDesktopBitrate);
  VideoToolboxDecoder decoder;
  const int frames = 4;
  for (int i = 0; i < frames; ++i) {
    const FrameBuffer source = sourceFrame(s, i);
    const EncodedVideoFrame encoded =
        loop.run([](VideoToolboxEncoder& e, FrameBuffer f) -> asio::awaitable<EncodedVideoFrame> {
          co_return co_await e.encodeAsync(std::move(f), false);
        }(encoder, source));
    EXPECT_EQ(encoded.frameIndex, uint32_t(i));
    // Just the first picture should be a keyframe, and parameter sets travel with that one alone.
    EXPECT_EQ(encoded.isKeyframe, i == 0);
    EXPECT_EQ(encoded.parameterSets.empty(), i != 0);
    const Bytes packet = VideoPacketWireCodec::encode(encoded);
    const EncodedVideoFrame received = VideoPacketWireCodec::decode(packet, s.codec, RFBLimits{});
    // A difference here ends the test, so a low PSNR further down can't come from damage done by
    // the packet step.
    ASSERT_EQ(received, encoded);
    // The packet has no field for the picture size, so the target has to be handed to the decoder
    // separately.
    const DecodedVideoFrame decoded = decoder.decodePixelBuffer(received, s.width, s.height, RFBLimits{});
    // Odd sizes are coded rounded up to even: 1921 becomes 1922 and 17 becomes 18, while 1920
    // stays as it is. Materializing then cuts the picture back to the target size.
    EXPECT_EQ(decoded.pixelBuffer.width(), (s.width + 1) & ~int64_t(1));
    EXPECT_EQ(decoded.pixelBuffer.height(), (s.height + 1) & ~int64_t(1));
    const FrameBuffer shown = decoded.materializeFrameBuffer();
    ASSERT_EQ(shown.width(), s.width);
    ASSERT_EQ(shown.height(), s.height);
    EXPECT_GE(psnr(shown, source, s.width, s.height), s.minimumPSNR) << s.name << " frame " << i;
  }
}

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores, hence "1921x1081" without punctuation.
INSTANTIATE_TEST_SUITE_P(
    Sequences, VideoRoundTrip,
    ::testing::Values(Sequence{"H264Desktop1080p", RFBVideoCodec::h264, 1920, 1080, true, 35.0},
                      Sequence{"HEVCDesktop1080p", RFBVideoCodec::hevc, 1920, 1080, true, 35.0},
                      Sequence{"H264Desktop1921x1081", RFBVideoCodec::h264, 1921, 1081, true, 35.0},
                      Sequence{"HEVCDesktop1921x1081", RFBVideoCodec::hevc, 1921, 1081, true, 35.0},
                      Sequence{"H264Motion1080p", RFBVideoCodec::h264, 1920, 1080, false, 32.0},
                      Sequence{"HEVCMotion1080p", RFBVideoCodec::hevc, 1920, 1080, false, 32.0},
                      Sequence{"H264Motion16x16", RFBVideoCodec::h264, 16, 16, false, 24.0},
                      Sequence{"HEVCMotion17x17", RFBVideoCodec::hevc, 17, 17, false, 24.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VideoRoundTripSwitch, CodecAndSizeChangesMidStreamArriveAsDecodableKeyframes) {
  IoContextMainActor loop;
  VideoToolboxEncoder encoder(RFBVideoCodec::h264, 4'000'000);
  VideoToolboxDecoder decoder;
  struct Step {
    RFBVideoCodec codec;
    int64_t width, height;
    bool keyframe;
  } steps[] = {
      {RFBVideoCodec::h264, 320, 240, true},  {RFBVideoCodec::h264, 320, 240, false},
      {RFBVideoCodec::hevc, 320, 240, true},  {RFBVideoCodec::hevc, 320, 240, false},
      {RFBVideoCodec::hevc, 322, 240, true},  {RFBVideoCodec::h264, 321, 239, true},
      {RFBVideoCodec::h264, 321, 239, false},
  };
  int index = 0;
  for (const auto& step : steps) {
    // Called before each frame, even with an unchanged codec, and the steps marked false require
    // that such a call does not force a keyframe. The size isn't passed: the encoder has to notice
    // it from the picture.
    encoder.reconfigure(step.codec, 4'000'000);
    const FrameBuffer source = testing::syntheticMotionFrame(step.width, step.height, index);
    const EncodedVideoFrame encoded =
        loop.run([](VideoToolboxEncoder& e, FrameBuffer f) -> asio::awaitable<EncodedVideoFrame> {
          co_return co_await e.encodeAsync(std::move(f), false);
        }(encoder, source));
    EXPECT_EQ(encoded.isKeyframe, step.keyframe) << index;
    // Numbering runs on across codec and size changes and does not restart with a new keyframe.
    EXPECT_EQ(encoded.frameIndex, uint32_t(index));
    const EncodedVideoFrame received =
        VideoPacketWireCodec::decode(VideoPacketWireCodec::encode(encoded), step.codec, RFBLimits{});
    const FrameBuffer shown = decoder.decode(received, step.width, step.height, RFBLimits{});
    EXPECT_EQ(decoder.activeCodec(), step.codec);
    EXPECT_GE(psnr(shown, source, step.width, step.height), 30.0) << index;
    ++index;
  }
  // One session for each keyframe step: H.264 at 320x240, HEVC at 320x240, HEVC at 322x240 and
  // H.264 at 321x239. The other three steps reuse the session before them.
  EXPECT_EQ(decoder.sessionsCreated(), 4u);
}

}  // namespace
}  // namespace zanvo
