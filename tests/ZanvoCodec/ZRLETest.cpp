#include <gtest/gtest.h>

#include "ZRLETestSupport.hpp"
#include "ZanvoCodec/ZRLEDecoder.hpp"
#include "ZanvoCodec/ZRLEEncoder.hpp"

namespace zanvo {
namespace {

using testing::StandardDeflater;
using testing::TileKind;

const RFBPixelFormat& canonical() { return RFBPixelFormat::bgrx32LittleEndian; }

template <typename F>
CodecError zrleErrorOf(F&& f) {
  try {
    f();
  } catch (const CodecError& e) {
    return e;
  }
  ADD_FAILURE() << "no CodecError";
  return CodecError::videoEncodeTimedOut();
}

FrameBuffer frameOf(int64_t w, int64_t h, std::initializer_list<uint32_t> values) {
  FrameBuffer f(w, h, 0, 0, 0);
  int64_t i = 0;
  for (uint32_t v : values) {
    f.setPixel(i % w, i / w, uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), 255);
    ++i;
  }
  return f;
}

TEST(ZRLEEncoder, TileStreamsOfTheWorkedExamples) {
  ZRLEEncoder encoder(4);
  FrameBuffer solid(64, 64, 1, 2, 3);
  EXPECT_EQ(encoder.encodeTiles(solid, {0, 0, 64, 64}), (Bytes{1, 1, 2, 3}));
  FrameBuffer wide(65, 1, 1, 2, 3);
  EXPECT_EQ(encoder.encodeTiles(wide, {0, 0, 65, 1}), (Bytes{1, 1, 2, 3, 1, 1, 2, 3}));

  const uint32_t a = 0x030201, b = 0x060504;
  EXPECT_EQ(encoder.encodeTiles(frameOf(2, 2, {a, a, b, a}), {0, 0, 2, 2}), (Bytes{2, 1, 2, 3, 4, 5, 6, 0x00, 0x80}));

  FrameBuffer halves(64, 64, 1, 2, 3);
  for (int64_t y = 0; y < 64; ++y)
    for (int64_t x = 32; x < 64; ++x) halves.setPixel(x, y, 4, 5, 6, 255);
  const Bytes paletteRLE = encoder.encodeTiles(halves, {0, 0, 64, 64});
  ASSERT_EQ(paletteRLE.size(), 263u);
  EXPECT_EQ(paletteRLE[0], 130);
  EXPECT_EQ((Bytes(paletteRLE.begin() + 7, paletteRLE.begin() + 11)), (Bytes{0x80, 31, 0x81, 31}));

  FrameBuffer checker(64, 64, 0, 0, 0);
  for (int64_t y = 0; y < 64; ++y)
    for (int64_t x = 0; x < 64; ++x)
      if ((x + y) % 2) checker.setPixel(x, y, 9, 9, 9, 255);
  const Bytes packed = encoder.encodeTiles(checker, {0, 0, 64, 64});
  ASSERT_EQ(packed.size(), 519u);
  EXPECT_EQ(packed[0], 2);
  EXPECT_EQ(packed[7], 0x55);  // first row 0,1,0,1,... one bit each, most significant first
  EXPECT_EQ(packed[7 + 8], 0xAA);
}

TEST(ZRLEEncoder, ManyColoursPickPlainRLEOrRawAndTiesGoToRaw) {
  ZRLEEncoder encoder(4);
  // 200 colours in runs of two: plain RLE 1 + 200 × 4 = 801 < raw 1 + 3 × 400.
  FrameBuffer runs(400, 1, 0, 0, 0);
  for (int64_t x = 0; x < 400; ++x) runs.setPixel(x, 0, uint8_t(x / 2), 7, 0, 255);
  EXPECT_EQ(encoder.encodeTiles(runs, {0, 0, 64, 1})[0], 128);
  // All distinct: plain RLE 1 + 4n is longer than raw 1 + 3n.
  FrameBuffer distinct(64, 4, 0, 0, 0);
  for (int64_t i = 0; i < 256; ++i) distinct.setPixel(i % 64, i / 64, uint8_t(i), 1, 2, 255);
  const Bytes raw = encoder.encodeTiles(distinct, {0, 0, 64, 4});
  EXPECT_EQ(raw[0], 0);
  EXPECT_EQ(raw.size(), 1u + 3 * 256);
  // Two colours, 1 × 2: packed 1 + 6 + 1 = 8 beats raw 7? No: raw is 7, so raw wins.
  EXPECT_EQ(encoder.encodeTiles(frameOf(2, 1, {1, 2}), {0, 0, 2, 1})[0], 0);
  // Fourth bytes are ignored: a tile that differs only there is solid.
  FrameBuffer alpha(4, 4, 5, 6, 7);
  alpha.setPixel(1, 1, 5, 6, 7, 0);
  EXPECT_EQ(encoder.encodeTiles(alpha, {0, 0, 4, 4}), (Bytes{1, 5, 6, 7}));
}

// A tile painted run by run in row-major order: {colour, length} pairs.
FrameBuffer frameOfRuns(int64_t w, int64_t h, const std::vector<std::pair<uint32_t, int64_t>>& runs) {
  FrameBuffer f(w, h, 0, 0, 0);
  int64_t i = 0;
  for (auto [colour, length] : runs) {
    for (int64_t k = 0; k < length; ++k, ++i) {
      f.setPixel(i % w, i / w, uint8_t(colour), uint8_t(colour >> 8), uint8_t(colour >> 16), 255);
    }
  }
  EXPECT_EQ(i, w * h);
  return f;
}

TEST(ZRLEEncoder, ACandidateThatOnlyTiesTheBestSoFarIsNotTaken) {
  const uint32_t a = 0x030201, b = 0x060504;
  // 192 colours in groups of one, one and two pixels: each group costs 12
  // bytes as plain RLE and as raw.
  std::vector<std::pair<uint32_t, int64_t>> manyColours;
  for (uint32_t g = 0; g < 64; ++g) {
    manyColours.push_back({g * 3 + 1, 1});
    manyColours.push_back({g * 3 + 2, 1});
    manyColours.push_back({g * 3 + 3, 2});
  }
  struct Case {
    const char* name;
    FrameBuffer tile;
    uint8_t subencoding;
    std::size_t size;
  };
  const Case cases[] = {
      // packed 1+6+3, palette RLE 1+6+3, plain RLE 13, raw 10: all tie with raw.
      {"packed and palette RLE tie raw", frameOfRuns(1, 3, {{a, 1}, {b, 1}, {a, 1}}), 0, 10},
      // packed 1+6+8 = palette RLE 1+6+4×2; plain RLE 17, raw 193.
      {"palette RLE ties packed", frameOfRuns(64, 1, {{a, 16}, {b, 16}, {a, 16}, {b, 16}}), 2, 15},
      // palette RLE 1+6+3×2 = plain RLE 1+3×4; packed 15, raw 193.
      {"plain RLE ties palette RLE", frameOfRuns(64, 1, {{a, 20}, {b, 20}, {a, 24}}), 130, 13},
      // Too many colours for a palette: plain RLE 1+64×12 = raw 1+3×256.
      {"plain RLE ties raw", frameOfRuns(64, 4, manyColours), 0, 769},
  };
  ZRLEEncoder encoder(4);
  for (const auto& c : cases) {
    const Bytes tile = encoder.encodeTiles(c.tile, {0, 0, c.tile.width(), c.tile.height()});
    ASSERT_FALSE(tile.empty()) << c.name;
    EXPECT_EQ(tile[0], c.subencoding) << c.name;
    EXPECT_EQ(tile.size(), c.size) << c.name;
  }
}

TEST(ZRLEEncoder, EverySubencodingIsChosenForItsKind) {
  const std::pair<TileKind, int> expected[] = {
      {TileKind::solid, 1},        {TileKind::twoColours, 2},      {TileKind::fourColours, 4},
      {TileKind::sixteenColours, 16}, {TileKind::paletteRuns, 128 + 40}, {TileKind::manyColourRuns, 128},
      {TileKind::noise, 0},
  };
  ZRLEEncoder encoder(4);
  std::mt19937 rng(3);
  for (auto [kind, subencoding] : expected) {
    FrameBuffer tile(64, 64, 0, 0, 0);
    testing::paintKind(tile, 0, 0, 64, 64, kind, rng);
    EXPECT_EQ(encoder.encodeTiles(tile, {0, 0, 64, 64})[0], subencoding) << int(kind);
  }
}

TEST(ZRLEEncoder, RejectsBadRectanglesAndFormatsWithoutTouchingTheStream) {
  ZRLEEncoder encoder(4);
  FrameBuffer frame(10, 10, 0, 0, 0);
  EXPECT_EQ(zrleErrorOf([&] { encoder.encode(frame, {5, 5, 6, 1}, canonical()); }),
            CodecError::invalidRectangle(5, 5, 6, 1, 10, 10));
  RFBPixelFormat rgb565 = canonical();
  rgb565.bitsPerPixel = 16;
  rgb565.depth = 16;
  EXPECT_STREQ(zrleErrorOf([&] { encoder.encode(frame, {0, 0, 1, 1}, rgb565); }).what(),
               "Unsupported pixel format: ZRLEEncoder requires canonical 32bpp little-endian BGRX");
  EXPECT_TRUE(encoder.encode(frame, {3, 3, 0, 4}, canonical()).empty());
  // The first real rectangle must still carry the stream header.
  const Bytes first = encoder.encode(frame, {0, 0, 10, 10}, canonical());
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0], 0x78);
  // Every rectangle ends with a sync flush: an empty stored block.
  EXPECT_EQ((Bytes(first.end() - 4, first.end())), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
}

// The whole chain over one persistent stream per direction: every frame of a
// changing sequence comes out bit-exact, whatever the sizes.
TEST(ZRLERoundTrip, FrameSequencesShareOneStreamAndComeOutExact) {
  for (auto [w, h] : {std::pair<int64_t, int64_t>{1, 1}, {65, 63}, {1920, 1080}}) {
    ZRLEEncoder encoder(4);
    ZRLEDecoder decoder;
    FrameBuffer viewer(w, h, 0, 0, 0);
    for (uint32_t frameIndex = 0; frameIndex < 3; ++frameIndex) {
      const FrameBuffer source = testing::mixedFrame(w, h, frameIndex + uint32_t(w));
      // Split the frame into a few rectangles to exercise offsets.
      const FrameRect rects[] = {{0, 0, w, (h + 1) / 2}, {0, (h + 1) / 2, (w + 1) / 2, h / 2},
                                 {(w + 1) / 2, (h + 1) / 2, w / 2, h / 2}};
      for (const auto& r : rects) {
        const Bytes payload = encoder.encode(source, r, canonical());
        decoder.decode(payload, viewer, r, canonical());
      }
      ASSERT_EQ(viewer, source) << w << "x" << h << " frame " << frameIndex;
    }
  }
}

TEST(ZRLEDecoder, PaintsOnlyInsideTheRectangle) {
  FrameBuffer source = testing::mixedFrame(130, 70, 9);
  ZRLEEncoder encoder(4);
  ZRLEDecoder decoder;
  FrameBuffer viewer(200, 100, 7, 7, 7);
  // Encode from a frame of the viewer's size that holds the source at (30, 20).
  FrameBuffer placed(200, 100, 0, 0, 0);
  for (int64_t y = 0; y < 70; ++y)
    for (int64_t x = 0; x < 130; ++x) {
      auto p = source.pixel(x, y);
      placed.setPixel(x + 30, y + 20, p.blue, p.green, p.red, 255);
    }
  const FrameRect r{30, 20, 130, 70};
  decoder.decode(encoder.encode(placed, r, canonical()), viewer, r, canonical());
  for (int64_t y = 0; y < 100; ++y)
    for (int64_t x = 0; x < 200; ++x) {
      const bool inside = x >= 30 && x < 160 && y >= 20 && y < 90;
      ASSERT_EQ(viewer.pixel(x, y), inside ? placed.pixel(x, y) : (BGRXPixel{7, 7, 7, 255}));
    }
}

Bytes concatenated(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Tile streams compressed with the standard zlib, one rectangle per piece.
struct TileCase {
  const char* name;
  int64_t width, height;
  Bytes tiles;
  std::optional<CodecError> error;
};

std::vector<TileCase> malformedCases() {
  auto rle256 = Bytes{128, 1, 2, 3, 255, 0};
  auto rle511 = Bytes{128, 1, 2, 3, 255, 255, 0};
  return {
      {"empty", 4, 4, {}, std::nullopt},  // nothing inflated: "Unexpected end…" below instead
      {"no subencoding", 4, 4, {0x00}, std::nullopt},
      {"truncated raw", 2, 1, {0, 1, 2, 3, 4, 5}, CodecError::malformedZRLEStream("Truncated CPIXEL")},
      {"truncated solid", 2, 1, {1, 1, 2}, CodecError::malformedZRLEStream("Truncated CPIXEL")},
      {"short palette", 2, 1, {2, 1, 2, 3, 4}, CodecError::malformedZRLEStream("Truncated CPIXEL")},
      {"truncated packed", 2, 2, {2, 1, 2, 3, 4, 5, 6, 0x40}, CodecError::malformedZRLEStream("Truncated packed palette tile")},
      {"packed index", 2, 1, {3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x30},
       CodecError::malformedZRLEStream("Packed palette index 3 out of range 3")},
      {"packed index in a wide row", 16, 1, {3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x00, 0x00, 0x30, 0x00},
       CodecError::malformedZRLEStream("Packed palette index 3 out of range 3")},
      {"16-colour index in a wide row", 24, 1,
       concatenated({Bytes{5}, Bytes(15, 1), Bytes{0x01, 0x23, 0x40, 0x12, 0x34, 0x01, 0x23, 0x45, 0x00, 0x00, 0x00, 0x00}}),
       CodecError::malformedZRLEStream("Packed palette index 5 out of range 5")},
      {"subencoding 17", 2, 1, {17}, CodecError::unsupportedZRLEPaletteSubencoding(17)},
      {"subencoding 127", 2, 1, {127}, CodecError::unsupportedZRLEPaletteSubencoding(127)},
      {"subencoding 129", 2, 1, {129}, CodecError::unsupportedZRLEPaletteSubencoding(129)},
      {"run of 256 fills 16x16", 16, 16, rle256, std::nullopt},
      {"run of 511", 16, 16, rle511, CodecError::malformedZRLEStream("RLE run length 511 exceeds remaining tile pixels 256")},
      {"run over tile", 2, 2, {128, 1, 2, 3, 4}, CodecError::malformedZRLEStream("RLE run length 5 exceeds remaining tile pixels 4")},
      {"truncated run length", 16, 16, {128, 1, 2, 3, 255}, CodecError::malformedZRLEStream("Truncated RLE length")},
      {"palette RLE index", 2, 1, {130, 1, 2, 3, 4, 5, 6, 2}, CodecError::malformedZRLEStream("Palette RLE index 2 out of range 2")},
      {"truncated palette RLE", 2, 1, {130, 1, 2, 3, 4, 5, 6, 1}, CodecError::malformedZRLEStream("Truncated palette RLE tile")},
      // With more bytes after the faulty one, where palette RLE reads two at once.
      {"palette RLE index, more to come", 4, 1, {130, 1, 2, 3, 4, 5, 6, 0x82, 1, 0, 0},
       CodecError::malformedZRLEStream("Palette RLE index 2 out of range 2")},
      {"palette RLE run over tile", 2, 2, {130, 1, 2, 3, 4, 5, 6, 0x00, 0x81, 3, 0},
       CodecError::malformedZRLEStream("RLE run length 4 exceeds remaining tile pixels 3")},
      {"palette RLE run over tile, long form", 16, 16, {130, 1, 2, 3, 4, 5, 6, 0x81, 255, 1, 0},
       CodecError::malformedZRLEStream("RLE run length 257 exceeds remaining tile pixels 256")},
      {"palette RLE long run fills 16x16", 16, 16, {130, 9, 9, 9, 1, 2, 3, 0x81, 255, 0, 1, 0, 0}, std::nullopt},
      {"truncated palette RLE run length", 16, 16, {130, 1, 2, 3, 4, 5, 6, 0x81, 255},
       CodecError::malformedZRLEStream("Truncated RLE length")},
      {"extra bytes ignored", 1, 1, {1, 1, 2, 3, 9, 9, 9}, std::nullopt},
  };
}

TEST(ZRLEDecoder, MalformedTileStreamsFailWithExactTexts) {
  for (auto c : malformedCases()) {
    if (std::string(c.name) == "empty") continue;
    if (std::string(c.name) == "no subencoding") {
      c.tiles = {1, 1, 2, 3};  // one tile of a two-tile rectangle
      c.width = 65;
      c.height = 1;
      c.error = CodecError::malformedZRLEStream("Unexpected end of stream before tile subencoding");
    }
    StandardDeflater zlib;
    ZRLEDecoder decoder;
    FrameBuffer frame(c.width, c.height, 0, 0, 0);
    const Bytes payload = zlib.piece(c.tiles, Z_SYNC_FLUSH);
    if (c.error) {
      EXPECT_EQ(zrleErrorOf([&] { decoder.decode(payload, frame, {0, 0, c.width, c.height}, canonical()); }), *c.error)
          << c.name;
    } else {
      EXPECT_NO_THROW(decoder.decode(payload, frame, {0, 0, c.width, c.height}, canonical())) << c.name;
      EXPECT_EQ(frame.pixel(c.width - 1, c.height - 1), (BGRXPixel{1, 2, 3, 255})) << c.name;
    }
    // The painter for processors without AVX2 fails alike.
    if (c.error) {
      FrameBuffer other(c.width, c.height, 0, 0, 0);
      EXPECT_EQ(zrleErrorOf([&] { ZRLEDecoder::paintTilesBaseline(c.tiles, other, {0, 0, c.width, c.height}); }),
                *c.error)
          << c.name;
    }
    // A tile-data fault leaves the stream in step: the next rectangle decodes.
    const Bytes next = zlib.piece(Bytes{1, 9, 8, 7}, Z_SYNC_FLUSH);
    FrameBuffer small(1, 1, 0, 0, 0);
    decoder.decode(next, small, {0, 0, 1, 1}, canonical());
    EXPECT_EQ(small.pixel(0, 0), (BGRXPixel{9, 8, 7, 255})) << c.name;
  }
}

// Both builds of the painter (AVX2 where the processor has it, the baseline
// elsewhere) paint every kind of tile, at every width left over at a
// rectangle's edge, exactly.
TEST(ZRLEDecoder, BothPainterBuildsPaintEveryTileKindExactly) {
  for (const auto& [w, h] : {std::pair<int64_t, int64_t>{64 * 7, 64 * 2}, {64 * 7 + 13, 70}, {7, 9}, {449, 3}}) {
    const FrameBuffer source = testing::mixedFrame(w, h, uint32_t(w + h));
    ZRLEEncoder encoder(4);
    const Bytes tiles = encoder.encodeTiles(source, {0, 0, w, h});
    FrameBuffer dispatched(w, h, 0, 0, 0), baseline(w, h, 0, 0, 0);
    ZRLEDecoder::paintTiles(tiles, dispatched, {0, 0, w, h});
    ZRLEDecoder::paintTilesBaseline(tiles, baseline, {0, 0, w, h});
    EXPECT_EQ(dispatched, source) << w << "x" << h;
    EXPECT_EQ(baseline, source) << w << "x" << h;
  }
}

// A large rectangle at x = 3, where no tile row starts on an aligned
// address, with the last column and row of tiles cut short: both painter
// builds paint it exactly and nothing outside it.
TEST(ZRLEDecoder, LargeUnalignedRectanglesPaintExactlyAndOnlyInside) {
  const int64_t w = 64 * 10 + 5, h = 64 * 7 + 3;
  const FrameRect r{3, 5, w, h};
  const FrameBuffer source = testing::mixedFrame(w, h, 11);
  ZRLEEncoder encoder(4);
  const Bytes tiles = encoder.encodeTiles(source, {0, 0, w, h});
  for (auto paint : {&ZRLEDecoder::paintTiles, &ZRLEDecoder::paintTilesBaseline}) {
    FrameBuffer frame(w + 9, h + 8, 7, 7, 7);
    paint(tiles, frame, r);
    for (int64_t y = 0; y < frame.height(); ++y)
      for (int64_t x = 0; x < frame.width(); ++x) {
        const bool inside = x >= r.x && x < r.maxX() && y >= r.y && y < r.maxY();
        ASSERT_EQ(frame.pixel(x, y), inside ? source.pixel(x - r.x, y - r.y) : (BGRXPixel{7, 7, 7, 255}))
            << x << "," << y << (paint == &ZRLEDecoder::paintTiles ? "" : " (baseline)");
      }
  }
}

TEST(ZRLEDecoder, StandardZlibFlushBoundariesAllDecode) {
  const FrameBuffer source = testing::mixedFrame(200, 130, 4);
  ZRLEEncoder tilesOnly(4);
  const FrameRect rects[] = {{0, 0, 200, 64}, {0, 64, 100, 66}, {100, 64, 100, 66}, {0, 0, 1, 1}};
  struct Mode {
    int level, flush;
    size_t slice;
  } modes[] = {{6, Z_SYNC_FLUSH, SIZE_MAX}, {1, Z_FULL_FLUSH, SIZE_MAX}, {9, Z_SYNC_FLUSH, 1000},
               {0, Z_SYNC_FLUSH, 77}, {6, Z_PARTIAL_FLUSH, SIZE_MAX}, {4, Z_FULL_FLUSH, 5}};
  for (const auto& mode : modes) {
    StandardDeflater zlib(mode.level);
    ZRLEDecoder decoder;
    FrameBuffer viewer(200, 130, 0, 0, 0);
    for (const auto& r : rects) {
      const Bytes payload = zlib.piece(tilesOnly.encodeTiles(source, r), mode.flush, mode.slice);
      decoder.decode(payload, viewer, r, canonical());
    }
    EXPECT_EQ(viewer, source) << mode.level << " " << mode.flush << " " << mode.slice;
  }
  // A peer that finishes its stream on the last rectangle is fine too; one
  // more rectangle after the end fails cleanly instead of spinning.
  StandardDeflater zlib;
  ZRLEDecoder decoder;
  FrameBuffer viewer(200, 130, 0, 0, 0);
  decoder.decode(zlib.piece(tilesOnly.encodeTiles(source, {0, 0, 200, 130}), Z_FINISH), viewer, {0, 0, 200, 130},
                 canonical());
  EXPECT_EQ(viewer, source);
  EXPECT_EQ(zrleErrorOf([&] { decoder.decode(Bytes{0x02, 0x00}, viewer, {0, 0, 1, 1}, canonical()); }).kind(),
            CodecError::Kind::malformedZRLEStream);
}

TEST(ZRLEDecoder, StreamEndWithInputLeftFails) {
  StandardDeflater zlib;
  Bytes payload = zlib.piece(Bytes{1, 1, 2, 3}, Z_FINISH);
  payload.push_back(0x42);
  ZRLEDecoder decoder;
  FrameBuffer frame(1, 1, 0, 0, 0);
  EXPECT_EQ(zrleErrorOf([&] { decoder.decode(payload, frame, {0, 0, 1, 1}, canonical()); }),
            CodecError::malformedZRLEStream("zlib stream ended with input left over"));
}

TEST(ZRLEDecoder, LimitIsExactAndLargeOutputsDrainCompletely) {
  // 8 × 8: one tile, limit 4 × 64 + 512 + 4096 = 4864.
  EXPECT_EQ(ZRLEDecoder::decompressionLimit(8, 8), 4864);
  EXPECT_EQ(ZRLEDecoder::decompressionLimit(65, 1), 4 * 65 + 1024 + 4096);
  for (size_t extra : {size_t(4864 - 4), size_t(4864 - 3)}) {
    Bytes tiles{1, 1, 2, 3};
    tiles.resize(4 + extra, 0xEE);
    StandardDeflater zlib;
    ZRLEDecoder decoder;
    FrameBuffer frame(8, 8, 0, 0, 0);
    const Bytes payload = zlib.piece(tiles, Z_SYNC_FLUSH);
    if (tiles.size() <= 4864) {
      EXPECT_NO_THROW(decoder.decode(payload, frame, {0, 0, 8, 8}, canonical()));
    } else {
      EXPECT_EQ(zrleErrorOf([&] { decoder.decode(payload, frame, {0, 0, 8, 8}, canonical()); }),
                CodecError::decompressionLimitExceeded(4864));
    }
  }
  // A tiny payload that inflates to megabytes of raw tiles: zlib returns with
  // all input used and output still pending, many times over.
  const int64_t w = 1024, h = 512;
  Bytes tiles;
  for (int64_t i = 0; i < (w / 64) * (h / 64); ++i) {
    tiles.push_back(0);
    for (int p = 0; p < 64 * 64; ++p) tiles.insert(tiles.end(), {9, 8, 7});
  }
  StandardDeflater zlib(9);
  const Bytes payload = zlib.piece(tiles, Z_SYNC_FLUSH);
  EXPECT_LT(payload.size(), tiles.size() / 100);
  ZRLEDecoder decoder;
  FrameBuffer frame(w, h, 0, 0, 0);
  decoder.decode(payload, frame, {0, 0, w, h}, canonical());
  EXPECT_EQ(frame, FrameBuffer(w, h, 9, 8, 7));
}

// True when inflating `payload` in 16 KiB chunks reaches a point where zlib
// has taken all input but still holds output: a loop that stops when the
// input is used up would lose the end of the picture.
bool leavesOutputPending(const Bytes& payload) {
  z_stream s{};
  inflateInit(&s);
  s.next_in = const_cast<Bytef*>(payload.data());
  s.avail_in = uInt(payload.size());
  bool pending = false;
  uint8_t chunk[16384];
  for (int guard = 0; guard < 1000; ++guard) {
    s.next_out = chunk;
    s.avail_out = sizeof chunk;
    const int result = inflate(&s, Z_SYNC_FLUSH);
    if (result != Z_OK) break;
    if (s.avail_in == 0) {
      pending = s.avail_out == 0;
      break;
    }
  }
  inflateEnd(&s);
  return pending;
}

TEST(ZRLEDecoder, OutputPendingAfterTheLastInputByteIsStillPainted) {
  // Raw tiles of one colour end in long matches; a peer that finished its
  // stream (checksum not sent) lets zlib take the last byte while a match is
  // still being copied. Search the sizes for one that hits a chunk boundary
  // (61 × 90 does with zlib 1.2.13; the search keeps the test honest if a
  // different zlib matches differently).
  for (int64_t h = 90; h <= 128; ++h)
    for (int64_t w = h == 90 ? 61 : 40; w <= 64; ++w) {
      Bytes tiles;
      for (int64_t ty = 0; ty < h; ty += 64) {
        tiles.push_back(0);
        for (int64_t i = 0; i < w * std::min<int64_t>(64, h - ty); ++i) tiles.insert(tiles.end(), {9, 8, 7});
      }
      StandardDeflater zlib(9);
      Bytes payload = zlib.piece(tiles, Z_FINISH);
      payload.resize(payload.size() - 4);  // no checksum
      if (!leavesOutputPending(payload)) continue;
      ZRLEDecoder decoder;
      FrameBuffer frame(w, h, 0, 0, 0);
      decoder.decode(payload, frame, {0, 0, w, h}, canonical());
      EXPECT_EQ(frame, FrameBuffer(w, h, 9, 8, 7)) << w << "x" << h;
      return;
    }
  FAIL() << "no size leaves output pending";
}

TEST(ZRLEDecoder, CorruptedOrTruncatedPayloadsFailCleanly) {
  const FrameBuffer source = testing::mixedFrame(150, 90, 2);
  ZRLEEncoder encoder(4);
  const Bytes payload = encoder.encode(source, {0, 0, 150, 90}, canonical());
  for (size_t cut : {payload.size() / 2, payload.size() / 4, size_t(3)}) {
    ZRLEDecoder decoder;
    FrameBuffer frame(150, 90, 0, 0, 0);
    const Bytes truncated(payload.begin(), payload.begin() + ptrdiff_t(cut));
    const auto error = zrleErrorOf([&] { decoder.decode(truncated, frame, {0, 0, 150, 90}, canonical()); });
    EXPECT_TRUE(error.kind() == CodecError::Kind::malformedZRLEStream ||
                error.kind() == CodecError::Kind::zlibDecompressionFailed)
        << error.what();
  }
  std::mt19937 rng(11);
  for (int trial = 0; trial < 50; ++trial) {
    Bytes corrupted = payload;
    corrupted[2 + rng() % (corrupted.size() - 2)] ^= uint8_t(1 + rng() % 255);
    ZRLEDecoder decoder;
    FrameBuffer frame(150, 90, 0, 0, 0);
    try {
      decoder.decode(corrupted, frame, {0, 0, 150, 90}, canonical());
    } catch (const CodecError&) {
    }
    EXPECT_EQ(frame.width(), 150);  // ASan guards the memory itself
  }
}

// Tiles are painted while a large payload is still being inflated. A fault in
// an early tile must not stop the inflating: the rest of the payload is still
// taken from the stream, a zlib fault or the limit further on is what is
// reported, and the next rectangle decodes in step.
TEST(ZRLEDecoder, FaultsEarlyInALargeRectangleKeepTheStreamInStep) {
  const int64_t w = 1024, h = 512;  // 128 tiles, megabytes of tile data
  const FrameBuffer source = testing::mixedFrame(w, h, 3);
  ZRLEEncoder tiles(4);
  const Bytes good = tiles.encodeTiles(source, {0, 0, w, h});
  // The same tile stream with its first tile's subencoding replaced.
  Bytes badTile = good;
  badTile[0] = 17;
  Bytes withJunk = good;  // extra bytes after the last tile are ignored
  withJunk.resize(good.size() + 300'000, 0x5A);
  Bytes overLimit = badTile;
  overLimit.resize(size_t(ZRLEDecoder::decompressionLimit(w, h)) + 1, 0);
  const Bytes brokenBlock{0xFF, 0xFF, 0xFF, 0xFF};  // after a flush: an invalid block type

  struct Case {
    const char* name;
    Bytes tileStream;
    bool appendBrokenBlock;
    std::optional<CodecError> error;
  } cases[] = {
      {"bad first tile", badTile, false, CodecError::unsupportedZRLEPaletteSubencoding(17)},
      {"bad first tile, zlib fault later", badTile, true, CodecError::zlibDecompressionFailed(Z_DATA_ERROR)},
      {"bad first tile, limit later", overLimit, false,
       CodecError::decompressionLimitExceeded(ZRLEDecoder::decompressionLimit(w, h))},
      {"junk after the last tile", withJunk, false, std::nullopt},
  };
  for (const auto& c : cases) {
    StandardDeflater zlib;
    ZRLEDecoder decoder;
    FrameBuffer viewer(w, h, 0, 0, 0);
    Bytes payload = zlib.piece(c.tileStream, Z_SYNC_FLUSH);
    if (c.appendBrokenBlock) payload.insert(payload.end(), brokenBlock.begin(), brokenBlock.end());
    if (c.error) {
      EXPECT_EQ(zrleErrorOf([&] { decoder.decode(payload, viewer, {0, 0, w, h}, canonical()); }), *c.error) << c.name;
      if (c.appendBrokenBlock || c.error->kind() == CodecError::Kind::decompressionLimitExceeded) continue;
    } else {
      decoder.decode(payload, viewer, {0, 0, w, h}, canonical());
      EXPECT_EQ(viewer, source) << c.name;
    }
    FrameBuffer next(w, h, 0, 0, 0);
    decoder.decode(zlib.piece(good, Z_SYNC_FLUSH), next, {0, 0, w, h}, canonical());
    EXPECT_EQ(next, source) << c.name;
  }
}

// Rectangles that cannot be painted still consume their payload from the
// shared stream, so the next rectangle decodes bit-exactly.
TEST(ZRLEDecoder, UnpaintableRectanglesKeepTheStreamInStep) {
  const FrameBuffer source = testing::mixedFrame(128, 64, 6);
  RFBPixelFormat rgb565 = canonical();
  rgb565.bitsPerPixel = 16;
  rgb565.depth = 16;
  struct Case {
    const char* name;
    FrameRect rect;
    const RFBPixelFormat* format;
    std::optional<CodecError> error;
  } cases[] = {
      {"zero width", {10, 10, 0, 5}, &canonical(), std::nullopt},
      {"zero height", {10, 10, 5, 0}, &canonical(), std::nullopt},
      {"out of bounds", {100, 0, 64, 64}, &canonical(), CodecError::invalidRectangle(100, 0, 64, 64, 128, 64)},
      {"wrong format", {0, 0, 64, 64}, &rgb565,
       CodecError::unsupportedPixelFormat("ZRLEDecoder requires canonical 32bpp little-endian BGRX")},
  };
  for (const auto& c : cases) {
    StandardDeflater zlib;
    ZRLEEncoder tiles(4);
    ZRLEDecoder decoder;
    FrameBuffer viewer(128, 64, 0, 0, 0);
    // A payload the peer sent with this rectangle (its tile data for a 64 × 64 area).
    const Bytes stray = zlib.piece(tiles.encodeTiles(source, {64, 0, 64, 64}), Z_SYNC_FLUSH);
    if (c.error) {
      EXPECT_EQ(zrleErrorOf([&] { decoder.decode(stray, viewer, c.rect, *c.format); }), *c.error) << c.name;
    } else {
      EXPECT_NO_THROW(decoder.decode(stray, viewer, c.rect, *c.format)) << c.name;
    }
    EXPECT_EQ(viewer, FrameBuffer(128, 64, 0, 0, 0)) << c.name;
    const Bytes next = zlib.piece(tiles.encodeTiles(source, {0, 0, 128, 64}), Z_SYNC_FLUSH);
    decoder.decode(next, viewer, {0, 0, 128, 64}, canonical());
    EXPECT_EQ(viewer, source) << c.name;
  }
}

}  // namespace
}  // namespace zanvo
