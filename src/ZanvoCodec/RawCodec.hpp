#pragma once

#include "ZanvoCodec/FrameBuffer.hpp"
#include "ZanvoRFB/RFBPixelFormat.hpp"

namespace zanvo {

/// The RFB raw encoding in any true-colour pixel format of 1, 2 or 4 bytes a
/// pixel. The canonical BGRX format is a row copy in both directions (the
/// fourth byte goes through unchanged); other formats scale each channel to
/// and from its maximum. Stateless.
namespace RawCodec {

/// The raw payload of `rect` (empty for a zero-sized one). Throws
/// `invalidRectangle`, `unsupportedPixelFormat("Indexed color maps are not
/// supported")`, or `unsupportedPixelFormat("Unsupported raw pixel byte
/// width N")`.
Bytes encode(const FrameBuffer& frame, const FrameRect& rect, const RFBPixelFormat& pixelFormat);

/// Paints a raw payload into `frame` at `rect`; in other than the canonical
/// format pixels get a fourth byte of 255. Throws `invalidRectangle`,
/// `payloadSizeMismatch(expected, actual)`, or `unsupportedPixelFormat` for a
/// colour-map format or a pixel width other than 1, 2 or 4 bytes; nothing is
/// painted when it throws.
void decode(ByteView payload, FrameBuffer& frame, const FrameRect& rect, const RFBPixelFormat& pixelFormat);

}  // namespace RawCodec

}  // namespace zanvo
