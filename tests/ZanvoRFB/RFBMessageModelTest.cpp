/*
 * Pins down the value types that the parser and the state machines build on: version texts,
 * enumeration numbers, pixel formats, cut text conversion and message equality. Wire forms are
 * compared with literal bytes as well as round-tripped, so that matching mistakes in reader and
 * writer cannot cancel out. The tests share no state. Where a read can fail, they also check the
 * exact error and, for pixel formats, that the reader stays where it was.
 */
#include "ZanvoRFB/RFBClientMessage.hpp"
#include "ZanvoRFB/RFBCutTextEncoding.hpp"
#include "ZanvoRFB/RFBEncoding.hpp"
#include "ZanvoRFB/RFBError.hpp"
#include "ZanvoRFB/RFBFenceFlags.hpp"
#include "ZanvoRFB/RFBPixelFormat.hpp"
#include "ZanvoRFB/RFBReader.hpp"
#include "ZanvoRFB/RFBRectangle.hpp"
#include "ZanvoRFB/RFBSecurityType.hpp"
#include "ZanvoRFB/RFBServerMessage.hpp"
#include "ZanvoRFB/RFBVersion.hpp"
#include "ZanvoRFB/RFBVideoCodec.hpp"
#include "ZanvoRFB/RFBWriter.hpp"
#include "ZanvoRFB/VideoCodecPreference.hpp"

#include "RFBTestSupport.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zanvo {
namespace {

using testing::errorOf;

TEST(RFBVersionTest, WireFormRoundTripsAndOrders) {
  const Bytes wire = RFBVersion::v38.wireData();
  EXPECT_EQ(wire, bytesOf("RFB 003.008\n"));
  EXPECT_EQ(RFBVersion::parse(wire), RFBVersion::v38);
  EXPECT_EQ(RFBVersion::parse(bytesOf("RFB 003.889\n")), (RFBVersion{3, 889}));
  EXPECT_LT(RFBVersion::v37, RFBVersion::v38);
  // The major number decides before the minor one: 3.8 is below 4.0 although 8 is greater than 0.
  EXPECT_LT(RFBVersion::v38, (RFBVersion{4, 0}));
  EXPECT_LT(RFBVersion::v33, RFBVersion::v37);
}

TEST(RFBVersionTest, MalformedTextsFailWithTheirBytes) {
  // The reported text covers at most the twelve bytes of a version, so the XYZ after a full line
  // is left out. A shorter input is reported as it is, and bytes that are not valid UTF-8 appear
  // as "<binary>".
  const struct {
    Bytes input;
    std::string reported;
  } cases[] = {
      {bytesOf("RFB 003.008"), "RFB 003.008"},
      {bytesOf("RFB 03.0008\n"), "RFB 03.0008\n"},
      {bytesOf("RFX 003.008\n"), "RFX 003.008\n"},
      {bytesOf("RFB 003.008 "), "RFB 003.008 "},
      {bytesOf("RFB 00a.008\n"), "RFB 00a.008\n"},
      {bytesOf("RFB 003008.\n"), "RFB 003008.\n"},
      {bytesOf("RFB 003.008\nXYZ"), "RFB 003.008\n"},
      {Bytes{'R', 'F', 'B', ' ', 0xC3, '0', '3', '.', '0', '0', '8', '\n'}, "<binary>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { RFBVersion::parse(c.input); }), RFBError::invalidVersionString(c.reported));
  }
}

TEST(RFBEnumerationsTest, RawValuesAndUnknownNumbers) {
  EXPECT_EQ(rfbSecurityTypeFromRaw(19), RFBSecurityType::vencrypt);
  EXPECT_EQ(rfbSecurityTypeFromRaw(16), std::nullopt);
  EXPECT_EQ(rfbEncodingFromRaw(-239), RFBEncoding::cursor);
  EXPECT_EQ(rfbEncodingFromRaw(0x50450010), RFBEncoding::zanvoControl);
  EXPECT_EQ(rfbEncodingFromRaw(7), std::nullopt);
  // An unknown encoding number is kept in encodingRaw while encoding() is empty, so an error can
  // still name the number received.
  const RFBRectangleHeader header(1, 2, 3, 4, 7);
  EXPECT_EQ(header.encoding(), std::nullopt);
  EXPECT_EQ(header.encodingRaw, 7);
  EXPECT_EQ(RFBRectangleHeader(0, 0, 1, 1, RFBEncoding::zrle).encodingRaw, 16);
}

TEST(RFBEnumerationsTest, VideoCodecsAndPreferences) {
  // Codec identifiers ignore case and have no aliases, so h265 is unknown. The preference names
  // further down are matched exactly, and "Auto" fails.
  EXPECT_EQ(rfbVideoCodecFromWireIdentifier("HEVC"), RFBVideoCodec::hevc);
  EXPECT_EQ(rfbVideoCodecFromWireIdentifier("h264"), RFBVideoCodec::h264);
  EXPECT_EQ(rfbVideoCodecFromWireIdentifier("h265"), std::nullopt);
  EXPECT_EQ(rfbVideoCodecFromWireIdentifier(""), std::nullopt);
  EXPECT_EQ(displayName(RFBVideoCodec::h264), "H.264");
  EXPECT_EQ(rfbEncoding(RFBVideoCodec::hevc), RFBEncoding::zanvoHEVC);
  EXPECT_EQ(rawValue(RFBVideoCodec::hevc), 2);
  EXPECT_EQ(rfbVideoCodecFromRaw(3), std::nullopt);
  EXPECT_EQ(videoCodecPreferenceFromRaw("auto"), VideoCodecPreference::automatic);
  EXPECT_EQ(videoCodecPreferenceFromRaw("Auto"), std::nullopt);
  EXPECT_EQ(videoCodecPreferenceFromRaw("losslessZRLE"), VideoCodecPreference::losslessZRLE);
  EXPECT_EQ(displayTitle(VideoCodecPreference::losslessZRLE), "Lossless");
  // As bits, 3 is 1 + 2 and 7 is 1 + 2 + 4, so the client may return one flag more than the
  // server.
  EXPECT_EQ(RFBFenceFlags::supportedServerReplyFlags, 3u);
  EXPECT_EQ(RFBFenceFlags::supportedClientReplyFlags, 7u);
}

TEST(RFBPixelFormatTest, CanonicalFormatWireBytes) {
  RFBWriter w;
  RFBPixelFormat::bgrx32LittleEndian.write(w);
  // Sixteen bytes: bits per pixel, depth, two flags, three 16-bit maxima with the high byte first,
  // three shifts and three bytes of padding.
  const Bytes expected{32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
  EXPECT_EQ(w.data(), expected);
  RFBReader r(w.bytes());
  EXPECT_EQ(RFBPixelFormat::read(r), RFBPixelFormat::bgrx32LittleEndian);
  EXPECT_EQ(r.offset(), 16u);
  EXPECT_EQ(RFBPixelFormat::bgrx32LittleEndian.bytesPerPixel(), 4);
  EXPECT_EQ(RFBPixelFormat::bgrx32LittleEndian.cpixelLayout(), RFBCPixelLayout::lower24);
  // A pixel takes four bytes, but its colours fill just the lower three, so the compact form
  // leaves out the unused one.
  EXPECT_EQ(RFBPixelFormat::bgrx32LittleEndian.cpixelByteCount(), 3);
}

TEST(RFBPixelFormatTest, NonZeroBoolsReadAsTrueAndFailedReadsKeepTheOffset) {
  // The flag bytes 7 and 9 both count as true, and the padding at the end does not have to be
  // zero.
  const Bytes bytes{16, 16, 7, 9, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0xAA, 0xBB, 0xCC};
  RFBReader r(bytes);
  const RFBPixelFormat f = RFBPixelFormat::read(r);
  EXPECT_TRUE(f.bigEndian);
  EXPECT_TRUE(f.trueColor);
  EXPECT_EQ(f.greenMax, 63);
  const Bytes bad{24, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
  RFBReader rb(bad);
  EXPECT_STREQ(errorOf([&] { RFBPixelFormat::read(rb); }).what(),
               "Invalid RFB pixel format: Unsupported bitsPerPixel 24");
  // An invalid format is noticed after its fields were read, yet the offset returns to the start.
  // The same holds below for input one byte short.
  EXPECT_EQ(rb.offset(), 0u);
  RFBReader shortReader(ByteView(bytes).first(15));
  EXPECT_EQ(errorOf([&] { RFBPixelFormat::read(shortReader); }), RFBError::unexpectedEOF());
  EXPECT_EQ(shortReader.offset(), 0u);
}

TEST(RFBPixelFormatTest, Validation) {
  // Starts from a valid format and applies one change, so the expected error can be traced to that
  // change.
  const auto with = [](auto change) {
    RFBPixelFormat f = RFBPixelFormat::bgrx32LittleEndian;
    change(f);
    return f;
  };
  EXPECT_EQ(errorOf([&] { with([](auto& f) { f.depth = 0; }).validate(); }),
            RFBError::invalidPixelFormat("Invalid depth 0 for 32 bpp"));
  // The red shift is still 16, and an eight-bit channel would then take bits 16 to 23 of a 16-bit
  // pixel.
  EXPECT_EQ(errorOf([&] { with([](auto& f) { f.bitsPerPixel = 16; f.depth = 16; }).validate(); }),
            RFBError::invalidPixelFormat("Channel shift out of range"));
  EXPECT_EQ(errorOf([&] { with([](auto& f) { f.bitsPerPixel = 8; f.depth = 9; f.redShift = 0; f.greenShift = 0; }).validate(); }),
            RFBError::invalidPixelFormat("Invalid depth 9 for 8 bpp"));
  // A format without true colour is valid at 8 bits per pixel with depth 8.
  EXPECT_NO_THROW(with([](auto& f) {
                    f.bitsPerPixel = 8;
                    f.depth = 8;
                    f.trueColor = false;
                    f.redShift = f.greenShift = f.blueShift = 0;
                  }).validate());
}

TEST(RFBPixelFormatTest, CPixelLayouts) {
  // Shifts 24, 16 and 8 put the colours in bits 8 to 31. The lowest byte is free, so the three
  // upper bytes are enough.
  RFBPixelFormat upper = RFBPixelFormat::bgrx32LittleEndian;
  upper.redShift = 24;
  upper.greenShift = 16;
  upper.blueShift = 8;
  EXPECT_EQ(upper.cpixelLayout(), RFBCPixelLayout::upper24);
  RFBPixelFormat deep = RFBPixelFormat::bgrx32LittleEndian;
  // Depth 32 rules out the three-byte form, although the colours still fit in the lower bytes.
  deep.depth = 32;
  EXPECT_EQ(deep.cpixelLayout(), RFBCPixelLayout::full);
  EXPECT_EQ(deep.cpixelByteCount(), 4);
  RFBPixelFormat spread = RFBPixelFormat::bgrx32LittleEndian;
  spread.redShift = 24;  // uses both the top and the bottom byte
  EXPECT_EQ(spread.cpixelLayout(), RFBCPixelLayout::full);
  // The three-byte forms are for 32-bit pixels. A 16-bit pixel is sent whole, in two bytes.
  RFBPixelFormat sixteen{16, 16, false, true, 31, 63, 31, 11, 5, 0};
  EXPECT_EQ(sixteen.cpixelLayout(), RFBCPixelLayout::full);
  EXPECT_EQ(sixteen.cpixelByteCount(), 2);
}

TEST(RFBCutTextTest, Conversions) {
  // The letter U+00EF has the Latin-1 byte 0xEF. The euro sign has none and becomes a question
  // mark, 0x3F.
  EXPECT_EQ(encodeCutTextBytes("na\xC3\xAFve\xE2\x82\xAC", RFBCutTextEncoding::isoLatin1),
            (Bytes{0x6E, 0x61, 0xEF, 0x76, 0x65, 0x3F}));
  EXPECT_EQ(encodeCutTextBytes("\xC3\xA9", RFBCutTextEncoding::utf8), (Bytes{0xC3, 0xA9}));
  EXPECT_EQ(decodeCutTextBytes(Bytes{0x66, 0xFF}, RFBCutTextEncoding::utf8), "f\xEF\xBF\xBD");
  EXPECT_EQ(decodeCutTextBytes(Bytes{0xEF, 0x41}, RFBCutTextEncoding::isoLatin1), "\xC3\xAF" "A");
  EXPECT_EQ(decodeCutTextBytes(Bytes{0xE2, 0x82, 0xAC}, RFBCutTextEncoding::utf8), "\xE2\x82\xAC");
  // A truncated three-byte sequence is one replacement, a lone continuation another.
  EXPECT_EQ(decodeCutTextBytes(Bytes{0xE2, 0x82, 0x41, 0x80}, RFBCutTextEncoding::utf8),
            "\xEF\xBF\xBD" "A" "\xEF\xBF\xBD");
  // Encoded surrogates are invalid UTF-8.
  EXPECT_EQ(decodeCutTextBytes(Bytes{0xED, 0xA0, 0x80}, RFBCutTextEncoding::utf8),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(isValidUTF8(bytesOf("plain")));
  EXPECT_FALSE(isValidUTF8(Bytes{0xE9}));
}

// Equality needs the same case and the same values. Two messages without fields, such as Bell and
// EndOfContinuousUpdates, are still unequal.
TEST(RFBMessageValuesTest, EqualityIsByCaseAndValues) {
  const RFBClientMessage a = RFBClientMessage::KeyEvent{true, 0xFF0D};
  const RFBClientMessage b = RFBClientMessage::KeyEvent{true, 0xFF0D};
  const RFBClientMessage c = RFBClientMessage::KeyEvent{false, 0xFF0D};
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_TRUE(a.is<RFBClientMessage::KeyEvent>());
  // Asking for another case gives a null pointer and does not throw, so callers have to test the
  // result unless they know the case.
  EXPECT_EQ(a.as<RFBClientMessage::PointerEvent>(), nullptr);
  const RFBServerMessage bell = RFBServerMessage::Bell{};
  const RFBServerMessage end = RFBServerMessage::EndOfContinuousUpdates{};
  EXPECT_NE(bell, end);
  const RFBEncodedRectangle r1{{0, 0, 1, 1, RFBEncoding::raw}, RFBRectanglePayload::Raw{Bytes{1, 2, 3, 4}}};
  RFBEncodedRectangle r2 = r1;
  EXPECT_EQ(r1, r2);
  // The bytes stay the same and the header is untouched; the change of payload type alone makes
  // the rectangles differ.
  r2.payload = RFBRectanglePayload::ZRLE{Bytes{1, 2, 3, 4}};
  EXPECT_NE(r1, r2);
}

}  // namespace
}  // namespace zanvo
