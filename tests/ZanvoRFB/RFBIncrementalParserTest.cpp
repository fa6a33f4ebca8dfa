/*
 * Checks that the incremental parser gives the same result however the bytes arrive, and that it
 * refuses oversized or unknown input from the header alone. runClient and runServer feed a list of
 * chunks through a receive buffer and boil the run down to an Outcome, which the split tests
 * compare across different cuts of the same stream. The two directions differ in who consumes:
 * client parsing and the one-shot server form leave the buffer alone and report a byte count,
 * while the server form with a pending update consumes as it goes. The remaining tests pin down
 * limits, cut text, LastRect and ServerInit.
 */
#include "RFBTestSupport.hpp"

#include "ZanvoRFB/RFBIncrementalParser.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"
#include "support/SplitGrinder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace zanvo {
namespace {

using M = RFBClientMessage;
using S = RFBServerMessage;
using P = RFBRectanglePayload;
using testing::ChunkPlan;
using testing::concat;
using testing::errorOf;
using testing::patterned;

using testing::utf8;
// The default limits. The expected errors below spell their values out, so a changed default has
// to be changed there too.
const RFBLimits kLimits;
const RFBPixelFormat kParserFormat = RFBPixelFormat::bgrx32LittleEndian;

RFBReceiveBuffer bufferOf(ByteView bytes) {
  // The argument is 67108864, twice the largest payload limit of 33554432 used in these tests.
  RFBReceiveBuffer b(1 << 26);
  b.append(bytes);
  return b;
}

// What a run of chunks gives: the messages in order, or the first error's text.
struct Outcome {
  std::vector<std::string> messages;  // compared through their encodings
  std::string error;
  // Bytes left in the buffer at the end, so that two runs with equal messages still differ if one
  // consumed less.
  std::size_t leftover = 0;
  bool operator==(const Outcome&) const = default;
};

// Two digits per byte, high half first: 0xE9 becomes "e9". As text, a mismatch is readable in the
// test output.
std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

// Messages parsed before an error stay in the outcome, so runs must agree on how far they got as
// well as on the error.
Outcome runClient(const ChunkPlan& plan) {
  Outcome out;
  RFBReceiveBuffer buffer(1 << 26);
  try {
    for (const Bytes& chunk : plan) {
      buffer.append(chunk);
      // A chunk can complete several messages, so the buffer is drained until the parser asks for
      // more.
      for (;;) {
        auto r = RFBIncrementalParser::parseClientMessage(buffer, kLimits, utf8);
        if (r.isNeedMoreData()) break;
        // The client parser does not consume. Without this step the loop would parse the same
        // message forever.
        buffer.consume(r.bytesConsumed());
        out.messages.push_back(hex(RFBWireCodec::encode(r.message(), utf8)));
      }
    }
  } catch (const RFBError& e) {
    out.error = e.what();
  }
  out.leftover = buffer.unconsumedCount();
  return out;
}

Outcome runServer(const ChunkPlan& plan) {
  Outcome out;
  RFBReceiveBuffer buffer(1 << 26);
  // Holds a half-received framebuffer update between calls, so it must outlive the loop over the
  // chunks.
  std::optional<RFBFramebufferUpdateProgress> pending;
  try {
    for (const Bytes& chunk : plan) {
      buffer.append(chunk);
      // No consume call is needed here, since this form of the parser removes the bytes itself. An
      // empty result means that more data is needed.
      while (auto m = RFBIncrementalParser::parseServerMessage(buffer, pending, kParserFormat, kLimits, utf8)) {
        out.messages.push_back(hex(RFBWireCodec::encode(*m, utf8)));
      }
    }
  } catch (const RFBError& e) {
    out.error = e.what();
  }
  // A finished rectangle has already left the buffer, so the byte count alone would not reveal an
  // update cut off in the middle. The added million marks that case.
  out.leftover = buffer.unconsumedCount() + (pending ? 1000000 : 0);
  return out;
}

TEST(RFBClientParserTest, EveryMessageRoundTripsInEverySplit) {
  for (const RFBClientMessage& message : testing::sampleClientMessages()) {
    const Bytes wire = RFBWireCodec::encode(message, utf8);
    const auto whole = RFBIncrementalParser::parseClientMessage(bufferOf(wire), kLimits, utf8);
    ASSERT_TRUE(whole.hasMessage());
    EXPECT_EQ(whole.message(), message);
    EXPECT_EQ(whole.bytesConsumed(), wire.size());
    // Tries each proper prefix, from no bytes to one short of the message. None may give a message
    // or an error.
    for (std::size_t n = 0; n < wire.size(); ++n) {
      EXPECT_TRUE(RFBIncrementalParser::parseClientMessage(bufferOf(ByteView(wire).first(n)), kLimits, utf8)
                      .isNeedMoreData());
    }
  }
  Bytes all;
  for (const auto& m : testing::sampleClientMessages()) {
    const Bytes w = RFBWireCodec::encode(m, utf8);
    all.insert(all.end(), w.begin(), w.end());
  }
  // The reference is checked first, because a parser that failed the same way for each split would
  // otherwise pass the comparison.
  const Outcome reference = runClient({all});
  EXPECT_EQ(reference.messages.size(), testing::sampleClientMessages().size());
  EXPECT_EQ(reference.error, "");
  testing::expectSameOutcomeForEverySplit(all, runClient);
}

TEST(RFBClientParserTest, ReadsFromTheFirstUnconsumedByte) {
  RFBReceiveBuffer buffer(64);
  // A PointerEvent is six bytes: type, buttons and two 16-bit coordinates. Four bytes are not
  // enough. The next three complete it and leave a 2, which begins the following message.
  buffer.append(Bytes{5, 1, 0, 10});
  EXPECT_TRUE(RFBIncrementalParser::parseClientMessage(buffer, kLimits, utf8).isNeedMoreData());
  buffer.append(Bytes{0, 20, 2});
  const auto r = RFBIncrementalParser::parseClientMessage(buffer, kLimits, utf8);
  ASSERT_TRUE(r.hasMessage());
  EXPECT_EQ(r.message(), RFBClientMessage(M::PointerEvent{1, 10, 20}));
  EXPECT_EQ(r.bytesConsumed(), 6u);
  buffer.consume(6);
  // Together with the leftover 2 this makes a SetEncodings with a count of zero, four bytes long.
  // It parses correctly only if reading starts after the consumed bytes.
  buffer.append(Bytes{0, 0, 0});
  const auto e = RFBIncrementalParser::parseClientMessage(buffer, kLimits, utf8);
  ASSERT_TRUE(e.hasMessage());
  EXPECT_EQ(e.message(), RFBClientMessage(M::SetEncodings{}));
  EXPECT_EQ(e.bytesConsumed(), 4u);
}

// The size cases end right after the length field, so the error has to come from the announced
// number. For example 0x001E8480 is 2000000, above the cut text limit of 1048576, and 0x0101 is
// 257 encodings where 256 are allowed.
TEST(RFBClientParserTest, LimitsRefuseAnnouncedSizesBeforeThePayload) {
  const struct {
    Bytes header;
    RFBError error;
  } cases[] = {
      {{6, 0, 0, 0, 0x00, 0x1E, 0x84, 0x80}, RFBError::payloadLimitExceeded("clientCutText", 2000000, 1048576)},
      {{2, 0, 0x01, 0x01}, RFBError::payloadLimitExceeded("encodings", 257, 256)},
      {{248, 0, 0, 0, 0, 0, 0, 0, 65}, RFBError::payloadLimitExceeded("clientFence", 65, 64)},
      {{252, 0, 0, 0, 0, 4, 0, 1}, RFBError::payloadLimitExceeded("clientZanvoControl", 262145, 262144)},
      {{252, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, RFBError::payloadLimitExceeded("clientZanvoControl", 4294967295, 262144)},
      {{1}, RFBError::unsupportedMessageType(1)},
      {{7}, RFBError::unsupportedMessageType(7)},
      {{0, 0, 0, 0, 24, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0},
       RFBError::invalidPixelFormat("Unsupported bitsPerPixel 24")},
  };
  for (const auto& c : cases) {
    const RFBReceiveBuffer buffer = bufferOf(c.header);
    EXPECT_EQ(errorOf([&] { RFBIncrementalParser::parseClientMessage(buffer, kLimits, utf8); }), c.error);
    // A refused message leaves its bytes in the buffer.
    EXPECT_EQ(buffer.unconsumedCount(), c.header.size());
  }
  // Up to the limit is accepted.
  Bytes full = concat({Bytes{248, 0, 0, 0, 0, 0, 0, 0, 64}, patterned(64)});
  EXPECT_TRUE(RFBIncrementalParser::parseClientMessage(bufferOf(full), kLimits, utf8).hasMessage());
  RFBLimits tight;
  tight.maxCutTextBytes = 2;
  const Bytes three = RFBWireCodec::encode(M::ClientCutText{"abc"}, utf8);
  EXPECT_EQ(errorOf([&] { RFBIncrementalParser::parseClientMessage(bufferOf(three), tight, utf8); }),
            RFBError::payloadLimitExceeded("clientCutText", 3, 2));
}

// The byte 0xE9 is a whole letter in Latin-1. In UTF-8 it opens a longer sequence that 0x41 cannot
// continue, so it becomes the replacement character and the A survives.
TEST(RFBClientParserTest, CutTextFollowsTheConnectionsEncoding) {
  const Bytes wire{6, 0, 0, 0, 0, 0, 0, 2, 0xE9, 0x41};
  const auto latin = RFBIncrementalParser::parseClientMessage(bufferOf(wire), kLimits, RFBCutTextEncoding::isoLatin1);
  EXPECT_EQ(latin.message(), RFBClientMessage(M::ClientCutText{"\xC3\xA9" "A"}));
  const auto u = RFBIncrementalParser::parseClientMessage(bufferOf(wire), kLimits, utf8);
  EXPECT_EQ(u.message(), RFBClientMessage(M::ClientCutText{"\xEF\xBF\xBD" "A"}));
}

TEST(RFBServerParserTest, EveryMessageRoundTripsOneShotAndIncrementally) {
  Bytes all;
  for (const RFBServerMessage& message : testing::sampleServerMessages()) {
    const Bytes wire = RFBWireCodec::encode(message, utf8);
    // The one-shot form takes no pending state and reports the length of the message, which must
    // equal the whole wire form.
    const auto whole = RFBIncrementalParser::parseServerMessage(bufferOf(wire), kParserFormat, kLimits, utf8);
    ASSERT_TRUE(whole.hasMessage());
    EXPECT_EQ(whole.message(), message);
    EXPECT_EQ(whole.bytesConsumed(), wire.size());
    for (std::size_t n = 0; n < wire.size(); ++n) {
      EXPECT_TRUE(RFBIncrementalParser::parseServerMessage(bufferOf(ByteView(wire).first(n)), kParserFormat, kLimits, utf8)
                      .isNeedMoreData());
    }
    all.insert(all.end(), wire.begin(), wire.end());
  }
  const Outcome reference = runServer({all});
  EXPECT_EQ(reference.error, "");
  EXPECT_EQ(reference.leftover, 0u);
  ASSERT_EQ(reference.messages.size(), testing::sampleServerMessages().size());
  testing::expectSameOutcomeForEverySplit(all, runServer);
}

// Builds a 12-byte rectangle header and w * h * 4 pixel bytes, so 2 x 1 gives 20 bytes. Different
// seeds give different pixels, which keeps the rectangles apart.
Bytes rawRect(uint16_t w, uint16_t h, uint8_t seed) {
  RFBWriter writer;
  RFBWireCodec::encodeRectangle({{0, 0, w, h, RFBEncoding::raw}, P::Raw{patterned(std::size_t{w} * h * 4, seed)}},
                                writer);
  return writer.take();
}

TEST(RFBServerParserTest, IncrementalUpdateKeepsCompletedRectanglesAndConsumesThem) {
  const Bytes r1 = rawRect(2, 1, 1);
  const Bytes r2 = rawRect(1, 2, 2);
  const Bytes wire = concat({Bytes{0, 0, 0, 2}, r1, r2});
  RFBReceiveBuffer buffer(1024);
  std::optional<RFBFramebufferUpdateProgress> pending;
  // Feeds one byte at a time and stops before the last one, so no call in this loop may return a
  // message.
  for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
    buffer.append(ByteView(wire).subspan(i, 1));
    EXPECT_FALSE(RFBIncrementalParser::parseServerMessage(buffer, pending, kParserFormat, kLimits, utf8));
    // The update header is four bytes long, so progress exists from index 3 on.
    if (i >= 3) {
      ASSERT_TRUE(pending.has_value());
      // r1 is 20 bytes, so the first rectangle is complete once 4 + 20 = 24 bytes have arrived.
      const std::size_t done = i + 1 >= 4 + r1.size() ? 1 : 0;
      EXPECT_EQ(pending->rectangles.size(), done) << i;
      // Exactly at that border the buffer is empty: header and first rectangle were consumed
      // although the update is unfinished.
      if (i + 1 == 4 + r1.size()) {
        EXPECT_EQ(buffer.unconsumedCount(), 0u);
      }
    }
  }
  buffer.append(ByteView(wire).last(1));
  const auto m = RFBIncrementalParser::parseServerMessage(buffer, pending, kParserFormat, kLimits, utf8);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->as<S::FramebufferUpdate>()->rectangles.size(), 2u);
  // Progress must be cleared with the finished message, or the next one would be read as more
  // rectangles.
  EXPECT_FALSE(pending.has_value());
  EXPECT_TRUE(buffer.empty());
}

TEST(RFBServerParserTest, LastRectModeAndEarlyLastRect) {
  // A rectangle header of zeros with encoding 0xFFFFFF20, which is -224, the LastRect marker. It
  // has no body.
  const Bytes last{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x20};
  // A count of 0xFFFF means that the number of rectangles is open and LastRect ends the update.
  const Bytes lastRectUpdate = concat({Bytes{0, 0, 0xFF, 0xFF}, rawRect(1, 1, 1), rawRect(1, 1, 2), rawRect(1, 1, 3), last});
  const Outcome o = runServer({lastRectUpdate});
  ASSERT_EQ(o.messages.size(), 1u);
  const auto one = RFBIncrementalParser::parseServerMessage(bufferOf(lastRectUpdate), kParserFormat, kLimits, utf8);
  const auto& rects = one.message().as<S::FramebufferUpdate>()->rectangles;
  // Three raw rectangles and the marker, which stays in the list as its final entry.
  ASSERT_EQ(rects.size(), 4u);
  EXPECT_TRUE(rects.back().payload.is<P::LastRect>());

  // A counted update ended early by LastRect: the next bytes are the next message.
  const Bytes early = concat({Bytes{0, 0, 0, 3}, rawRect(1, 1, 1), last, Bytes{2}});
  const Outcome e = runServer({early});
  ASSERT_EQ(e.messages.size(), 2u);
  EXPECT_EQ(e.messages[1], "02");
  EXPECT_EQ(e.leftover, 0u);
  testing::expectSameOutcomeForEverySplit(early, runServer);

  RFBLimits two;
  two.maxRectanglesPerUpdate = 2;
  // Two raw rectangles already use up the limit of two, so the update is refused even though its
  // marker comes next.
  const Bytes unterminated = concat({Bytes{0, 0, 0xFF, 0xFF}, rawRect(1, 1, 1), rawRect(1, 1, 2), last});
  const RFBError expected = RFBError::payloadLimitExceeded("lastRectTerminatedUpdate", 2, 2);
  EXPECT_EQ(errorOf([&] { RFBIncrementalParser::parseServerMessage(bufferOf(unterminated), kParserFormat, two, utf8); }),
            expected);
  RFBReceiveBuffer buffer = bufferOf(unterminated);
  std::optional<RFBFramebufferUpdateProgress> pending;
  EXPECT_EQ(errorOf([&] { RFBIncrementalParser::parseServerMessage(buffer, pending, kParserFormat, two, utf8); }), expected);
  // The failed update leaves no progress behind.
  EXPECT_FALSE(pending.has_value());
}

TEST(RFBServerParserTest, RectangleAndUpdateLimits) {
  // An update of one rectangle at position 0, 0, ending after the encoding number. The 32-bit zero
  // covers both coordinates.
  const auto header = [](uint16_t w, uint16_t h, int32_t enc) {
    RFBWriter wr;
    wr.writeBytes(Bytes{0, 0, 0, 1});
    wr.writeUInt32(0);
    wr.writeUInt16(w);
    wr.writeUInt16(h);
    wr.writeInt32(enc);
    return wr.take();
  };
  // 16384 x 4097 passes the side limit but fails on the pixel count. 8192 x 8192 passes that count
  // and fails as raw data, at 4 bytes per pixel 268435456 bytes. Numbers such as -312 (fence) and
  // 0x50450010 (zanvoControl) can be listed by a viewer but are refused as rectangles.
  const struct {
    Bytes bytes;
    RFBError error;
  } cases[] = {
      {{0, 0, 0x10, 0x01}, RFBError::payloadLimitExceeded("framebufferUpdateRects", 4097, 4096)},
      {header(16385, 1, 0), RFBError::dimensionLimitExceeded(16385, 1, 16384)},
      {header(16384, 4097, 0), RFBError::integerOverflow("framebuffer pixel count")},
      {header(8192, 8192, 0), RFBError::integerOverflow("raw rectangle")},
      {header(257, 1, -239), RFBError::dimensionLimitExceeded(257, 1, 256)},
      {concat({header(1, 1, 16), Bytes{0x02, 0, 0, 1}}), RFBError::payloadLimitExceeded("zrlePayload", 33554433, 33554432)},
      {concat({header(1, 1, 0x50450001), Bytes{0xFF, 0xFF, 0xFF, 0xFF}}),
       RFBError::payloadLimitExceeded("videoFramePayload", 4294967295, 33554432)},
      {concat({header(1, 1, -308), Bytes{17}}), RFBError::payloadLimitExceeded("extendedDesktopSizeScreens", 17, 16)},
      {header(16385, 1, -223), RFBError::dimensionLimitExceeded(16385, 1, 16384)},
      {header(1, 1, 5), RFBError::unsupportedEncoding(5)},
      {header(1, 1, -312), RFBError::unsupportedEncoding(-312)},
      {header(1, 1, 0x50450010), RFBError::unsupportedEncoding(0x50450010)},
      {header(1, 1, 7), RFBError::unsupportedEncoding(7)},
      {{9}, RFBError::unsupportedMessageType(9)},
      {{3, 0, 0, 0, 0x00, 0x10, 0x00, 0x01}, RFBError::payloadLimitExceeded("serverCutText", 1048577, 1048576)},
      {{248, 0, 0, 0, 0, 0, 0, 0, 65}, RFBError::payloadLimitExceeded("serverFence", 65, 64)},
      {{252, 0, 0, 0, 0, 4, 0, 1}, RFBError::payloadLimitExceeded("serverZanvoControl", 262145, 262144)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { RFBIncrementalParser::parseServerMessage(bufferOf(c.bytes), kParserFormat, kLimits, utf8); }),
              c.error);
    // The same bytes go through the incremental form, which must report the same error and keep no
    // half-read update.
    RFBReceiveBuffer buffer = bufferOf(c.bytes);
    std::optional<RFBFramebufferUpdateProgress> pending;
    EXPECT_EQ(errorOf([&] { RFBIncrementalParser::parseServerMessage(buffer, pending, kParserFormat, kLimits, utf8); }),
              c.error);
    EXPECT_FALSE(pending.has_value());
  }
}

TEST(RFBServerParserTest, SmallCasesOfTheRectangleBodies) {
  // A 0 x 0 cursor reads no bytes; an ExtendedDesktopSize of no screens still has its padding.
  const Bytes cursor{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x11};
  const auto c = RFBIncrementalParser::parseServerMessage(bufferOf(cursor), kParserFormat, kLimits, utf8);
  ASSERT_TRUE(c.hasMessage());
  EXPECT_EQ(c.bytesConsumed(), cursor.size());
  // The encoding is -308. A body of no screens is still four bytes, a count and three bytes of
  // padding, and one of them is missing here.
  const Bytes eds{0, 0, 0, 1, 0, 0, 0, 0, 0, 10, 0, 10, 0xFF, 0xFF, 0xFE, 0xCC, 0, 0, 0};
  EXPECT_TRUE(RFBIncrementalParser::parseServerMessage(bufferOf(eds), kParserFormat, kLimits, utf8).isNeedMoreData());
  const Bytes edsDone = concat({eds, Bytes{0}});
  const auto d = RFBIncrementalParser::parseServerMessage(bufferOf(edsDone), kParserFormat, kLimits, utf8);
  ASSERT_TRUE(d.hasMessage());
  EXPECT_EQ(d.message().as<S::FramebufferUpdate>()->rectangles[0].payload,
            RFBRectanglePayload(P::ExtendedDesktopSize{}));
  // Raw pixels follow the pixel format: 16-bit pixels are two bytes each.
  RFBPixelFormat sixteen{16, 16, false, true, 31, 63, 31, 11, 5, 0};
  // A 2 x 1 rectangle at two bytes per pixel takes four bytes. With the 32-bit format the parser
  // would wait for eight.
  const Bytes raw16 = concat({Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0}, Bytes{1, 2, 3, 4}});
  const auto r = RFBIncrementalParser::parseServerMessage(bufferOf(raw16), sixteen, kLimits, utf8);
  ASSERT_TRUE(r.hasMessage());
  EXPECT_EQ(r.message().as<S::FramebufferUpdate>()->rectangles[0].payload, RFBRectanglePayload(P::Raw{{1, 2, 3, 4}}));
}

TEST(RFBServerParserTest, ServerInit) {
  const Bytes wire = RFBWireCodec::encodeServerInit({1920, 1080, kParserFormat, "Mac"});
  const auto r = RFBIncrementalParser::parseServerInit(bufferOf(wire), kLimits);
  ASSERT_TRUE(r.hasMessage());
  EXPECT_EQ(r.message(), (RFBServerInit{1920, 1080, kParserFormat, "Mac"}));
  EXPECT_EQ(r.bytesConsumed(), wire.size());
  // The fixed part is 24 bytes (size 4, pixel format 16, name length 4) and "Mac" adds three, so
  // 26 is one byte short.
  EXPECT_TRUE(RFBIncrementalParser::parseServerInit(bufferOf(ByteView(wire).first(26)), kLimits).isNeedMoreData());
  Bytes latin = RFBWireCodec::encodeServerInit({1, 1, kParserFormat, "x"});
  // A lone 0xE9 is not valid UTF-8. The name is then read as Latin-1, without a replacement
  // character.
  latin.back() = 0xE9;
  EXPECT_EQ(RFBIncrementalParser::parseServerInit(bufferOf(latin), kLimits).message().name, "\xC3\xA9");
  // Width 0x4001 is 16385. Four bytes are enough for the refusal, so the size is checked before
  // the pixel format has arrived.
  EXPECT_EQ(errorOf([&] { RFBIncrementalParser::parseServerInit(bufferOf(Bytes{0x40, 0x01, 0, 1}), kLimits); }),
            RFBError::dimensionLimitExceeded(16385, 1, 16384));
  Bytes longName = RFBWireCodec::encodeServerInit({1, 1, kParserFormat, std::string(1025, 'n')});
  // Cuts the message right after the name length, so the limit must act on the announced 1025
  // without a byte of the name.
  longName.resize(24);
  EXPECT_EQ(errorOf([&] { RFBIncrementalParser::parseServerInit(bufferOf(longName), kLimits); }),
            RFBError::payloadLimitExceeded("serverInitName", 1025, 1024));
}

}  // namespace
}  // namespace zanvo
