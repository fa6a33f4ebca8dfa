#pragma once

#include "Pellimor/models/canvas/CanvasGPU.hpp"
#include "Pellimor/models/canvas/RemoteCanvasRenderer.hpp"
#include "ZanvoSupport/Log.hpp"

#include <QOpenGLExtraFunctions>

#include <functional>
#include <string>
#include <memory>
#include <vector>

namespace pellimor {

/// The canvas's graphics device on OpenGL 3.3 core or OpenGL ES 3: the
/// lossless frame lives in one RGBA8 texture (bytes B, G, R, X as stored;
/// the shader swaps them back) updated per rectangle through pixel-buffer
/// objects, one per staging slot, each free again once the fence after its
/// copies has signalled. Video pictures are drawn from their own planes (a
/// packed BGRA plane, or luma with interleaved or separate chroma) and
/// converted to RGB in the fragment shader with BT.709 in the range the
/// format names. Linear filtering, clamp to edge, alpha forced to 1.
///
/// Every call needs the canvas's context; `makeCurrent` makes it current
/// (false when the canvas has none yet).
class GLCanvasGPU final : public CanvasGPU, protected QOpenGLExtraFunctions {
 public:
  explicit GLCanvasGPU(std::function<bool()> makeCurrent);
  ~GLCanvasGPU() override;

  /// Builds the program and vertex array in the current context; false (and
  /// logged) when the context cannot run them. Called from `initializeGL`.
  bool initialize(bool openGLES);
  /// Deletes every GL object, with the context current.
  void releaseResources();

  /// Clears to the canvas colour and draws `state` (none: only the clear) into
  /// the bound framebuffer, `width` × `height` device pixels.
  void draw(const std::optional<RemoteCanvasRenderer::DrawState>& state, int width, int height);

  bool isReady() const override { return ready_; }
  TextureResult prepareFrameTexture(int64_t width, int64_t height) override;
  std::shared_ptr<CanvasStagingBuffer> makeStagingBuffer(size_t length) override;
  bool encodeUpload(CanvasStagingBuffer& buffer, const zanvo::FrameBuffer& frame,
                    const std::vector<zanvo::FrameRect>& rects, const CanvasStagingLayout& layout) override;
  bool uploadFinished(CanvasStagingBuffer& buffer) override;
  bool showVideoPicture(zanvo::PixelBuffer& pixelBuffer) override;

  /// Runs after an upload's copies and before its error check; tests use it
  /// to make one upload fail with a real GL error.
  std::function<void()> afterUploadCommands;

  /// Pixel-buffer objects made so far (one per staging slot that was used).
  size_t stagingBuffersMade() const { return stagingBuffersMade_; }
  /// Bytes that crossed to the GPU in staging buffers, in all.
  size_t bytesStaged() const { return bytesStaged_; }

 private:
  struct Orphans;
  class StagingBuffer;
  enum class VideoLayout { packed, biPlanar, triPlanar };

  bool current();
  bool checkErrors(const char* what);
  void deleteOrphans();
  bool uploadPlane(int unit, GLenum internalFormat, GLenum format, int bytesPerSample, const uint8_t* base,
                   int64_t bytesPerRow, int64_t width, int64_t height);

  std::function<bool()> makeCurrent_;
  zanvo::Logger logger_;
  bool ready_ = false;
  struct Program {
    GLuint name = 0;
    GLint scale = -1, offset = -1, uvScale = -1, lumaRange = -1, chromaRange = -1;
  };
  bool buildProgram(Program& program, const std::string& header, const char* defines);
  /// One per `VideoLayout`; CPU frames use the packed one.
  Program programs_[3];
  GLuint vertexArray_ = 0;
  GLuint frameTexture_ = 0;
  int64_t frameWidth_ = 0, frameHeight_ = 0;
  GLuint videoTextures_[3] = {0, 0, 0};
  /// What each video texture's storage was made for, so that a picture of
  /// the same shape replaces its content instead of making it again.
  struct TextureShape {
    GLenum internalFormat = 0;
    int64_t width = 0, height = 0;
    bool operator==(const TextureShape&) const = default;
  };
  TextureShape videoTextureShapes_[3];
  VideoLayout videoLayout_ = VideoLayout::packed;
  bool videoFullRange_ = false;
  std::shared_ptr<Orphans> orphans_;
  size_t stagingBuffersMade_ = 0;
  size_t bytesStaged_ = 0;
};

}  // namespace pellimor
