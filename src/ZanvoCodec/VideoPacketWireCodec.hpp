#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ZanvoRFB/RFBLimits.hpp"
#include "ZanvoRFB/RFBVideoCodec.hpp"
#include "ZanvoSupport/Bytes.hpp"

namespace zanvo {

/// One compressed H.264 or HEVC picture.
struct EncodedVideoFrame {
  RFBVideoCodec codec = RFBVideoCodec::h264;
  bool isKeyframe = false;
  /// The encoder's running picture number; wraps to 0 after 4294967295.
  uint32_t frameIndex = 0;
  /// The codec's parameter sets in the order of the encoder's format
  /// description; empty on pictures that are not keyframes.
  std::vector<Bytes> parameterSets;
  /// NAL units, each preceded by its 4-byte big-endian length.
  Bytes sampleData;

  bool operator==(const EncodedVideoFrame&) const = default;
};

/// The bytes of a native video rectangle's payload (big-endian):
/// flags (bit 0 keyframe, bit 1 parameter sets present), codec (1 or 2),
/// frame index (4), parameter-set count (1), per set a 2-byte length and its
/// bytes, sample length (4), sample.
namespace VideoPacketWireCodec {

inline constexpr size_t maxParameterSets = 8;
inline constexpr size_t maxParameterSetBytes = 4096;

/// The packet for `frame`: at most the first 8 parameter sets, each cut to
/// its first 4096 bytes. Never fails.
Bytes encode(const EncodedVideoFrame& frame);

/// Parses one whole packet. `expectedCodec`, when given, is the codec the
/// rectangle's encoding names; only `limits.maxCompressedPayloadBytes` is
/// used. Throws `CodecError::malformedVideoPacket` carrying "Packet size N
/// exceeds limit", "Unexpected end of RFB stream", or "RFB protocol
/// violation: " followed by "Unknown video codec N", "Mismatched video codec
/// N", "Parameter set count N exceeds cap", "Invalid parameter set length L"
/// or "Invalid sample length M vs remaining R".
EncodedVideoFrame decode(ByteView packet, std::optional<RFBVideoCodec> expectedCodec, const RFBLimits& limits);

}  // namespace VideoPacketWireCodec

}  // namespace zanvo
