#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace zanvo {

/// The one error type of the codec module: a case with its payload and a
/// fixed English description, returned by `what()`.
class CodecError : public std::exception {
 public:
  enum class Kind {
    invalidRectangle,
    payloadSizeMismatch,
    unsupportedPixelFormat,
    zlibInitializationFailed,
    zlibCompressionFailed,
    zlibDecompressionFailed,
    decompressionLimitExceeded,
    malformedZRLEStream,
    unsupportedZRLEPaletteSubencoding,
    pixelBufferLockFailed,
    pixelConversionFailed,
    videoSessionCreationFailed,
    videoEncodeFailed,
    videoConfigurationFailed,
    videoDecodeFailed,
    videoDecoderNeedsKeyframe,
    malformedVideoPacket,
    videoEncodeTimedOut,
  };

  /// "Rectangle (x,y,wxh) out of bounds for fwxfh"
  static CodecError invalidRectangle(int64_t x, int64_t y, int64_t width, int64_t height,
                                     int64_t frameWidth, int64_t frameHeight);
  /// "Payload size mismatch: expected E, got A"
  static CodecError payloadSizeMismatch(int64_t expected, int64_t actual);
  /// "Unsupported pixel format: TEXT"
  static CodecError unsupportedPixelFormat(std::string text);
  /// "zlib initialization failed with code C"
  static CodecError zlibInitializationFailed(int32_t code);
  /// "zlib deflate failed with code C"
  static CodecError zlibCompressionFailed(int32_t code);
  /// "zlib inflate failed with code C"
  static CodecError zlibDecompressionFailed(int32_t code);
  /// "ZRLE decompressed data exceeded safety limit of L bytes"
  static CodecError decompressionLimitExceeded(int64_t limit);
  /// "Malformed ZRLE stream: TEXT"
  static CodecError malformedZRLEStream(std::string text);
  /// "Invalid ZRLE subencoding value V"
  static CodecError unsupportedZRLEPaletteSubencoding(uint8_t value);
  /// "Failed to lock CVPixelBuffer (status S)"
  static CodecError pixelBufferLockFailed(int32_t status);
  /// "vImage pixel conversion failed with error V"
  static CodecError pixelConversionFailed(int64_t value);
  /// "VideoToolbox session creation failed (status S)"
  static CodecError videoSessionCreationFailed(int32_t status);
  /// "VideoToolbox frame encode failed (status S)"
  static CodecError videoEncodeFailed(int32_t status);
  /// "VideoToolbox rejected required property P (status S)"
  static CodecError videoConfigurationFailed(std::string property, int32_t status);
  /// "VideoToolbox frame decode failed (status S)"
  static CodecError videoDecodeFailed(int32_t status);
  /// "Video decoder is waiting for a keyframe" without a status, else
  /// "Video decoder reset requires a keyframe (status S)"
  static CodecError videoDecoderNeedsKeyframe(std::optional<int32_t> status);
  /// "Malformed video frame packet: TEXT"
  static CodecError malformedVideoPacket(std::string text);
  /// "Video encoding timed out"
  static CodecError videoEncodeTimedOut();

  Kind kind() const { return kind_; }
  /// The integer payload in declaration order (invalidRectangle: x, y, width,
  /// height, frameWidth, frameHeight; payloadSizeMismatch: expected, actual;
  /// every single-number case: index 0). Missing entries are 0.
  int64_t number(size_t index) const { return index < 6 ? numbers_[index] : 0; }
  /// The text payload (unsupportedPixelFormat, malformedZRLEStream,
  /// videoConfigurationFailed's property, malformedVideoPacket); else empty.
  const std::string& text() const { return text_; }
  /// videoDecoderNeedsKeyframe's optional status.
  std::optional<int32_t> status() const { return status_; }

  const char* what() const noexcept override { return description_.c_str(); }
  const std::string& description() const { return description_; }

  bool operator==(const CodecError& other) const {
    return kind_ == other.kind_ && numbers_[0] == other.numbers_[0] && numbers_[1] == other.numbers_[1] &&
           numbers_[2] == other.numbers_[2] && numbers_[3] == other.numbers_[3] &&
           numbers_[4] == other.numbers_[4] && numbers_[5] == other.numbers_[5] && text_ == other.text_ &&
           status_ == other.status_;
  }

 private:
  static CodecError withNumber(Kind kind, int64_t value, const char* prefix, const char* suffix);
  CodecError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}

  Kind kind_;
  int64_t numbers_[6] = {0, 0, 0, 0, 0, 0};
  std::string text_;
  std::optional<int32_t> status_;
  std::string description_;
};

}  // namespace zanvo
