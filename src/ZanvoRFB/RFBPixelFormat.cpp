/*
 * Converts the pixel format record to and from its wire form and works out how many bytes a ZRLE
 * pixel takes. Reading validates before it hands anything back, while writing emits the fields as
 * they stand, in the same order as they are read. The compressed pixel size follows from the
 * layout, which depends on where the colour channels lie.
 */
#include "ZanvoRFB/RFBPixelFormat.hpp"

#include "ZanvoRFB/RFBError.hpp"
#include "ZanvoRFB/RFBReader.hpp"
#include "ZanvoRFB/RFBWriter.hpp"

#include <string>

namespace zanvo {

RFBPixelFormat RFBPixelFormat::read(RFBReader& reader) {
  RFBReader r = reader;  // commit only a complete, valid record
  RFBPixelFormat f;
  f.bitsPerPixel = r.readUInt8();
  f.depth = r.readUInt8();
  // Any nonzero byte counts as true, so a flag received as 5 is written back as 1.
  f.bigEndian = r.readUInt8() != 0;
  f.trueColor = r.readUInt8() != 0;
  f.redMax = r.readUInt16();
  f.greenMax = r.readUInt16();
  f.blueMax = r.readUInt16();
  f.redShift = r.readUInt8();
  f.greenShift = r.readUInt8();
  f.blueShift = r.readUInt8();
  r.skip(3);
  // Must run before the reader is advanced, so that a rejected record leaves the caller's position
  // unchanged.
  f.validate();
  reader = r;
  return f;
}

void RFBPixelFormat::write(RFBWriter& writer) const {
  writer.writeUInt8(bitsPerPixel);
  writer.writeUInt8(depth);
  writer.writeUInt8(bigEndian ? 1 : 0);
  writer.writeUInt8(trueColor ? 1 : 0);
  writer.writeUInt16(redMax);
  writer.writeUInt16(greenMax);
  writer.writeUInt16(blueMax);
  writer.writeUInt8(redShift);
  writer.writeUInt8(greenShift);
  writer.writeUInt8(blueShift);
  writer.writePadding(3);
}

void RFBPixelFormat::validate() const {
  if (bitsPerPixel != 8 && bitsPerPixel != 16 && bitsPerPixel != 32) {
    throw RFBError::invalidPixelFormat("Unsupported bitsPerPixel " + std::to_string(bitsPerPixel));
  }
  if (depth < 1 || depth > bitsPerPixel) {
    throw RFBError::invalidPixelFormat("Invalid depth " + std::to_string(depth) + " for " +
                                       std::to_string(bitsPerPixel) + " bpp");
  }
  if (redShift >= bitsPerPixel || greenShift >= bitsPerPixel || blueShift >= bitsPerPixel) {
    throw RFBError::invalidPixelFormat("Channel shift out of range");
  }
}

RFBCPixelLayout RFBPixelFormat::cpixelLayout() const {
  if (bitsPerPixel != 32 || !trueColor || depth > 24) return RFBCPixelLayout::full;
  // Widening to 64 bits keeps the shift defined, and the cast drops bits above 31; a shift of 32
  // or more, possible in a format that was not validated, contributes nothing.
  const auto shifted = [](uint16_t max, uint8_t shift) -> uint32_t {
    return shift >= 32 ? 0u : static_cast<uint32_t>(uint64_t{max} << shift);
  };
  const uint32_t mask = shifted(redMax, redShift) | shifted(greenMax, greenShift) | shifted(blueMax, blueShift);
  // Shifts 16/8/0 with maxima of 255 give mask 0x00FFFFFF, hence lower24; shifts 24/16/8 give
  // 0xFFFFFF00, hence upper24. An all-zero mask passes both tests and takes lower24.
  if ((mask & 0xFF000000u) == 0) return RFBCPixelLayout::lower24;
  if ((mask & 0x000000FFu) == 0) return RFBCPixelLayout::upper24;
  return RFBCPixelLayout::full;
}

int RFBPixelFormat::cpixelByteCount() const {
  return cpixelLayout() == RFBCPixelLayout::full ? bytesPerPixel() : 3;
}

}  // namespace zanvo
