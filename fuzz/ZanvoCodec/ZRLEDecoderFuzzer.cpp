// A connection's worth of ZRLE rectangles decoded over one inflate stream.
// Input: frame width and height (1 byte each, 1–128), then rectangles of
// x, y, w, h (1 byte each), a mode byte and a 2-byte big-endian length with
// that many bytes. Mode 0 sends the bytes as zlib data as they are; mode 1
// treats them as a tile stream and compresses it on our side of the stream,
// so the tile parser sees well-formed zlib; mode 2 encodes the frame's
// rectangle with our encoder and expects it back bit-exactly.
#include <cstdlib>
#include <cstring>
#include <optional>

#include "ZanvoCodec/ZRLEDecoder.hpp"
#include "ZanvoCodec/ZRLEEncoder.hpp"
#include "ZanvoCodec/ZlibDeflator.hpp"

using namespace zanvo;

namespace {

void requireUntouchedOutside(const FrameBuffer& before, const FrameBuffer& after, const FrameRect& rect) {
  const int64_t stride = before.bytesPerRow();
  const bool usable = rect.width > 0 && rect.height > 0 && rect.maxX() <= before.width() && rect.maxY() <= before.height();
  for (int64_t y = 0; y < before.height(); ++y) {
    const uint8_t* a = before.data() + y * stride;
    const uint8_t* b = after.data() + y * stride;
    if (!usable || y < rect.y || y >= rect.maxY()) {
      if (std::memcmp(a, b, size_t(stride)) != 0) std::abort();
      continue;
    }
    const size_t left = size_t(4 * rect.x), right = size_t(4 * rect.maxX());
    if (std::memcmp(a, b, left) != 0 || std::memcmp(a + right, b + right, size_t(stride) - right) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int64_t width = 1 + data[0] % 128, height = 1 + data[1] % 128;
  size_t at = 2;
  FrameBuffer frame(width, height, 0, 0, 0);
  FrameBuffer source(width, height, 0, 0, 0);
  ZRLEDecoder decoder;
  // Made on first use: a deflate stream is costly to set up for every input.
  std::optional<ZlibDeflator> peer;     // mode 1: shares our decoder's stream
  std::optional<ZRLEEncoder> encoder;   // mode 2: its own stream and decoder
  std::optional<ZRLEDecoder> checker;
  while (size - at >= 7) {
    const FrameRect rect{data[at], data[at + 1], data[at + 2], data[at + 3]};
    const uint8_t mode = data[at + 4] % 3;
    const size_t length = std::min<size_t>(size_t(data[at + 5]) << 8 | data[at + 6], size - at - 7);
    const ByteView bytes(data + at + 7, length);
    at += 7 + length;
    if (mode == 2) {
      // Paint the bytes into the source so the encoder sees varied content.
      uint8_t* pixels = source.mutablePixels();
      for (size_t i = 0; i < length; ++i) pixels[(i * 7) % source.pixels().size()] = bytes[i];
      FrameBuffer viewer = frame;
      if (!encoder) {
        encoder.emplace(4);
        checker.emplace();
      }
      try {
        checker->decode(encoder->encode(source, rect, RFBPixelFormat::bgrx32LittleEndian), viewer, rect,
                       RFBPixelFormat::bgrx32LittleEndian);
      } catch (const CodecError& e) {
        if (e.kind() != CodecError::Kind::invalidRectangle) std::abort();
        continue;
      }
      for (int64_t y = rect.y; y < rect.maxY(); ++y)
        for (int64_t x = rect.x; x < rect.maxX(); ++x) {
          auto a = source.pixel(x, y), b = viewer.pixel(x, y);
          if (a.blue != b.blue || a.green != b.green || a.red != b.red || b.alpha != 255) std::abort();
        }
      continue;
    }
    Bytes payload;
    try {
      if (mode == 1 && !peer) peer.emplace(4);
      payload = mode == 0 ? Bytes(bytes.begin(), bytes.end()) : peer->compress(bytes);
    } catch (const CodecError&) {
      continue;
    }
    const FrameBuffer before = frame;
    try {
      decoder.decode(payload, frame, rect, RFBPixelFormat::bgrx32LittleEndian);
    } catch (const CodecError&) {
    }
    requireUntouchedOutside(before, frame, rect);
  }
  return 0;
}
