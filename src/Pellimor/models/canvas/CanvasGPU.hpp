#pragma once

#include "Pellimor/models/canvas/CanvasRenderMath.hpp"
#include "Pellimor/models/canvas/CanvasStagingPool.hpp"
#include "ZanvoCodec/FrameBuffer.hpp"
#include "ZanvoCodec/PixelBuffer.hpp"

#include <memory>
#include <vector>

namespace pellimor {

/// Three-plane 4:2:0 pictures as a decoder gives them (luma, Cb, Cr, each
/// plane at its own stride), video range and full range. The canvas draws
/// these and the two-plane '420v' / '420f' directly from their planes.
inline constexpr uint32_t kPixelFormat420PlanarVideoRange = zanvo::fourCharCode('y', '4', '2', '0');
inline constexpr uint32_t kPixelFormat420PlanarFullRange = zanvo::fourCharCode('f', '4', '2', '0');

/// The graphics device under the canvas renderer: one texture for CPU
/// frames, staging buffers, the copies between them, and the textures of a
/// video picture. The OpenGL canvas implements it; every call comes from the
/// main thread.
class CanvasGPU {
 public:
  enum class TextureResult {
    /// The frame texture already had this size; its content is kept.
    reused,
    /// A texture of this size was made; its content is undefined.
    created,
    /// No texture of this size could be made.
    failed,
  };

  virtual ~CanvasGPU() = default;

  /// False while there is no graphics context to work in.
  virtual bool isReady() const = 0;

  /// Gives the frame texture the size `width` × `height`.
  virtual TextureResult prepareFrameTexture(int64_t width, int64_t height) = 0;

  /// A staging buffer of exactly `length` bytes; null when it cannot be made.
  virtual std::shared_ptr<CanvasStagingBuffer> makeStagingBuffer(size_t length) = 0;

  /// Writes each rectangle's rows of `frame` into `buffer` at its offset in
  /// `layout` and copies them into the frame texture at the rectangle's
  /// place. Any device error is checked before returning: false means the
  /// texture may hold a part of the copies. On true the copies are in flight
  /// until `uploadFinished(buffer)` answers true.
  virtual bool encodeUpload(CanvasStagingBuffer& buffer, const zanvo::FrameBuffer& frame,
                            const std::vector<zanvo::FrameRect>& rects, const CanvasStagingLayout& layout) = 0;

  /// Whether the device has finished the last upload through `buffer`.
  virtual bool uploadFinished(CanvasStagingBuffer& buffer) = 0;

  /// Takes the planes of a decoded picture ('BGRA', two-plane or three-plane
  /// 4:2:0) into the video textures; false for a buffer it cannot take.
  virtual bool showVideoPicture(zanvo::PixelBuffer& pixelBuffer) = 0;
};

}  // namespace pellimor
