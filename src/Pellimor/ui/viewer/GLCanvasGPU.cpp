/*
 * Draws the remote canvas with OpenGL from one of two sources: a frame texture patched by
 * rectangle through pixel buffers, or a video picture whose planes go to textures of their own.
 * `initialize` has to succeed first, as it resolves the GL functions and builds one program per
 * picture layout; after `releaseResources` the uploads fail until it runs again. The last
 * successful video upload records the layout and range that later video draws use. Staging buffers
 * can be dropped when no context is current, so their GL names are queued in a shared list and
 * deleted by a later call that has the context.
 */
#include "Pellimor/ui/viewer/GLCanvasGPU.hpp"

#include "Pellimor/models/canvas/CanvasGPU.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"

#include <cstring>
#include <string>

namespace pellimor {

namespace {

// The unit quad as a strip, placed by the uniforms; texture row 0 at the top.
constexpr const char* kVertexShader = R"(
const vec2 corners[4] = vec2[4](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0), vec2(1.0, 1.0));
const vec2 coords[4] = vec2[4](vec2(0.0, 1.0), vec2(1.0, 1.0), vec2(0.0, 0.0), vec2(1.0, 0.0));
uniform vec2 scale;
uniform vec2 offset;
uniform vec2 uvScale;
out vec2 uv;
void main() {
  gl_Position = vec4(corners[gl_VertexID] * scale + offset, 0.0, 1.0);
  uv = coords[gl_VertexID] * uvScale;
}
)";

// One program per picture layout, so that no pixel pays for a branch.
// PACKED: B, G, R, X bytes in an RGBA texture. Otherwise BT.709 YCbCr from
// luma and interleaved (BIPLANAR) or separate chroma, clamped and scaled as
// the CPU conversion does for the range the format names.
constexpr const char* kFragmentShader = R"(
in vec2 uv;
out vec4 colour;
uniform sampler2D plane0;
uniform sampler2D plane1;
uniform sampler2D plane2;
uniform vec3 lumaRange;    // minimum, maximum, scale
uniform vec3 chromaRange;  // minimum, maximum, scale
void main() {
#ifdef PACKED
  colour = vec4(texture(plane0, uv).bgr, 1.0);
#else
  float y = (clamp(texture(plane0, uv).r, lumaRange.x, lumaRange.y) - lumaRange.x) * lumaRange.z;
#ifdef BIPLANAR
  vec2 c = texture(plane1, uv).rg;
#else
  vec2 c = vec2(texture(plane1, uv).r, texture(plane2, uv).r);
#endif
  c = (clamp(c, chromaRange.x, chromaRange.y) - 128.0 / 255.0) * chromaRange.z;
  vec3 rgb = vec3(y + 1.5748 * c.y, y - 0.187324 * c.x - 0.468124 * c.y, y + 1.8556 * c.x);
  colour = vec4(clamp(rgb, 0.0, 1.0), 1.0);
#endif
}
)";

// In the order of `VideoLayout`, whose value indexes `programs_`. The shader never tests
// TRIPLANAR: it is what remains when neither other name is defined.
constexpr const char* kLayoutDefines[3] = {"#define PACKED\n", "#define BIPLANAR\n", "#define TRIPLANAR\n"};

// Returns a shader the caller must delete, or 0 with the compiler's message in `log`, cut to 1023
// characters. `log` is left alone on success.
GLuint compile(QOpenGLExtraFunctions& f, GLenum type, const std::string& source, std::string& log) {
  const GLuint shader = f.glCreateShader(type);
  const char* text = source.c_str();
  f.glShaderSource(shader, 1, &text, nullptr);
  f.glCompileShader(shader);
  GLint ok = 0;
  f.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char buffer[1024] = {};
    f.glGetShaderInfoLog(shader, sizeof buffer, nullptr, buffer);
    log = buffer;
    f.glDeleteShader(shader);
    return 0;
  }
  return shader;
}

}  // namespace

/// GL names of staging buffers dropped by the pool, deleted at the next call
/// that has the context.
struct GLCanvasGPU::Orphans {
  std::vector<GLuint> buffers;
  // Fences not yet seen as signalled when their buffer was dropped.
  std::vector<GLsync> fences;
};

// One pixel-buffer object. The destructor makes no GL call, because the last reference may go
// where no context is current; it only queues the names. Sharing ownership of the queue keeps that
// valid even if the buffer outlives the `GLCanvasGPU` that made it.
class GLCanvasGPU::StagingBuffer final : public CanvasStagingBuffer {
 public:
  StagingBuffer(GLuint name, size_t length, std::shared_ptr<Orphans> orphans)
      : name_(name), length_(length), orphans_(std::move(orphans)) {}
  ~StagingBuffer() override {
    orphans_->buffers.push_back(name_);
    if (fence) orphans_->fences.push_back(fence);
  }
  size_t length() const override { return length_; }
  GLuint name() const { return name_; }
  // Null while no upload is pending. `encodeUpload` sets it and `uploadFinished` clears it once
  // signalled.
  GLsync fence = nullptr;

 private:
  GLuint name_;
  size_t length_;
  std::shared_ptr<Orphans> orphans_;
};

GLCanvasGPU::GLCanvasGPU(std::function<bool()> makeCurrent)
    : makeCurrent_(std::move(makeCurrent)),
      logger_(std::string(zanvo::ZanvoCoreConstants::subsystem), "CanvasRenderer"),
      orphans_(std::make_shared<Orphans>()) {}

// Frees no GL object itself: `releaseResources` has to run before this, while the context is still
// current.
GLCanvasGPU::~GLCanvasGPU() = default;

// `ready_` is tested first, so the context is not requested before initialization or after
// release. `initialize`, `draw` and `releaseResources` do not call this and rely on the caller
// having made the context current.
bool GLCanvasGPU::current() { return ready_ && makeCurrent_ && makeCurrent_(); }

bool GLCanvasGPU::checkErrors(const char* what) {
  bool failed = false;
  // GL can hold several error flags and each call returns just one, so it is read until empty.
  // Callers that ignore the result do so to clear older errors, which would otherwise be blamed on
  // the work that follows.
  for (GLenum e = glGetError(); e != GL_NO_ERROR; e = glGetError()) {
    logger_.error("OpenGL error {} in {}", zanvo::logPublic(int(e)), zanvo::logPublic(what));
    failed = true;
  }
  return !failed;
}

bool GLCanvasGPU::initialize(bool openGLES) {
  // Has to come before any other GL call here, since it resolves the functions for the current
  // context.
  initializeOpenGLFunctions();
  // The version directive must open the source, so this goes ahead of the layout define. GLSL ES
  // gives fragment shaders no default float precision, hence the extra line there.
  const std::string header = openGLES ? "#version 300 es\nprecision highp float;\n" : "#version 330 core\n";
  for (int layout = 0; layout < 3; ++layout) {
    if (!buildProgram(programs_[layout], header, kLayoutDefines[layout])) return false;
  }
  // A core profile draws only with a vertex array bound, even one without attributes.
  glGenVertexArrays(1, &vertexArray_);
  ready_ = checkErrors("initialization");
  return ready_;
}

bool GLCanvasGPU::buildProgram(Program& program, const std::string& header, const char* defines) {
  std::string log;
  const GLuint vertex = compile(*this, GL_VERTEX_SHADER, header + kVertexShader, log);
  // Skipped when the vertex shader failed, so `log` still holds that failure's message.
  const GLuint fragment = vertex ? compile(*this, GL_FRAGMENT_SHADER, header + defines + kFragmentShader, log) : 0;
  if (!vertex || !fragment) {
    if (vertex) glDeleteShader(vertex);
    logger_.error("OpenGL canvas initialization failed: {}", zanvo::logPublic(log));
    return false;
  }
  program.name = glCreateProgram();
  glAttachShader(program.name, vertex);
  glAttachShader(program.name, fragment);
  glLinkProgram(program.name);
  // A shader that is still attached is only marked for deletion and goes away with the program, so
  // both can be dropped here whether or not the link succeeds.
  glDeleteShader(vertex);
  glDeleteShader(fragment);
  GLint linked = 0;
  glGetProgramiv(program.name, GL_LINK_STATUS, &linked);
  if (!linked) {
    char buffer[1024] = {};
    glGetProgramInfoLog(program.name, sizeof buffer, nullptr, buffer);
    logger_.error("OpenGL canvas initialization failed: {}", zanvo::logPublic(std::string(buffer)));
    glDeleteProgram(program.name);
    program.name = 0;
    return false;
  }
  // A uniform the layout does not use, such as `lumaRange` in the packed program, gets location
  // -1, and GL ignores values set there. `draw` can therefore set them without asking which
  // program is bound.
  program.scale = glGetUniformLocation(program.name, "scale");
  program.offset = glGetUniformLocation(program.name, "offset");
  program.uvScale = glGetUniformLocation(program.name, "uvScale");
  program.lumaRange = glGetUniformLocation(program.name, "lumaRange");
  program.chromaRange = glGetUniformLocation(program.name, "chromaRange");
  // Sampler units are stored in the program, so setting them once is enough. They match the `unit`
  // numbers given to `uploadPlane`.
  glUseProgram(program.name);
  glUniform1i(glGetUniformLocation(program.name, "plane0"), 0);
  glUniform1i(glGetUniformLocation(program.name, "plane1"), 1);
  glUniform1i(glGetUniformLocation(program.name, "plane2"), 2);
  glUseProgram(0);
  return true;
}

// Needs the context current. Deleting a buffer that queued GL commands still use is allowed: GL
// keeps its storage until they are done.
void GLCanvasGPU::deleteOrphans() {
  if (!orphans_->buffers.empty()) {
    glDeleteBuffers(GLsizei(orphans_->buffers.size()), orphans_->buffers.data());
    orphans_->buffers.clear();
  }
  for (GLsync fence : orphans_->fences) glDeleteSync(fence);
  orphans_->fences.clear();
}

// Puts the members back to their initial state, so that `initialize` can build everything again in
// a new context. Texture names that are still 0 are ignored by GL.
void GLCanvasGPU::releaseResources() {
  if (!ready_) return;
  deleteOrphans();
  if (frameTexture_) glDeleteTextures(1, &frameTexture_);
  glDeleteTextures(3, videoTextures_);
  if (vertexArray_) glDeleteVertexArrays(1, &vertexArray_);
  for (auto& program : programs_) {
    if (program.name) glDeleteProgram(program.name);
    program = Program{};
  }
  frameTexture_ = vertexArray_ = 0;
  videoTextures_[0] = videoTextures_[1] = videoTextures_[2] = 0;
  // Without this, the first picture after a new `initialize` could match an old shape and try to
  // replace the content of a texture that has no storage yet.
  for (auto& shape : videoTextureShapes_) shape = {};
  frameWidth_ = frameHeight_ = 0;
  ready_ = false;
}

namespace {

// Acts on the texture bound to the active unit. GL's default minifying filter expects mipmaps, and
// only level 0 is ever filled, so without this the textures would be incomplete and could not be
// sampled.
void setSampling(QOpenGLExtraFunctions& f) {
  f.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  f.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  f.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  f.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

}  // namespace

// `created` means new storage with undefined content, which the caller has to fill completely;
// `reused` means the earlier pixels are still there. A size over the GPU's limit fails before the
// existing texture is touched.
CanvasGPU::TextureResult GLCanvasGPU::prepareFrameTexture(int64_t width, int64_t height) {
  if (!current()) return TextureResult::failed;
  deleteOrphans();
  if (frameTexture_ && width == frameWidth_ && height == frameHeight_) return TextureResult::reused;
  GLint maximum = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maximum);
  checkErrors("before texture allocation");
  if (width > maximum || height > maximum) return TextureResult::failed;
  if (!frameTexture_) glGenTextures(1, &frameTexture_);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, frameTexture_);
  setSampling(*this);
  // With an unpack buffer bound, the null pointer below would mean offset 0 in that buffer instead
  // of "no data".
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(width), GLsizei(height), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  if (!checkErrors("texture allocation")) {
    // A zero size keeps the next call from taking the failed storage for a reusable one.
    frameWidth_ = frameHeight_ = 0;
    return TextureResult::failed;
  }
  frameWidth_ = width;
  frameHeight_ = height;
  return TextureResult::created;
}

std::shared_ptr<CanvasStagingBuffer> GLCanvasGPU::makeStagingBuffer(size_t length) {
  if (!current()) return nullptr;
  GLuint name = 0;
  glGenBuffers(1, &name);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, name);
  glBufferData(GL_PIXEL_UNPACK_BUFFER, GLsizeiptr(length), nullptr, GL_STREAM_DRAW);
  // Left bound, it would make later texture uploads read their pointers as offsets into this
  // buffer.
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  if (!checkErrors("staging buffer allocation")) {
    glDeleteBuffers(1, &name);
    return nullptr;
  }
  ++stagingBuffersMade_;
  return std::make_shared<StagingBuffer>(name, length, orphans_);
}

// Copies the rectangles into the staging buffer, then has GL copy them from there into the frame
// texture. The texture must already be prepared, `layout` needs one offset per rectangle, and its
// length must fit the buffer.
bool GLCanvasGPU::encodeUpload(CanvasStagingBuffer& staging, const zanvo::FrameBuffer& frame,
                               const std::vector<zanvo::FrameRect>& rects, const CanvasStagingLayout& layout) {
  if (!current()) return false;
  auto& buffer = static_cast<StagingBuffer&>(staging);
  checkErrors("before an upload");  // so that only this upload's errors count below
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer.name());
  // The slot is leased only once its fence has signalled, so the GPU no
  // longer reads this buffer: no driver synchronisation and no fresh storage
  // are needed.
  auto* mapped = static_cast<uint8_t*>(
      glMapBufferRange(GL_PIXEL_UNPACK_BUFFER, 0, GLsizeiptr(layout.length),
                       GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_RANGE_BIT | GL_MAP_UNSYNCHRONIZED_BIT));
  if (!mapped) {
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    checkErrors("staging buffer mapping");
    return false;
  }
  for (size_t i = 0; i < rects.size(); ++i) {
    const auto& r = rects[i];
    const size_t rowBytes = size_t(r.width) * 4;
    // Rows are packed without gaps in the buffer. For a rectangle at x 2, y 1, 3 wide and 2 high
    // in a frame with 40 bytes per row, `rowBytes` is 12: the rows are read from bytes 48 and 88
    // and written at 0 and 12 past the rectangle's offset.
    const uint8_t* source = frame.data() + r.y * frame.bytesPerRow() + r.x * 4;
    uint8_t* target = mapped + layout.offsets[i];
    for (int64_t j = 0; j < r.height; ++j) {
      std::memcpy(target + size_t(j) * rowBytes, source + j * frame.bytesPerRow(), rowBytes);
    }
  }
  // False means the buffer's content was lost while it was mapped. The copies are then skipped and
  // the upload reported as failed.
  const bool unmapped = glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER) == GL_TRUE;
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, frameTexture_);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // Row length 0 means rows as wide as the rectangle, which matches the packing above; at 4 bytes
  // a pixel, an alignment of 4 adds no padding.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  if (unmapped) {
    for (size_t i = 0; i < rects.size(); ++i) {
      const auto& r = rects[i];
      glTexSubImage2D(GL_TEXTURE_2D, 0, GLint(r.x), GLint(r.y), GLsizei(r.width), GLsizei(r.height), GL_RGBA,
                      GL_UNSIGNED_BYTE, reinterpret_cast<const void*>(uintptr_t(layout.offsets[i])));
    }
  }
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  if (afterUploadCommands) afterUploadCommands();
  // Leaves here before the fence and the byte count change, so a failed upload is not recorded as
  // pending.
  if (!checkErrors("an upload") || !unmapped) return false;
  if (buffer.fence) glDeleteSync(buffer.fence);
  buffer.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  // `uploadFinished` polls without asking for a flush, so the fence has to be sent to the GPU here
  // or it might never signal.
  glFlush();
  bytesStaged_ += layout.length;
  return true;
}

// Polls with a zero timeout and so never waits. A buffer without a fence is finished, even with no
// context; a timeout or a failed wait counts as unfinished and keeps the fence for the next poll.
bool GLCanvasGPU::uploadFinished(CanvasStagingBuffer& staging) {
  auto& buffer = static_cast<StagingBuffer&>(staging);
  if (!buffer.fence) return true;
  if (!current()) return false;
  const GLenum status = glClientWaitSync(buffer.fence, 0, 0);
  if (status != GL_ALREADY_SIGNALED && status != GL_CONDITION_SATISFIED) return false;
  glDeleteSync(buffer.fence);
  buffer.fence = nullptr;
  return true;
}

bool GLCanvasGPU::uploadPlane(int unit, GLenum internalFormat, GLenum format, int bytesPerSample,
                              const uint8_t* base, int64_t bytesPerRow, int64_t width, int64_t height) {
  // GL takes the row length in texels, so the stride must divide evenly and cover the width. With
  // 2-byte chroma, a stride of 1024 gives 512 texels, while 1023 is refused.
  if (!base || width < 1 || height < 1 || bytesPerRow % bytesPerSample != 0 || bytesPerRow / bytesPerSample < width) {
    return false;
  }
  if (!videoTextures_[unit]) glGenTextures(1, &videoTextures_[unit]);
  glActiveTexture(GLenum(GL_TEXTURE0 + unit));
  glBindTexture(GL_TEXTURE_2D, videoTextures_[unit]);
  setSampling(*this);
  // The row length alone describes the stride; a larger alignment could add padding that the plane
  // does not have.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(bytesPerRow / bytesPerSample));
  // Every picture of a stream has the same shape: replacing the content
  // spares the driver a new allocation of the storage for each one.
  const TextureShape shape{internalFormat, width, height};
  if (videoTextureShapes_[unit] == shape) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(width), GLsizei(height), format, GL_UNSIGNED_BYTE, base);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(internalFormat), GLsizei(width), GLsizei(height), 0, format,
                 GL_UNSIGNED_BYTE, base);
    videoTextureShapes_[unit] = shape;
  }
  // Back to GL's defaults, so that this plane's stride does not affect later uploads.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  return true;
}

// Uploads the planes and returns false for any format whose plane count does not match. No unpack
// buffer may be bound meanwhile, as the planes are read straight from memory.
bool GLCanvasGPU::showVideoPicture(zanvo::PixelBuffer& pixelBuffer) {
  if (!current()) return false;
  VideoLayout layout;
  bool fullRange = false;
  const uint32_t format = pixelBuffer.pixelFormat();
  if (format == zanvo::kPixelFormatBGRA && pixelBuffer.planeCount() == 1) {
    layout = VideoLayout::packed;
  } else if ((format == zanvo::kPixelFormat420VideoRange || format == zanvo::kPixelFormat420FullRange) &&
             pixelBuffer.planeCount() == 2) {
    layout = VideoLayout::biPlanar;
    fullRange = format == zanvo::kPixelFormat420FullRange;
  } else if ((format == kPixelFormat420PlanarVideoRange || format == kPixelFormat420PlanarFullRange) &&
             pixelBuffer.planeCount() == 3) {
    layout = VideoLayout::triPlanar;
    fullRange = format == kPixelFormat420PlanarFullRange;
  } else {
    return false;
  }
  if (pixelBuffer.lockBaseAddress(zanvo::PixelBufferLockFlags::readOnly) != 0) return false;
  checkErrors("before a video picture");
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  bool ok;
  const int64_t w = pixelBuffer.width(), h = pixelBuffer.height();
  // Chroma has half the size, rounded up so that an odd last column or row keeps its sample: 1919
  // × 1079 gives 960 × 540.
  const int64_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  // A plane smaller than the picture needs is refused before GL could read past its end.
  auto planeFits = [&](size_t plane, int64_t width, int64_t height) {
    return pixelBuffer.widthOfPlane(plane) >= width && pixelBuffer.heightOfPlane(plane) >= height;
  };
  switch (layout) {
    case VideoLayout::packed:
      ok = uploadPlane(0, GL_RGBA8, GL_RGBA, 4, pixelBuffer.baseAddressOfPlane(0), pixelBuffer.bytesPerRowOfPlane(0),
                       w, h);
      break;
    case VideoLayout::biPlanar:
      ok = planeFits(0, w, h) && planeFits(1, cw, ch) &&
           uploadPlane(0, GL_R8, GL_RED, 1, pixelBuffer.baseAddressOfPlane(0), pixelBuffer.bytesPerRowOfPlane(0), w,
                       h) &&
           uploadPlane(1, GL_RG8, GL_RG, 2, pixelBuffer.baseAddressOfPlane(1), pixelBuffer.bytesPerRowOfPlane(1), cw,
                       ch);
      break;
    case VideoLayout::triPlanar:
      ok = planeFits(0, w, h) && planeFits(1, cw, ch) && planeFits(2, cw, ch) &&
           uploadPlane(0, GL_R8, GL_RED, 1, pixelBuffer.baseAddressOfPlane(0), pixelBuffer.bytesPerRowOfPlane(0), w,
                       h) &&
           uploadPlane(1, GL_R8, GL_RED, 1, pixelBuffer.baseAddressOfPlane(1), pixelBuffer.bytesPerRowOfPlane(1), cw,
                       ch) &&
           uploadPlane(2, GL_R8, GL_RED, 1, pixelBuffer.baseAddressOfPlane(2), pixelBuffer.bytesPerRowOfPlane(2), cw,
                       ch);
      break;
  }
  glActiveTexture(GL_TEXTURE0);
  // GL has copied the pixels by the time the upload calls return, so the buffer can be unlocked
  // here, ahead of the failure return below.
  pixelBuffer.unlockBaseAddress(zanvo::PixelBufferLockFlags::readOnly);
  if (!checkErrors("a video picture") || !ok) return false;
  // Recorded only on success, so a refused picture does not switch the program or range used by
  // `draw`.
  videoLayout_ = layout;
  videoFullRange_ = fullRange;
  return true;
}

void GLCanvasGPU::draw(const std::optional<RemoteCanvasRenderer::DrawState>& state, int width, int height) {
  glViewport(0, 0, width, height);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glClearColor(0.07f, 0.07f, 0.09f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  // The clear comes first, so a canvas with nothing to show still gets its background colour.
  if (!ready_ || !state) return;
  deleteOrphans();
  const VideoLayout layout = state->video ? videoLayout_ : VideoLayout::packed;
  const Program& program = programs_[int(layout)];
  glUseProgram(program.name);
  glBindVertexArray(vertexArray_);
  const auto& u = state->uniforms;
  glUniform2f(program.scale, u.scale[0], u.scale[1]);
  glUniform2f(program.offset, u.offset[0], u.offset[1]);
  glUniform2f(program.uvScale, u.uvScale[0], u.uvScale[1]);
  if (state->video) {
    // All three units are bound whatever the layout; the program samples only the planes it knows.
    for (int unit = 0; unit < 3; ++unit) {
      glActiveTexture(GLenum(GL_TEXTURE0 + unit));
      glBindTexture(GL_TEXTURE_2D, videoTextures_[unit]);
    }
    // The scales bring the range's ends to exact values. In full range, chroma 255 gives 127/255 ×
    // 127.5/127 = 0.5. In video range, luma 235 gives 219/255 × 255/219 = 1 and chroma 240 gives
    // 112/255 × 127.5/112 = 0.5.
    if (videoFullRange_) {
      glUniform3f(program.lumaRange, 0, 1, 1);
      glUniform3f(program.chromaRange, 0, 1, 127.5f / 127.0f);
    } else {
      glUniform3f(program.lumaRange, 16.0f / 255, 235.0f / 255, 255.0f / 219);
      glUniform3f(program.chromaRange, 16.0f / 255, 240.0f / 255, 127.5f / 112);
    }
  } else {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, frameTexture_);
  }
  // No vertex data is bound: the shader picks each of the four corners by its vertex number.
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glActiveTexture(GL_TEXTURE0);
  glBindVertexArray(0);
  glUseProgram(0);
}

}  // namespace pellimor
