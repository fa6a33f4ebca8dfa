/*
 * Converts between a cursor's wire form, pixels plus a one-bit visibility mask, and a BGRA image
 * whose alpha carries the visibility. Decoding checks both lengths first, lets RawCodec translate
 * the pixels and then writes alpha from the mask; encoding derives the mask from alpha.
 */
#include "ZanvoCodec/CursorCodec.hpp"

#include "ZanvoCodec/RawCodec.hpp"

namespace zanvo {

CursorImage CursorCodec::decode(ByteView pixels, ByteView bitmask, const CursorDescriptor& descriptor,
                                const RFBPixelFormat& pixelFormat) {
  const int64_t width = descriptor.width;
  const int64_t height = descriptor.height;
  // A 10 × 2 cursor at 4 bytes a pixel needs 80 pixel bytes; its mask rows round up to 2 bytes, so
  // 4 mask bytes.
  const int64_t expectedPixels = width * height * pixelFormat.bytesPerPixel();
  if (int64_t(pixels.size()) != expectedPixels) {
    throw CodecError::payloadSizeMismatch(expectedPixels, int64_t(pixels.size()));
  }
  const int64_t maskRow = (width + 7) / 8;
  const int64_t expectedMask = maskRow * height;
  if (int64_t(bitmask.size()) != expectedMask) {
    throw CodecError::payloadSizeMismatch(expectedMask, int64_t(bitmask.size()));
  }
  FrameBuffer canvas(width, height, 0, 0, 0);
  RawCodec::decode(pixels, canvas, FrameRect{0, 0, width, height}, pixelFormat);
  Bytes bgra(canvas.pixels().begin(), canvas.pixels().end());
  for (int64_t row = 0; row < height; ++row)
    for (int64_t column = 0; column < width; ++column) {
      // Column 9 is in byte 1 of its row, at bit 7 - 1 = 6. The length checks above keep this
      // index in range.
      const uint8_t maskByte = bitmask[size_t(row * maskRow + column / 8)];
      const bool visible = (maskByte >> (7 - column % 8)) & 1;
      bgra[size_t(4 * (row * width + column) + 3)] = visible ? 255 : 0;
    }
  return CursorImage{descriptor, std::move(bgra)};
}

std::pair<Bytes, Bytes> CursorCodec::encode(const CursorImage& image) {
  const int64_t width = image.descriptor.width;
  const int64_t height = image.descriptor.height;
  const int64_t maskRow = (width + 7) / 8;
  // Starts at zero, so hidden pixels and the padding bits at the end of each row stay clear.
  Bytes mask(size_t(maskRow * height), 0);
  for (int64_t row = 0; row < height; ++row)
    for (int64_t column = 0; column < width; ++column) {
      if (image.bgraPixels[size_t(4 * (row * width + column) + 3)] >= 128) {
        mask[size_t(row * maskRow + column / 8)] |= uint8_t(0x80 >> (column % 8));
      }
    }
  return {image.bgraPixels, std::move(mask)};
}

}  // namespace zanvo
