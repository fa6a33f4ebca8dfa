/*
 * Checks the exact bytes that RFBWireCodec produces, using hand-written expected sequences for
 * small messages and sizes or counts for large ones. Only encoding is covered. The small helpers
 * build rectangles of known length, 16 bytes for a copy and 12 for a LastRect, so the size of an
 * update shows how many rectangles were written. The later tests cover what happens when a list or
 * payload exceeds what its wire field or cap allows.
 */
#include "RFBTestSupport.hpp"

#include "ZanvoRFB/RFBPixelFormat.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"

#include <gtest/gtest.h>

namespace zanvo {
namespace {

using M = RFBClientMessage;
using S = RFBServerMessage;
using P = RFBRectanglePayload;
using testing::concat;
using testing::patterned;

using testing::utf8;

// Puts the index into the x position, so that the order of rectangles can be read back from the
// encoded bytes.
RFBEncodedRectangle copyRect(uint16_t i) { return {{i, 0, 1, 1, RFBEncoding::copyRect}, P::CopyRect{i, i}}; }
RFBEncodedRectangle lastRect() { return {{0, 0, 0, 0, RFBEncoding::lastRect}, P::LastRect{}}; }

// Reads the big-endian rectangle count that follows the type and padding bytes of an update.
uint16_t countOf(const Bytes& update) { return static_cast<uint16_t>((update[2] << 8) | update[3]); }

// The values make byte order visible: 300 must appear as 01 2C and -239 as FF FF FF 11. Padding
// bytes are part of the expected output.
TEST(RFBWireCodecTest, GoldenClientMessages) {
  const struct {
    RFBClientMessage message;
    Bytes bytes;
  } cases[] = {
      {M::KeyEvent{true, 0xFF0D}, {0x04, 0x01, 0, 0, 0, 0, 0xFF, 0x0D}},
      {M::PointerEvent{1, 300, 2}, {0x05, 0x01, 0x01, 0x2C, 0x00, 0x02}},
      {M::SetEncodings{{16, -239}}, {0x02, 0, 0, 2, 0, 0, 0, 0x10, 0xFF, 0xFF, 0xFF, 0x11}},
      {M::ClientCutText{"ab"}, {0x06, 0, 0, 0, 0, 0, 0, 2, 0x61, 0x62}},
      {M::FramebufferUpdateRequest{true, 1, 2, 3, 4}, {3, 1, 0, 1, 0, 2, 0, 3, 0, 4}},
      {M::EnableContinuousUpdates{false, 1, 2, 3, 4}, {150, 0, 0, 1, 0, 2, 0, 3, 0, 4}},
      {M::ClientFence{0x80000001u, {9}}, {248, 0, 0, 0, 0x80, 0, 0, 1, 1, 9}},
      {M::ZanvoControl{{'{', '}'}}, {252, 0, 0, 0, 0, 0, 0, 2, '{', '}'}},
      {M::SetPixelFormat{RFBPixelFormat::bgrx32LittleEndian},
       {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(RFBWireCodec::encode(c.message, utf8), c.bytes);
}

TEST(RFBWireCodecTest, GoldenServerMessagesAndServerInit) {
  EXPECT_EQ(RFBWireCodec::encode(S::Bell{}, utf8), Bytes{0x02});
  EXPECT_EQ(RFBWireCodec::encode(S::EndOfContinuousUpdates{}, utf8), Bytes{0x96});
  EXPECT_EQ(RFBWireCodec::encode(S::FramebufferUpdate{}, utf8), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(RFBWireCodec::encode(S::SetColourMapEntries{2, {{1, 2, 3}}}, utf8),
            (Bytes{1, 0, 0, 2, 0, 1, 0, 1, 0, 2, 0, 3}));
  // The two UTF-8 bytes become one Latin-1 byte, and the length field counts the converted text,
  // so it is 1 and not 2.
  EXPECT_EQ(RFBWireCodec::encode(S::ServerCutText{"\xC3\xA9"}, RFBCutTextEncoding::isoLatin1),
            (Bytes{3, 0, 0, 0, 0, 0, 0, 1, 0xE9}));
  const Bytes init = RFBWireCodec::encodeServerInit({1920, 1080, RFBPixelFormat::bgrx32LittleEndian, "Mac"});
  const Bytes expected{0x07, 0x80, 0x04, 0x38, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8,
                       0,    0,    0,    0,    0,  0,  0, 3, 'M', 'a', 'c'};
  EXPECT_EQ(init, expected);
}

// Each rectangle starts with 12 bytes of position, size and encoding. What follows differs: ZRLE
// and video data have a 4-byte length, while cursor pixels and mask follow directly, because a
// reader can work out their size from the rectangle. The screen list has a count and three padding
// bytes, and DesktopSize adds nothing.
TEST(RFBWireCodecTest, RectanglePayloadLayouts) {
  const std::vector<RFBEncodedRectangle> rects = {
      {{1, 2, 3, 4, RFBEncoding::copyRect}, P::CopyRect{5, 6}},
      {{0, 0, 1, 1, RFBEncoding::zrle}, P::ZRLE{{0xAA, 0xBB}}},
      {{0, 0, 1, 1, RFBEncoding::zanvoHEVC}, P::VideoFrame{RFBVideoCodec::hevc, {0xCC}}},
      {{0, 0, 1, 1, RFBEncoding::cursor}, P::Cursor{{1, 2, 3, 4}, {0x80}}},
      {{0, 0, 8, 9, RFBEncoding::extendedDesktopSize}, P::ExtendedDesktopSize{{{7, 1, 2, 3, 4, 5}}}},
      {{0, 0, 8, 9, RFBEncoding::desktopSize}, P::DesktopSize{}},
  };
  const Bytes update = RFBWireCodec::encode(S::FramebufferUpdate{rects}, utf8);
  const Bytes expected = concat({
      Bytes{0, 0, 0, 6},
      Bytes{0, 1, 0, 2, 0, 3, 0, 4, 0, 0, 0, 1, 0, 5, 0, 6},
      Bytes{0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 16, 0, 0, 0, 2, 0xAA, 0xBB},
      Bytes{0, 0, 0, 0, 0, 1, 0, 1, 0x50, 0x45, 0, 2, 0, 0, 0, 1, 0xCC},
      Bytes{0, 0, 0, 0, 0, 1, 0, 1, 0xFF, 0xFF, 0xFF, 0x11, 1, 2, 3, 4, 0x80},
      Bytes{0, 0, 0, 0, 0, 8, 0, 9, 0xFF, 0xFF, 0xFE, 0xCC, 1, 0, 0, 0, 0, 0, 0, 7, 0, 1, 0, 2, 0, 3, 0, 4, 0, 0, 0, 5},
      Bytes{0, 0, 0, 0, 0, 8, 0, 9, 0xFF, 0xFF, 0xFF, 0x21},
  });
  EXPECT_EQ(update, expected);
}

// Input that is too long is shortened instead of rejected, and the count field must match what was
// really written; a mismatch would make the peer misread everything after it.
TEST(RFBWireCodecTest, CapsAreApplied) {
  const Bytes fence = RFBWireCodec::encode(M::ClientFence{1, patterned(100)}, utf8);
  ASSERT_EQ(fence.size(), 9u + 64u);
  EXPECT_EQ(fence[8], 64);
  EXPECT_EQ(Bytes(fence.begin() + 9, fence.end()), patterned(64));
  const Bytes serverFence = RFBWireCodec::encode(S::ServerFence{1, patterned(65)}, utf8);
  EXPECT_EQ(serverFence.size(), 9u + 64u);

  std::vector<RFBScreen> screens(300, RFBScreen{1, 0, 0, 10, 10, 0});
  RFBWriter w;
  RFBWireCodec::encodeRectangle({{0, 0, 10, 10, RFBEncoding::extendedDesktopSize}, P::ExtendedDesktopSize{screens}}, w);
  // Byte 12 is the screen count, right after the rectangle header. It is a single byte, so 300
  // screens are cut to 255, each taking 16 bytes.
  EXPECT_EQ(w.bytes()[12], 255);
  EXPECT_EQ(w.bytes().size(), 12u + 4u + 255u * 16u);

  const Bytes encodings = RFBWireCodec::encode(M::SetEncodings{std::vector<int32_t>(70000, 1)}, utf8);
  EXPECT_EQ(encodings[2], 0xFF);
  EXPECT_EQ(encodings[3], 0xFF);
  EXPECT_EQ(encodings.size(), 4u + 65535u * 4u);
  const Bytes colours = RFBWireCodec::encode(S::SetColourMapEntries{0, std::vector<RFBColorMapEntry>(65536)}, utf8);
  EXPECT_EQ(colours.size(), 6u + 65535u * 6u);
}

// A count of 0xFFFF tells the client to read until a LastRect, so at most 65534 rectangles can be
// counted normally.
TEST(RFBWireCodecTest, UpdateCountReservesFFFFForLastRect) {
  std::vector<RFBEncodedRectangle> rects;
  for (uint16_t i = 0; i < 65534; ++i) rects.push_back(copyRect(i));
  Bytes exact = RFBWireCodec::encode(S::FramebufferUpdate{rects}, utf8);
  EXPECT_EQ(countOf(exact), 65534);
  EXPECT_EQ(exact.size(), 4u + 65534u * 16u);

  // With 65535 entries and a LastRect at the end, the encoder writes the reserved count and keeps
  // the 12-byte end marker.
  rects.push_back(lastRect());
  Bytes lastRectMode = RFBWireCodec::encode(S::FramebufferUpdate{rects}, utf8);
  EXPECT_EQ(countOf(lastRectMode), 0xFFFF);
  EXPECT_EQ(lastRectMode.size(), 4u + 65534u * 16u + 12u);

  // Without the end marker, 0xFFFF would leave the client waiting for one. The last rectangle is
  // left out instead, and the count stays at 65534.
  rects.back() = copyRect(1);
  Bytes dropped = RFBWireCodec::encode(S::FramebufferUpdate{rects}, utf8);
  EXPECT_EQ(countOf(dropped), 65534);
  EXPECT_EQ(dropped.size(), 4u + 65534u * 16u);

  // A trailing LastRect in a short list is an ordinary counted rectangle.
  const Bytes shortList = RFBWireCodec::encode(S::FramebufferUpdate{{copyRect(1), lastRect()}}, utf8);
  EXPECT_EQ(countOf(shortList), 2);
}

// 10000 rectangles at 4096 per message give 4096 + 4096 + 1808.
TEST(RFBWireCodecTest, SplittingIntoUpdates) {
  std::vector<RFBEncodedRectangle> rects;
  for (uint16_t i = 0; i < 10000; ++i) rects.push_back(copyRect(i));
  const auto three = RFBWireCodec::encodeFramebufferUpdates(rects, 4096);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(countOf(three[0]), 4096);
  EXPECT_EQ(countOf(three[1]), 4096);
  EXPECT_EQ(countOf(three[2]), 1808);
  // The pieces keep the order: the second message starts with rectangle 4096.
  EXPECT_EQ((three[1][4] << 8) | three[1][5], 4096);
  // Limits of zero or below act as one rectangle per message, which also keeps the split moving
  // forward.
  EXPECT_EQ(RFBWireCodec::encodeFramebufferUpdates(rects, 0).size(), 10000u);
  EXPECT_EQ(RFBWireCodec::encodeFramebufferUpdates(rects, -5).size(), 10000u);
  EXPECT_EQ(RFBWireCodec::encodeFramebufferUpdates(rects, 100000).size(), 1u);
  // An empty list still yields one message with a count of zero, so the caller has a reply to
  // send.
  const auto empty = RFBWireCodec::encodeFramebufferUpdates({}, 4096);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], (Bytes{0, 0, 0, 0}));
}

}  // namespace
}  // namespace zanvo
