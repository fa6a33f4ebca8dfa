#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ZanvoCodec/FrameBuffer.hpp"
#include "ZanvoCodec/PixelBuffer.hpp"

namespace zanvo::testing {

/// A picture of the shared desktop corpus (`frames/NAME.png`, 1920 × 1080) as
/// a BGRX frame buffer.
FrameBuffer loadDesktopFrame(const std::string& name);

/// `frame` grown or cut to width × height: the overlap is kept, new columns
/// repeat the last column and new rows the last row.
FrameBuffer resizedByEdgeRepeat(const FrameBuffer& frame, int64_t width, int64_t height);

/// Full-screen motion: a moving diagonal gradient with a bright box that
/// travels `index` × 8 pixels.
FrameBuffer syntheticMotionFrame(int64_t width, int64_t height, int index);

/// A new tight 'BGRA' pixel buffer holding `frame`.
std::shared_ptr<PixelBuffer> pixelBufferFrom(const FrameBuffer& frame);

/// A packed 'BGRA' pixel buffer's pixels as a tight frame buffer.
FrameBuffer frameBufferFrom(PixelBuffer& buffer);

/// PSNR in dB over blue, green and red of the top-left width × height pixels
/// of both (both must be at least that big); 99 for identical pixels.
double psnr(const FrameBuffer& a, const FrameBuffer& b, int64_t width, int64_t height);

}  // namespace zanvo::testing
