/*
 * Drives the canvas renderer against a graphics device in memory and checks what reaches the frame
 * texture, what is drawn and which errors are reported. An upload leases a staging slot, which
 * stays busy until the test finishes it and the renderer notices. With the three slots busy, the
 * newest frame is parked and goes out when pollCompletedUploads finds a free one. The recurring
 * question is when dirty rectangles are enough and when the whole frame must be copied.
 */
#include <gtest/gtest.h>

#include "MemoryCanvasGPU.hpp"
#include "Pellimor/models/canvas/RemoteCanvasRenderer.hpp"

namespace pellimor {
namespace {

using testing::MemoryCanvasGPU;
using zanvo::FrameBuffer;
using zanvo::FrameRect;

// The seed shifts two of the three colour values, so frames with different small seeds differ at
// each pixel, and a comparison tells which frame the texture holds. Values wrap at 256.
FrameBuffer patterned(int64_t width, int64_t height, uint8_t seed) {
  FrameBuffer frame(width, height, 0, 0, 0);
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) frame.setPixel(x, y, uint8_t(x + seed), uint8_t(y * 3 + seed), uint8_t(x ^ y), 255);
  }
  return frame;
}

struct RendererFixture : ::testing::Test {
  // Shared with the renderer, so a test can switch faults on and read the texture while the
  // renderer uses the device.
  std::shared_ptr<MemoryCanvasGPU> gpu = std::make_shared<MemoryCanvasGPU>();
  RemoteCanvasRenderer renderer{gpu};
  std::vector<std::string> errors;
  int redraws = 0;
  void SetUp() override {
    renderer.setRenderingErrorHandler([this](const std::string& e) { errors.push_back(e); });
    renderer.setOnNeedsDisplay([this] { ++redraws; });
  }
  // Clears the in-flight flags but releases no slot; the renderer gives the slots back when it
  // next checks its uploads.
  void finish() { testing::finishUploads(renderer.stagingPool()); }
};

TEST_F(RendererFixture, DirtyRectanglesOfAnExistingTextureArePackedAndCopiedAlone) {
  const FrameBuffer first = patterned(100, 100, 1);
  ASSERT_TRUE(renderer.upload(first, {{0, 0, 10, 10}}));
  EXPECT_EQ(gpu->uploads.back(), (std::vector<FrameRect>{{0, 0, 100, 100}})) << "a new texture is filled whole";
  EXPECT_TRUE(gpu->holds(first));
  finish();

  const FrameBuffer second = patterned(100, 100, 7);
  ASSERT_TRUE(renderer.upload(second, {{0, 0, 10, 10}, {50, 50, 5, 3}}));
  EXPECT_EQ(gpu->uploads.back(), (std::vector<FrameRect>{{0, 0, 10, 10}, {50, 50, 5, 3}}));
  // The first rectangle takes 10 × 10 × 4 = 400 bytes, already a multiple of 16, and the second
  // adds 5 × 3 × 4 = 60.
  EXPECT_EQ(gpu->stagingLengths.back(), 460u);
  EXPECT_EQ(gpu->texture[0], second.pixel(0, 0).blue);
  // Pixel (52, 51) lies inside the second rectangle, which covers x 50 to 54 and y 50 to 52.
  // Adding 1 to the byte offset selects green in the BGRX order.
  EXPECT_EQ(gpu->texture[size_t((51 * 100 + 52) * 4 + 1)], second.pixel(52, 51).green);
  EXPECT_EQ(gpu->texture[size_t((20 * 100 + 20) * 4)], first.pixel(20, 20).blue) << "outside the rectangles";
  EXPECT_EQ(renderer.framebufferSize(), (CanvasSize{100, 100}));
}

TEST_F(RendererFixture, ARectangleOutsideTheFrameIsDroppedAndTheUploadStillSucceeds) {
  const FrameBuffer first = patterned(100, 100, 1);
  ASSERT_TRUE(renderer.upload(first, {}));
  finish();
  const size_t before = gpu->uploads.size();
  // The rectangle ends at x = 105, past the width of 100. A list that becomes empty by dropping
  // copies nothing, unlike a list given empty, which means the whole frame.
  EXPECT_TRUE(renderer.upload(patterned(100, 100, 9), {{95, 0, 10, 10}}));
  EXPECT_EQ(gpu->uploads.size(), before) << "nothing was copied";
  EXPECT_TRUE(gpu->holds(first));
  EXPECT_TRUE(errors.empty());
}

TEST_F(RendererFixture, AllSlotsBusyParksTheNewestFrameThenUploadsItWholeAndRedraws) {
  ASSERT_TRUE(renderer.upload(patterned(64, 32, 1), {}));
  ASSERT_TRUE(renderer.upload(patterned(64, 32, 2), {{0, 0, 4, 4}}));
  ASSERT_TRUE(renderer.upload(patterned(64, 32, 3), {{0, 0, 4, 4}}));
  // The three uploads above still hold their slots, so this frame is parked; the next one takes
  // its place instead of queueing behind it.
  EXPECT_FALSE(renderer.upload(patterned(64, 32, 4), {{0, 0, 4, 4}}));
  const FrameBuffer newest = patterned(64, 32, 5);
  EXPECT_FALSE(renderer.upload(newest, {{1, 1, 2, 2}}));
  EXPECT_TRUE(renderer.hasParkedFrame());
  EXPECT_TRUE(errors.empty()) << "a busy pool is not an error";

  renderer.pollCompletedUploads();
  EXPECT_TRUE(renderer.hasParkedFrame()) << "nothing has finished yet";
  EXPECT_EQ(redraws, 0);

  finish();
  renderer.pollCompletedUploads();
  EXPECT_FALSE(renderer.hasParkedFrame());
  // The parked frame came with a 2 × 2 rectangle, but the changes of the frame it replaced never
  // reached the texture, so copying that rectangle alone would leave old pixels around it.
  EXPECT_EQ(gpu->uploads.back(), (std::vector<FrameRect>{{0, 0, 64, 32}}));
  EXPECT_TRUE(gpu->holds(newest));
  EXPECT_EQ(redraws, 1);

  // While a frame is parked, any later upload is whole-frame too.
  finish();
  // Frees the slot taken by the parked frame's own upload, so that the next three uploads all find
  // one.
  renderer.pollCompletedUploads();
  ASSERT_TRUE(renderer.upload(patterned(64, 32, 6), {}));
  ASSERT_TRUE(renderer.upload(patterned(64, 32, 6), {{0, 0, 1, 1}}));
  ASSERT_TRUE(renderer.upload(patterned(64, 32, 6), {{0, 0, 1, 1}}));
  EXPECT_FALSE(renderer.upload(patterned(64, 32, 7), {{0, 0, 1, 1}}));
  finish();
  renderer.pollCompletedUploads();
  EXPECT_EQ(gpu->uploads.back(), (std::vector<FrameRect>{{0, 0, 64, 32}}));
}

TEST_F(RendererFixture, ATextureRemadeForANewSizeIsNotDrawnBeforeAFrameReachesIt) {
  ASSERT_TRUE(renderer.upload(patterned(40, 30, 1), {}));
  ASSERT_TRUE(renderer.upload(patterned(40, 30, 2), {{0, 0, 1, 1}}));
  ASSERT_TRUE(renderer.upload(patterned(40, 30, 3), {{0, 0, 1, 1}}));
  EXPECT_TRUE(renderer.drawState({40, 30}));
  // The new size replaces the texture although no slot is free to fill it, so the 40 × 30 picture
  // is gone and the new texture holds nothing worth drawing until the poll below uploads the
  // parked frame.
  EXPECT_FALSE(renderer.upload(patterned(50, 30, 4), {})) << "parked: every slot is in flight";
  EXPECT_FALSE(renderer.drawState({40, 30})) << "only the clear colour, not an undefined texture";
  finish();
  renderer.pollCompletedUploads();
  const auto draw = renderer.drawState({50, 30});
  ASSERT_TRUE(draw);
  EXPECT_TRUE(gpu->holds(patterned(50, 30, 4)));
  EXPECT_EQ(renderer.framebufferSize(), (CanvasSize{50, 30}));
}

TEST_F(RendererFixture, FirstUploadAfterASizeChangeOrAVideoPictureIsWhole) {
  ASSERT_TRUE(renderer.upload(patterned(40, 30, 1), {}));
  finish();
  ASSERT_TRUE(renderer.upload(patterned(50, 30, 1), {{0, 0, 2, 2}}));
  EXPECT_EQ(gpu->uploads.back(), (std::vector<FrameRect>{{0, 0, 50, 30}}));
  finish();

  auto video = zanvo::PixelBuffer::create(64, 48, zanvo::kPixelFormatBGRA);
  ASSERT_TRUE(renderer.uploadVideoFrame(video, 64, 40));
  EXPECT_TRUE(renderer.showsVideo());
  EXPECT_EQ(renderer.framebufferSize(), (CanvasSize{64, 40}));
  EXPECT_FLOAT_EQ(renderer.uvScale()[1], 40.0f / 48.0f);
  auto draw = renderer.drawState({64, 40});
  ASSERT_TRUE(draw);
  EXPECT_TRUE(draw->video);
  EXPECT_FLOAT_EQ(draw->uniforms.uvScale[1], 40.0f / 48.0f);

  // The device still has its 50 × 30 texture from before the video and reports it as reused, so
  // the size alone would not force a whole copy; the switch back from video has to.
  ASSERT_TRUE(renderer.upload(patterned(50, 30, 2), {{0, 0, 2, 2}}));
  EXPECT_EQ(gpu->uploads.back(), (std::vector<FrameRect>{{0, 0, 50, 30}}));
  EXPECT_FALSE(renderer.showsVideo());
  EXPECT_FLOAT_EQ(renderer.uvScale()[1], 1);
}

TEST_F(RendererFixture, AFailedUploadIsReportedAndRepairedByTheNextWholeUpload) {
  const FrameBuffer first = patterned(80, 60, 1);
  ASSERT_TRUE(renderer.upload(first, {}));
  finish();
  gpu->failNextUpload = true;
  // The device copies the rectangle before it reports the error, so the texture now mixes two
  // frames. The renderer must treat its content as unknown.
  EXPECT_FALSE(renderer.upload(patterned(80, 60, 2), {{10, 10, 5, 5}}));
  EXPECT_EQ(errors, (std::vector<std::string>{"The graphics device could not display this frame."}));
  EXPECT_EQ(redraws, 1);
  EXPECT_FALSE(renderer.hasUploadsInFlight()) << "the failed upload's slot is free again";

  const FrameBuffer third = patterned(80, 60, 3);
  // Asks for a single pixel; the comparison with the third frame below holds only if the whole
  // frame was copied.
  ASSERT_TRUE(renderer.upload(third, {{0, 0, 1, 1}}));
  EXPECT_EQ(gpu->uploads.back(), (std::vector<FrameRect>{{0, 0, 80, 60}}));
  EXPECT_TRUE(gpu->holds(third));
}

TEST_F(RendererFixture, DeviceFailuresAreReportedWithTheirTexts) {
  EXPECT_FALSE(renderer.upload(FrameBuffer(), {})) << "an empty frame";
  gpu->ready = false;
  EXPECT_FALSE(renderer.upload(patterned(8, 8, 1), {}));
  EXPECT_FALSE(renderer.uploadVideoFrame(zanvo::PixelBuffer::create(16, 16, zanvo::kPixelFormatBGRA), 16, 16));
  EXPECT_TRUE(errors.empty()) << "no context yet is not a failure to show";
  gpu->ready = true;

  gpu->failTexture = true;
  // The texture is prepared before a staging buffer is leased, so this failure gives the first of
  // the two messages. The next attempt gets its texture and fails at the staging buffer.
  EXPECT_FALSE(renderer.upload(patterned(8, 8, 1), {}));
  gpu->failTexture = false;
  gpu->failStaging = true;
  EXPECT_FALSE(renderer.upload(patterned(8, 8, 1), {}));
  // Lack of memory must not park the frame: no upload is in flight whose end would free a slot for
  // it.
  EXPECT_FALSE(renderer.hasParkedFrame());
  EXPECT_EQ(errors, (std::vector<std::string>{"Not enough graphics memory to display this desktop.",
                                              "Not enough graphics memory to upload this frame."}));
  EXPECT_FALSE(renderer.drawState({10, 10})) << "no picture yet";

  gpu->acceptVideo = false;
  EXPECT_FALSE(renderer.uploadVideoFrame(zanvo::PixelBuffer::create(16, 16, zanvo::kPixelFormatBGRA), 16, 16));
  EXPECT_FALSE(renderer.showsVideo());
}

TEST_F(RendererFixture, ZoomAndPanMoveTheDrawnRectAndThePointMapping) {
  ASSERT_TRUE(renderer.upload(patterned(200, 100, 1), {}));
  renderer.setZoomScale(2);
  EXPECT_EQ(renderer.fittedRect({400, 400}), (CanvasRect{-200, 0, 800, 400}));
  renderer.setPanOffset({10, -5});
  EXPECT_EQ(renderer.fittedRect({400, 400}), (CanvasRect{-190, -5, 800, 400}));
  // The point is halfway across the fitted rect: (210 + 190) / 800 = 0.5 and (195 + 5) / 400 =
  // 0.5. Scaled by 199 and 99 this gives 99.5 and 49.5, which round to 100 and 50.
  const auto centre = renderer.framebufferPoint({210, 195}, {400, 400});
  ASSERT_TRUE(centre);
  EXPECT_EQ(*centre, (FramebufferPoint{100, 50}));
}

TEST_F(RendererFixture, ChangesSinceTheLastDrawAreTheCopiedRectanglesOrEverything) {
  using Changes = RemoteCanvasRenderer::PictureChanges;
  // Taking the changes also clears them, so the second call returns an empty set.
  EXPECT_EQ(renderer.takeChanges(), (Changes{true, {}})) << "nothing drawn yet";
  EXPECT_EQ(renderer.takeChanges(), Changes{});

  ASSERT_TRUE(renderer.upload(patterned(64, 32, 1), {{0, 0, 4, 4}}));
  EXPECT_TRUE(renderer.takeChanges().everything) << "a new texture is filled whole";
  finish();
  // Two uploads before a draw: both of their rectangles.
  ASSERT_TRUE(renderer.upload(patterned(64, 32, 2), {{0, 0, 4, 4}}));
  ASSERT_TRUE(renderer.upload(patterned(64, 32, 3), {{10, 8, 2, 2}}));
  EXPECT_EQ(renderer.takeChanges(), (Changes{false, {{0, 0, 4, 4}, {10, 8, 2, 2}}}));
  finish();
  // Nothing copied (the rectangle reaches outside): no change.
  ASSERT_TRUE(renderer.upload(patterned(64, 32, 4), {{60, 0, 10, 10}}));
  // The rectangle would end at x = 70 in a picture 64 wide, so it was dropped, and the upload's
  // success alone must not cause a redraw.
  EXPECT_TRUE(renderer.takeChanges().isEmpty());
  // The same zoom and pan are no change; another zoom or pan is everything.
  renderer.setZoomScale(1);
  renderer.setPanOffset({});
  EXPECT_TRUE(renderer.takeChanges().isEmpty());
  renderer.setZoomScale(2);
  EXPECT_TRUE(renderer.takeChanges().everything);
  renderer.setPanOffset({5, 0});
  EXPECT_TRUE(renderer.takeChanges().everything);
  // A new size, a video picture, and the frame after it: everything.
  ASSERT_TRUE(renderer.upload(patterned(32, 32, 5), {{0, 0, 4, 4}}));
  EXPECT_TRUE(renderer.takeChanges().everything);
  finish();
  ASSERT_TRUE(renderer.uploadVideoFrame(zanvo::PixelBuffer::create(32, 32, zanvo::kPixelFormatBGRA), 32, 32));
  EXPECT_TRUE(renderer.takeChanges().everything);
  ASSERT_TRUE(renderer.upload(patterned(32, 32, 6), {{0, 0, 4, 4}}));
  // Size and texture are the same as before the video, yet the screen still shows the video
  // picture, so redrawing the 4 × 4 rectangle would leave the rest of it visible.
  EXPECT_TRUE(renderer.takeChanges().everything);
  finish();
  // A failed upload asks for a whole redraw.
  gpu->failNextUpload = true;
  EXPECT_FALSE(renderer.upload(patterned(32, 32, 7), {{0, 0, 4, 4}}));
  // The rectangle may or may not have landed, so the changed area cannot be named.
  EXPECT_TRUE(renderer.takeChanges().everything);
}

}  // namespace
}  // namespace pellimor
