// The video decoder fed a stream of packets from the network: every picture
// either decodes to a buffer no smaller than the target's even size rule
// allows, or fails with a codec error; the decoder's state stays usable.
//
// Input: target width and height selectors (one byte each), then packets,
// each a 2-byte big-endian length and that many bytes of video packet.
#include <cstdlib>

#include "ZanvoCodec/CodecError.hpp"
#include "ZanvoCodec/VideoPacketWireCodec.hpp"
#include "ZanvoCodec/VideoToolboxDecoder.hpp"

using namespace zanvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int64_t targetWidth = 8 + data[0];
  const int64_t targetHeight = 8 + data[1];
  RFBLimits limits;
  limits.maxCompressedPayloadBytes = 1 << 16;
  VideoToolboxDecoder decoder;
  size_t offset = 2;
  while (offset + 2 <= size) {
    const size_t length = (size_t(data[offset]) << 8) | data[offset + 1];
    offset += 2;
    if (length > size - offset) break;
    const ByteView packet(data + offset, length);
    offset += length;
    try {
      const EncodedVideoFrame frame = VideoPacketWireCodec::decode(packet, std::nullopt, limits);
      const DecodedVideoFrame decoded = decoder.decodePixelBuffer(frame, targetWidth, targetHeight, limits);
      if (decoder.needsKeyframe() || !decoder.hasSession()) std::abort();
      const FrameBuffer shown = decoded.materializeFrameBuffer();
      if (shown.width() > targetWidth || shown.height() > targetHeight) std::abort();
    } catch (const CodecError&) {
    }
  }
  return 0;
}
