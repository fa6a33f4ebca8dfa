#pragma once

#include <cstdint>
#include <utility>

#include "ZanvoRFB/RFBPixelFormat.hpp"
#include "ZanvoSupport/Bytes.hpp"

namespace zanvo {

struct CursorDescriptor {
  int64_t width = 0;
  int64_t height = 0;
  int64_t hotspotX = 0;
  int64_t hotspotY = 0;
  bool operator==(const CursorDescriptor&) const = default;
};

/// The remote cursor: width × height pixels of B, G, R, A (A 255 visible,
/// 0 hidden), row-major.
struct CursorImage {
  CursorDescriptor descriptor;
  Bytes bgraPixels;
  bool operator==(const CursorImage&) const = default;
};

/// The RFB cursor pseudo-encoding: pixels as in a raw payload, then a bit
/// mask of ⌈width / 8⌉ bytes a row, leftmost pixel in bit 7. Stateless.
namespace CursorCodec {

/// The image of a cursor rectangle. Throws `payloadSizeMismatch` when the
/// pixel or the mask data has the wrong length, and the raw decoder's errors.
CursorImage decode(ByteView pixels, ByteView bitmask, const CursorDescriptor& descriptor,
                   const RFBPixelFormat& pixelFormat);

/// The pixels (unchanged B, G, R, A) and the mask (bit set where A ≥ 128).
/// Caller obligation: `bgraPixels` holds 4 × width × height bytes.
std::pair<Bytes, Bytes> encode(const CursorImage& image);

}  // namespace CursorCodec

}  // namespace zanvo
