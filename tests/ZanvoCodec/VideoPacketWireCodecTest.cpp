/*
 * Pins the byte layout of a video packet and what its parser accepts or refuses. Frames go through
 * encode and back through decode to be compared as whole values, while malformed packets are put
 * together by hand and run through a helper that turns the thrown error into its text. The layout
 * is flags, codec, a four-byte frame index, the set count, the parameter sets with two-byte
 * lengths, then a four-byte sample length and the sample. Multi-byte numbers are big-endian.
 */
#include "ZanvoCodec/VideoPacketWireCodec.hpp"

#include <gtest/gtest.h>

#include "ZanvoCodec/CodecError.hpp"

namespace zanvo {
namespace {

Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

// Decodes for the error alone. A CodecError of another kind is recorded as a test failure but its
// text is still returned, and a decode that succeeds gives "no error", which matches none of the
// texts expected below. Other exception types pass through to the calling test.
std::string failure(ByteView packet, std::optional<RFBVideoCodec> expected = std::nullopt, RFBLimits limits = {}) {
  try {
    VideoPacketWireCodec::decode(packet, expected, limits);
  } catch (const CodecError& e) {
    EXPECT_EQ(e.kind(), CodecError::Kind::malformedVideoPacket);
    return e.text();
  }
  return "no error";
}

TEST(VideoPacketWireCodec, KeyframeLayoutAndRoundTrip) {
  EncodedVideoFrame frame{RFBVideoCodec::hevc, true, 0xDEADBEEF, {filled(20, 1), filled(8, 2)}, filled(1000, 3)};
  const Bytes packet = VideoPacketWireCodec::encode(frame);
  // 7 header bytes, 2 + 20 and 2 + 8 for the sets, 4 for the sample length and 1000 of sample make
  // 1043. ASSERT ends the test on a wrong size, before the slices below could run past the end.
  ASSERT_EQ(packet.size(), 1043u);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Bytes(packet.begin(), packet.begin() + 9)), (Bytes{3, 2, 0xDE, 0xAD, 0xBE, 0xEF, 2, 0, 20}));
  EXPECT_EQ((Bytes(packet.begin() + 29, packet.begin() + 31)), (Bytes{0, 8}));
  EXPECT_EQ((Bytes(packet.begin() + 39, packet.begin() + 43)), (Bytes{0, 0, 0x03, 0xE8}));
  EXPECT_EQ(VideoPacketWireCodec::decode(packet, RFBVideoCodec::hevc, {}), frame);

  EncodedVideoFrame delta{RFBVideoCodec::h264, false, 7, {}, filled(5, 9)};
  const Bytes deltaPacket = VideoPacketWireCodec::encode(delta);
  // Without sets the size is 7 + 4 + 5 = 16; the count byte at offset 6 is still written, as zero.
  EXPECT_EQ(deltaPacket.size(), 16u);
  EXPECT_EQ(deltaPacket[0], 0);
  EXPECT_EQ(deltaPacket[6], 0);
  EXPECT_EQ(VideoPacketWireCodec::decode(deltaPacket, std::nullopt, {}), delta);
}

TEST(VideoPacketWireCodec, EncoderCapsSetsAndLengths) {
  EncodedVideoFrame frame{RFBVideoCodec::h264, true, 1, {}, filled(3, 4)};
  // Nine sets meet a cap of eight, and 5000 bytes a cap of 4096. The encoder drops the ninth set
  // and cuts the long one without failing, whereas the parser refuses either excess in a packet it
  // receives.
  for (int i = 0; i < 9; ++i) frame.parameterSets.push_back(filled(3, uint8_t(i)));
  frame.parameterSets[0] = filled(5000, 0xAB);
  const auto parsed = VideoPacketWireCodec::decode(VideoPacketWireCodec::encode(frame), std::nullopt, {});
  ASSERT_EQ(parsed.parameterSets.size(), 8u);
  EXPECT_EQ(parsed.parameterSets[0], filled(4096, 0xAB));
  EXPECT_EQ(parsed.parameterSets[7], filled(3, 7));
}

TEST(VideoPacketWireCodec, FlagsBitOneIsIgnored) {
  // Bit 1 clear, count 2: two sets. Bit 1 set, count 0: none.
  const Bytes withSets{1, 1, 0, 0, 0, 0, 2, 0, 1, 0xAA, 0, 1, 0xBB, 0, 0, 0, 1, 0xCC};
  EXPECT_EQ(VideoPacketWireCodec::decode(withSets, std::nullopt, {}).parameterSets,
            (std::vector<Bytes>{{0xAA}, {0xBB}}));
  const Bytes noSets{2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xCC};
  const auto parsed = VideoPacketWireCodec::decode(noSets, std::nullopt, {});
  EXPECT_TRUE(parsed.parameterSets.empty());
  EXPECT_FALSE(parsed.isKeyframe);
}

TEST(VideoPacketWireCodec, ParseFailuresCarryTheirTexts) {
  auto header = [](uint8_t codec, uint8_t count) { return Bytes{1, codec, 0, 0, 0, 1, count}; };
  auto append = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Well formed apart from its count: nine one-byte sets really follow, so the cap is what refuses
  // it, not a lack of bytes.
  Bytes nineSets = header(1, 9);
  for (int i = 0; i < 9; ++i) nineSets = append(nineSets, {0, 1, 0x55});
  nineSets = append(nineSets, {0, 0, 0, 1, 0});
  // The two-byte length 0x1000 is 4096, the largest set accepted; 0x1001 below is 4097 and is
  // refused.
  Bytes set4096 = append(append(header(1, 1), {0x10, 0x00}), filled(4096, 1));
  set4096 = append(set4096, {0, 0, 0, 1, 7});
  Bytes set4097 = append(append(header(1, 1), {0x10, 0x01}), filled(4097, 1));

  EXPECT_EQ(VideoPacketWireCodec::decode(set4096, std::nullopt, {}).parameterSets[0].size(), 4096u);
  // The last two cases show that the sample has to fill the rest of the packet exactly: a length
  // of 2 fails with 1 byte left and also with 3.
  const std::pair<Bytes, std::string> cases[] = {
      {{}, "Unexpected end of RFB stream"},
      {{1, 1, 0, 0}, "Unexpected end of RFB stream"},
      {append(header(3, 0), {0, 0, 0, 1, 0}), "RFB protocol violation: Unknown video codec 3"},
      {nineSets, "RFB protocol violation: Parameter set count 9 exceeds cap"},
      {append(header(1, 1), {0, 0}), "RFB protocol violation: Invalid parameter set length 0"},
      {set4097, "RFB protocol violation: Invalid parameter set length 4097"},
      {append(header(1, 1), {0, 4, 1, 2}), "Unexpected end of RFB stream"},
      {append(header(1, 0), {0, 0, 0, 0}), "RFB protocol violation: Invalid sample length 0 vs remaining 0"},
      {append(header(1, 0), {0, 0, 0, 2, 1}), "RFB protocol violation: Invalid sample length 2 vs remaining 1"},
      {append(header(1, 0), {0, 0, 0, 2, 1, 2, 3}), "RFB protocol violation: Invalid sample length 2 vs remaining 3"},
  };
  for (const auto& [packet, text] : cases) EXPECT_EQ(failure(packet), text) << text;
  // Codec 2 is valid in itself and fails just because the caller expected H.264; with no expected
  // codec either one is accepted.
  EXPECT_EQ(failure(append(header(2, 0), {0, 0, 0, 1, 0}), RFBVideoCodec::h264),
            "RFB protocol violation: Mismatched video codec 2");
}

TEST(VideoPacketWireCodec, SizeLimitIsInclusive) {
  RFBLimits limits;
  limits.maxCompressedPayloadBytes = 20;
  // 7 + 4 + 9 = 20 bytes, exactly the limit; one more sample byte gives the 21 in the error text.
  const Bytes exact = VideoPacketWireCodec::encode({RFBVideoCodec::h264, false, 0, {}, filled(9, 1)});
  ASSERT_EQ(exact.size(), 20u);
  EXPECT_NO_THROW(VideoPacketWireCodec::decode(exact, std::nullopt, limits));
  const Bytes over = VideoPacketWireCodec::encode({RFBVideoCodec::h264, false, 0, {}, filled(10, 1)});
  EXPECT_EQ(failure(over, std::nullopt, limits), "Packet size 21 exceeds limit");
  try {
    VideoPacketWireCodec::decode(over, std::nullopt, limits);
  } catch (const CodecError& e) {
    EXPECT_STREQ(e.what(), "Malformed video frame packet: Packet size 21 exceeds limit");
  }
}

}  // namespace
}  // namespace zanvo
