/*
 * Serialises an encoded video frame into one packet and parses it back. The order is a flag byte,
 * a codec byte, the 32-bit frame index, a count byte, the parameter sets each behind a 16-bit
 * length, and the sample data behind a 32-bit length. Writing clips parameter sets to the caps,
 * while reading rejects a packet that exceeds them. `decode` checks the total size, delegates to
 * `parse` and rethrows its `RFBError` as a malformed-packet `CodecError`.
 */
#include "ZanvoCodec/VideoPacketWireCodec.hpp"

#include <algorithm>
#include <string>

#include "ZanvoCodec/CodecError.hpp"
#include "ZanvoRFB/RFBError.hpp"
#include "ZanvoRFB/RFBReader.hpp"
#include "ZanvoRFB/RFBWriter.hpp"

namespace zanvo {

Bytes VideoPacketWireCodec::encode(const EncodedVideoFrame& frame) {
  RFBWriter writer;
  // The fixed fields take 1 + 1 + 4 + 1 + 4 = 11 bytes, which leaves 5 of the 16 for parameter
  // sets.
  writer.reserveAdditional(frame.sampleData.size() + 16);
  // Bit 0 marks a keyframe and bit 1 the presence of parameter sets, so a keyframe with sets
  // writes 3. `parse` reads only bit 0 and learns about the sets from the count byte.
  writer.writeUInt8(uint8_t((frame.isKeyframe ? 1 : 0) | (frame.parameterSets.empty() ? 0 : 2)));
  writer.writeUInt8(rawValue(frame.codec));
  writer.writeUInt32(frame.frameIndex);
  const size_t count = std::min(frame.parameterSets.size(), maxParameterSets);
  writer.writeUInt8(uint8_t(count));
  for (size_t i = 0; i < count; ++i) {
    const Bytes& set = frame.parameterSets[i];
    // The same clipped length goes into the prefix and limits the bytes written, which keeps the
    // reader aligned on the next field.
    const size_t length = std::min(set.size(), maxParameterSetBytes);
    writer.writeUInt16(uint16_t(length));
    writer.writeBytes(ByteView(set.data(), length));
  }
  writer.writeUInt32(uint32_t(frame.sampleData.size()));
  writer.writeBytes(frame.sampleData);
  return writer.take();
}

namespace {

// Reads must follow the order in which `encode` writes, because each one starts where the last
// ended.
EncodedVideoFrame parse(ByteView packet, std::optional<RFBVideoCodec> expectedCodec, const RFBLimits& limits) {
  RFBReader reader(packet);
  EncodedVideoFrame frame;
  frame.isKeyframe = (reader.readUInt8() & 1) != 0;
  const uint8_t codecNumber = reader.readUInt8();
  const auto codec = rfbVideoCodecFromRaw(codecNumber);
  if (!codec) throw RFBError::protocolViolation("Unknown video codec " + std::to_string(codecNumber));
  // Without an expected codec, any known one is accepted.
  if (expectedCodec && *expectedCodec != *codec) {
    throw RFBError::protocolViolation("Mismatched video codec " + std::to_string(codecNumber));
  }
  frame.codec = *codec;
  frame.frameIndex = reader.readUInt32();
  const uint8_t count = reader.readUInt8();
  // Checked before the reserve and the loop, so the packet cannot demand more sets than the cap.
  if (count > VideoPacketWireCodec::maxParameterSets) {
    throw RFBError::protocolViolation("Parameter set count " + std::to_string(count) + " exceeds cap");
  }
  frame.parameterSets.reserve(count);
  for (uint8_t i = 0; i < count; ++i) {
    const uint16_t length = reader.readUInt16();
    if (length == 0 || length > VideoPacketWireCodec::maxParameterSetBytes) {
      throw RFBError::protocolViolation("Invalid parameter set length " + std::to_string(length));
    }
    frame.parameterSets.push_back(reader.readBytes(length));
  }
  const uint32_t sampleLength = reader.readUInt32();
  const size_t remaining = reader.remaining();
  // The sample must fill the rest of the packet exactly, so trailing bytes are refused just like
  // missing ones: a declared 100 with 101 remaining throws.
  if (sampleLength == 0 || int64_t(sampleLength) > limits.maxCompressedPayloadBytes || sampleLength != remaining) {
    throw RFBError::protocolViolation("Invalid sample length " + std::to_string(sampleLength) + " vs remaining " +
                                      std::to_string(remaining));
  }
  frame.sampleData = reader.readBytes(ptrdiff_t(sampleLength));
  return frame;
}

}  // namespace

EncodedVideoFrame VideoPacketWireCodec::decode(ByteView packet, std::optional<RFBVideoCodec> expectedCodec,
                                               const RFBLimits& limits) {
  // Runs before anything is parsed or copied, so an oversized packet costs only this comparison.
  if (int64_t(packet.size()) > limits.maxCompressedPayloadBytes) {
    throw CodecError::malformedVideoPacket("Packet size " + std::to_string(packet.size()) + " exceeds limit");
  }
  try {
    return parse(packet, expectedCodec, limits);
  } catch (const RFBError& error) {
    throw CodecError::malformedVideoPacket(error.what());
  }
}

}  // namespace zanvo
