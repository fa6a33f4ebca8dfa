/*
 * Covers the FFmpeg-backed video layer from the bottom up: splitting of NAL units, parameter-set
 * checks, error mapping, session rules, colour conversion, and finally full encode and decode for
 * H.264 and HEVC. The helpers make the callback-based sessions look synchronous: encodeOne drains
 * the encoder before it reads the result, and decodeOne expects its callback to have run by the
 * time the call returns. A decoder is created from the format description attached to an encoded
 * sample, so the round-trip tests always encode first. The parameterised tests at the end run once
 * per codec.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "VideoTestFrames.hpp"
#include "ZanvoCodec/CapturedFrame.hpp"
#include "ZanvoCodec/FFmpegNALUnits.hpp"
#include "ZanvoCodec/FFmpegPictureConverter.hpp"
#include "ZanvoCodec/FFmpegVideoCompressionSession.hpp"
#include "ZanvoCodec/FFmpegVideoDecompressionSession.hpp"
#include "ZanvoCodec/FFmpegVideoFormatDescription.hpp"
#include "ZanvoCodec/FFmpegVideoStatus.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace zanvo {
namespace {

using testing::psnr;
using testing::syntheticMotionFrame;
namespace Key = VideoCompressionProperty;

// The status starts at -1, so a callback that never ran cannot pass for success.
struct Output {
  int32_t status = -1;
  uint32_t flags = 0;
  std::shared_ptr<const FFmpegCompressedSample> sample;
};

// Sets up an encoder for single-frame use. Properties are set before prepareToEncode, because
// some, such as the keyframe interval, are read-only afterwards. Without reordering or frame
// delay, each submitted picture can give its output at once, which encodeOne depends on.
std::unique_ptr<FFmpegVideoCompressionSession> makeRealTimeSession(FFmpegVideoCodecType codec, int width, int height,
                                                                   int64_t bitrate = 4'000'000) {
  auto created = FFmpegVideoCompressionSession::create(width, height, codec);
  EXPECT_EQ(created.status, 0);
  auto& s = *created.session;
  EXPECT_EQ(s.setProperty(Key::realTime, true), 0);
  EXPECT_EQ(s.setProperty(Key::allowFrameReordering, false), 0);
  // Property values are typed, so the number is spelled as int64_t; an integer for a boolean
  // property, for example, is refused with parameterError.
  EXPECT_EQ(s.setProperty(Key::maxFrameDelayCount, int64_t(0)), 0);
  EXPECT_EQ(s.setProperty(Key::averageBitRate, bitrate), 0);
  EXPECT_EQ(s.setProperty(Key::maxKeyFrameInterval, int64_t(60)), 0);
  EXPECT_EQ(s.setProperty(Key::expectedFrameRate, int64_t(30)), 0);
  const auto profile = std::string(codec == FFmpegVideoCodecType::h264 ? Key::h264MainAutoLevel : Key::hevcMainAutoLevel);
  EXPECT_EQ(s.setProperty(Key::profileLevel, profile), 0);
  EXPECT_EQ(s.prepareToEncode(), 0);
  return std::move(created.session);
}

// Encodes one picture and waits for its result. The callback writes to local variables by
// reference, so completeFrames must have finished with it before this function returns.
Output encodeOne(FFmpegVideoCompressionSession& session, const FrameBuffer& frame, int64_t index, bool force = false) {
  Output out;
  std::mutex m;
  const int32_t submitted = session.encodeFrame(
      testing::pixelBufferFrom(frame), VideoTime{index, 30}, VideoTime{1, 30}, force,
      [&](int32_t status, uint32_t flags, std::shared_ptr<const FFmpegCompressedSample> sample) {
        // The callback may run on an encoder thread, so both the write here and the read at the
        // end take the lock.
        std::lock_guard lock(m);
        out = Output{status, flags, std::move(sample)};
      });
  EXPECT_EQ(submitted, 0);
  EXPECT_EQ(session.completeFrames(), 0);
  std::lock_guard lock(m);
  return out;
}

// Decodes one sample with the session's own format description. A refusal by the call itself and a
// failure reported to the callback both end up in status. In the first case the callback need not
// have run, and flags keeps the value it had before.
std::shared_ptr<PixelBuffer> decodeOne(FFmpegVideoDecompressionSession& session, const FFmpegCompressedSample& sample,
                                       int32_t& status, uint32_t& flags) {
  auto buffer = FFmpegSampleBuffer::create(sample.data, session.formatDescription(), sample.data.size());
  EXPECT_EQ(buffer.status, 0);
  std::shared_ptr<PixelBuffer> picture;
  bool ran = false;
  const int32_t call = session.decodeFrame(*buffer.sample, 0, [&](int32_t s, uint32_t f, std::shared_ptr<PixelBuffer> p) {
    ran = true;
    status = s;
    flags = f;
    picture = std::move(p);
  });
  if (call != 0) {
    status = call;
    return nullptr;
  }
  // A successful call must already have delivered its callback, since picture and the two outputs
  // are read straight away.
  EXPECT_TRUE(ran);
  return picture;
}

Bytes nal(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }

// The second unit follows a three-byte start code, the others a four-byte one. Before 0x65 there
// are four zeros: three belong to the start code and the extra one must not be attached to the
// unit {0x68, 3}. The two zeros at the very end are dropped as well.
TEST(VideoNALUnits, SplitsAnnexBWithBothStartCodesAndDropsTrailingZeros) {
  const Bytes stream{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 0, 1, 0x65, 9, 9, 0, 0};
  const auto units = FFmpegNALUnits::splitAnnexB(stream);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), nal({0x67, 1, 2}));
  EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), nal({0x68, 3}));
  EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), nal({0x65, 9, 9}));
}

// Lengths are four bytes, high byte first, so the three-byte unit is preceded by 0, 0, 0, 3. The
// bad inputs are a length of zero, a length of 5 with two bytes left, and a buffer too short to
// hold a length at all.
TEST(VideoNALUnits, LengthPrefixedRefusesZeroAndOverlongLengths) {
  Bytes good;
  FFmpegNALUnits::appendLengthPrefixed(good, nal({0x65, 1, 2}));
  FFmpegNALUnits::appendLengthPrefixed(good, nal({0x41}));
  EXPECT_EQ(good, (Bytes{0, 0, 0, 3, 0x65, 1, 2, 0, 0, 0, 1, 0x41}));
  ASSERT_TRUE(FFmpegNALUnits::splitLengthPrefixed(good).has_value());
  EXPECT_EQ(FFmpegNALUnits::splitLengthPrefixed(good)->size(), 2u);
  for (const Bytes& bad : {Bytes{0, 0, 0, 0}, Bytes{0, 0, 0, 5, 1, 2}, Bytes{0, 0, 1}}) {
    EXPECT_FALSE(FFmpegNALUnits::splitLengthPrefixed(bad).has_value());
  }
}

TEST(VideoFormatDescription, ChecksParameterSetTypesPerCodec) {
  using C = FFmpegVideoCodecType;
  // The first byte gives the unit type. In H.264 it is the low five bits, so 0x67 is 7 (SPS) and
  // 0x68 is 8 (PPS). HEVC uses the six bits above the lowest: 0x40 is 32 (VPS), 0x42 is 33 (SPS)
  // and 0x44 is 34 (PPS).
  const Bytes sps{0x67, 0x4d, 0x00, 0x1f, 0xaa}, pps{0x68, 0xee}, vps{0x40, 0x01, 5}, hsps{0x42, 0x01, 6},
      hpps{0x44, 0x01, 7};
  struct Case {
    C codec;
    std::vector<Bytes> sets;
    bool ok;
  } cases[] = {
      {C::h264, {sps, pps}, true},
      {C::h264, {sps}, false},                        // no PPS
      {C::h264, {sps, pps, Bytes{0x65, 1}}, false},   // a slice is not a parameter set
      {C::h264, {Bytes{0xe7, 0x4d, 0, 0x1f}, pps}, false},  // forbidden bit
      {C::h264, {Bytes{0x67, 0x4d}, pps}, false},     // SPS without level
      {C::h264, {sps, Bytes{}}, false},
      {C::hevc, {vps, hsps, hpps}, true},
      {C::hevc, {hsps, hpps}, false},                 // no VPS
  };
  for (const auto& c : cases) {
    const auto made = FFmpegVideoFormatDescription::create(c.codec, c.sets);
    // Status and description must agree: success comes with an object, and failure with a null
    // pointer and one fixed status whatever the reason.
    EXPECT_EQ(made.status == 0, c.ok) << c.sets.size();
    EXPECT_EQ(made.description != nullptr, c.ok);
    if (!c.ok) {
      EXPECT_EQ(made.status, VideoStatus::formatDescriptionInvalidParameter);
    }
  }
  // The same two sets that pass above are refused when the third argument is 2.
  EXPECT_EQ(FFmpegVideoFormatDescription::create(C::h264, {sps, pps}, 2).status,
            VideoStatus::formatDescriptionInvalidParameter);
  const auto avc = FFmpegVideoFormatDescription::create(C::h264, {sps, pps}).description;
  // Bytes 1 to 3 repeat the profile, compatibility and level bytes of the SPS. The low bits of
  // 0xff hold the length size minus one, here 3 for four-byte lengths, and those of 0xe1 the
  // number of SPS units. Each set then follows behind a two-byte length.
  EXPECT_EQ(avc->decoderConfigurationRecord(),
            (Bytes{1, 0x4d, 0x00, 0x1f, 0xff, 0xe1, 0, 5, 0x67, 0x4d, 0x00, 0x1f, 0xaa, 1, 0, 2, 0x68, 0xee}));
  EXPECT_EQ(avc->parameterSetAtIndex(1) ? *avc->parameterSetAtIndex(1) : Bytes{}, pps);
  // An index past the last set gives a null pointer, so callers must test the result before using
  // it.
  EXPECT_EQ(avc->parameterSetAtIndex(2), nullptr);
}

// The status depends on the failed operation as well as on the libav code, so each row names both.
// Zero stays zero.
TEST(VideoStatusTable, MapsLibavcodecFailuresPerOperation) {
  using Op = FFmpegVideoOperation;
  struct Case {
    int error;
    Op op;
    int32_t status;
  } cases[] = {
      {0, Op::decode, 0},
      {AVERROR_INVALIDDATA, Op::decode, VideoStatus::decoderMalfunction},
      {AVERROR_INVALIDDATA, Op::openDecoder, VideoStatus::decoderMalfunction},
      {AVERROR(ENOMEM), Op::encode, VideoStatus::allocationFailed},
      {AVERROR(EINVAL), Op::openEncoder, VideoStatus::parameterError},
      {AVERROR_PATCHWELCOME, Op::openDecoder, VideoStatus::couldNotFindDecoder},
      {AVERROR_EXTERNAL, Op::encode, VideoStatus::encoderMalfunction},
      {AVERROR(EIO), Op::decode, VideoStatus::decoderNotAvailableNow},
      {AVERROR(EPIPE), Op::decode, VideoStatus::decoderMalfunction},
  };
  for (const auto& c : cases) EXPECT_EQ(videoStatusFromAVError(c.error, c.op), c.status) << c.error;
}

TEST(VideoCompressionSession, RefusesBadSizesPropertiesAndFrames) {
  using C = FFmpegVideoCodecType;
  // An odd width is refused, as is a width of zero.
  EXPECT_EQ(FFmpegVideoCompressionSession::create(17, 16, C::h264).status, VideoStatus::parameterError);
  EXPECT_EQ(FFmpegVideoCompressionSession::create(0, 16, C::h264).status, VideoStatus::parameterError);
  auto session = FFmpegVideoCompressionSession::create(32, 32, C::h264).session;
  EXPECT_EQ(session->setProperty("Quality", int64_t(1)), VideoStatus::propertyNotSupported);
  // The property exists, but its value has the wrong type. The next check passes an HEVC profile
  // to an H.264 session, which counts as unsupported and not as a bad parameter.
  EXPECT_EQ(session->setProperty(Key::realTime, int64_t(1)), VideoStatus::parameterError);
  EXPECT_EQ(session->setProperty(Key::profileLevel, std::string(Key::hevcMainAutoLevel)),
            VideoStatus::propertyNotSupported);
  EXPECT_EQ(session->setProperty(Key::averageBitRate, int64_t(0)), VideoStatus::parameterError);
  EXPECT_EQ(session->prepareToEncode(), 0);
  // Preparing the session freezes the keyframe interval, yet the bit rate stays adjustable.
  // LiveBitrateChangeTakesEffect builds on that.
  EXPECT_EQ(session->setProperty(Key::maxKeyFrameInterval, int64_t(10)), VideoStatus::propertyReadOnly);
  EXPECT_EQ(session->setProperty(Key::averageBitRate, int64_t(1'000'000)), 0);
  // The picture is two pixels wider than the session, and the encoder must not scale or crop it
  // silently.
  const auto wrongSize = testing::pixelBufferFrom(syntheticMotionFrame(34, 32, 0));
  EXPECT_EQ(session->encodeFrame(wrongSize, {0, 30}, {1, 30}, false, nullptr), VideoStatus::parameterError);
  // After this the session refuses further work with invalidSession, even a picture of the correct
  // size.
  session->invalidate();
  EXPECT_EQ(session->encodeFrame(testing::pixelBufferFrom(syntheticMotionFrame(32, 32, 0)), {0, 30}, {1, 30}, false,
                                 nullptr),
            VideoStatus::invalidSession);
  EXPECT_EQ(session->completeFrames(), VideoStatus::invalidSession);
}

// Format and size have to be set before av_frame_get_buffer, which works out the planes from them.
// Rows may be longer than the width for alignment, so readers must step by linesize.
AVFramePtr yuvFrame(int width, int height) {
  AVFramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
  return frame;
}

// Pure red shows the sums: luma is 16 + 219 * 0.2126 = 62.6, so 63, and V reaches its upper limit
// of 240. Grey 128 gives 16 + 128 * 219 / 255 = 125.9, so 126, with neutral chroma.
TEST(VideoPictureConverter, BGRAToYUVUsesBT709VideoRange) {
  struct Case {
    uint8_t b, g, r;
    int y, u, v;
  } cases[] = {
      {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128},   {0, 0, 255, 63, 102, 240},
      {0, 255, 0, 173, 42, 26},       {255, 0, 0, 32, 240, 118}, {128, 128, 128, 126, 128, 128},
  };
  for (const auto& c : cases) {
    // Four equal pixels, so the way chroma is averaged over the block cannot affect the result.
    const Bytes pixels = {c.b, c.g, c.r, 255, c.b, c.g, c.r, 255, c.b, c.g, c.r, 255, c.b, c.g, c.r, 255};
    auto frame = yuvFrame(2, 2);
    convertBGRAToYUV420(pixels.data(), 8, 2, 2, *frame);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(frame->data[0][(i / 2) * frame->linesize[0] + i % 2], c.y, 1) << int(c.r);
    EXPECT_NEAR(frame->data[1][0], c.u, 1) << int(c.b) << "," << int(c.g) << "," << int(c.r);
    EXPECT_NEAR(frame->data[2][0], c.v, 1) << int(c.b) << "," << int(c.g) << "," << int(c.r);
  }
}

// Uses libswscale as an independent second opinion on a picture with varied content. The
// comparison covers the luma plane and allows a difference of one.
TEST(VideoPictureConverter, LumaAgreesWithTheGenericScaler) {
  const FrameBuffer source = syntheticMotionFrame(96, 64, 5);
  auto ours = yuvFrame(96, 64), reference = yuvFrame(96, 64);
  convertBGRAToYUV420(source.data(), source.bytesPerRow(), 96, 64, *ours);
  SwsContextPtr scaler(sws_getContext(96, 64, AV_PIX_FMT_BGRA, 96, 64, AV_PIX_FMT_YUV420P,
                                      SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // Unless told otherwise, the scaler would use BT.601 coefficients. The 1 marks the BGRA source
  // as full range and the 0 the output as video range; brightness is 0, and 1 << 16 is 1.0 in
  // fixed point for contrast and saturation.
  sws_setColorspaceDetails(scaler.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  const uint8_t* src[4] = {source.data(), nullptr, nullptr, nullptr};
  const int stride[4] = {int(source.bytesPerRow()), 0, 0, 0};
  sws_scale(scaler.get(), src, stride, 0, 64, reference->data, reference->linesize);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 96; ++x) {
      ASSERT_NEAR(ours->data[0][y * ours->linesize[0] + x], reference->data[0][y * reference->linesize[0] + x], 1)
          << x << "," << y;
    }
  }
}

// The host converts a frame once for all its viewers into a '420v' picture;
// each session then only splits the chroma pairs. The encoder must get the
// same samples as from the BGRA frame itself.
TEST(VideoPictureConverter, VideoRangeBiPlanarInputGivesTheSamePictureAsBGRA) {
  // A width of 98 gives 49 chroma samples per row, an odd number, so the splitting of pairs is
  // also tested on a row that does not divide evenly.
  const FrameBuffer source = syntheticMotionFrame(98, 64, 3);
  const CapturedFrame captured(source);
  auto picture = captured.videoPicture();
  ASSERT_TRUE(picture);
  FFmpegPictureConverter converter;
  auto fromBGRA = yuvFrame(98, 64), fromBiPlanar = yuvFrame(98, 64);
  ASSERT_EQ(converter.toYUV420(*testing::pixelBufferFrom(source), *fromBGRA), 0);
  ASSERT_EQ(converter.toYUV420(*picture->pixelBuffer(), *fromBiPlanar), 0);
  for (int plane = 0; plane < 3; ++plane) {
    const int width = plane == 0 ? 98 : 49, height = plane == 0 ? 64 : 32;
    for (int y = 0; y < height; ++y) {
      // Rows are compared over the picture width alone, because the alignment bytes behind them
      // have no defined content. Equality is exact here, with no rounding allowance.
      ASSERT_EQ(0, std::memcmp(fromBGRA->data[plane] + y * fromBGRA->linesize[plane],
                               fromBiPlanar->data[plane] + y * fromBiPlanar->linesize[plane], size_t(width)))
          << "plane " << plane << " row " << y;
    }
  }
}

// Has no state of its own; it ties the tests below to the codec parameter.
class VideoLayerRoundTrip : public ::testing::TestWithParam<FFmpegVideoCodecType> {};

TEST_P(VideoLayerRoundTrip, KeyframesCarryParameterSetsAndPicturesDecodeCleanly) {
  const auto codec = GetParam();
  auto encoder = makeRealTimeSession(codec, 64, 48);
  std::unique_ptr<FFmpegVideoDecompressionSession> decoder;
  // H.264 carries an SPS and a PPS, HEVC a VPS in addition.
  const size_t expectedSets = codec == FFmpegVideoCodecType::h264 ? 2 : 3;
  for (int i = 0; i < 6; ++i) {
    const FrameBuffer frame = syntheticMotionFrame(64, 48, i);
    const bool force = i == 4;
    const Output out = encodeOne(*encoder, frame, i, force);
    ASSERT_EQ(out.status, 0);
    ASSERT_TRUE(out.sample);
    // Picture 0 is a keyframe because it is the first and picture 4 because it is forced; the
    // others must be marked as dependent on earlier ones.
    EXPECT_EQ(out.sample->notSync, !(i == 0 || force)) << i;
    EXPECT_EQ(out.sample->presentationTime, (VideoTime{i, 30}));
    ASSERT_TRUE(out.sample->formatDescription);
    const auto& sets = out.sample->formatDescription->parameterSets();
    ASSERT_EQ(sets.size(), expectedSets);
    // Sets in stream order: (VPS,) SPS, PPS.
    const int firstType = codec == FFmpegVideoCodecType::h264 ? 7 : 32;
    // The types are consecutive numbers, so the expected type is the first plus the index: 7, 8
    // for H.264 and 32, 33, 34 for HEVC.
    for (size_t k = 0; k < sets.size(); ++k) EXPECT_EQ(FFmpegNALUnits::unitType(codec, sets[k]), firstType + int(k));
    const auto units = FFmpegNALUnits::splitLengthPrefixed(out.sample->data);
    ASSERT_TRUE(units.has_value());
    // Parameter sets travel in the format description and must not be repeated inside the sample
    // data.
    for (ByteView unit : *units) EXPECT_FALSE(FFmpegNALUnits::isParameterSet(codec, unit));
    // The decoder is built once, from the first sample, and must carry on through the forced
    // keyframe without being replaced.
    if (!decoder) {
      auto made = FFmpegVideoDecompressionSession::create(out.sample->formatDescription);
      ASSERT_EQ(made.status, 0);
      decoder = std::move(made.session);
    }
    int32_t status = -1;
    uint32_t flags = 0;
    auto picture = decodeOne(*decoder, *out.sample, status, flags);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(flags, 0u);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->pixelFormat(), kPixelFormatBGRA);
    EXPECT_EQ(picture->width(), 64);
    EXPECT_EQ(picture->height(), 48);
    // Compression loses detail, so the picture is compared by signal-to-noise ratio, with 30 dB as
    // the floor.
    EXPECT_GT(psnr(testing::frameBufferFrom(*picture), frame, 64, 48), 30.0) << i;
  }
}

TEST_P(VideoLayerRoundTrip, CorruptedSampleReportsAResetStatus) {
  const auto codec = GetParam();
  auto encoder = makeRealTimeSession(codec, 64, 64);
  const Output key = encodeOne(*encoder, syntheticMotionFrame(64, 64, 0), 0);
  const Output delta = encodeOne(*encoder, syntheticMotionFrame(64, 64, 1), 1);
  ASSERT_TRUE(key.sample && delta.sample);
  auto decoder = FFmpegVideoDecompressionSession::create(key.sample->formatDescription).session;
  int32_t status = -1;
  uint32_t flags = 0;
  // The keyframe must decode first, so that the damaged sample is the sole cause of what follows.
  ASSERT_TRUE(decodeOne(*decoder, *key.sample, status, flags));
  // A length that runs past the sample's end.
  FFmpegCompressedSample broken = *delta.sample;
  // This is the highest byte of the first unit's length, which now claims about two billion bytes.
  broken.data[0] = 0x7f;
  decodeOne(*decoder, broken, status, flags);
  // The damage may be reported as a failed status or as a flag beside a successful one, so any of
  // the three signals is accepted.
  const bool reset = status == VideoStatus::decoderMalfunction || flags == VideoStatus::infoFrameInterrupted ||
                     flags == VideoStatus::infoFrameDropped;
  EXPECT_TRUE(reset) << status << " flags " << flags;
}

TEST_P(VideoLayerRoundTrip, LiveBitrateChangeTakesEffect) {
  const auto codec = GetParam();
  auto encoder = makeRealTimeSession(codec, 320, 240, 200'000);
  // Encodes count pictures from index from onward and returns their total size. The index doubles
  // as the timestamp, so successive calls must continue where the last one stopped.
  auto bytesOver = [&](int from, int count) {
    size_t total = 0;
    for (int i = from; i < from + count; ++i) {
      const Output out = encodeOne(*encoder, syntheticMotionFrame(320, 240, i), i);
      EXPECT_EQ(out.status, 0);
      if (out.sample) total += out.sample->data.size();
    }
    return total;
  };
  // The first ten pictures, including the large opening keyframe, are left out of the measurement.
  bytesOver(0, 10);
  const size_t low = bytesOver(10, 50);
  EXPECT_EQ(encoder->setProperty(Key::averageBitRate, int64_t(8'000'000)), 0);
  // HEVC applies the new rate at its next keyframe (interval 60).
  const size_t high = bytesOver(60, 60);
  // Averages per picture are compared because the runs differ in length. The target rises forty
  // times but a threefold gain is enough, which leaves room for content too simple to fill the new
  // rate. If the low run averaged 800 bytes, the high one would need more than 2400.
  EXPECT_GT(double(high) / 60.0, 3.0 * double(low) / 50.0) << low << " " << high;
}

// The last argument names the variants, so test reports show H264 or HEVC where an index would
// otherwise stand.
INSTANTIATE_TEST_SUITE_P(Codecs, VideoLayerRoundTrip,
                         ::testing::Values(FFmpegVideoCodecType::h264, FFmpegVideoCodecType::hevc),
                         [](const auto& info) { return info.param == FFmpegVideoCodecType::h264 ? "H264" : "HEVC"; });

}  // namespace
}  // namespace zanvo
