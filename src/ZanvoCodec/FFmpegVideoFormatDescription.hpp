#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ZanvoCodec/FFmpegNALUnits.hpp"
#include "ZanvoSupport/Bytes.hpp"

namespace zanvo {

/// The description of a compressed video stream: its codec and parameter sets
/// (H.264: SPS and PPS; HEVC: VPS, SPS and PPS) in the order they were given,
/// with 4-byte NAL unit lengths in its samples. Immutable; shared by sessions
/// and samples.
class FFmpegVideoFormatDescription {
 public:
  struct Result {
    int32_t status = 0;  // 0, or VideoStatus::formatDescriptionInvalidParameter
    std::shared_ptr<const FFmpegVideoFormatDescription> description;
  };

  /// Builds a description from parameter sets, each a NAL unit without start
  /// code or length. `nalUnitHeaderLength` must be 4. H.264 needs at least one
  /// SPS (with its profile and level bytes) and one PPS and accepts only SPS,
  /// PPS and SPS extensions; HEVC needs at least one VPS, SPS and PPS and
  /// accepts only those. A set that is empty, has the forbidden bit set, or is
  /// of another type fails the whole call with
  /// `VideoStatus::formatDescriptionInvalidParameter` and no description.
  static Result create(FFmpegVideoCodecType codec, std::vector<Bytes> parameterSets, int nalUnitHeaderLength = 4);

  FFmpegVideoCodecType codec() const { return codec_; }
  size_t parameterSetCount() const { return parameterSets_.size(); }
  /// The set at `index`, or null when there is none.
  const Bytes* parameterSetAtIndex(size_t index) const;
  const std::vector<Bytes>& parameterSets() const { return parameterSets_; }

  /// The decoder configuration record that libavcodec reads as extradata:
  /// avcC for H.264, hvcC for HEVC, both declaring 4-byte NAL lengths.
  Bytes decoderConfigurationRecord() const;

  bool operator==(const FFmpegVideoFormatDescription& other) const {
    return codec_ == other.codec_ && parameterSets_ == other.parameterSets_;
  }

 private:
  FFmpegVideoFormatDescription(FFmpegVideoCodecType codec, std::vector<Bytes> sets)
      : codec_(codec), parameterSets_(std::move(sets)) {}

  Bytes avcC() const;
  Bytes hvcC() const;

  FFmpegVideoCodecType codec_;
  std::vector<Bytes> parameterSets_;
};

}  // namespace zanvo
