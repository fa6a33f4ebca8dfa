#pragma once

#include "ZanvoCodec/FFmpegHandles.hpp"
#include "ZanvoCodec/FrameBuffer.hpp"
#include "ZanvoCodec/PixelBuffer.hpp"
#include "ZanvoCodec/VideoToolboxDecoder.hpp"

#include <memory>
#include <optional>

namespace pellimor::testing {

/// A keyframe of the project's H.264 encoder, decoded twice: by the
/// project's decoder (its BGRA picture and CPU conversion) and by libavcodec
/// to the decoder's own yuv420p planes.
struct H264Picture {
  std::optional<zanvo::DecodedVideoFrame> cpu;
  zanvo::AVFramePtr planes;
};

/// Throws std::runtime_error when a step fails.
H264Picture encodeAndDecodeH264(const zanvo::FrameBuffer& source);

/// The three planes as a 'y420' pixel buffer, wrapped without a copy (it
/// holds a reference to the picture).
std::shared_ptr<zanvo::PixelBuffer> wrapPlanes(const AVFrame& frame);

}  // namespace pellimor::testing
