// The OpenGL canvas on a real X server (Xvfb) with Mesa's software
// rasteriser: what it draws is read back from its framebuffer and compared
// with the frames it was given; a device's pointer and keys on the X server
// reach its input surface through the drawing window.
#include <gtest/gtest.h>

#include "Pellimor/models/canvas/CanvasFramePresenter.hpp"
#include "Pellimor/ui/viewer/RemoteCanvasView.hpp"
#include "Pellimor/ui/viewer/RemoteCanvasWidget.hpp"
#include "H264TestPictures.hpp"
#include "VideoTestFrames.hpp"
#include "XvfbApplication.hpp"

#include <boost/asio/io_context.hpp>

#include <QApplication>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QScreen>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>

// Last: Xlib's macros clash with Qt's headers.
#include "XvfbServer.hpp"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace pellimor {
namespace {

namespace asio = boost::asio;
using zanvo::FrameBuffer;
using zanvo::FrameRect;
using zanvo::testing::loadDesktopFrame;

QApplication* glApplication() { return pellimor::testing::xvfbApplication(); }

std::filesystem::path screenshotDir() {
  auto dir = std::filesystem::current_path() / "screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

// Bytes B, G, R of every drawn pixel.
FrameBuffer toFrame(const QImage& image) {
  const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
  FrameBuffer out(rgb.width(), rgb.height(), 0, 0, 0);
  uint8_t* p = out.mutablePixels();
  for (int y = 0; y < rgb.height(); ++y) {
    std::memcpy(p + y * out.bytesPerRow(), rgb.constScanLine(y), size_t(rgb.width()) * 4);
    for (int x = 0; x < rgb.width(); ++x) p[y * out.bytesPerRow() + x * 4 + 3] = 255;
  }
  return out;
}

struct Difference {
  int64_t mismatched = 0;
  int maximum = 0;
  double mean = 0;
  std::string first;
};

Difference compare(const FrameBuffer& drawn, const FrameBuffer& expected) {
  Difference d;
  if (drawn.width() != expected.width() || drawn.height() != expected.height()) {
    d.mismatched = -1;
    d.first = "size " + std::to_string(drawn.width()) + "x" + std::to_string(drawn.height());
    return d;
  }
  double total = 0;
  for (int64_t y = 0; y < drawn.height(); ++y) {
    for (int64_t x = 0; x < drawn.width(); ++x) {
      const auto a = drawn.pixel(x, y), b = expected.pixel(x, y);
      const int diff = std::max({std::abs(a.blue - b.blue), std::abs(a.green - b.green), std::abs(a.red - b.red)});
      total += diff;
      if (diff > 0) {
        if (d.mismatched++ == 0) d.first = "at " + std::to_string(x) + "," + std::to_string(y);
        d.maximum = std::max(d.maximum, diff);
      }
    }
  }
  d.mean = total / double(drawn.width() * drawn.height());
  return d;
}

FrameBuffer withRegion(const FrameBuffer& base, const FrameBuffer& source, FrameRect r) {
  FrameBuffer out = base;
  uint8_t* p = out.mutablePixels();
  for (int64_t y = r.y; y < r.maxY(); ++y) {
    std::memcpy(p + y * out.bytesPerRow() + r.x * 4, source.data() + y * source.bytesPerRow() + r.x * 4,
                size_t(r.width) * 4);
  }
  return out;
}

struct GLCanvasFixture : ::testing::Test {
  QApplication* app = glApplication();
  std::unique_ptr<RemoteCanvasView> view;

  void SetUp() override {
    ASSERT_NE(app, nullptr) << "Xvfb did not start";
  }
  void show(int width, int height) {
    view = std::make_unique<RemoteCanvasView>();
    view->resize(width, height);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    view->grabFramebuffer();  // sets the context up
    ASSERT_TRUE(view->gpu().isReady()) << "the canvas could not set up OpenGL";
  }
  FrameBuffer drawn() { return toFrame(view->grabFramebuffer()); }
};

TEST_F(GLCanvasFixture, RunsOnMesaSoftwareRendering) {
  show(64, 64);
  view->makeCurrent();
  const auto* renderer = reinterpret_cast<const char*>(view->context()->functions()->glGetString(GL_RENDERER));
  ASSERT_NE(renderer, nullptr);
  EXPECT_NE(std::string(renderer).find("llvmpipe"), std::string::npos) << renderer;
  const QSurfaceFormat format = view->context()->format();
  EXPECT_TRUE(view->context()->isOpenGLES() || std::make_pair(format.majorVersion(), format.minorVersion()) >=
                                                   std::make_pair(3, 3));
}

TEST_F(GLCanvasFixture, FullAndDirtyRectangleUploadsShowTheFramesExactly) {
  show(1920, 1080);
  const FrameBuffer desktop = loadDesktopFrame("desktop");
  ASSERT_TRUE(view->upload(desktop, {}));
  auto d = compare(drawn(), desktop);
  EXPECT_EQ(d.mismatched, 0) << d.first << " max " << d.maximum;

  // Only the given rectangle of the next frame is copied.
  const FrameBuffer photo = loadDesktopFrame("photo");
  const FrameRect patch{100, 100, 301, 203};
  const size_t stagedBefore = view->gpu().bytesStaged();
  ASSERT_TRUE(view->upload(photo, {patch}));
  EXPECT_EQ(view->gpu().bytesStaged() - stagedBefore, size_t(301 * 203 * 4)) << "only the rectangle's rows travel";
  d = compare(drawn(), withRegion(desktop, photo, patch));
  EXPECT_EQ(d.mismatched, 0) << d.first;

  // Several rectangles in one staging buffer, at their packed offsets.
  ASSERT_TRUE(view->upload(photo, {{0, 0, 1920, 100}, {0, 100, 100, 980}, {401, 100, 1519, 203}, {100, 303, 1820, 777}}));
  d = compare(drawn(), photo);
  EXPECT_EQ(d.mismatched, 0) << d.first;

  // A run of typing frames whose only change is the prompt line.
  ASSERT_TRUE(view->upload(loadDesktopFrame("typing-00"), {}));
  const FrameRect line{251, 799, 260, 19};
  for (int i = 1; i <= 5; ++i) {
    const FrameBuffer frame = loadDesktopFrame("typing-0" + std::to_string(i));
    ASSERT_TRUE(view->upload(frame, {line}));
    d = compare(drawn(), frame);
    EXPECT_EQ(d.mismatched, 0) << "typing-0" << i << " " << d.first;
  }
  EXPECT_LE(view->gpu().stagingBuffersMade(), 3u) << "staging buffers are reused";
  QImage(view->grabFramebuffer()).save(QString::fromStdString((screenshotDir() / "canvas-typing-1to1.png").string()));
}

// What the sampler computes for one output pixel: the texture coordinate of
// the pixel's centre, bilinear between texel centres, clamped to the edge.
FrameBuffer bilinearReference(const FrameBuffer& source, const CanvasRect& rect, int width, int height) {
  FrameBuffer out(width, height, 0, 0, 0);
  uint8_t* p = out.mutablePixels();
  for (int y = 0; y < height; ++y) {
    const double ty = (y + 0.5 - rect.y) / rect.height * double(source.height()) - 0.5;
    const int64_t y0 = int64_t(std::floor(ty));
    const double fy = ty - double(y0);
    const int64_t ya = std::clamp<int64_t>(y0, 0, source.height() - 1), yb = std::clamp<int64_t>(y0 + 1, 0, source.height() - 1);
    for (int x = 0; x < width; ++x) {
      const double tx = (x + 0.5 - rect.x) / rect.width * double(source.width()) - 0.5;
      const int64_t x0 = int64_t(std::floor(tx));
      const double fx = tx - double(x0);
      const int64_t xa = std::clamp<int64_t>(x0, 0, source.width() - 1), xb = std::clamp<int64_t>(x0 + 1, 0, source.width() - 1);
      for (int c = 0; c < 3; ++c) {
        auto at = [&](int64_t sx, int64_t sy) { return double(source.data()[sy * source.bytesPerRow() + sx * 4 + c]); };
        const double v = (at(xa, ya) * (1 - fx) + at(xb, ya) * fx) * (1 - fy) + (at(xa, yb) * (1 - fx) + at(xb, yb) * fx) * fy;
        p[y * out.bytesPerRow() + x * 4 + c] = uint8_t(std::lround(v));
      }
      p[y * out.bytesPerRow() + x * 4 + 3] = 255;
    }
  }
  return out;
}

TEST_F(GLCanvasFixture, ZoomTwoWithAPanShowsTheRegionScaledByTheLinearFilter) {
  show(960, 540);
  const FrameBuffer page = loadDesktopFrame("code-docs");
  ASSERT_TRUE(view->upload(page, {}));
  view->setZoomAndPan(2, {37, -23});
  const CanvasRect rect = view->renderer().fittedRect({960, 540});
  EXPECT_EQ(rect, (CanvasRect{-480 + 37, -270 - 23, 1920, 1080}));
  const auto d = compare(drawn(), bilinearReference(page, rect, 960, 540));
  EXPECT_LE(d.maximum, 3) << d.first;
  EXPECT_LT(d.mean, 0.5);
  // The picture's centre is where the pan put it.
  const auto point = view->framebufferPoint({480 + 37, 270 - 23});
  ASSERT_TRUE(point);
  EXPECT_EQ(*point, (FramebufferPoint{960, 540}));
  QImage(view->grabFramebuffer()).save(QString::fromStdString((screenshotDir() / "canvas-zoom2-pan.png").string()));
}

// The same picture as two planes with interleaved chroma.
std::shared_ptr<zanvo::PixelBuffer> biPlanar(const AVFrame& frame) {
  auto buffer = zanvo::PixelBuffer::create(frame.width, frame.height, zanvo::kPixelFormat420VideoRange);
  buffer->lockBaseAddress(zanvo::PixelBufferLockFlags::readWrite);
  for (int y = 0; y < frame.height; ++y) {
    std::memcpy(buffer->baseAddressOfPlane(0) + y * buffer->bytesPerRowOfPlane(0), frame.data[0] + y * frame.linesize[0],
                size_t(frame.width));
  }
  for (int y = 0; y < (frame.height + 1) / 2; ++y) {
    uint8_t* row = buffer->baseAddressOfPlane(1) + y * buffer->bytesPerRowOfPlane(1);
    for (int x = 0; x < (frame.width + 1) / 2; ++x) {
      row[2 * x] = frame.data[1][y * frame.linesize[1] + x];
      row[2 * x + 1] = frame.data[2][y * frame.linesize[2] + x];
    }
  }
  buffer->unlockBaseAddress(zanvo::PixelBufferLockFlags::readWrite);
  return buffer;
}

TEST_F(GLCanvasFixture, AnH264PictureDrawnFromItsPlanesMatchesTheDecodersConversion) {
  // An odd size: the encoded picture is one pixel larger each way, which the
  // canvas crops through its texture coordinates.
  const FrameBuffer source = zanvo::testing::resizedByEdgeRepeat(loadDesktopFrame("photo"), 641, 361);
  const testing::H264Picture picture = testing::encodeAndDecodeH264(source);
  ASSERT_EQ(picture.planes->width, 642);
  const FrameBuffer reference = picture.cpu->materializeFrameBuffer();
  ASSERT_EQ(reference.width(), 641);
  show(641, 361);

  struct Road {
    const char* name;
    std::shared_ptr<zanvo::PixelBuffer> buffer;
    double minimumPSNR;
  } roads[] = {
      {"three planes", testing::wrapPlanes(*picture.planes), 40},
      {"luma and interleaved chroma", biPlanar(*picture.planes), 40},
      {"the decoder's BGRA picture", picture.cpu->pixelBuffer.pixelBuffer(), 60},
  };
  for (const auto& road : roads) {
    ASSERT_TRUE(view->uploadVideoFrame(road.buffer, 641, 361)) << road.name;
    EXPECT_TRUE(view->renderer().showsVideo());
    EXPECT_EQ(view->renderer().framebufferSize(), (CanvasSize{641, 361}));
    const FrameBuffer shown = drawn();
    const double psnr = zanvo::testing::psnr(shown, reference, 641, 361);
    EXPECT_GE(psnr, road.minimumPSNR) << road.name;
    std::cout << road.name << ": " << psnr << " dB\n";
  }
  QImage(view->grabFramebuffer()).save(QString::fromStdString((screenshotDir() / "canvas-h264.png").string()));

  // The next picture of the same shape replaces the last one's content.
  const auto& last = *picture.cpu->pixelBuffer.pixelBuffer();
  auto plain = zanvo::PixelBuffer::create(last.width(), last.height(), zanvo::kPixelFormatBGRA);
  plain->lockBaseAddress(zanvo::PixelBufferLockFlags::readWrite);
  for (int64_t y = 0; y < plain->height(); ++y) {
    uint8_t* row = plain->baseAddressOfPlane(0) + y * plain->bytesPerRowOfPlane(0);
    for (int64_t x = 0; x < plain->width(); ++x) {
      row[4 * x] = 200, row[4 * x + 1] = 100, row[4 * x + 2] = 30, row[4 * x + 3] = 255;
    }
  }
  plain->unlockBaseAddress(zanvo::PixelBufferLockFlags::readWrite);
  ASSERT_TRUE(view->uploadVideoFrame(plain, 641, 361));
  const auto replaced = compare(drawn(), FrameBuffer(641, 361, 200, 100, 30));
  EXPECT_EQ(replaced.mismatched, 0) << replaced.first << " max " << replaced.maximum;

  // A format it cannot take is left to the CPU conversion.
  auto unknown = zanvo::PixelBuffer::wrap(64, 64, zanvo::fourCharCode('b', 'o', 'g', 'o'), {{nullptr, 64, 64, 64}}, {});
  EXPECT_FALSE(view->uploadVideoFrame(unknown, 64, 64));

  // The next CPU frame after video is uploaded whole, whatever rectangles come with it.
  ASSERT_TRUE(view->upload(source, {{0, 0, 2, 2}}));
  const auto d = compare(drawn(), source);
  EXPECT_EQ(d.mismatched, 0) << d.first;
}

TEST_F(GLCanvasFixture, AFailedUploadIsReportedAndTheNextUploadRepairsTheWholeFrame) {
  show(480, 270);
  asio::io_context io;
  CanvasFramePresenter presenter(view.get(), io.get_executor(), io.get_executor());
  std::vector<std::string> errors;
  auto onError = [&](const std::string& e) { errors.push_back(e); };
  const FrameBuffer first = zanvo::testing::resizedByEdgeRepeat(loadDesktopFrame("desktop"), 480, 270);
  const FrameBuffer second = zanvo::testing::resizedByEdgeRepeat(loadDesktopFrame("photo"), 480, 270);
  const FrameBuffer third = zanvo::testing::resizedByEdgeRepeat(loadDesktopFrame("text-page"), 480, 270);
  presenter.present(first, std::nullopt, 1, {}, onError);
  ASSERT_EQ(presenter.lastUploadedRevision(), 1u);

  // One upload meets a real GL error right after its copies.
  view->gpu().afterUploadCommands = [this] {
    view->context()->functions()->glEnable(0x1234);  // GL_INVALID_ENUM
    view->gpu().afterUploadCommands = nullptr;
  };
  presenter.present(second, std::nullopt, 2, [](uint64_t) { return std::vector<FrameRect>{{0, 0, 480, 270}}; }, onError);
  EXPECT_EQ(presenter.lastUploadedRevision(), 1u) << "a failed upload is not counted as shown";
  EXPECT_EQ(errors, (std::vector<std::string>{"The graphics device could not display this frame."}));

  // The model answers only the rectangle that changed since revision 1; the
  // canvas uploads the whole frame, repairing what the failure left.
  std::vector<uint64_t> askedSince;
  presenter.present(third, std::nullopt, 3,
                    [&](uint64_t since) {
                      askedSince.push_back(since);
                      return std::vector<FrameRect>{{0, 0, 8, 8}};
                    },
                    onError);
  EXPECT_EQ(askedSince, (std::vector<uint64_t>{1}));
  EXPECT_EQ(presenter.lastUploadedRevision(), 3u);
  const auto d = compare(drawn(), third);
  EXPECT_EQ(d.mismatched, 0) << d.first;
}

TEST(RemoteCanvasWidgetOnScreen, ShowsTheFittedPictureOnTheCanvasColour) {
  ASSERT_NE(glApplication(), nullptr);
  asio::io_context io;
  RemoteCanvasWidget canvas(io.get_executor(), io.get_executor());
  canvas.resize(800, 600);
  const FrameBuffer page = loadDesktopFrame("text-page");
  std::vector<std::tuple<uint8_t, uint16_t, uint16_t>> pointer;
  CanvasContent content;
  content.framebuffer = page;
  content.revision = 1;
  content.allowInput = true;
  content.input.onPointerEvent = [&](uint8_t m, uint16_t x, uint16_t y) { pointer.emplace_back(m, x, y); };
  // Before the window is shown there is no GL context to upload into...
  canvas.apply(content);
  EXPECT_EQ(canvas.presenter().lastUploadedRevision(), 0u);
  // ...and as soon as there is one the picture is presented again.
  canvas.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));
  canvas.view().grabFramebuffer();
  ASSERT_EQ(canvas.presenter().lastUploadedRevision(), 1u);
  const QImage shot = canvas.view().grabFramebuffer();
  shot.save(QString::fromStdString((screenshotDir() / "canvas-fitted.png").string()));
  // 1920 × 1080 fits 800 × 450, centred: bars of 75 rows above and below.
  const QRgb bar = shot.pixel(400, 30);
  EXPECT_EQ(qRed(bar), 18);
  EXPECT_EQ(qGreen(bar), 18);
  EXPECT_EQ(qBlue(bar), 23);
  EXPECT_EQ(shot.pixel(400, 570), bar);
  EXPECT_NE(shot.pixel(400, 300), bar);

  // A click in the middle of the canvas reaches the pixel under it.
  QTest::mouseClick(&canvas, Qt::LeftButton, {}, QPoint(400, 300));
  ASSERT_EQ(pointer.size(), 2u);
  EXPECT_EQ(pointer[0], std::make_tuple(uint8_t(1), uint16_t(960), uint16_t(540)));
  EXPECT_EQ(pointer[1], std::make_tuple(uint8_t(0), uint16_t(960), uint16_t(540)));

  // The host's cursor shows while input is allowed.
  content.remoteCursor = zanvo::CursorImage{{2, 2, 1, 1}, zanvo::Bytes(16, 0xFF)};
  canvas.apply(content);
  EXPECT_EQ(canvas.cursor().shape(), Qt::BitmapCursor);

  // Input withdrawn while the button is held: the host hears the release
  // first, then nothing more, and the system cursor is back.
  QTest::mousePress(&canvas, Qt::LeftButton, {}, QPoint(400, 300));
  content.allowInput = false;
  canvas.apply(content);
  ASSERT_EQ(pointer.size(), 4u);
  EXPECT_EQ(pointer[3], std::make_tuple(uint8_t(0), uint16_t(960), uint16_t(540)));
  EXPECT_EQ(canvas.cursor().shape(), Qt::ArrowCursor);
  QTest::mouseRelease(&canvas, Qt::LeftButton, {}, QPoint(400, 300));
  QTest::mouseClick(&canvas, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(pointer.size(), 4u);
}


// Polls Qt's events until `done` holds, for at most `limit`.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qWait(5);
  }
  return true;
}

// A few turns of Qt's loop, for whatever was asked to settle.
void settle() {
  for (int i = 0; i < 10; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qWait(5);
  }
}

TEST(RemoteCanvasWidgetOnScreen, RedrawsOnlyWhenThePictureTheZoomOrThePanChanged) {
  ASSERT_NE(glApplication(), nullptr);
  asio::io_context io;
  RemoteCanvasWidget canvas(io.get_executor(), io.get_executor());
  canvas.resize(640, 360);
  canvas.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));
  CanvasContent content;
  content.framebuffer = loadDesktopFrame("text-page");
  content.revision = 1;
  canvas.apply(content);
  ASSERT_TRUE(spinUntil([&] { return canvas.presenter().lastUploadedRevision() == 1 && canvas.view().framesDrawn() > 0; }));
  settle();
  const uint64_t drawn = canvas.view().framesDrawn();

  // The same content again, as every change of the HUD's figures applies it:
  // nothing to draw.
  for (int i = 0; i < 5; ++i) {
    canvas.apply(content);
    settle();
  }
  EXPECT_EQ(canvas.view().framesDrawn(), drawn);

  // A zoom, then a pan, then a new picture: each one is drawn.
  content.zoomScale = 2;
  canvas.apply(content);
  ASSERT_TRUE(spinUntil([&] { return canvas.view().framesDrawn() > drawn; }));
  const uint64_t zoomed = canvas.view().framesDrawn();
  content.panOffset = {40, 0};
  canvas.apply(content);
  ASSERT_TRUE(spinUntil([&] { return canvas.view().framesDrawn() > zoomed; }));
  const uint64_t panned = canvas.view().framesDrawn();
  content.framebuffer = loadDesktopFrame("desktop");
  content.revision = 2;
  canvas.apply(content);
  // A new picture is drawn at once, not on a later turn of the event loop.
  EXPECT_EQ(canvas.view().framesDrawn(), panned + 1);
  EXPECT_EQ(canvas.presenter().lastUploadedRevision(), 2u);
  settle();
  EXPECT_EQ(canvas.view().framesDrawn(), panned + 1) << "the picture was drawn again for nothing";
}

TEST(RemoteCanvasWidgetOnScreen, ThePointerAndKeysOnTheScreenReachTheInputSurfaceThroughThePicture) {
  ASSERT_NE(glApplication(), nullptr);
  asio::io_context io;
  RemoteCanvasWidget canvas(io.get_executor(), io.get_executor());
  canvas.setWindowFlag(Qt::X11BypassWindowManagerHint);
  canvas.setGeometry(100, 80, 800, 450);
  std::vector<std::tuple<uint8_t, uint16_t, uint16_t>> pointer;
  std::vector<std::pair<bool, uint32_t>> keys;
  CanvasContent content;
  content.framebuffer = loadDesktopFrame("text-page");
  content.revision = 1;
  content.allowInput = true;
  content.input.onPointerEvent = [&](uint8_t m, uint16_t x, uint16_t y) { pointer.emplace_back(m, x, y); };
  content.input.onKeyEvent = [&](bool down, uint32_t keysym) { keys.emplace_back(down, keysym); };
  canvas.apply(content);
  canvas.show();
  canvas.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&canvas));
  canvas.setFocus();
  ASSERT_TRUE(spinUntil([&] { return canvas.presenter().lastUploadedRevision() == 1 && canvas.view().framesDrawn() > 0; }));

  // A device's press and release in the middle of the picture, on the X
  // server: the drawing window lies on top there, yet the input surface
  // hears them at the framebuffer's centre.
  testing::TestXClient device(pellimor::testing::xvfbDisplay());
  const QPoint centre = canvas.mapToGlobal(QPoint(400, 225));
  device.movePointer(centre.x(), centre.y());
  XTestFakeButtonEvent(device.get(), 1, True, CurrentTime);
  XTestFakeButtonEvent(device.get(), 1, False, CurrentTime);
  XFlush(device.get());
  ASSERT_TRUE(spinUntil([&] {
    return std::count_if(pointer.begin(), pointer.end(), [](const auto& p) { return std::get<0>(p) == 1; }) == 1 &&
           std::get<0>(pointer.back()) == 0;
  })) << pointer.size() << " pointer events";
  const auto press = *std::find_if(pointer.begin(), pointer.end(), [](const auto& p) { return std::get<0>(p) == 1; });
  EXPECT_NEAR(std::get<1>(press), 960, 3);
  EXPECT_NEAR(std::get<2>(press), 540, 3);
  EXPECT_TRUE(canvas.hasFocus());

  // A key typed on the device goes to the host as its keysym.
  const KeyCode a = XKeysymToKeycode(device.get(), XK_a);
  XTestFakeKeyEvent(device.get(), a, True, CurrentTime);
  XTestFakeKeyEvent(device.get(), a, False, CurrentTime);
  XFlush(device.get());
  ASSERT_TRUE(spinUntil([&] { return keys.size() >= 2; })) << keys.size() << " key events";
  EXPECT_EQ(keys[0], std::make_pair(true, uint32_t(XK_a)));
  EXPECT_EQ(keys[1], std::make_pair(false, uint32_t(XK_a)));
}

TEST(RemoteCanvasWidgetOnScreen, AChangedRectangleIsDrawnAloneAndTheScreenShowsTheWholePicture) {
  ASSERT_NE(glApplication(), nullptr);
  asio::io_context io;
  RemoteCanvasWidget canvas(io.get_executor(), io.get_executor());
  canvas.setWindowFlag(Qt::X11BypassWindowManagerHint);
  canvas.setGeometry(0, 0, 800, 450);
  canvas.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));
  const FrameBuffer before = loadDesktopFrame("text-page");
  CanvasContent content;
  content.framebuffer = before;
  content.revision = 1;
  canvas.apply(content);
  RemoteCanvasView& view = canvas.view();
  ASSERT_TRUE(spinUntil([&] { return canvas.presenter().lastUploadedRevision() == 1 && view.framesDrawn() > 0; }));
  settle();
  const uint64_t drawn = view.framesDrawn(), partial = view.partialFramesDrawn();

  // A red block changes in the picture; the host names its rectangle.
  const FrameRect block{600, 300, 400, 240};
  FrameBuffer after = before;
  for (int64_t y = block.y; y < block.maxY(); ++y) {
    for (int64_t x = block.x; x < block.maxX(); ++x) after.setPixel(x, y, 20, 20, 230, 255);
  }
  content.framebuffer = after;
  content.revision = 2;
  content.dirtyRectsSince = [&](uint64_t since) -> std::optional<std::vector<FrameRect>> {
    if (since == 1) return std::vector<FrameRect>{block};
    return std::nullopt;
  };
  canvas.apply(content);
  ASSERT_TRUE(spinUntil([&] { return view.framesDrawn() > drawn; }));
  EXPECT_EQ(view.framesDrawn(), drawn + 1);
  // Mesa's software GLX has the sub-buffer copy: only the block was drawn.
  EXPECT_EQ(view.partialFramesDrawn(), partial + 1);

  // What the X server shows is the whole new picture: the block, and the
  // rest as it was.
  settle();
  const QImage screen = canvas.screen()->grabWindow(canvas.winId(), 0, 0, 800, 450).toImage();
  screen.save(QString::fromStdString((screenshotDir() / "canvas-partial-update.png").string()));
  const auto d = compare(toFrame(screen), toFrame(view.grabFramebuffer()));
  EXPECT_EQ(d.mismatched, 0) << d.first << " max " << d.maximum;
  const QColor centre = screen.pixelColor(333, 175);  // framebuffer (800, 420): inside the block
  EXPECT_GT(centre.red(), 200);
  EXPECT_LT(centre.green(), 40);
}

}  // namespace
}  // namespace pellimor
