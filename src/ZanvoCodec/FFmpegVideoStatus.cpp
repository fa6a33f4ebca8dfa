/*
 * Translates libavcodec errors in two steps: classify sorts the number into a coarse class, then
 * the operation that failed picks the status for that class. A separate helper turns the same
 * number into readable text.
 */
#include "ZanvoCodec/FFmpegVideoStatus.hpp"

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>

namespace zanvo {

namespace {

enum class ErrorClass { memory, argument, unsupported, badData, device, other };

ErrorClass classify(int averror) {
  switch (averror) {
    case AVERROR(ENOMEM):
      return ErrorClass::memory;
    case AVERROR(EINVAL):
    case AVERROR(ERANGE):
    case AVERROR(EDOM):
      return ErrorClass::argument;
    case AVERROR(ENOSYS):
    case AVERROR_PATCHWELCOME:
      return ErrorClass::unsupported;
    case AVERROR_INVALIDDATA:
    case AVERROR_BUG:
    case AVERROR_BUG2:
    case AVERROR_EXTERNAL:
      return ErrorClass::badData;
    case AVERROR(ENODEV):
    case AVERROR(EIO):
    case AVERROR(EBUSY):
      return ErrorClass::device;
    default:
      return ErrorClass::other;
  }
}

}  // namespace

int32_t videoStatusFromAVError(int averror, FFmpegVideoOperation operation) {
  if (averror >= 0) return VideoStatus::success;
  const ErrorClass kind = classify(averror);
  // Memory and argument errors map to the same status for each operation, so they are settled
  // before the switch.
  if (kind == ErrorClass::memory) return VideoStatus::allocationFailed;
  if (kind == ErrorClass::argument) return VideoStatus::parameterError;
  switch (operation) {
    case FFmpegVideoOperation::openEncoder:
      if (kind == ErrorClass::unsupported) return VideoStatus::propertyNotSupported;
      // EBUSY, for example, is a device error: it gives couldNotFindEncoder here but
      // encoderMalfunction from encode.
      if (kind == ErrorClass::device) return VideoStatus::couldNotFindEncoder;
      return VideoStatus::encoderMalfunction;
    case FFmpegVideoOperation::encode:
      return VideoStatus::encoderMalfunction;
    case FFmpegVideoOperation::openDecoder:
      if (kind == ErrorClass::unsupported) return VideoStatus::couldNotFindDecoder;
      if (kind == ErrorClass::device) return VideoStatus::decoderNotAvailableNow;
      return VideoStatus::decoderMalfunction;
    case FFmpegVideoOperation::decode:
      if (kind == ErrorClass::device) return VideoStatus::decoderNotAvailableNow;
      return VideoStatus::decoderMalfunction;
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return VideoStatus::encoderMalfunction;
}

std::string describeAVError(int averror) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // The return value can be ignored: for an unknown number av_strerror still writes a generic
  // text.
  av_strerror(averror, text, sizeof text);
  return text;
}

}  // namespace zanvo
