/*
 * Exercises the low-level pieces the RFB protocol code is built on: error values, big-endian
 * reading and writing, the capped receive buffer and the numeric limits. Each test builds its own
 * objects, so nothing is shared and test order does not matter. Failures are checked by passing a
 * lambda to errorOf, which turns the thrown RFBError into a value that can be compared. The
 * receive buffer tests also look at head() and storage(), so they depend on when bytes are moved
 * in memory as well as on which bytes come out.
 */
#include "ZanvoRFB/RFBError.hpp"
#include "ZanvoRFB/RFBLimits.hpp"
#include "ZanvoRFB/RFBReader.hpp"
#include "ZanvoRFB/RFBReceiveBuffer.hpp"
#include "ZanvoRFB/RFBWriter.hpp"

#include "RFBTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace zanvo {
namespace {

using testing::errorOf;

// Whole strings are compared, so rewording a message in RFBError fails here. The dimension and
// payload cases use distinct numbers to show where each argument lands: (16385, 1, 16384) must
// print as width, height, then limit.
TEST(RFBErrorTest, DescriptionsAreTheFixedTexts) {
  const struct {
    RFBError error;
    const char* text;
  } cases[] = {
      {RFBError::invalidVersionString("RFB x"), "Invalid RFB version string: RFB x"},
      {RFBError::unsupportedVersion(3, 3), "Unsupported RFB protocol version 3.3"},
      {RFBError::unsupportedSecurityType(19), "Unsupported RFB security type 19"},
      {RFBError::authenticationFailed("nope"), "RFB authentication failed: nope"},
      {RFBError::invalidPixelFormat("bad"), "Invalid RFB pixel format: bad"},
      {RFBError::dimensionLimitExceeded(16385, 1, 16384), "Dimensions 16385x1 exceed limit 16384"},
      {RFBError::payloadLimitExceeded("clientCutText", 2000000, 1048576),
       "Payload 'clientCutText' size 2000000 exceeds cap 1048576"},
      {RFBError::integerOverflow("raw rectangle"), "Integer overflow while validating raw rectangle"},
      {RFBError::unsupportedMessageType(7), "Unsupported RFB message type 7"},
      {RFBError::unsupportedEncoding(-312), "Unsupported RFB encoding -312"},
      {RFBError::invalidStateTransition("started", "awaitingStart"),
       "Invalid RFB state transition: expected started, got awaitingStart"},
      {RFBError::protocolViolation("Negative byte count"), "RFB protocol violation: Negative byte count"},
      {RFBError::unexpectedEOF(), "Unexpected end of RFB stream"},
      {RFBError::noSupportedSecurityTypes(), "Peer advertised no acceptable RFB security types"},
  };
  // Wrapping what() in std::string makes EXPECT_EQ compare text; two char pointers would be
  // compared by address.
  for (const auto& c : cases) EXPECT_EQ(std::string(c.error.what()), c.text);
}

// The pairs differ in one thing at a time: the kind with the same text ("x"), the last number (2
// against 3), or the second string ("b" against "c"). Each difference alone must make the errors
// unequal.
TEST(RFBErrorTest, EqualityComparesKindAndPayloadOnly) {
  EXPECT_NE(RFBError::unexpectedEOF(), RFBError::noSupportedSecurityTypes());
  EXPECT_EQ(RFBError::payloadLimitExceeded("a", 1, 2), RFBError::payloadLimitExceeded("a", 1, 2));
  EXPECT_NE(RFBError::payloadLimitExceeded("a", 1, 2), RFBError::payloadLimitExceeded("a", 1, 3));
  EXPECT_NE(RFBError::invalidPixelFormat("x"), RFBError::protocolViolation("x"));
  EXPECT_NE(RFBError::invalidStateTransition("a", "b"), RFBError::invalidStateTransition("a", "c"));
  // Attached reply frames take no part in equality. A test that compares a caught error with a
  // plain factory result therefore passes whether or not frames are attached, and has to check
  // outgoing() separately.
  const RFBError withFrames = RFBError::unsupportedSecurityType(2).withOutgoing({Bytes{1, 2}});
  EXPECT_EQ(withFrames, RFBError::unsupportedSecurityType(2));
  EXPECT_EQ(withFrames.outgoing(), std::vector<Bytes>{Bytes({1, 2})});
  EXPECT_EQ(RFBError::dimensionLimitExceeded(5, 6, 4).limit(), 4);
  EXPECT_EQ(RFBError::payloadLimitExceeded("f", 5, 4).limit(), 4);
}

// The first four reads use 2 + 1 + 1 + 4 = 8 bytes, with FF FF FF FE read as the signed value -2.
// One byte is then left, so the 16-bit and 32-bit reads throw. Because a failed read must not move
// the offset, it stays at 8 and 0xAB can still be read afterwards.
TEST(RFBReaderTest, ReadsBigEndianAndLeavesOffsetOnShortRead) {
  const Bytes bytes{0x12, 0x34, 0x56, 0x78, 0xFF, 0xFF, 0xFF, 0xFE, 0xAB};
  RFBReader r(bytes);
  EXPECT_EQ(r.readUInt16(), 0x1234);
  EXPECT_EQ(r.readUInt8(), 0x56);
  EXPECT_EQ(r.readUInt8(), 0x78);
  EXPECT_EQ(r.readInt32(), -2);
  EXPECT_EQ(errorOf([&] { r.readUInt16(); }), RFBError::unexpectedEOF());
  EXPECT_EQ(r.offset(), 8u);
  EXPECT_EQ(errorOf([&] { r.readUInt32(); }), RFBError::unexpectedEOF());
  EXPECT_EQ(r.readUInt8(), 0xAB);
  EXPECT_EQ(errorOf([&] { r.readUInt8(); }), RFBError::unexpectedEOF());
  RFBReader r2(bytes);
  EXPECT_EQ(r2.readUInt32(), 0x12345678u);
}

TEST(RFBReaderTest, ByteCountsAndSkips) {
  const Bytes bytes{1, 2, 3};
  // The second argument is the starting offset. Starting at 3 of 3 leaves nothing to read, yet a
  // zero-length read succeeds, and a negative count is reported as a protocol violation, not as
  // end of stream.
  RFBReader r(bytes, 3);
  EXPECT_TRUE(r.readBytes(0).empty());
  const RFBError negative = errorOf([&] { r.readBytes(-1); });
  EXPECT_EQ(negative, RFBError::protocolViolation("Negative byte count"));
  EXPECT_STREQ(negative.what(), "RFB protocol violation: Negative byte count");
  // Two bytes remain from offset 1. Each refused skip or read leaves the offset at 1, which is why
  // the final readBytes(2) still returns both.
  RFBReader r2(bytes, 1);
  EXPECT_EQ(errorOf([&] { r2.skip(-2); }), RFBError::protocolViolation("Negative skip count"));
  EXPECT_EQ(errorOf([&] { r2.skip(3); }), RFBError::unexpectedEOF());
  EXPECT_EQ(errorOf([&] { r2.readBytes(3); }), RFBError::unexpectedEOF());
  EXPECT_EQ(r2.offset(), 1u);
  EXPECT_EQ(r2.readBytes(2), (Bytes{2, 3}));
  EXPECT_EQ(r2.remaining(), 0u);
}

// The negative constructor argument and the padding counts 0 and -3 must add no bytes, so only
// writePadding(2) shows up as two zeros. The signed value -239 is written in two's complement as
// FF FF FF 11.
TEST(RFBWriterTest, WritesBigEndianAndPadding) {
  RFBWriter w(-5);
  w.writeUInt8(1);
  w.writeUInt16(0x0203);
  w.writeUInt32(0x04050607);
  w.writeInt32(-239);
  w.writePadding(0);
  w.writePadding(-3);
  w.writePadding(2);
  w.writeBytes(Bytes{9, 9});
  EXPECT_EQ(w.data(), (Bytes{1, 2, 3, 4, 5, 6, 7, 0xFF, 0xFF, 0xFF, 0x11, 0, 0, 9, 9}));
}

// Appending 7 bytes to 4 would make 11 against a cap of 10. The error reports the size that would
// have been reached, and the append is all or nothing: the four old bytes stay and none of the new
// ones are kept. The later 6-byte append reaches exactly 10, which is allowed.
TEST(RFBReceiveBufferTest, RefusesGrowthPastTheCapAndKeepsItsContents) {
  RFBReceiveBuffer buffer(10);
  buffer.append(Bytes{1, 2, 3, 4});
  const RFBError e = errorOf([&] { buffer.append(Bytes(7, 0)); });
  EXPECT_EQ(e, RFBError::payloadLimitExceeded("receiveBuffer", 11, 10));
  EXPECT_EQ(buffer.unconsumedCount(), 4u);
  EXPECT_EQ(Bytes(buffer.unconsumed().begin(), buffer.unconsumed().end()), (Bytes{1, 2, 3, 4}));
  buffer.append(Bytes(6, 5));
  EXPECT_EQ(buffer.unconsumedCount(), 10u);
}

// 16 bytes are appended in total, yet the cap of 10 holds because 6 were consumed in between. The
// reader starts at the first unconsumed byte, so it sees the two remaining 1s before the 2s.
TEST(RFBReceiveBufferTest, CapCountsOnlyUnconsumedBytes) {
  RFBReceiveBuffer buffer(10);
  buffer.append(Bytes(8, 1));
  buffer.consume(6);
  buffer.append(Bytes(8, 2));  // 2 + 8 unconsumed
  EXPECT_EQ(buffer.unconsumedCount(), 10u);
  RFBReader r = buffer.makeReader();
  EXPECT_EQ(r.readUInt8(), 1);
  EXPECT_EQ(r.readUInt8(), 1);
  EXPECT_EQ(r.readUInt8(), 2);
}

// Consuming can move the remaining bytes to the front, and these cases fix when. Consuming
// everything resets the storage at once. Consuming 70000 of 100000 compacts, while 70000 of 200000
// does not, so the size of the consumed prefix alone does not decide it. Nor does its share: 60 of
// 100 stays in place until the next append, which leaves 40 + 1 = 41 bytes.
TEST(RFBReceiveBufferTest, CompactsOnlyAtTheDocumentedPoints) {
  RFBReceiveBuffer all(1 << 20);
  all.append(Bytes(100, 1));
  all.consume(100);
  EXPECT_EQ(all.head(), 0u);
  EXPECT_TRUE(all.storage().empty());

  RFBReceiveBuffer big(1 << 20);
  big.append(Bytes(100000, 1));
  big.consume(70000);
  EXPECT_EQ(big.head(), 0u);
  EXPECT_EQ(big.storage().size(), 30000u);

  RFBReceiveBuffer bigger(1 << 20);
  bigger.append(Bytes(200000, 1));
  bigger.consume(70000);
  EXPECT_EQ(bigger.head(), 70000u);
  EXPECT_EQ(bigger.unconsumedCount(), 130000u);

  RFBReceiveBuffer small(1 << 20);
  small.append(Bytes(100, 1));
  small.consume(60);
  EXPECT_EQ(small.head(), 60u);  // a small consumed prefix stays until the next append
  small.append(Bytes{7});
  EXPECT_EQ(small.head(), 0u);
  EXPECT_EQ(small.storage().size(), 41u);
  EXPECT_EQ(small.storage().back(), 7);
}

// Parsed payloads are slices of the buffer's storage: whatever the buffer
// does next (consume, rewind, compact, grow into another block, clear, be
// copied), the bytes a slice shows must never change.
TEST(RFBReceiveBufferTest, SlicesKeepTheirBytesWhateverTheBufferDoesNext) {
  // Fills a block with a step of 7 from the given seed, so neighbouring bytes differ and a slice
  // that has been shifted or overwritten shows up in the comparison.
  const auto bytesOf = [](std::size_t n, uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
  };
  RFBReceiveBuffer buffer(1 << 22);
  const Bytes first = bytesOf(1000, 1);
  buffer.append(first);
  const SharedBytes slice = buffer.share(10, 100);
  // An independent copy of the shared range, taken from the source bytes, so the check does not
  // rely on the buffer's storage.
  const Bytes expected(first.begin() + 10, first.begin() + 110);
  const auto check = [&](const char* step) { EXPECT_TRUE(slice == expected) << step; };

  buffer.consume(1000);  // everything consumed: the storage would start over
  buffer.append(bytesOf(1000, 2));
  check("append after consuming all");
  buffer.consume(600);
  buffer.append(bytesOf(500, 3));  // compaction before the append
  check("compaction");
  // 40 blocks of 64 KiB are 2621440 bytes, which with the 900 already held stays below the 4 MiB
  // cap; no append may throw here.
  for (int i = 0; i < 40; ++i) buffer.append(bytesOf(64 * 1024, uint8_t(4 + i)));  // outgrows the block
  check("growth into another block");
  EXPECT_EQ(buffer.unconsumedCount(), 400u + 500u + 40u * 64 * 1024);
  EXPECT_EQ(buffer.unconsumed()[0], bytesOf(1000, 2)[600]);
  // The copy is made before clear(), so its count and first byte show that clearing and refilling
  // the original does not reach it.
  const RFBReceiveBuffer copy = buffer;
  buffer.clear();
  buffer.append(bytesOf(10, 99));
  check("clear");
  EXPECT_EQ(copy.unconsumedCount(), 400u + 500u + 40u * 64 * 1024);
  EXPECT_EQ(copy.unconsumed()[0], bytesOf(1000, 2)[600]);

  // Once no slice is left, storage is used again instead of fresh memory.
  RFBReceiveBuffer reused(1 << 20);
  reused.append(first);
  const uint8_t* start = reused.storage().data();
  {
    // The inner scope ends the life of the slice. While it is alive, appending after everything
    // was consumed has to use another block, since writing at the old start would overwrite the
    // held bytes.
    const SharedBytes held = reused.share(0, 4);
    reused.consume(1000);
    reused.append(Bytes{5});
    EXPECT_NE(reused.storage().data(), start);  // the held bytes stay as they were
    EXPECT_EQ(held, Bytes(first.begin(), first.begin() + 4));
    // Empties the buffer again, so that the append after the scope can start from the beginning of
    // the storage.
    reused.consume(1);
  }
  reused.append(Bytes{6});
  EXPECT_EQ(reused.storage().data(), start);
}

// Consuming 3 of 2 bytes is a caller error that ends the process, not an RFBError that could be
// caught. The empty pattern accepts any output on exit.
TEST(RFBReceiveBufferDeathTest, ConsumingMoreThanHeldStopsTheProgram) {
  RFBReceiveBuffer buffer(16);
  buffer.append(Bytes{1, 2});
  EXPECT_DEATH(buffer.consume(3), "");
}

// Both the side length and the product are limited. 16384 x 4096 = 67108864 is the largest
// accepted count here, while 16384 x 4097 has legal sides but too many pixels and is reported as
// an overflow. Zero dimensions are valid and give 0.
TEST(RFBLimitsTest, DimensionValidation) {
  const RFBLimits limits;
  EXPECT_EQ(limits.validateDimensions(16384, 4096), 67108864);
  EXPECT_EQ(errorOf([&] { limits.validateDimensions(16385, 1); }), RFBError::dimensionLimitExceeded(16385, 1, 16384));
  EXPECT_EQ(errorOf([&] { limits.validateDimensions(1, 16385); }), RFBError::dimensionLimitExceeded(1, 16385, 16384));
  EXPECT_EQ(errorOf([&] { limits.validateDimensions(16384, 4097); }),
            RFBError::integerOverflow("framebuffer pixel count"));
  EXPECT_EQ(limits.validateDimensions(0, 0), 0);
}

// The label passed in comes back in the overflow error. 16777216 x 4 = 67108864 passes and
// 67108864 x 2 is refused. INT64_MAX x 4 does not fit in 64 bits, so it has to be caught without
// relying on the wrapped product.
TEST(RFBLimitsTest, ByteCountValidation) {
  const RFBLimits limits;
  EXPECT_EQ(limits.validateByteCount(64 * 64, 4, "raw rectangle"), 16384);
  const RFBError zero = errorOf([&] { limits.validateByteCount(10, 0, "raw rectangle"); });
  EXPECT_STREQ(zero.what(), "Invalid RFB pixel format: bytesPerPixel must be positive");
  EXPECT_EQ(errorOf([&] { limits.validateByteCount(67108864, 2, "cursor pixels"); }),
            RFBError::integerOverflow("cursor pixels"));
  EXPECT_EQ(errorOf([&] { limits.validateByteCount(INT64_MAX, 4, "raw rectangle"); }),
            RFBError::integerOverflow("raw rectangle"));
  EXPECT_EQ(limits.validateByteCount(16777216, 4, "raw rectangle"), 67108864);
}

// The values are given by position, so changing a default, or inserting or moving a field, has to
// be matched here. Changing a single field must also make two sets of limits unequal.
TEST(RFBLimitsTest, DefaultsAndMemberwiseOrder) {
  const RFBLimits d;
  const RFBLimits m{16384, 67108864, 256, 4096, 33554432, 1048576, 1024, 256, 4096, 16, 64, 262144, 67108864};
  EXPECT_EQ(d, m);
  RFBLimits changed = d;
  changed.maxFencePayloadBytes = 10;
  EXPECT_NE(changed, d);
}

}  // namespace
}  // namespace zanvo
