// The viewer canvas on a private Xvfb with Mesa's llvmpipe, 1920 × 1080.
//
// Each benchmark runs the canvas (presenter, renderer, staging through
// pixel-buffer objects, the canvas's draw) beside a bare loop in the same
// process that makes the same glTexSubImage2D calls straight from the frame
// and draws one textured quad, in adjacent pairs (PairedComparison): the
// counter vs_bare is the canvas's frame rate as a share of the bare loop's
// (goal at least 0.9). Both sides end with glFinish, so a frame is counted
// only once it is drawn. cpu_ms_per_frame is this process's CPU time per
// canvas frame (llvmpipe rasterises on this process's threads, so it counts
// the drawing too); upload_bytes_per_frame what crossed in staging buffers.
//   BM_FullFrame     a whole new frame each time
//   BM_DirtyFivePercent  four rectangles covering 5 % of the frame
//   BM_VideoPicture  a decoded H.264 picture from its three planes
#include <gtest/gtest.h>  // the test helpers below report through it

#include "PairedComparison.hpp"
#include "Pellimor/models/canvas/CanvasFramePresenter.hpp"
#include "Pellimor/ui/viewer/RemoteCanvasView.hpp"
#include "H264TestPictures.hpp"
#include "VideoTestFrames.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <QApplication>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QTest>

#include <ctime>

#include "XvfbServer.hpp"

namespace pellimor {
namespace {

namespace asio = boost::asio;
using zanvo::FrameBuffer;
using zanvo::FrameRect;

// Both sides share this size. The bare texture, the viewport, the X screen and the whole-frame
// rectangle all use it, so a loaded frame must be at least this large or the bare upload would
// read past its rows.
constexpr int kWidth = 1920, kHeight = 1080;

// The clock adds up the time of all threads, so differences between two readings can exceed the
// elapsed time: four threads busy for 10 ms count as 40 ms.
double processCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The bare reference: one texture, one program, the frame's rows straight
// from memory.
class BareQuad : protected QOpenGLExtraFunctions {
 public:
  // The view's OpenGL context must be current here and again in the destructor, because the
  // program, vertex array and textures are created in it and deleted from it.
  explicit BareQuad(bool planar) : planar_(planar) {
    initializeOpenGLFunctions();
    // The version line has to open the source, so it is chosen first and the same shader bodies
    // follow it. OpenGL ES also needs the default float precision in the fragment shader.
    const std::string header = QOpenGLContext::currentContext()->isOpenGLES()
                                   ? "#version 300 es\nprecision highp float;\n"
                                   : "#version 330 core\n";
    // The corners come from gl_VertexID, so no vertex buffer is needed. The vertical coordinate is
    // flipped: the top left corner (-1, 1) gets uv (0, 0) and the bottom left (-1, -1) gets (0,
    // 1), which puts the frame's first row at the top.
    const std::string vertex = header + R"(
const vec2 corners[4] = vec2[4](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0), vec2(1.0, 1.0));
out vec2 uv;
void main() { gl_Position = vec4(corners[gl_VertexID], 0.0, 1.0); uv = vec2(corners[gl_VertexID].x + 1.0, 1.0 - corners[gl_VertexID].y) * 0.5; })";
    // In the planar shader a chroma sample of 0.5 gives c = 0 and so a grey of brightness y. The
    // packed shader swaps red and blue, because frame() uploads the bytes as RGBA while the first
    // byte of a pixel is shown as blue.
    const std::string fragment = header + (planar ? R"(
in vec2 uv; out vec4 colour; uniform sampler2D p0; uniform sampler2D p1; uniform sampler2D p2;
void main() { float y = texture(p0, uv).r; vec2 c = vec2(texture(p1, uv).r, texture(p2, uv).r) - 0.5;
  colour = vec4(y + 1.5748 * c.y, y - 0.1873 * c.x - 0.4681 * c.y, y + 1.8556 * c.x, 1.0); })"
                                                  : R"(
in vec2 uv; out vec4 colour; uniform sampler2D p0;
void main() { colour = vec4(texture(p0, uv).bgr, 1.0); })");
    program_ = glCreateProgram();
    for (auto [type, source] : {std::pair{GL_VERTEX_SHADER, &vertex}, std::pair{GL_FRAGMENT_SHADER, &fragment}}) {
      const GLuint shader = glCreateShader(type);
      const char* text = source->c_str();
      glShaderSource(shader, 1, &text, nullptr);
      glCompileShader(shader);
      glAttachShader(program_, shader);
      // An attached shader is only marked for deletion here; it goes when the program is deleted.
      glDeleteShader(shader);
    }
    glLinkProgram(program_);
    glUseProgram(program_);
    // Sampler i reads texture unit i, the order in which picture() binds the planes. The packed
    // program has only p0; the location of the others is -1, which glUniform1i ignores.
    for (int i = 0; i < 3; ++i) glUniform1i(glGetUniformLocation(program_, ("p" + std::to_string(i)).c_str()), i);
    glUseProgram(0);
    // A core profile refuses to draw without a bound vertex array, even when the shader reads no
    // attributes.
    glGenVertexArrays(1, &vertexArray_);
    glGenTextures(3, textures_);
    for (GLuint t : textures_) {
      glBindTexture(GL_TEXTURE_2D, t);
      // The default minifying filter expects mipmaps. None are made, so without this the texture
      // would be incomplete and could not be sampled properly.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    }
    glBindTexture(GL_TEXTURE_2D, textures_[0]);
    // glTexSubImage2D can only write into storage that exists, so frame() depends on this
    // allocation.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  }
  ~BareQuad() {
    glDeleteTextures(3, textures_);
    glDeleteVertexArrays(1, &vertexArray_);
    glDeleteProgram(program_);
  }

  // Uploads just the given rectangles and then draws the whole quad; everything outside them keeps
  // what earlier calls put in the texture.
  void frame(const FrameBuffer& frame, const std::vector<FrameRect>& rects, GLuint fbo) {
    glBindTexture(GL_TEXTURE_2D, textures_[0]);
    // The row length is in pixels, so that a rectangle narrower than the frame still steps by
    // whole frame rows: 7680 bytes per row make 1920.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(frame.bytesPerRow() / 4));
    for (const auto& r : rects) {
      // The source starts at the rectangle's own corner: with 7680-byte rows, (900, 100) begins at
      // byte 100 × 7680 + 900 × 4 = 771 600.
      glTexSubImage2D(GL_TEXTURE_2D, 0, GLint(r.x), GLint(r.y), GLsizei(r.width), GLsizei(r.height), GL_RGBA,
                      GL_UNSIGNED_BYTE, frame.data() + r.y * frame.bytesPerRow() + r.x * 4);
    }
    // Unpack settings belong to the context, which the canvas uses too, so they go back to their
    // defaults after each upload.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    draw(fbo);
  }

  // Expects three planes of one byte per sample, the second and third at half size in both
  // directions.
  void picture(const AVFrame& yuv, GLuint fbo) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int i = 0; i < 3; ++i) {
      // Chroma sizes round up, so an odd height of 1081 has 541 chroma rows; 1080 has 540.
      const int w = i == 0 ? yuv.width : (yuv.width + 1) / 2, h = i == 0 ? yuv.height : (yuv.height + 1) / 2;
      glActiveTexture(GLenum(GL_TEXTURE0 + i));
      glBindTexture(GL_TEXTURE_2D, textures_[i]);
      // At one byte per sample the line size in bytes is also the row length in pixels, which
      // skips any padding at the row ends.
      glPixelStorei(GL_UNPACK_ROW_LENGTH, yuv.linesize[i]);
      // Defines the storage anew on each call, so the first texture changes from the constructor's
      // RGBA8 to a single channel.
      glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, yuv.data[i]);
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glActiveTexture(GL_TEXTURE0);
    draw(fbo);
  }

 private:
  void draw(GLuint fbo) {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, kWidth, kHeight);
    glClearColor(0.07f, 0.07f, 0.09f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glUseProgram(program_);
    glBindVertexArray(vertexArray_);
    // For planar pictures the three textures are still bound to their units by picture(), so
    // nothing is bound here.
    if (!planar_) glBindTexture(GL_TEXTURE_2D, textures_[0]);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glBindVertexArray(0);
    glUseProgram(0);
    glFinish();
  }

  bool planar_;
  GLuint program_ = 0, vertexArray_ = 0;
  GLuint textures_[3] = {0, 0, 0};
};

// The one canvas shared by all benchmarks. The presenter holds a plain pointer to the view, so the
// view is declared first and would outlive it.
struct Canvas {
  std::unique_ptr<testing::XvfbServer> server;
  QApplication* app = nullptr;
  std::unique_ptr<RemoteCanvasView> view;
  asio::io_context io;
  std::unique_ptr<CanvasFramePresenter> presenter;
  uint64_t revision = 0;

  bool start() {
    server = std::make_unique<testing::XvfbServer>(kWidth, kHeight);
    if (!server->ok()) return false;
    // Qt reads the display and platform when the application is constructed, so the environment
    // must be set before that.
    qputenv("DISPLAY", QByteArray::fromStdString(server->display()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("LIBGL_ALWAYS_SOFTWARE", "1");
    // QApplication keeps references to argc and argv for its whole life, hence the statics.
    static int argc = 1;
    static char name[] = "canvas_gl_bench";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
    view = std::make_unique<RemoteCanvasView>();
    view->resize(kWidth, kHeight);
    view->show();
    if (!QTest::qWaitForWindowExposed(view.get())) return false;
    // Forces a render now, so that the view's OpenGL setup has run before isReady() is asked; the
    // image itself is dropped.
    view->grabFramebuffer();
    presenter = std::make_unique<CanvasFramePresenter>(view.get(), io.get_executor(), io.get_executor());
    return view->gpu().isReady();
  }

  // What a redraw of the canvas does, into its framebuffer object, finished.
  void draw() {
    view->makeCurrent();
    view->renderer().pollCompletedUploads();
    QOpenGLContext::currentContext()->extraFunctions()->glBindFramebuffer(GL_FRAMEBUFFER,
                                                                          view->defaultFramebufferObject());
    view->gpu().draw(view->renderer().drawState({kWidth, kHeight}), kWidth, kHeight);
    QOpenGLContext::currentContext()->functions()->glFinish();
  }
};

// Started once for the program; null when Xvfb or OpenGL did not come up.
Canvas* canvas() {
  // The outcome is kept, failure included: after a failed start every benchmark is skipped without
  // another attempt.
  static Canvas* c = [] {
    auto* made = new Canvas;
    return made->start() ? made : nullptr;
  }();
  return c;
}

const std::vector<FrameBuffer>& frames() {
  // Two different frames, so that successive iterations can alternate and never present the same
  // picture twice running.
  static const std::vector<FrameBuffer> f{zanvo::testing::loadDesktopFrame("typing-00"),
                                          zanvo::testing::loadDesktopFrame("typing-01")};
  return f;
}

// No rectangles means the whole frame: the canvas is told nullopt and the bare side gets one full
// rectangle. The caller must have checked that canvas() is not null.
void runFrames(benchmark::State& state, const std::optional<std::vector<FrameRect>>& rects) {
  Canvas& c = *canvas();
  c.view->makeCurrent();
  BareQuad bare(false);
  zanvo::bench::PairedComparison pairs("vs_bare");
  const auto whole = std::vector<FrameRect>{{0, 0, kWidth, kHeight}};
  const size_t stagedBefore = c.view->gpu().bytesStaged();
  double cpu = 0;
  int64_t shown = 0, i = 0;
  for (auto _ : state) {
    const FrameBuffer& frame = frames()[size_t(i++ % 2)];
    // The presenter outlives a single run, so revisions keep counting up across benchmarks instead
    // of starting again.
    const uint64_t revision = ++c.revision;
    double cpuStart = 0;
    pairs.pair(
        state,
        [&] {
          cpuStart = processCPUSeconds();
          // The callback gives the same rectangles whatever revision it is asked about, so both
          // sides get the same damage.
          c.presenter->present(frame, std::nullopt, revision, [&](uint64_t) { return rects; }, {});
          c.draw();
          cpu += processCPUSeconds() - cpuStart;
          // Counts a frame only if its own revision was uploaded by the end of this pass, so
          // frames_shown can be lower than the iterations.
          if (c.presenter->lastUploadedRevision() == revision) ++shown;
        },
        [&] {
          // The bare pass goes first in every other pair, so it cannot rely on the canvas pass to
          // make the context current.
          c.view->makeCurrent();
          bare.frame(frame, rects ? *rects : whole, c.view->defaultFramebufferObject());
        });
  }
  // The rate ratio inverts the times: 10 ms for the canvas against 9 ms for the bare loop gives
  // 0.9.
  pairs.reportRate(state);
  state.counters["cpu_ms_per_frame"] = cpu * 1000 / double(state.iterations());
  // bytesStaged() is a running total, hence the difference; the maximum avoids dividing by zero
  // when no frame was shown.
  state.counters["upload_bytes_per_frame"] =
      double(c.view->gpu().bytesStaged() - stagedBefore) / double(std::max<int64_t>(shown, 1));
  state.counters["frames_shown"] = double(shown);
  // With manual timing the rate divides by the canvas's summed times alone, so the bare passes do
  // not lower it.
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FullFrame(benchmark::State& state) {
  if (!canvas()) return state.SkipWithError("Xvfb or OpenGL did not start");
  runFrames(state, std::nullopt);
}

void BM_DirtyFivePercent(benchmark::State& state) {
  if (!canvas()) return state.SkipWithError("Xvfb or OpenGL did not start");
  // 4 × 360 × 72 = 103 680 pixels, 5 % of 1920 × 1080.
  runFrames(state, std::vector<FrameRect>{{251, 760, 360, 72}, {900, 100, 360, 72}, {0, 0, 360, 72},
                                          {1560, 1008, 360, 72}});
}

void BM_VideoPicture(benchmark::State& state) {
  if (!canvas()) return state.SkipWithError("Xvfb or OpenGL did not start");
  Canvas& c = *canvas();
  // Two real pictures of the project's H.264 encoder, decoded to planes.
  std::vector<testing::H264Picture> pictures;
  std::vector<std::shared_ptr<zanvo::PixelBuffer>> buffers;
  for (const auto& frame : frames()) {
    // Encoding and decoding happen before the loop, so neither side's time includes them.
    pictures.push_back(testing::encodeAndDecodeH264(frame));
    buffers.push_back(testing::wrapPlanes(*pictures.back().planes));
  }
  c.view->makeCurrent();
  BareQuad bare(true);
  zanvo::bench::PairedComparison pairs("vs_bare");
  double cpu = 0;
  int64_t i = 0;
  for (auto _ : state) {
    const size_t k = size_t(i++ % 2);
    const zanvo::DecodedVideoFrame picture{zanvo::SendablePixelBuffer(buffers[k]), kWidth, kHeight};
    const uint64_t revision = ++c.revision;
    pairs.pair(
        state,
        [&] {
          const double start = processCPUSeconds();
          c.presenter->present(std::nullopt, picture, revision, {}, {});
          c.draw();
          cpu += processCPUSeconds() - start;
        },
        [&] {
          c.view->makeCurrent();
          bare.picture(*pictures[k].planes, c.view->defaultFramebufferObject());
        });
  }
  pairs.reportRate(state);
  state.counters["cpu_ms_per_frame"] = cpu * 1000 / double(state.iterations());
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Manual time is essential: pair() reports only the canvas's seconds, while the measured wall time
// would include the bare pass as well.
BENCHMARK(BM_FullFrame)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirtyFivePercent)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VideoPicture)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pellimor

// No Qt setup is needed in main, because the first benchmark to call canvas() starts the X server
// and the application.
BENCHMARK_MAIN();
