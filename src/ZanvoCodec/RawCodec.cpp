/*
 * Copies rectangles between a BGRX frame and raw RFB pixel payloads. Both directions validate the
 * rectangle first and then take one of two paths: whole-row copies when the peer uses the
 * canonical format, or a per-pixel loop that scales each channel, combines the three in a 32-bit
 * value and moves that value byte by byte in the peer's order. Payload rows are packed without
 * padding while frame rows lie a stride apart, so the two sides are stepped separately.
 */
#include "ZanvoCodec/RawCodec.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace zanvo {

namespace {

// Adds 127, half the divisor, to round to the nearest step: with a maximum of 31, 128 gives (3968
// + 127) / 255 = 16, where plain division would give 15.
uint32_t scaleToPeer(uint8_t value, uint16_t max) {
  if (max == 0) return 0;
  if (max == 255) return value;
  return (uint32_t(value) * max + 127) / 255;
}

// Truncates instead of rounding, so 16 out of 31 becomes 4080 / 31 = 131. Shifting a 32-bit value
// by 32 or more is undefined in C++, so such a shift yields 0, as does a channel with no range.
uint8_t scaleFromPeer(uint32_t pixel, uint8_t shift, uint16_t max) {
  if (shift >= 32 || max == 0) return 0;
  const uint32_t c = (pixel >> shift) & max;
  if (max == 255) return uint8_t(c);
  return uint8_t(std::min<uint32_t>(c * 255 / max, 255));
}

void requireTrueColour(const RFBPixelFormat& format) {
  if (!format.trueColor) throw CodecError::unsupportedPixelFormat("Indexed color maps are not supported");
}

void requireByteWidth(int bytes) {
  if (bytes != 1 && bytes != 2 && bytes != 4) {
    throw CodecError::unsupportedPixelFormat("Unsupported raw pixel byte width " + std::to_string(bytes));
  }
}

}  // namespace

Bytes RawCodec::encode(const FrameBuffer& frame, const FrameRect& rect, const RFBPixelFormat& pixelFormat) {
  frame.validate(rect);
  if (rect.width == 0 || rect.height == 0) return {};
  const int64_t stride = frame.bytesPerRow();
  const uint8_t* base = frame.data() + rect.y * stride + 4 * rect.x;
  if (pixelFormat == RFBPixelFormat::bgrx32LittleEndian) {
    Bytes out(size_t(4 * rect.width * rect.height));
    for (int64_t row = 0; row < rect.height; ++row) {
      std::memcpy(out.data() + row * 4 * rect.width, base + row * stride, size_t(4 * rect.width));
    }
    return out;
  }
  requireTrueColour(pixelFormat);
  const int bytes = pixelFormat.bytesPerPixel();
  requireByteWidth(bytes);
  Bytes out(size_t(bytes * rect.width * rect.height));
  uint8_t* p = out.data();
  for (int64_t row = 0; row < rect.height; ++row) {
    const uint8_t* src = base + row * stride;
    for (int64_t x = 0; x < rect.width; ++x, src += 4) {
      // Source bytes lie in B, G, R order, hence index 2 for red. With a red maximum of 31 at
      // shift 11, a red byte of 255 contributes 31 << 11 = 0xF800.
      const uint32_t value = scaleToPeer(src[2], pixelFormat.redMax) << (pixelFormat.redShift % 32) |
                             scaleToPeer(src[1], pixelFormat.greenMax) << (pixelFormat.greenShift % 32) |
                             scaleToPeer(src[0], pixelFormat.blueMax) << (pixelFormat.blueShift % 32);
      for (int i = 0; i < bytes; ++i) {
        // For two bytes a pixel the shifts run 8, 0 for a big-endian peer and 0, 8 for a
        // little-endian one.
        const int shift = pixelFormat.bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
        *p++ = uint8_t(value >> shift);
      }
    }
  }
  return out;
}

void RawCodec::decode(ByteView payload, FrameBuffer& frame, const FrameRect& rect, const RFBPixelFormat& pixelFormat) {
  frame.validate(rect);
  const int bytes = pixelFormat.bytesPerPixel();
  const int64_t expected = rect.width * rect.height * bytes;
  // The exact match lets the loops below read the payload without further bounds checks. It
  // precedes the empty-rectangle return, so a rectangle without area must come with an empty
  // payload.
  if (int64_t(payload.size()) != expected) throw CodecError::payloadSizeMismatch(expected, int64_t(payload.size()));
  if (rect.width < 1 || rect.height < 1) return;
  const int64_t stride = frame.bytesPerRow();
  if (pixelFormat == RFBPixelFormat::bgrx32LittleEndian) {
    uint8_t* base = frame.mutablePixels() + rect.y * stride + 4 * rect.x;
    for (int64_t row = 0; row < rect.height; ++row) {
      std::memcpy(base + row * stride, payload.data() + row * 4 * rect.width, size_t(4 * rect.width));
    }
    return;
  }
  requireTrueColour(pixelFormat);
  // Validated pixel formats have 8, 16 or 32 bits a pixel; anything else is
  // refused before a pixel is written.
  requireByteWidth(bytes);
  uint8_t* base = frame.mutablePixels() + rect.y * stride + 4 * rect.x;
  const uint8_t* p = payload.data();
  for (int64_t row = 0; row < rect.height; ++row) {
    uint8_t* out = base + row * stride;
    for (int64_t x = 0; x < rect.width; ++x, out += 4) {
      uint32_t value = 0;
      for (int i = 0; i < bytes; ++i) {
        const int shift = pixelFormat.bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
        value |= uint32_t(*p++) << shift;
      }
      out[0] = scaleFromPeer(value, pixelFormat.blueShift, pixelFormat.blueMax);
      out[1] = scaleFromPeer(value, pixelFormat.greenShift, pixelFormat.greenMax);
      out[2] = scaleFromPeer(value, pixelFormat.redShift, pixelFormat.redMax);
      out[3] = 255;
    }
  }
}

}  // namespace zanvo
