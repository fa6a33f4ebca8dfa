// The video packet parser: every input either fails with a malformed-packet
// error or parses to a frame that encodes back to the same bytes (apart from
// the flag bits the parser ignores).
#include <cstdlib>

#include "ZanvoCodec/CodecError.hpp"
#include "ZanvoCodec/VideoPacketWireCodec.hpp"

using namespace zanvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView packet(data, size);
  std::optional<RFBVideoCodec> expected;
  if (size > 0 && data[size - 1] % 3 == 1) expected = RFBVideoCodec::h264;
  if (size > 0 && data[size - 1] % 3 == 2) expected = RFBVideoCodec::hevc;
  RFBLimits limits;
  limits.maxCompressedPayloadBytes = 1 << 16;
  try {
    const EncodedVideoFrame frame = VideoPacketWireCodec::decode(packet, expected, limits);
    const Bytes again = VideoPacketWireCodec::encode(frame);
    if (again.size() != size || !std::equal(again.begin() + 1, again.end(), data + 1)) std::abort();
    if ((again[0] & 1) != (data[0] & 1)) std::abort();
    if (expected && frame.codec != *expected) std::abort();
  } catch (const CodecError& e) {
    if (e.kind() != CodecError::Kind::malformedVideoPacket) std::abort();
  }
  return 0;
}
