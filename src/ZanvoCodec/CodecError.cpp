/*
 * Builds codec errors with their English message composed up front, so what() only returns a
 * stored string and formats nothing. Each static function picks a kind, passes the message to the
 * private constructor and then fills the payload that fits: number slots, text or the optional
 * status. Equality compares kind and payload but not the message, so a value that appears only in
 * the message would not tell two errors apart.
 */
#include "ZanvoCodec/CodecError.hpp"

namespace zanvo {

namespace {
// Returns a std::string, which lets the messages be joined with + starting from a plain literal.
std::string str(int64_t value) { return std::to_string(value); }
}  // namespace

// Shared path for the cases with one number: the value goes into the message between prefix and
// suffix and into slot 0. With value -1, "Failed to lock CVPixelBuffer (status " and ")" give
// "Failed to lock CVPixelBuffer (status -1)".
CodecError CodecError::withNumber(Kind kind, int64_t value, const char* prefix, const char* suffix) {
  CodecError e(kind, prefix + str(value) + suffix);
  e.numbers_[0] = value;
  return e;
}

CodecError CodecError::invalidRectangle(int64_t x, int64_t y, int64_t width, int64_t height,
                                        int64_t frameWidth, int64_t frameHeight) {
  CodecError e(Kind::invalidRectangle, "Rectangle (" + str(x) + "," + str(y) + "," + str(width) + "x" +
                                           str(height) + ") out of bounds for " + str(frameWidth) + "x" +
                                           str(frameHeight));
  e.numbers_[0] = x;
  e.numbers_[1] = y;
  e.numbers_[2] = width;
  e.numbers_[3] = height;
  e.numbers_[4] = frameWidth;
  e.numbers_[5] = frameHeight;
  return e;
}

// For 80 expected and 76 received bytes, slots 0 and 1 hold 80 and 76 and the other four stay 0.
CodecError CodecError::payloadSizeMismatch(int64_t expected, int64_t actual) {
  CodecError e(Kind::payloadSizeMismatch,
               "Payload size mismatch: expected " + str(expected) + ", got " + str(actual));
  e.numbers_[0] = expected;
  e.numbers_[1] = actual;
  return e;
}

CodecError CodecError::unsupportedPixelFormat(std::string text) {
  CodecError e(Kind::unsupportedPixelFormat, "Unsupported pixel format: " + text);
  // Moved only after the message above has copied the text; the reverse order would leave the
  // message without it.
  e.text_ = std::move(text);
  return e;
}

CodecError CodecError::zlibInitializationFailed(int32_t value) {
  return withNumber(Kind::zlibInitializationFailed, value, "zlib initialization failed with code ", "");
}

CodecError CodecError::zlibCompressionFailed(int32_t value) {
  return withNumber(Kind::zlibCompressionFailed, value, "zlib deflate failed with code ", "");
}

CodecError CodecError::zlibDecompressionFailed(int32_t value) {
  return withNumber(Kind::zlibDecompressionFailed, value, "zlib inflate failed with code ", "");
}

CodecError CodecError::decompressionLimitExceeded(int64_t value) {
  return withNumber(Kind::decompressionLimitExceeded, value, "ZRLE decompressed data exceeded safety limit of ", " bytes");
}

CodecError CodecError::unsupportedZRLEPaletteSubencoding(uint8_t value) {
  // The byte widens to int64_t on the way, so it is printed as a number and not as a character:
  // 0x81 reads "129".
  return withNumber(Kind::unsupportedZRLEPaletteSubencoding, value, "Invalid ZRLE subencoding value ", "");
}

CodecError CodecError::pixelBufferLockFailed(int32_t value) {
  return withNumber(Kind::pixelBufferLockFailed, value, "Failed to lock CVPixelBuffer (status ", ")");
}

CodecError CodecError::pixelConversionFailed(int64_t value) {
  return withNumber(Kind::pixelConversionFailed, value, "vImage pixel conversion failed with error ", "");
}

CodecError CodecError::videoSessionCreationFailed(int32_t value) {
  return withNumber(Kind::videoSessionCreationFailed, value, "VideoToolbox session creation failed (status ", ")");
}

CodecError CodecError::videoEncodeFailed(int32_t value) {
  return withNumber(Kind::videoEncodeFailed, value, "VideoToolbox frame encode failed (status ", ")");
}

CodecError CodecError::videoDecodeFailed(int32_t value) {
  return withNumber(Kind::videoDecodeFailed, value, "VideoToolbox frame decode failed (status ", ")");
}

CodecError CodecError::malformedZRLEStream(std::string text) {
  CodecError e(Kind::malformedZRLEStream, "Malformed ZRLE stream: " + text);
  e.text_ = std::move(text);
  return e;
}

CodecError CodecError::videoConfigurationFailed(std::string property, int32_t status) {
  CodecError e(Kind::videoConfigurationFailed,
               "VideoToolbox rejected required property " + property + " (status " + str(status) + ")");
  e.text_ = std::move(property);
  // The status goes into number slot 0, not status_, so callers read it with number(0); status()
  // stays empty for this kind.
  e.numbers_[0] = status;
  return e;
}

CodecError CodecError::videoDecoderNeedsKeyframe(std::optional<int32_t> status) {
  CodecError e(Kind::videoDecoderNeedsKeyframe,
               status ? "Video decoder reset requires a keyframe (status " + str(*status) + ")"
                      : std::string("Video decoder is waiting for a keyframe"));
  // Kept as an optional and not in a number slot, because an empty slot reads 0 and "no status"
  // would then look the same as status 0.
  e.status_ = status;
  return e;
}

CodecError CodecError::malformedVideoPacket(std::string text) {
  CodecError e(Kind::malformedVideoPacket, "Malformed video frame packet: " + text);
  e.text_ = std::move(text);
  return e;
}

CodecError CodecError::videoEncodeTimedOut() { return CodecError(Kind::videoEncodeTimedOut, "Video encoding timed out"); }

}  // namespace zanvo
