#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ZanvoSupport/Bytes.hpp"

namespace zanvo {

/// The codec a video session works with (the platform's codec type: 'avc1'
/// for H.264, 'hvc1' for HEVC).
enum class FFmpegVideoCodecType { h264, hevc };

/// Helpers for NAL units: the two byte-stream forms (start codes, and 4-byte
/// big-endian lengths) and the unit types that matter to a session.
namespace FFmpegNALUnits {

/// The NAL units of an Annex B byte stream (start codes 00 00 01 or
/// 00 00 00 01), without their start codes and without trailing zero bytes.
/// Bytes before the first start code are ignored; empty units are skipped.
std::vector<ByteView> splitAnnexB(ByteView stream);

/// The NAL units of a stream in which each unit follows its 4-byte big-endian
/// length. Returns nothing when a length is 0 or runs past the end.
std::optional<std::vector<ByteView>> splitLengthPrefixed(ByteView stream);

/// Appends `unit` preceded by its length as 4 big-endian bytes.
void appendLengthPrefixed(Bytes& out, ByteView unit);

/// The unit type from the NAL header (H.264: 5 bits; HEVC: 6 bits of the
/// first of two header bytes). -1 for an empty unit.
int unitType(FFmpegVideoCodecType codec, ByteView unit);

/// True for sequence and picture parameter sets (H.264 types 7, 8 and the SPS
/// extension 13; HEVC VPS 32, SPS 33, PPS 34).
bool isParameterSet(FFmpegVideoCodecType codec, ByteView unit);

/// True for access unit delimiters (H.264 9, HEVC 35), which a sample does not
/// carry.
bool isAccessUnitDelimiter(FFmpegVideoCodecType codec, ByteView unit);

}  // namespace FFmpegNALUnits

}  // namespace zanvo
