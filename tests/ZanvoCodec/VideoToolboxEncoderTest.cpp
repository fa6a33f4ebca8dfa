/*
 * Drives the encoder with small synthetic pictures and checks what comes back: keyframe flags,
 * parameter sets, frame indices and the number of sessions built. Most tests run the coroutine API
 * to completion on a local loop, with helpers that turn a thrown codec error into a value to
 * compare; one uses the blocking calls. The encoder's replaceable submit hook is the seam for the
 * rest. Wrapping it captures the image handed to the session, and replacing it simulates failed,
 * missing or late output. Anything that must call the default hook saves a copy before replacing
 * it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "VideoTestFrames.hpp"
#include "ZanvoCodec/FFmpegNALUnits.hpp"
#include "ZanvoCodec/VideoToolboxEncoder.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Task.hpp"

namespace zanvo {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::syntheticMotionFrame;

// Outcome of one encode as plain data: a normal return sets the frame and a CodecError sets the
// error, so one of the two stays empty. Tests can then compare errors by value.
struct Attempt {
  std::optional<EncodedVideoFrame> frame;
  std::optional<CodecError> error;
};

// Only CodecError is caught, so an exception of another type still leaves through the awaiting
// caller. The encoder is held by reference across the suspension and has to outlive the coroutine.
asio::awaitable<Attempt> attempt(VideoToolboxEncoder& encoder, FrameBuffer frame, bool force) {
  Attempt out;
  try {
    out.frame = co_await encoder.encodeAsync(std::move(frame), force);
  } catch (const CodecError& error) {
    out.error = error;
  }
  co_return out;
}

// Same conversion for the overload that takes a pixel buffer. The padding and pass-through tests
// need it because they start from a buffer instead of a FrameBuffer.
asio::awaitable<Attempt> attemptBuffer(VideoToolboxEncoder& encoder, SendablePixelBuffer buffer, bool force) {
  Attempt out;
  try {
    out.frame = co_await encoder.encodeAsync(std::move(buffer), force);
  } catch (const CodecError& error) {
    out.error = error;
  }
  co_return out;
}

class VideoEncoderByCodec : public ::testing::TestWithParam<RFBVideoCodec> {
 protected:
  // The index only selects the synthetic picture. The frameIndex in the result comes from the
  // encoder's own counter, so the two agree only while a test counts along with it.
  Attempt encode(VideoToolboxEncoder& encoder, int64_t w, int64_t h, int index, bool force = false) {
    return loop.run(attempt(encoder, syntheticMotionFrame(w, h, index), force));
  }
  // H.264 needs an SPS and a PPS; HEVC adds a VPS, hence three.
  size_t minimumSets() const { return GetParam() == RFBVideoCodec::h264 ? 2 : 3; }
  IoContextMainActor loop;
};

TEST_P(VideoEncoderByCodec, FirstPictureIsAKeyframeWithParameterSetsAndTheNextIsNot) {
  VideoToolboxEncoder encoder(GetParam(), 2'000'000);
  const Attempt first = encode(encoder, 64, 64, 0);
  ASSERT_TRUE(first.frame) << (first.error ? first.error->what() : "");
  EXPECT_EQ(first.frame->codec, GetParam());
  EXPECT_TRUE(first.frame->isKeyframe);
  EXPECT_EQ(first.frame->frameIndex, 0u);
  EXPECT_GE(first.frame->parameterSets.size(), minimumSets());
  // Sample data has to parse as length-prefixed NAL units.
  EXPECT_TRUE(FFmpegNALUnits::splitLengthPrefixed(first.frame->sampleData).has_value());
  const Attempt second = encode(encoder, 64, 64, 1);
  ASSERT_TRUE(second.frame);
  EXPECT_FALSE(second.frame->isKeyframe);
  EXPECT_TRUE(second.frame->parameterSets.empty());
  EXPECT_EQ(second.frame->frameIndex, 1u);
  // Forcing a keyframe must repeat the same parameter sets within the existing session, not build
  // a new one.
  const Attempt forced = encode(encoder, 64, 64, 2, true);
  ASSERT_TRUE(forced.frame);
  EXPECT_TRUE(forced.frame->isKeyframe);
  EXPECT_EQ(forced.frame->parameterSets, first.frame->parameterSets);
  EXPECT_EQ(encoder.sessionsCreated(), 1u);
}

TEST_P(VideoEncoderByCodec, SmallestSizeIsSixteenAndOddSizesGrowByOne) {
  VideoToolboxEncoder encoder(GetParam(), 1'000'000);
  // Each pair has just one side below 16, so width and height are checked separately.
  for (auto [w, h] : {std::pair{15, 20}, std::pair{20, 15}}) {
    const Attempt tooSmall = encode(encoder, w, h, 0);
    EXPECT_EQ(tooSmall.error, CodecError::malformedVideoPacket("VideoToolbox requires at least 16x16 dimensions"));
  }
  // Rejection comes before any state changes: no session exists and no frame number is used up, so
  // the 16x16 picture that follows starts fresh.
  EXPECT_FALSE(encoder.hasSession());
  EXPECT_EQ(encoder.frameCounter(), 0u);
  ASSERT_TRUE(encode(encoder, 16, 16, 0).frame);
  EXPECT_EQ(encoder.configuredWidth(), 16);
  ASSERT_TRUE(encode(encoder, 17, 17, 1).frame);
  EXPECT_EQ(encoder.configuredWidth(), 18);
  EXPECT_EQ(encoder.configuredHeight(), 18);
}

TEST_P(VideoEncoderByCodec, SessionIsReusedForTheSameEvenSizeAndRebuiltForAnother) {
  VideoToolboxEncoder encoder(GetParam(), 4'000'000);
  // Sizes are compared after rounding up to even: 1279 becomes 1280 and keeps session 1, while
  // 1282 is already even and differs, so it builds session 2 and starts with a keyframe.
  struct Step {
    int64_t w, h;
    uint64_t sessions;
    bool keyframe;
  } steps[] = {{1280, 720, 1, true}, {1280, 720, 1, false}, {1279, 720, 1, false}, {1282, 720, 2, true}};
  uint32_t index = 0;
  for (const auto& step : steps) {
    const Attempt out = encode(encoder, step.w, step.h, int(index));
    ASSERT_TRUE(out.frame);
    EXPECT_EQ(encoder.sessionsCreated(), step.sessions) << step.w;
    EXPECT_EQ(out.frame->isKeyframe, step.keyframe) << step.w;
    // The index runs 0, 1, 2, 3 straight through the rebuild, because a new session does not
    // restart the frame counter.
    EXPECT_EQ(out.frame->frameIndex, index++);
  }
}

TEST_P(VideoEncoderByCodec, CodecChangeDropsTheSessionAndStartsWithAKeyframe) {
  VideoToolboxEncoder encoder(GetParam(), 1'000'000);
  ASSERT_TRUE(encode(encoder, 32, 32, 0).frame);
  ASSERT_TRUE(encode(encoder, 32, 32, 1).frame);
  const RFBVideoCodec other = GetParam() == RFBVideoCodec::h264 ? RFBVideoCodec::hevc : RFBVideoCodec::h264;
  // The old session goes at once, not at the next picture, but the counter survives: two pictures
  // were encoded, so the next one is number 2.
  encoder.reconfigure(other, 1'000'000);
  EXPECT_FALSE(encoder.hasSession());
  const Attempt switched = encode(encoder, 32, 32, 2);
  ASSERT_TRUE(switched.frame);
  EXPECT_EQ(switched.frame->codec, other);
  EXPECT_TRUE(switched.frame->isKeyframe);
  EXPECT_EQ(switched.frame->frameIndex, 2u);
  EXPECT_GE(switched.frame->parameterSets.size(), other == RFBVideoCodec::h264 ? 2u : 3u);
}

TEST_P(VideoEncoderByCodec, CounterWrapForcesAKeyframe) {
  VideoToolboxEncoder encoder(GetParam(), 1'000'000);
  // Two below 2^32, so the first two pictures take the last two 32-bit values and the third wraps
  // to 0.
  encoder.setFrameCounterForTesting(4294967294u);
  const Attempt a = encode(encoder, 32, 32, 0);
  const Attempt b = encode(encoder, 32, 32, 1);
  const Attempt c = encode(encoder, 32, 32, 2);
  const Attempt d = encode(encoder, 32, 32, 3);
  ASSERT_TRUE(a.frame && b.frame && c.frame && d.frame);
  EXPECT_EQ(a.frame->frameIndex, 4294967294u);
  EXPECT_EQ(b.frame->frameIndex, 4294967295u);
  EXPECT_FALSE(b.frame->isKeyframe);
  EXPECT_EQ(c.frame->frameIndex, 0u);
  // The wrap alone causes this keyframe, since no call here asks for one and the size stays the
  // same.
  EXPECT_TRUE(c.frame->isKeyframe);
  EXPECT_FALSE(c.frame->parameterSets.empty());
  EXPECT_EQ(d.frame->frameIndex, 1u);
  EXPECT_FALSE(d.frame->isKeyframe);
}

TEST_P(VideoEncoderByCodec, BlockingFormEncodesWithTheSameSession) {
  VideoToolboxEncoder encoder(GetParam(), 1'000'000);
  // No loop is involved here. The two calls use different input types, yet must share one session
  // and one counter.
  const EncodedVideoFrame first = encoder.encode(syntheticMotionFrame(48, 32, 0), false);
  EXPECT_TRUE(first.isKeyframe);
  const SendablePixelBuffer buffer(testing::pixelBufferFrom(syntheticMotionFrame(48, 32, 1)));
  const EncodedVideoFrame second = encoder.encode(buffer, false);
  EXPECT_FALSE(second.isKeyframe);
  EXPECT_EQ(second.frameIndex, 1u);
  EXPECT_EQ(encoder.sessionsCreated(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoEncoderByCodec, ::testing::Values(RFBVideoCodec::h264, RFBVideoCodec::hevc),
                         [](const auto& info) { return info.param == RFBVideoCodec::h264 ? "H264" : "HEVC"; });

TEST(VideoEncoder, BitrateIsClampedOnlyByReconfigure) {
  VideoToolboxEncoder encoder(RFBVideoCodec::h264, 60'000'000);
  EXPECT_EQ(encoder.currentBitrateBps(), 60'000'000);
  // Reconfiguring limits the rate to 500,000 through 40,000,000: 100 rises to the floor,
  // 50,000,000 drops to the ceiling and 12,000,000 passes through. The constructor above kept
  // 60,000,000 as given. The repeated last case checks that setting the same rate again changes
  // nothing.
  struct Case {
    int requested, stored;
  } cases[] = {{100, 500'000}, {50'000'000, 40'000'000}, {12'000'000, 12'000'000}, {12'000'000, 12'000'000}};
  for (const auto& c : cases) {
    encoder.reconfigure(RFBVideoCodec::h264, c.requested);
    EXPECT_EQ(encoder.currentBitrateBps(), c.stored);
  }
  // The floor holds on this path too: one below it is stored as 500,000.
  encoder.updateBitrate(499'999);
  EXPECT_EQ(encoder.currentBitrateBps(), 500'000);
}

TEST(VideoEncoder, OddSizedBufferIsPaddedWithItsLastColumnAndRow) {
  IoContextMainActor loop;
  VideoToolboxEncoder encoder(RFBVideoCodec::h264, 1'000'000);
  std::shared_ptr<PixelBuffer> submitted;
  // Copied before the hook is replaced; otherwise the wrapper would end up calling itself.
  auto submitDefault = encoder.submitFrame;
  encoder.submitFrame = [&](FFmpegVideoCompressionSession& s, std::shared_ptr<PixelBuffer> image, VideoTime t,
                            VideoTime d, bool force, FFmpegVideoCompressionSession::OutputHandler h) {
    // Keeps a shared reference before the image is moved on, so its pixels can be read after the
    // encode finishes.
    submitted = image;
    return submitDefault(s, std::move(image), t, d, force, std::move(h));
  };
  const FrameBuffer source = syntheticMotionFrame(17, 17, 3);
  const Attempt out = loop.run(attemptBuffer(encoder, SendablePixelBuffer(testing::pixelBufferFrom(source)), false));
  ASSERT_TRUE(out.frame);
  ASSERT_TRUE(submitted);
  ASSERT_EQ(submitted->width(), 18);
  ASSERT_EQ(submitted->height(), 18);
  const FrameBuffer padded = testing::frameBufferFrom(*submitted);
  // Column 17 must repeat column 16, and the original 17x17 area must arrive untouched.
  for (int64_t y = 0; y < 17; ++y) {
    EXPECT_EQ(padded.pixel(17, y), padded.pixel(16, y)) << y;
    for (int64_t x = 0; x < 17; ++x) ASSERT_EQ(padded.pixel(x, y), source.pixel(x, y));
  }
  // Runs over all 18 columns, so the corner is covered as well: it ends up equal to the source's
  // last pixel.
  for (int64_t x = 0; x < 18; ++x) EXPECT_EQ(padded.pixel(x, 17), padded.pixel(x, 16)) << x;
}

TEST(VideoEncoder, EvenSizedBufferGoesToTheSessionUnchanged) {
  IoContextMainActor loop;
  VideoToolboxEncoder encoder(RFBVideoCodec::h264, 1'000'000);
  std::shared_ptr<PixelBuffer> submitted;
  auto submitDefault = encoder.submitFrame;
  encoder.submitFrame = [&](FFmpegVideoCompressionSession& s, std::shared_ptr<PixelBuffer> image, VideoTime t,
                            VideoTime d, bool force, FFmpegVideoCompressionSession::OutputHandler h) {
    submitted = image;
    return submitDefault(s, std::move(image), t, d, force, std::move(h));
  };
  auto buffer = testing::pixelBufferFrom(syntheticMotionFrame(32, 32, 0));
  ASSERT_TRUE(loop.run(attemptBuffer(encoder, SendablePixelBuffer(buffer), false)).frame);
  // Compares pointers, not pixels: an even-sized buffer must reach the session without being
  // copied.
  EXPECT_EQ(submitted, buffer);
}

// A session stand-in that keeps the output handler and answers only when told.
struct HeldOutput {
  FFmpegVideoCompressionSession::OutputHandler handler;
  // Zero accepts the submission; any other value is returned as the submit failure.
  int32_t submitStatus = 0;
  int submissions = 0;
};

// The handler is kept only when the submission is accepted. The hook refers to the held state by
// reference, so that state must exist for as long as the encoder may submit.
void holdOutputs(VideoToolboxEncoder& encoder, HeldOutput& held) {
  encoder.submitFrame = [&held](FFmpegVideoCompressionSession&, std::shared_ptr<PixelBuffer>, VideoTime, VideoTime,
                                bool, FFmpegVideoCompressionSession::OutputHandler handler) {
    ++held.submissions;
    if (held.submitStatus == 0) held.handler = std::move(handler);
    return held.submitStatus;
  };
}

TEST(VideoEncoder, FailedSubmissionOrOutputDropsTheSession) {
  IoContextMainActor loop;
  struct Case {
    int32_t submitStatus;
    int32_t outputStatus;
    CodecError expected;
  } cases[] = {
      {-12902, 0, CodecError::videoEncodeFailed(-12902)},
      {0, -12912, CodecError::videoEncodeFailed(-12912)},
      {0, 0, CodecError::videoEncodeFailed(0)},  // output without a sample: a dropped picture
  };
  for (const auto& c : cases) {
    VideoToolboxEncoder encoder(RFBVideoCodec::h264, 1'000'000);
    HeldOutput held;
    held.submitStatus = c.submitStatus;
    holdOutputs(encoder, held);
    // This is the holding hook installed just above, not the encoder's default one.
    auto originalSubmit = encoder.submitFrame;
    encoder.submitFrame = [&, originalSubmit](FFmpegVideoCompressionSession& s, std::shared_ptr<PixelBuffer> i,
                                               VideoTime t, VideoTime d, bool f,
                                               FFmpegVideoCompressionSession::OutputHandler h) {
      const int32_t status = originalSubmit(s, i, t, d, f, h);
      // Answers from inside the submit call, so the encoder must cope with output that arrives
      // before submission has returned.
      if (status == 0) held.handler(c.outputStatus, 0, nullptr);
      return status;
    };
    const Attempt out = loop.run(attempt(encoder, syntheticMotionFrame(32, 32, 0), false));
    EXPECT_EQ(out.error, c.expected);
    EXPECT_FALSE(encoder.hasSession());
    // A submitted picture uses up its number even when it fails, unlike one rejected for its size.
    EXPECT_EQ(encoder.frameCounter(), 1u);
  }
}

TEST(VideoEncoder, NoOutputTimesOutAfterThreeSecondsAndTheNextPictureStartsANewSession) {
  IoContextMainActor loop;
  VideoToolboxEncoder encoder(RFBVideoCodec::h264, 1'000'000);
  auto submitDefault = encoder.submitFrame;
  HeldOutput held;
  holdOutputs(encoder, held);
  const auto start = std::chrono::steady_clock::now();
  const Attempt out = loop.run(attempt(encoder, syntheticMotionFrame(32, 32, 0), false));
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(out.error, CodecError::videoEncodeTimedOut());
  EXPECT_FALSE(encoder.hasSession());
  encoder.submitFrame = submitDefault;
  const Attempt next = loop.run(attempt(encoder, syntheticMotionFrame(32, 32, 1), false));
  ASSERT_TRUE(next.frame);
  EXPECT_TRUE(next.frame->isKeyframe);
  // The session that timed out counts as the first, the replacement as the second.
  EXPECT_EQ(encoder.sessionsCreated(), 2u);
}

// The task's coroutine returns nothing, so the outcome is written through a reference that must
// stay valid until the task ends.
asio::awaitable<void> encodeInto(VideoToolboxEncoder& encoder, Attempt& out) {
  out = co_await attempt(encoder, syntheticMotionFrame(32, 32, 0), false);
}

TEST(VideoEncoder, CancellingTheCallerFailsWithTheCancelledStatusAndDropsTheLateOutput) {
  IoContextMainActor loop;
  VideoToolboxEncoder encoder(RFBVideoCodec::h264, 1'000'000);
  HeldOutput held;
  holdOutputs(encoder, held);
  Attempt out;
  Task task = Task::start(loop.executor(), encodeInto(encoder, out));
  loop.run([](Task& t) -> asio::awaitable<void> {
    // Gives the encode time to submit and start waiting, yet stays far below the three-second
    // timeout, so cancellation is what ends it.
    co_await sleepFor(30ms);
    t.cancel();
    // Waiting for the task ensures the outcome has been written before it is read below.
    co_await t.wait();
  }(task));
  EXPECT_EQ(out.error, CodecError::videoEncodeFailed(-12915));
  EXPECT_FALSE(encoder.hasSession());
  // Shows the picture really was submitted before the cancel, and that there is a handler to call
  // below.
  ASSERT_TRUE(held.handler);
  auto late = std::make_shared<FFmpegCompressedSample>();
  late->data = {0, 0, 0, 1, 0x65};
  held.handler(0, 0, late);  // dropped: nobody waits any more
  // Runs the loop once more, so that anything the late output posted to it gets a chance to run
  // before the final check.
  loop.run([]() -> asio::awaitable<void> { co_return; }());
  EXPECT_FALSE(out.frame);
}

}  // namespace
}  // namespace zanvo
