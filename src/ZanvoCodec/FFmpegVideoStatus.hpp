#pragma once

#include <cstdint>
#include <string>

namespace zanvo {

/// Status numbers of the video layer. The encoder and decoder put these into
/// their errors, and a viewer reacts to some of them (a reset asks the host
/// for a keyframe), so they keep the values that peers and logs already know.
namespace VideoStatus {
inline constexpr int32_t success = 0;

// Session and property statuses.
inline constexpr int32_t propertyNotSupported = -12900;
inline constexpr int32_t propertyReadOnly = -12901;
inline constexpr int32_t parameterError = -12902;
inline constexpr int32_t invalidSession = -12903;
inline constexpr int32_t allocationFailed = -12904;
inline constexpr int32_t couldNotFindDecoder = -12906;
inline constexpr int32_t couldNotFindEncoder = -12908;
inline constexpr int32_t decoderBadData = -12909;
inline constexpr int32_t decoderMalfunction = -12911;
inline constexpr int32_t encoderMalfunction = -12912;
inline constexpr int32_t decoderNotAvailableNow = -12913;
/// The waiting caller was cancelled.
inline constexpr int32_t cancelled = -12915;
inline constexpr int32_t decoderRemoved = -17690;
inline constexpr int32_t sessionMalfunction = -17691;
inline constexpr int32_t decoderReferenceMissing = -17694;

// Format description and sample buffer statuses.
inline constexpr int32_t formatDescriptionInvalidParameter = -12710;
inline constexpr int32_t blockBufferEmpty = -12705;
inline constexpr int32_t sampleBufferInvalidParameter = -12730;

/// Decode info flag: the picture is damaged or only partly decoded.
inline constexpr uint32_t infoFrameInterrupted = 0x10;
/// Decode info flag: the decoder dropped the picture.
inline constexpr uint32_t infoFrameDropped = 0x2;
}  // namespace VideoStatus

/// Where a libavcodec failure happened; the same error number means different
/// things for the encoder and the decoder.
enum class FFmpegVideoOperation { openEncoder, encode, openDecoder, decode };

/// Maps a libavcodec error number (a negative AVERROR) onto a video status.
/// The one table of the layer:
///
/// | libavcodec error              | open encoder | encode | open decoder | decode |
/// |-------------------------------|--------------|--------|--------------|--------|
/// | ENOMEM                        | -12904       | -12904 | -12904       | -12904 |
/// | EINVAL, ERANGE, EDOM          | -12902       | -12902 | -12902       | -12902 |
/// | ENOSYS, PATCHWELCOME (feature)| -12900       | -12912 | -12906       | -12911 |
/// | INVALIDDATA, BUG, EXTERNAL    | -12912       | -12912 | -12911       | -12911 |
/// | ENODEV, EIO, EBUSY            | -12908       | -12912 | -12913       | -12913 |
/// | any other error               | -12912       | -12912 | -12911       | -12911 |
///
/// Invalid data while decoding is a decoder malfunction (-12911), one of the
/// statuses that reset the decoder, so that a corrupted picture makes the
/// viewer ask for a keyframe instead of showing damage until the next one.
/// 0 and positive numbers map to 0.
int32_t videoStatusFromAVError(int averror, FFmpegVideoOperation operation);

/// libavcodec's text for an error number, for logs.
std::string describeAVError(int averror);

}  // namespace zanvo
