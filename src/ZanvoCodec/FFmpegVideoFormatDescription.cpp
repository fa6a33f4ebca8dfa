/*
 * Takes a stream's parameter sets in through one checked entry, create, and later writes them out
 * as an avcC or hvcC record. The record writers do no checks of their own: they index straight
 * into the sets and count on create having proved that the required types are present and long
 * enough. The constructor is private, so a new description cannot skip those checks, and the sets
 * stay unchanged afterwards.
 */
#include "ZanvoCodec/FFmpegVideoFormatDescription.hpp"

#include <algorithm>

#include "ZanvoCodec/FFmpegVideoStatus.hpp"

namespace zanvo {

namespace {

constexpr size_t kMaxSetBytes = 0xffff;  // record fields are 16-bit lengths

// Big-endian, as both records require: 0x0123 is written as 01 23. Higher bits are dropped, so the
// value has to fit in 16 bits.
void appendU16(Bytes& out, size_t value) {
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}

bool validSet(FFmpegVideoCodecType codec, const Bytes& set) {
  // The NAL header is one byte in H.264 and two in HEVC. The length test has to come first, since
  // the next check reads set[0].
  const size_t headerBytes = codec == FFmpegVideoCodecType::h264 ? 1 : 2;
  if (set.size() < headerBytes || set.size() > kMaxSetBytes) return false;
  if (set[0] & 0x80) return false;  // forbidden_zero_bit
  if (!FFmpegNALUnits::isParameterSet(codec, set)) return false;
  // The avcC header copies profile, compatibility and level out of the SPS.
  if (codec == FFmpegVideoCodecType::h264 && FFmpegNALUnits::unitType(codec, set) == 7 && set.size() < 4) {
    return false;
  }
  return true;
}

}  // namespace

FFmpegVideoFormatDescription::Result FFmpegVideoFormatDescription::create(FFmpegVideoCodecType codec,
                                                                          std::vector<Bytes> parameterSets,
                                                                          int nalUnitHeaderLength) {
  Result failure{VideoStatus::formatDescriptionInvalidParameter, nullptr};
  if (nalUnitHeaderLength != 4) return failure;
  // Indexed by NAL unit type, which has five bits in H.264 and six in HEVC, so 64 entries cover
  // both.
  bool seen[64] = {};
  for (const auto& set : parameterSets) {
    if (!validSet(codec, set)) return failure;
    seen[FFmpegNALUnits::unitType(codec, set)] = true;
  }
  const bool complete = codec == FFmpegVideoCodecType::h264 ? (seen[7] && seen[8]) : (seen[32] && seen[33] && seen[34]);
  if (!complete) return failure;
  // make_shared cannot reach the private constructor, hence the plain new.
  std::shared_ptr<const FFmpegVideoFormatDescription> description(
      new FFmpegVideoFormatDescription(codec, std::move(parameterSets)));
  return Result{VideoStatus::success, std::move(description)};
}

const Bytes* FFmpegVideoFormatDescription::parameterSetAtIndex(size_t index) const {
  return index < parameterSets_.size() ? &parameterSets_[index] : nullptr;
}

Bytes FFmpegVideoFormatDescription::decoderConfigurationRecord() const {
  return codec_ == FFmpegVideoCodecType::h264 ? avcC() : hvcC();
}

Bytes FFmpegVideoFormatDescription::avcC() const {
  // Pointers into parameterSets_, so no set is copied before it goes into the record. SPS
  // extensions match neither type and are left out.
  std::vector<const Bytes*> sps, pps;
  for (const auto& set : parameterSets_) {
    const int type = FFmpegNALUnits::unitType(codec_, set);
    if (type == 7) sps.push_back(&set);
    if (type == 8) pps.push_back(&set);
  }
  Bytes out{1, (*sps[0])[1], (*sps[0])[2], (*sps[0])[3], 0xff /* 4-byte lengths */};
  // The count has only five bits, below three reserved ones: one SPS gives 0xe1. The loop stops at
  // the same 31, so count and contents agree.
  out.push_back(uint8_t(0xe0 | std::min<size_t>(sps.size(), 31)));
  for (size_t i = 0; i < sps.size() && i < 31; ++i) {
    appendU16(out, sps[i]->size());
    out.insert(out.end(), sps[i]->begin(), sps[i]->end());
  }
  out.push_back(uint8_t(std::min<size_t>(pps.size(), 255)));
  for (size_t i = 0; i < pps.size() && i < 255; ++i) {
    appendU16(out, pps[i]->size());
    out.insert(out.end(), pps[i]->begin(), pps[i]->end());
  }
  return out;
}

Bytes FFmpegVideoFormatDescription::hvcC() const {
  // libavcodec reads only the NAL length size and the arrays; the profile
  // fields are filled from the SPS where it is long enough, for other readers.
  Bytes out(23, 0);
  out[0] = 1;
  for (const auto& set : parameterSets_) {
    if (FFmpegNALUnits::unitType(codec_, set) == 33 && set.size() >= 15) {
      std::copy(set.begin() + 3, set.begin() + 15, out.begin() + 1);  // profile_tier_level
      break;
    }
  }
  out[13] = 0xf0;  // reserved, min_spatial_segmentation_idc 0
  out[15] = 0xfc;  // reserved, parallelismType 0
  out[16] = 0xfd;  // reserved, chroma_format_idc 1 (4:2:0)
  out[17] = 0xf8;  // reserved, luma bit depth 8
  out[18] = 0xf8;  // reserved, chroma bit depth 8
  out[21] = 0x0f;  // one temporal layer, temporal ids nested, 4-byte lengths
  out[22] = 0;     // array count, filled below
  // Arrays come out in the order VPS, SPS, PPS however the sets were given; within one type the
  // given order is kept.
  for (int type : {32, 33, 34}) {
    std::vector<const Bytes*> sets;
    for (const auto& set : parameterSets_) {
      if (FFmpegNALUnits::unitType(codec_, set) == type) sets.push_back(&set);
    }
    if (sets.empty()) continue;
    out[22]++;
    // Type 32 gives 0xa0, 33 gives 0xa1 and 34 gives 0xa2.
    out.push_back(uint8_t(0x80 | type));  // array_completeness 1
    appendU16(out, sets.size());
    for (const Bytes* set : sets) {
      appendU16(out, set->size());
      out.insert(out.end(), set->begin(), set->end());
    }
  }
  return out;
}

}  // namespace zanvo
