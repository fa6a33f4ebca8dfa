/*
 * Pins the exact message of the codec's errors and the rules for comparing them. Errors are built
 * by named factories from numbers or text; what() must render that payload into a fixed sentence,
 * and equality must see both the kind and the payload. Other tests compare whole errors, so they
 * rely on both.
 */
#include "ZanvoCodec/CodecError.hpp"

#include <gtest/gtest.h>

namespace zanvo {
namespace {

TEST(CodecError, DescriptionsAreTheFixedTexts) {
  // Rectangle errors take x, y, width and height, then the frame's width and height; size
  // mismatches take the expected size first. A missing status selects a different keyframe
  // sentence, not just a shorter one.
  const std::pair<CodecError, const char*> cases[] = {
      {CodecError::invalidRectangle(10, 20, 30, 40, 100, 100), "Rectangle (10,20,30x40) out of bounds for 100x100"},
      {CodecError::invalidRectangle(-1, 0, 1, 1, 5, 6), "Rectangle (-1,0,1x1) out of bounds for 5x6"},
      {CodecError::payloadSizeMismatch(12, 10), "Payload size mismatch: expected 12, got 10"},
      {CodecError::unsupportedPixelFormat("x"), "Unsupported pixel format: x"},
      {CodecError::zlibInitializationFailed(-2), "zlib initialization failed with code -2"},
      {CodecError::zlibCompressionFailed(-5), "zlib deflate failed with code -5"},
      {CodecError::zlibDecompressionFailed(-3), "zlib inflate failed with code -3"},
      {CodecError::decompressionLimitExceeded(4100), "ZRLE decompressed data exceeded safety limit of 4100 bytes"},
      {CodecError::malformedZRLEStream("Truncated CPIXEL"), "Malformed ZRLE stream: Truncated CPIXEL"},
      {CodecError::unsupportedZRLEPaletteSubencoding(129), "Invalid ZRLE subencoding value 129"},
      {CodecError::pixelBufferLockFailed(-6682), "Failed to lock CVPixelBuffer (status -6682)"},
      {CodecError::pixelConversionFailed(-1), "vImage pixel conversion failed with error -1"},
      {CodecError::videoSessionCreationFailed(-12903), "VideoToolbox session creation failed (status -12903)"},
      {CodecError::videoEncodeFailed(7), "VideoToolbox frame encode failed (status 7)"},
      {CodecError::videoConfigurationFailed("Bitrate", -4), "VideoToolbox rejected required property Bitrate (status -4)"},
      {CodecError::videoDecodeFailed(-8969), "VideoToolbox frame decode failed (status -8969)"},
      {CodecError::videoDecoderNeedsKeyframe(std::nullopt), "Video decoder is waiting for a keyframe"},
      {CodecError::videoDecoderNeedsKeyframe(-12909), "Video decoder reset requires a keyframe (status -12909)"},
      {CodecError::malformedVideoPacket("Unexpected end of RFB stream"),
       "Malformed video frame packet: Unexpected end of RFB stream"},
      {CodecError::videoEncodeTimedOut(), "Video encoding timed out"},
  };
  // what() returns a C string, so the characters must be compared and not the pointers.
  for (const auto& [error, text] : cases) EXPECT_STREQ(error.what(), text);
}

TEST(CodecError, EqualityComparesCaseAndPayload) {
  EXPECT_EQ(CodecError::payloadSizeMismatch(1, 2), CodecError::payloadSizeMismatch(1, 2));
  EXPECT_NE(CodecError::payloadSizeMismatch(1, 2), CodecError::payloadSizeMismatch(2, 1));
  // The same code under another kind is a different error.
  EXPECT_NE(CodecError::zlibCompressionFailed(-2), CodecError::zlibDecompressionFailed(-2));
  // No status and status 0 must stay distinct.
  EXPECT_NE(CodecError::videoDecoderNeedsKeyframe(std::nullopt), CodecError::videoDecoderNeedsKeyframe(0));
  EXPECT_NE(CodecError::malformedZRLEStream("a"), CodecError::malformedZRLEStream("b"));
  // The index is zero-based, so 5 is the frame height.
  EXPECT_EQ(CodecError::invalidRectangle(1, 2, 3, 4, 5, 6).number(5), 6);
}

}  // namespace
}  // namespace zanvo
