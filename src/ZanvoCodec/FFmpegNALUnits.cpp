/*
 * Splits encoded video streams into NAL units, writes units back with length prefixes and
 * classifies them by header byte. The splitters copy nothing: the views they return point into the
 * input stream, which must outlive them.
 */
#include "ZanvoCodec/FFmpegNALUnits.hpp"

namespace zanvo::FFmpegNALUnits {

namespace {

// Index of the byte after the next start code at or after `from`, or npos.
size_t nextUnitStart(ByteView s, size_t from) {
  // Comparing i + 2 with the size, instead of subtracting from it, keeps streams shorter than 3
  // bytes from wrapping around.
  for (size_t i = from; i + 2 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i + 3;
  }
  return ByteView::extent;
}

}  // namespace

std::vector<ByteView> splitAnnexB(ByteView stream) {
  std::vector<ByteView> units;
  size_t start = nextUnitStart(stream, 0);
  while (start != ByteView::extent) {
    const size_t next = nextUnitStart(stream, start);
    // `next` is just past the 3-byte start code, so next - 3 is its first zero. In 00 00 00 01 67
    // 42 00 00 00 01 68, start is 4 and next is 10; end goes from 7 to 6, giving the unit 67 42.
    size_t end = next == ByteView::extent ? stream.size() : next - 3;
    // Zero bytes before a start code belong to it (the 4-byte form) or are
    // trailing padding, never to the unit.
    while (end > start && stream[end - 1] == 0) --end;
    if (end > start) units.push_back(stream.subspan(start, end - start));
    start = next;
  }
  return units;
}

// An empty stream gives an empty list, not nullopt; 1 to 3 leftover bytes where a length should be
// reject the whole stream.
std::optional<std::vector<ByteView>> splitLengthPrefixed(ByteView stream) {
  std::vector<ByteView> units;
  size_t offset = 0;
  while (offset < stream.size()) {
    if (stream.size() - offset < 4) return std::nullopt;
    const uint64_t length = (uint64_t(stream[offset]) << 24) | (uint64_t(stream[offset + 1]) << 16) |
                            (uint64_t(stream[offset + 2]) << 8) | uint64_t(stream[offset + 3]);
    offset += 4;
    // Compares with the bytes that remain, so a huge length cannot push the offset past the end.
    if (length == 0 || length > stream.size() - offset) return std::nullopt;
    units.push_back(stream.subspan(offset, length));
    offset += length;
  }
  return units;
}

// A 300-byte unit gets the prefix 00 00 01 2C. The unit must be under 4 GiB and must not view
// `out`, whose storage may move while it grows.
void appendLengthPrefixed(Bytes& out, ByteView unit) {
  const auto n = uint32_t(unit.size());
  out.push_back(uint8_t(n >> 24));
  out.push_back(uint8_t(n >> 16));
  out.push_back(uint8_t(n >> 8));
  out.push_back(uint8_t(n));
  out.insert(out.end(), unit.begin(), unit.end());
}

int unitType(FFmpegVideoCodecType codec, ByteView unit) {
  if (unit.empty()) return -1;
  // H.264 header 0x67 gives 7; HEVC header 0x40 gives 32. The -1 of an empty unit matches none of
  // the types tested below.
  return codec == FFmpegVideoCodecType::h264 ? (unit[0] & 0x1f) : ((unit[0] >> 1) & 0x3f);
}

bool isParameterSet(FFmpegVideoCodecType codec, ByteView unit) {
  const int type = unitType(codec, unit);
  if (codec == FFmpegVideoCodecType::h264) return type == 7 || type == 8 || type == 13;
  return type == 32 || type == 33 || type == 34;
}

bool isAccessUnitDelimiter(FFmpegVideoCodecType codec, ByteView unit) {
  return unitType(codec, unit) == (codec == FFmpegVideoCodecType::h264 ? 9 : 35);
}

}  // namespace zanvo::FFmpegNALUnits
