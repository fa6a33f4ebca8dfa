/*
 * Checks when the decoder creates, keeps and drops its session, and when it insists on a new
 * keyframe. Short real streams are encoded once per codec and shared; cases that need a damaged
 * packet change a copy. Most cases first decode the keyframe to prime the decoder, then feed it
 * something unusual and look at the error, the session and the keyframe flag. Platform failures
 * are simulated by replacing the decoder's decodeSample hook. The last test covers the step after
 * decoding, where a picture is cut to its target size.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "VideoTestFrames.hpp"
#include "ZanvoCodec/FFmpegVideoStatus.hpp"
#include "ZanvoCodec/VideoToolboxDecoder.hpp"
#include "ZanvoCodec/VideoToolboxEncoder.hpp"

namespace zanvo {
namespace {

using testing::syntheticMotionFrame;

// A short real stream per codec, encoded once for all the cases here.
struct Stream {
  std::vector<EncodedVideoFrame> frames;  // keyframe, then pictures that are not
};

// Filled on first use and kept for the whole run. The frames come from one encoder in order, so
// each later picture presumes that the ones before it were decoded. Callers get a reference to
// shared data and must copy a frame before altering it.
const Stream& streamFor(RFBVideoCodec codec) {
  static Stream streams[2];
  Stream& s = streams[codec == RFBVideoCodec::h264 ? 0 : 1];
  if (s.frames.empty()) {
    VideoToolboxEncoder encoder(codec, 2'000'000);
    for (int i = 0; i < 5; ++i) s.frames.push_back(encoder.encode(syntheticMotionFrame(64, 48, i), false));
  }
  return s;
}

class VideoDecoderByCodec : public ::testing::TestWithParam<RFBVideoCodec> {
 protected:
  const std::vector<EncodedVideoFrame>& frames() const { return streamFor(GetParam()).frames; }
  // An empty result means that the packet decoded. The call works on the fixture's decoder and
  // leaves its state changed, so tests also use it to prime the decoder or to bring it back.
  // GoogleTest builds a new fixture for each test, so each starts with a fresh decoder.
  std::optional<CodecError> errorOf(const EncodedVideoFrame& packet, int64_t w = 64, int64_t h = 48) {
    try {
      decoder.decodePixelBuffer(packet, w, h, RFBLimits{});
    } catch (const CodecError& error) {
      return error;
    }
    return std::nullopt;
  }
  VideoToolboxDecoder decoder;
};

TEST_P(VideoDecoderByCodec, DecodesAKeyframeThenPicturesWithTheSameSession) {
  ASSERT_TRUE(frames()[0].isKeyframe);
  for (size_t i = 0; i < frames().size(); ++i) {
    const DecodedVideoFrame picture = decoder.decodePixelBuffer(frames()[i], 64, 48, RFBLimits{});
    EXPECT_EQ(picture.targetWidth, 64);
    EXPECT_EQ(picture.pixelBuffer.width(), 64);
    EXPECT_EQ(picture.pixelBuffer.height(), 48);
    // The source is computed again from the index instead of being stored with the stream.
    EXPECT_GT(testing::psnr(picture.materializeFrameBuffer(), syntheticMotionFrame(64, 48, int(i)), 64, 48), 30.0);
  }
  EXPECT_FALSE(decoder.needsKeyframe());
  EXPECT_EQ(decoder.sessionsCreated(), 1u);
  // The same keyframe again keeps the session.
  decoder.decodePixelBuffer(frames()[0], 64, 48, RFBLimits{});
  EXPECT_EQ(decoder.sessionsCreated(), 1u);
}

TEST_P(VideoDecoderByCodec, RefusesAnythingButAKeyframeWithParameterSetsFirst) {
  // Carries no status, because the refusal comes from the decoder's own gate and not from a failed
  // decode.
  const auto waiting = CodecError::videoDecoderNeedsKeyframe(std::nullopt);
  EXPECT_EQ(errorOf(frames()[1]), waiting);
  EncodedVideoFrame bare = frames()[0];
  // Still flagged as a keyframe, but a decoder without a session can't build one when the
  // parameter sets are missing.
  bare.parameterSets.clear();
  EXPECT_EQ(errorOf(bare), waiting);
  EXPECT_TRUE(decoder.needsKeyframe());
  EXPECT_FALSE(decoder.hasSession());
}

TEST_P(VideoDecoderByCodec, TooFewOrBrokenParameterSetsLeaveTheDecoderWaiting) {
  const bool h264 = GetParam() == RFBVideoCodec::h264;
  EncodedVideoFrame few = frames()[0];
  few.parameterSets.pop_back();
  if (!h264) few.parameterSets.pop_back();  // 1 for H.264, 1 for HEVC
  EXPECT_EQ(errorOf(few), CodecError::malformedVideoPacket(h264 ? "Expected at least 2 parameter sets for H.264"
                                                                 : "Expected at least 3 parameter sets for HEVC"));
  EncodedVideoFrame broken = frames()[0];
  // The number of sets is right this time, so the count check passes and the failure comes from
  // building the format description.
  broken.parameterSets[0] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(errorOf(broken), CodecError::malformedVideoPacket(std::string("Failed to build ") +
                                                              (h264 ? "H.264" : "HEVC") +
                                                              " CMFormatDescription (status -12710)"));
  EXPECT_TRUE(decoder.needsKeyframe());
  EXPECT_FALSE(decoder.hasSession());
  // Neither failure may stick: the intact keyframe has to decode on the same decoder.
  EXPECT_FALSE(errorOf(frames()[0]));
}

TEST_P(VideoDecoderByCodec, TargetOutsideTheLimitsLeavesTheSessionAlone) {
  ASSERT_FALSE(errorOf(frames()[0]));
  RFBLimits limits;
  // One side at a time is out of range: 15 is too small here and 16385 is one above the default
  // maximum of 16384.
  EXPECT_EQ(errorOf(frames()[1], 15, 600), CodecError::malformedVideoPacket("Invalid video target dimensions 15x600"));
  EXPECT_EQ(errorOf(frames()[1], int64_t(limits.maxDimension) + 1, 48),
            CodecError::malformedVideoPacket("Invalid video target dimensions 16385x48"));
  EXPECT_TRUE(decoder.hasSession());
  EXPECT_FALSE(decoder.needsKeyframe());
  // Frame 1 still decodes after two refusals, so the target check must come before anything
  // touches the session.
  EXPECT_FALSE(errorOf(frames()[1]));
}

TEST_P(VideoDecoderByCodec, ChangedParameterSetsOnAPictureThatIsNotAKeyframeReset) {
  ASSERT_FALSE(errorOf(frames()[0]));
  EncodedVideoFrame changed = frames()[1];
  changed.parameterSets = frames()[0].parameterSets;
  // One extra byte makes the sets differ from those the session was built with. On a picture that
  // isn't a keyframe this drops the session, since nothing in the packet could start a new one.
  changed.parameterSets.back().push_back(0x80);
  EXPECT_EQ(errorOf(changed), CodecError::videoDecoderNeedsKeyframe(std::nullopt));
  EXPECT_FALSE(decoder.hasSession());
  EXPECT_TRUE(decoder.needsKeyframe());
}

TEST_P(VideoDecoderByCodec, CorruptedPictureAsksForAKeyframeAndTheNextKeyframeRecovers) {
  ASSERT_FALSE(errorOf(frames()[0]));
  EncodedVideoFrame corrupted = frames()[1];
  corrupted.sampleData[0] = 0x40;  // a NAL length far past the end
  const auto error = errorOf(corrupted);
  // ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(error);
  // Compares just the kind, leaving open which status the error carries.
  EXPECT_EQ(error->kind(), CodecError::Kind::videoDecoderNeedsKeyframe) << error->what();
  EXPECT_TRUE(decoder.needsKeyframe());
  // Frame 2 is intact but refused, since it refers to pictures the decoder no longer has; the
  // keyframe after it reopens the stream.
  EXPECT_EQ(errorOf(frames()[2]), CodecError::videoDecoderNeedsKeyframe(std::nullopt));
  EXPECT_FALSE(errorOf(frames()[0]));
  EXPECT_FALSE(decoder.needsKeyframe());
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoDecoderByCodec, ::testing::Values(RFBVideoCodec::h264, RFBVideoCodec::hevc),
                         [](const auto& info) { return info.param == RFBVideoCodec::h264 ? "H264" : "HEVC"; });

TEST(VideoDecoder, CodecSwitchRebuildsTheSession) {
  VideoToolboxDecoder decoder;
  decoder.decodePixelBuffer(streamFor(RFBVideoCodec::h264).frames[0], 64, 48, RFBLimits{});
  decoder.decodePixelBuffer(streamFor(RFBVideoCodec::h264).frames[1], 64, 48, RFBLimits{});
  decoder.decodePixelBuffer(streamFor(RFBVideoCodec::hevc).frames[0], 64, 48, RFBLimits{});
  EXPECT_EQ(decoder.activeCodec(), RFBVideoCodec::hevc);
  EXPECT_EQ(decoder.sessionsCreated(), 2u);
  decoder.decodePixelBuffer(streamFor(RFBVideoCodec::hevc).frames[1], 64, 48, RFBLimits{});
  // The H.264 session doesn't survive the switch, so a later H.264 picture that is not a keyframe
  // has nothing to continue from.
  EXPECT_THROW(decoder.decodePixelBuffer(streamFor(RFBVideoCodec::h264).frames[2], 64, 48, RFBLimits{}), CodecError);
}

TEST(VideoDecoder, PlatformStatusesResetOnlyForTheSixListed) {
  struct Case {
    int32_t status;
    bool resets;
  } cases[] = {{-17694, true}, {-17691, true}, {-17690, true}, {-12913, true}, {-12911, true},
               {-12903, true}, {-12909, false}, {-12902, false}, {-2, false}};
  const auto& frames = streamFor(RFBVideoCodec::h264).frames;
  for (const auto& c : cases) {
    VideoToolboxDecoder decoder;
    decoder.decodePixelBuffer(frames[0], 64, 48, RFBLimits{});
    // Replaced after the keyframe has decoded for real, so the simulated status hits a primed
    // decoder. Each case has its own decoder, because a reset in one would spoil the starting
    // state of the next.
    decoder.decodeSample = [&](FFmpegVideoDecompressionSession&, const FFmpegSampleBuffer&) -> SendablePixelBuffer {
      throw CodecError::videoDecodeFailed(c.status);
    };
    try {
      decoder.decodePixelBuffer(frames[1], 64, 48, RFBLimits{});
      ADD_FAILURE() << "decoded";
    } catch (const CodecError& error) {
      // The status is kept either way; what differs is whether it comes back as a request for a
      // keyframe or as a plain decode failure.
      EXPECT_EQ(error, c.resets ? CodecError::videoDecoderNeedsKeyframe(c.status) : CodecError::videoDecodeFailed(c.status));
    }
    EXPECT_EQ(decoder.hasSession(), !c.resets) << c.status;
    EXPECT_EQ(decoder.needsKeyframe(), c.resets) << c.status;
  }
}

TEST(VideoDecoder, KeyframeThatFailsWithoutAResetLeavesThePrimedSessionForTheSameSets) {
  const auto& frames = streamFor(RFBVideoCodec::h264).frames;
  VideoToolboxDecoder decoder;
  // Keeps the real hook so that it can be put back after each simulated failure.
  auto real = decoder.decodeSample;
  decoder.decodeSample = [](FFmpegVideoDecompressionSession&, const FFmpegSampleBuffer&) -> SendablePixelBuffer {
    throw CodecError::videoDecodeFailed(-12909);
  };
  EXPECT_THROW(decoder.decodePixelBuffer(frames[0], 64, 48, RFBLimits{}), CodecError);
  // The session was built before decoding failed and stays, yet the decoder still waits, since no
  // keyframe has come through.
  EXPECT_TRUE(decoder.hasSession());
  EXPECT_TRUE(decoder.needsKeyframe());
  decoder.decodeSample = real;
  // Anything but a keyframe still resets; the same keyframe reuses the session.
  EXPECT_THROW(decoder.decodePixelBuffer(frames[1], 64, 48, RFBLimits{}), CodecError);
  EXPECT_FALSE(decoder.hasSession());
  decoder.decodeSample = [](FFmpegVideoDecompressionSession&, const FFmpegSampleBuffer&) -> SendablePixelBuffer {
    throw CodecError::videoDecodeFailed(-12909);
  };
  EXPECT_THROW(decoder.decodePixelBuffer(frames[0], 64, 48, RFBLimits{}), CodecError);
  decoder.decodeSample = real;
  decoder.decodePixelBuffer(frames[0], 64, 48, RFBLimits{});
  // The first session was dropped by the picture that is not a keyframe. The second was built for
  // the failed keyframe and reused by the successful one; without reuse the count would be 3.
  EXPECT_EQ(decoder.sessionsCreated(), 2u);
  EXPECT_FALSE(decoder.needsKeyframe());
}

TEST(VideoDecoder, InvalidateForgetsTheSessionAndIsRepeatable) {
  const auto& frames = streamFor(RFBVideoCodec::h264).frames;
  VideoToolboxDecoder decoder;
  decoder.decodePixelBuffer(frames[0], 64, 48, RFBLimits{});
  decoder.invalidate();
  EXPECT_TRUE(decoder.needsKeyframe());
  EXPECT_FALSE(decoder.hasSession());
  decoder.invalidate();  // repeatable
}

// A picture whose rows count up, so a cut is visible.
SendablePixelBuffer rowNumbered(int64_t width, int64_t height) {
  auto buffer = PixelBuffer::create(width, height, kPixelFormatBGRA);
  buffer->lockBaseAddress(PixelBufferLockFlags::readWrite);
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      uint8_t* p = buffer->baseAddress() + y * buffer->bytesPerRow() + 4 * x;
      // The row number is split over two bytes because 1088 rows don't fit in one: row 1079 is
      // stored as 55 and 4. The column keeps its low byte only, so column 1919 reads as 127.
      p[0] = uint8_t(y);
      p[1] = uint8_t(y >> 8);
      p[2] = uint8_t(x);
      p[3] = 255;
    }
  }
  buffer->unlockBaseAddress(PixelBufferLockFlags::readWrite);
  return SendablePixelBuffer(buffer);
}

TEST(DecodedVideoFrame, MaterializedPictureNeverExtendsBeyondItsTarget) {
  const SendablePixelBuffer picture = rowNumbered(1920, 1088);
  struct Case {
    int64_t targetWidth, targetHeight, width, height;
  } cases[] = {
      {1920, 1080, 1920, 1080},  // the encoder's padding row cut off
      {1922, 1080, 1920, 1080},  // narrower than the target, taller than it
      {1920, 1088, 1920, 1088},
      {1930, 1090, 1920, 1088},  // a smaller picture is not padded
      {1000, 2000, 1000, 1088},
  };
  // Each side becomes the smaller of picture and target. Checking the last pixel shows that the
  // top-left part was kept: for 1000x2000 it is column 999, row 1087, so the bytes are 63, 4, 231
  // and 255. The stride must shrink with the width, here to 4000 bytes.
  for (const auto& c : cases) {
    const FrameBuffer frame = DecodedVideoFrame{picture, c.targetWidth, c.targetHeight}.materializeFrameBuffer();
    EXPECT_EQ(frame.width(), c.width);
    EXPECT_EQ(frame.height(), c.height);
    EXPECT_EQ(frame.bytesPerRow(), c.width * 4);
    const int64_t y = c.height - 1, x = c.width - 1;
    EXPECT_EQ(frame.pixel(x, y), (BGRXPixel{uint8_t(y), uint8_t(y >> 8), uint8_t(x), 255}));
  }
}

}  // namespace
}  // namespace zanvo
