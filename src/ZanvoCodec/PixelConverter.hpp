#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "ZanvoCodec/FrameBuffer.hpp"
#include "ZanvoCodec/PixelBuffer.hpp"
#include "ZanvoSupport/Bytes.hpp"

namespace zanvo {

/// A two-plane 4:2:0 picture in memory: luma rows of `yBytesPerRow` bytes, and
/// (height + 1) / 2 rows of (width + 1) / 2 interleaved Cb, Cr pairs.
struct YCbCrBiPlanarBuffer {
  Bytes yPlane;
  int64_t yBytesPerRow = 0;
  Bytes cbCrPlane;
  int64_t cbCrBytesPerRow = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool fullRange = false;

  bool operator==(const YCbCrBiPlanarBuffer&) const = default;
};

/// Turns pictures into the canonical BGRX `FrameBuffer`. YCbCr uses the
/// BT.709 matrix (video range: luma 16–235, chroma 16–240; full range: 0–255),
/// clamps to 0–255 and writes B, G, R, 255. Stateless; safe from any thread.
namespace PixelConverter {

/// Converts a 'BGRA' (fourth byte copied unchanged), '420v' or '420f' buffer
/// into a tight FrameBuffer of its size. Locks the buffer read-only for the
/// duration and always unlocks it again. Throws `pixelBufferLockFailed(status)`
/// when the lock fails, `pixelBufferLockFailed(-6682)` for a missing address
/// or planes too small for the picture, `unsupportedPixelFormat("CVPixelBuffer
/// OSType 0x…")` for any other format.
FrameBuffer convert(PixelBuffer& pixelBuffer);

/// The same picture without a copy, for a tight 'BGRA' buffer (rows of
/// exactly 4 × width bytes) whose pixels stay unchanged while it is held:
/// a FrameBuffer over the buffer's memory that keeps the buffer, locked
/// read-only, until the last copy of it goes. None for any other buffer
/// (`convert` copies those) or when the lock fails.
std::optional<FrameBuffer> wrapPacked(const std::shared_ptr<PixelBuffer>& pixelBuffer);

/// The YCbCr step alone. Throws `payloadSizeMismatch(expected, actual)` when a
/// plane is shorter than stride × rows, `unsupportedPixelFormat` for a
/// negative size or a stride shorter than one row of samples.
FrameBuffer convertBiPlanarYCbCr(const YCbCrBiPlanarBuffer& buffer);

/// Converts planes that the caller has checked: `luma` holds `height` rows of
/// `width` samples at `lumaStride`, `chroma` (height + 1) / 2 rows of
/// (width + 1) / 2 pairs at `chromaStride`; `out` receives height rows of
/// 4 × width bytes at `outStride`.
void convertYCbCrPlanes(const uint8_t* luma, int64_t lumaStride, const uint8_t* chroma, int64_t chromaStride,
                        int64_t width, int64_t height, bool fullRange, uint8_t* out, int64_t outStride);

/// Writes an even-sized BGRA or BGRX picture (`stride` bytes a row; the
/// fourth byte is ignored) as BT.709 video-range YCbCr 4:2:0: `height` luma
/// rows into `luma`, and height / 2 chroma rows, each sample the mean of a
/// 2 × 2 block, into `cb` and `cr` with `chromaStep` bytes between a row's
/// samples (1: separate planes; 2: interleaved pairs, `cr` = `cb` + 1).
void convertBGRAToVideoRange420(const uint8_t* bgra, int64_t stride, int64_t width, int64_t height, uint8_t* luma,
                                int64_t lumaStride, uint8_t* cb, uint8_t* cr, int64_t chromaStride, int chromaStep);

/// A new '420v' buffer (the two-plane form of the above) holding the
/// even-sized BGRA or BGRX picture at `bgra`. Returns null when no buffer
/// can be had.
std::shared_ptr<PixelBuffer> makeVideoRange420(const uint8_t* bgra, int64_t stride, int64_t width, int64_t height);

}  // namespace PixelConverter

}  // namespace zanvo
