/*
 * Checks how a canvas presenter gets frames to the GPU: each revision uploaded once, changed areas
 * asked for since the last accepted upload, and video pictures the GPU refuses converted in the
 * background. The tests call present directly, then run the background context and after it the
 * main one, because a conversion posts its result back to the main side. The in-memory GPU records
 * uploads and texture bytes, while the fixture counts conversions, redraws and error texts.
 * Staging slots stay taken until a test finishes the uploads.
 */
#include <gtest/gtest.h>

#include "MemoryCanvasGPU.hpp"
#include "Pellimor/models/canvas/CanvasFramePresenter.hpp"
#include "Pellimor/models/canvas/RemoteCanvasRenderer.hpp"
#include "ZanvoCodec/CodecError.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstring>

namespace pellimor {
namespace {

namespace asio = boost::asio;
using zanvo::DecodedVideoFrame;
using zanvo::FrameBuffer;
using zanvo::FrameRect;

// The three channel values follow one another, so a frame made with 10 uses 10, 11 and 12 and can
// be told from a frame with another start value.
FrameBuffer solid(int64_t w, int64_t h, uint8_t v) { return FrameBuffer(w, h, v, uint8_t(v + 1), uint8_t(v + 2)); }

DecodedVideoFrame videoPicture(int64_t w, int64_t h, uint8_t v) {
  auto buffer = zanvo::PixelBuffer::create(w, h, zanvo::kPixelFormatBGRA);
  buffer->lockBaseAddress(zanvo::PixelBufferLockFlags::readWrite);
  // Filled row by row, since bytesPerRow may be larger than w * 4. All four channels get the same
  // value, so a test can compare the first texture byte without regard to channel order.
  for (int64_t y = 0; y < h; ++y) std::memset(buffer->baseAddress() + y * buffer->bytesPerRow(), v, size_t(w * 4));
  buffer->unlockBaseAddress(zanvo::PixelBufferLockFlags::readWrite);
  return DecodedVideoFrame{zanvo::SendablePixelBuffer(buffer), w, h};
}

// The main actor and the background pool as two io_contexts the test runs by
// hand, so that every interleaving is chosen here.
struct PresenterFixture : ::testing::Test {
  // The order of the members matters: the presenter is declared after the contexts, the renderer
  // and the conversion flags it refers to, and so is destroyed before them.
  asio::io_context main;
  asio::io_context background;
  std::shared_ptr<testing::MemoryCanvasGPU> gpu = std::make_shared<testing::MemoryCanvasGPU>();
  RemoteCanvasRenderer renderer{gpu};
  std::atomic<int> conversions{0};
  bool failConversion = false;
  CanvasFramePresenter presenter{&renderer, main.get_executor(), background.get_executor(),
                                 [this](const DecodedVideoFrame& f) {
                                   // Counted before the possible throw, so a failed conversion is
                                   // counted as well.
                                   ++conversions;
                                   if (failConversion) throw zanvo::CodecError::pixelBufferLockFailed(-6661);
                                   return f.materializeFrameBuffer();
                                 }};
  std::vector<std::string> errors;
  int redraws = 0;
  std::vector<uint64_t> askedSince;

  void SetUp() override { renderer.setOnNeedsDisplay([this] { ++redraws; }); }
  CanvasRenderer::RenderingErrorHandler onError() {
    return [this](const std::string& e) { errors.push_back(e); };
  }
  // Builds a callback that notes which revision it was asked about and returns a fixed answer. No
  // value stands for an unknown change, which has to become a whole-frame upload.
  CanvasFramePresenter::DirtyRectsSince rects(std::optional<std::vector<FrameRect>> answer) {
    return [this, answer](uint64_t since) {
      askedSince.push_back(since);
      return answer;
    };
  }
  void runBackground() {
    // run() leaves the context stopped once it is out of work. Without restart() a second call
    // would return at once and leave new work undone.
    background.restart();
    background.run();
  }
  void runMain() {
    main.restart();
    main.run();
  }
};

// The list of asked revisions is 0 and then 1: the repeated revision 1 asks nothing, and revision
// 3 asks for the changes since 1, the last upload, not since its predecessor 2.
TEST_F(PresenterFixture, TheSameRevisionUploadsOnceAndDirtyRectsComeSinceTheLastUpload) {
  presenter.present(solid(40, 30, 10), std::nullopt, 1, rects(std::nullopt), onError());
  EXPECT_EQ(gpu->uploads.back(), (std::vector<FrameRect>{{0, 0, 40, 30}})) << "none means the whole frame";
  EXPECT_EQ(presenter.lastUploadedRevision(), 1u);
  testing::finishUploads(renderer.stagingPool());
  presenter.present(solid(40, 30, 10), std::nullopt, 1, rects(std::nullopt), onError());
  EXPECT_EQ(gpu->uploads.size(), 1u) << "the renderer holds this revision already";

  presenter.present(solid(40, 30, 20), std::nullopt, 3, rects(std::vector<FrameRect>{{1, 2, 3, 4}}), onError());
  EXPECT_EQ(askedSince, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(gpu->uploads.back(), (std::vector<FrameRect>{{1, 2, 3, 4}}));
  EXPECT_EQ(presenter.lastUploadedRevision(), 3u);
}

TEST_F(PresenterFixture, ARefusedUploadIsAskedAgainSinceTheLastAcceptedRevision) {
  // No upload is finished between these calls, so the first three revisions use up the staging
  // slots.
  presenter.present(solid(40, 30, 1), std::nullopt, 1, rects(std::nullopt), onError());
  presenter.present(solid(40, 30, 2), std::nullopt, 2, rects(std::vector<FrameRect>{{0, 0, 1, 1}}), onError());
  presenter.present(solid(40, 30, 3), std::nullopt, 3, rects(std::vector<FrameRect>{{0, 0, 1, 1}}), onError());
  // Every slot is in flight: revision 4 is parked and not counted as uploaded.
  presenter.present(solid(40, 30, 4), std::nullopt, 4, rects(std::vector<FrameRect>{{0, 0, 1, 1}}), onError());
  EXPECT_EQ(presenter.lastUploadedRevision(), 3u);
  testing::finishUploads(renderer.stagingPool());
  presenter.present(solid(40, 30, 5), std::nullopt, 5, rects(std::vector<FrameRect>{{0, 0, 1, 1}}), onError());
  // Revision 4 did not count as uploaded, so the question goes back to 3. The callback answers
  // with a single pixel, yet the whole 40x30 frame is uploaded.
  EXPECT_EQ(askedSince.back(), 3u);
  EXPECT_EQ(presenter.lastUploadedRevision(), 5u);
  EXPECT_EQ(gpu->uploads.back(), (std::vector<FrameRect>{{0, 0, 40, 30}})) << "a parked frame forces a whole upload";
}

// The picture goes to the GPU as it is: no fallback revision is noted, and the background context
// finds nothing to convert.
TEST_F(PresenterFixture, AVideoPictureTheRendererTakesIsShownAtOnce) {
  presenter.present(std::nullopt, videoPicture(64, 48, 9), 7, rects(std::nullopt), onError());
  EXPECT_EQ(gpu->videoPictures, 1);
  EXPECT_EQ(presenter.lastUploadedRevision(), 7u);
  EXPECT_FALSE(presenter.fallbackRevision());
  runBackground();
  EXPECT_EQ(conversions, 0);
}

TEST_F(PresenterFixture, AnUnwrappablePictureIsConvertedOncePerRevisionInTheBackground) {
  gpu->acceptVideo = false;
  const auto picture = videoPicture(64, 48, 40);
  // Three presents of revision 2 stand for repeated redraws before the conversion has had a chance
  // to run. They have to share one conversion.
  for (int i = 0; i < 3; ++i) presenter.present(std::nullopt, picture, 2, rects(std::nullopt), onError());
  EXPECT_EQ(presenter.fallbackRevision(), 2u);
  runBackground();
  EXPECT_EQ(conversions, 1);
  EXPECT_TRUE(gpu->uploads.empty()) << "the result is applied on the main actor";
  runMain();
  EXPECT_EQ(gpu->uploads.back(), (std::vector<FrameRect>{{0, 0, 64, 48}}));
  EXPECT_EQ(gpu->texture[0], 40);
  EXPECT_EQ(presenter.lastUploadedRevision(), 2u);
  EXPECT_EQ(redraws, 1);
  EXPECT_EQ(presenter.fallbackRevision(), 2u) << "kept, so the same revision never converts again";
  // Presented once more after the upload: the count stays at 1, so the guard also holds for a
  // finished conversion.
  presenter.present(std::nullopt, picture, 2, rects(std::nullopt), onError());
  runBackground();
  EXPECT_EQ(conversions, 1);
}

TEST_F(PresenterFixture, ANewerRevisionCancelsTheRunningConversion) {
  gpu->acceptVideo = false;
  presenter.present(std::nullopt, videoPicture(32, 32, 1), 1, rects(std::nullopt), onError());
  presenter.present(std::nullopt, videoPicture(32, 32, 2), 2, rects(std::nullopt), onError());
  // Both requests were made before the background ran, so the first is cancelled while still
  // queued. The texture byte 2 shows that the surviving picture is the second.
  runBackground();
  EXPECT_EQ(conversions, 1) << "the cancelled one does not even start";
  runMain();
  ASSERT_EQ(gpu->uploads.size(), 1u);
  EXPECT_EQ(gpu->texture[0], 2);
  EXPECT_EQ(presenter.lastUploadedRevision(), 2u);
}

TEST_F(PresenterFixture, AnOvertakenConversionIsDroppedWithoutUploadOrMessage) {
  gpu->acceptVideo = false;
  failConversion = true;
  presenter.present(std::nullopt, videoPicture(32, 32, 1), 1, rects(std::nullopt), onError());
  // The conversion has failed by now, but its result still waits in the main context. What is
  // presented next overtakes it.
  runBackground();
  // Before the result is applied the model moves on to a framebuffer.
  presenter.present(solid(32, 32, 5), std::nullopt, 2, rects(std::nullopt), onError());
  EXPECT_FALSE(presenter.fallbackRevision()) << "switching to framebuffers forgets the conversion";
  // Taken after the framebuffer's own upload, so the comparison covers only what the late result
  // might add.
  const size_t uploads = gpu->uploads.size();
  runMain();
  EXPECT_EQ(gpu->uploads.size(), uploads);
  EXPECT_TRUE(errors.empty());
}

TEST_F(PresenterFixture, AFailedConversionIsShownToTheUser) {
  gpu->acceptVideo = false;
  failConversion = true;
  presenter.present(std::nullopt, videoPicture(32, 32, 1), 1, rects(std::nullopt), onError());
  runBackground();
  runMain();
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 tests for a prefix. The next check asks for some text after it, so the
  // message also has to carry a cause.
  EXPECT_EQ(errors[0].rfind("Can\u2019t display video: ", 0), 0u) << errors[0];
  EXPECT_GT(errors[0].size(), std::string("Can\u2019t display video: ").size());
  // A failed conversion does not count as an upload, so the revision stays at its starting value.
  EXPECT_EQ(presenter.lastUploadedRevision(), 0u);
}

TEST_F(PresenterFixture, AConversionFinishingAfterThePresenterIsGoneIsDropped) {
  gpu->acceptVideo = false;
  // Built without the fixture's converter, so this presenter converts by its default way and can
  // be destroyed in the middle of the test.
  auto own = std::make_unique<CanvasFramePresenter>(&renderer, main.get_executor(), background.get_executor());
  own->present(std::nullopt, videoPicture(32, 32, 1), 1, rects(std::nullopt), onError());
  runBackground();
  // At this point the result is waiting in the main context. Running it must not touch the
  // destroyed presenter, and nothing may reach the GPU.
  own.reset();
  runMain();
  EXPECT_TRUE(gpu->uploads.empty());
}

TEST(CanvasFramePresenterWithoutRenderer, RemembersTheRequestAndDoesNothingElse) {
  asio::io_context io;
  CanvasFramePresenter presenter(nullptr, io.get_executor(), io.get_executor());
  // Both callbacks are empty, so the test also depends on neither being called.
  presenter.present(solid(4, 4, 1), std::nullopt, 5, {}, {});
  EXPECT_EQ(presenter.requestedRevision(), 5u);
  EXPECT_EQ(presenter.lastUploadedRevision(), 0u);
  // Both executors belong to this context, so zero handlers means that no work was posted to
  // either side.
  EXPECT_EQ(io.poll(), 0u);
}

}  // namespace
}  // namespace pellimor
