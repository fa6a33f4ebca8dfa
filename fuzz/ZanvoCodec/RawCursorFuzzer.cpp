// Raw and cursor rectangles in any pixel format the RFB engine accepts.
// Input: 16 bytes of PIXEL_FORMAT, x, y, w, h (1 byte each, on a 64 × 64
// frame), then the payload; the cursor decoder gets the same bytes split at
// the pixel length.
#include <cstdlib>

#include "ZanvoCodec/CursorCodec.hpp"
#include "ZanvoCodec/RawCodec.hpp"
#include "ZanvoRFB/RFBError.hpp"
#include "ZanvoRFB/RFBReader.hpp"

using namespace zanvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 20) return 0;
  RFBReader reader(ByteView(data, 16));
  RFBPixelFormat format;
  try {
    format = RFBPixelFormat::read(reader);
  } catch (const RFBError&) {
    return 0;
  }
  const FrameRect rect{data[16] % 65, data[17] % 65, data[18] % 65, data[19] % 65};
  const ByteView payload(data + 20, size - 20);

  FrameBuffer frame(64, 64, 1, 2, 3);
  const FrameBuffer before = frame;
  try {
    RawCodec::decode(payload, frame, rect, format);
    // What was painted encodes back to the same size in the same format.
    if (format.trueColor && RawCodec::encode(frame, rect, format).size() != payload.size()) std::abort();
  } catch (const CodecError&) {
    if (!(frame == before)) std::abort();  // a failed decode paints nothing
  }

  const CursorDescriptor descriptor{rect.width, rect.height, rect.x, rect.y};
  const size_t pixelBytes = size_t(rect.width * rect.height * format.bytesPerPixel());
  const size_t split = std::min(pixelBytes, payload.size());
  try {
    const CursorImage image = CursorCodec::decode(payload.first(split), payload.subspan(split), descriptor, format);
    if (image.bgraPixels.size() != size_t(4 * rect.width * rect.height)) std::abort();
    for (size_t i = 3; i < image.bgraPixels.size(); i += 4)
      if (image.bgraPixels[i] != 0 && image.bgraPixels[i] != 255) std::abort();
    const auto [pixels, mask] = CursorCodec::encode(image);
    if (!(CursorCodec::decode(pixels, mask, descriptor, RFBPixelFormat::bgrx32LittleEndian) == image)) std::abort();
  } catch (const CodecError&) {
  }
  return 0;
}
