// ISA-L inflates for the ZRLE decoder and must answer streams as zlib does:
// each case is fed piece by piece through `ZlibInflator` and `IsalInflator`
// and the outcomes (output or error, piece by piece) must be equal, under
// several ways of cutting the same bytes; randomly damaged streams may
// differ only as `agreesWithZlib` allows.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/SplitGrinder.hpp"
#include "InflateOutcomes.hpp"
#include "ZRLETestSupport.hpp"
#include "ZanvoCodec/CodecError.hpp"
#include "ZanvoCodec/IsalInflator.hpp"
#include "ZanvoCodec/ZlibDeflator.hpp"
#include "ZanvoCodec/ZlibInflator.hpp"

namespace zanvo {
namespace {

using testing::ChunkPlan;
using testing::inflatePieces;
using testing::Outcome;
using testing::agreesWithZlib;
using testing::StandardDeflater;

constexpr int64_t kNoLimit = int64_t(1) << 26;

// Returns how many of the two ways of stepping differed from zlib at all.
int expectSameFaultsAsZlib(const ChunkPlan& pieces, int64_t limit, const std::string& label) {
  const Outcome zlib = inflatePieces<ZlibInflator>(pieces, limit);
  const Outcome isal = inflatePieces<IsalInflator>(pieces, limit);
  const Outcome stepped = inflatePieces<IsalInflator>(pieces, limit, 1000);
  EXPECT_TRUE(agreesWithZlib(isal, zlib, pieces, limit)) << ::testing::PrintToString(isal) << " where zlib gave "
                                                         << ::testing::PrintToString(zlib) << ": " << label;
  EXPECT_TRUE(agreesWithZlib(stepped, zlib, pieces, limit))
      << ::testing::PrintToString(stepped) << " where zlib gave " << ::testing::PrintToString(zlib) << ": " << label
      << ", 1000-byte steps";
  return int(isal != zlib) + int(stepped != zlib);
}

void expectSameAsZlib(const ChunkPlan& pieces, int64_t limit, const std::string& label) {
  const Outcome zlib = inflatePieces<ZlibInflator>(pieces, limit);
  EXPECT_EQ(inflatePieces<IsalInflator>(pieces, limit), zlib) << label;
  EXPECT_EQ(inflatePieces<IsalInflator>(pieces, limit, 1000), zlib) << label << ", 1000-byte steps";
}

Bytes concatenated(const ChunkPlan& pieces) {
  Bytes all;
  for (const Bytes& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

// Tile-stream-like content: runs, repeats and noise, so that the stream has
// stored, fixed and dynamic blocks with long and short matches.
Bytes content(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes bytes;
  while (bytes.size() < size) {
    switch (rng() % 3) {
      case 0: bytes.insert(bytes.end(), 1 + rng() % 300, uint8_t(rng())); break;
      case 1:
        for (int i = 0, n = int(1 + rng() % 200); i < n; ++i) bytes.push_back(uint8_t(rng()));
        break;
      default:
        if (bytes.size() > 8) {
          const size_t from = rng() % bytes.size(), n = std::min<size_t>(1 + rng() % 500, bytes.size() - from);
          for (size_t i = 0; i < n; ++i) bytes.push_back(bytes[from + i]);
        }
    }
  }
  bytes.resize(size);
  return bytes;
}

// A connection's stream as our encoder sends it: sync-flushed pieces.
ChunkPlan syncedPieces(std::initializer_list<size_t> sizes, int level = 4, uint32_t seed = 1) {
  ZlibDeflator deflator(level);
  ChunkPlan pieces;
  for (size_t size : sizes) pieces.push_back(deflator.compress(content(size, seed++)));
  return pieces;
}

// A stream that ends, with its Adler-32 trailer.
Bytes finishedStream(size_t size, int level = 6) {
  StandardDeflater zlib(level);
  return zlib.piece(content(size, 9), Z_FINISH);
}

// A header with CMF `cmf` and FLG `flags` with FCHECK made right.
Bytes header(uint8_t cmf, uint8_t flags = 0) {
  uint8_t flg = flags & 0xE0;
  while ((cmf * 256 + flg) % 31 != 0) ++flg;
  return {cmf, flg};
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* name;
  ChunkPlan pieces;
  int64_t limit = kNoLimit;
};

std::vector<Case> cases() {
  const ChunkPlan synced = syncedPieces({5000, 1, 20000, 300});
  const Bytes body(synced[0].begin() + 2, synced[0].end());  // the first piece without its header
  const Bytes finished = finishedStream(30000);
  Bytes badSum = finished;
  badSum[badSum.size() - 1] ^= 0x01;
  Bytes cut = finished;
  cut.resize(cut.size() / 2);
  Bytes badFcheck = synced[0];
  badFcheck[1] ^= 0x01;
  const Bytes fixedBlock = {0x03, 0x00};  // an empty final fixed-code block
  return {
      {"sync-flushed pieces", synced},
      {"an empty piece between two", {synced[0], {}, synced[1]}},
      {"header alone, then the rest", {header(0x78), body}},
      {"header split after its first byte", {{0x78}, Bytes{header(0x78)[1]} + body}},
      {"bad header check", {badFcheck, synced[1]}},
      {"unknown compression method", {header(0x79) + body}},
      {"window larger than 32 KiB", {header(0x88) + body, synced[1]}},
      {"window larger than 32 KiB, header split", {{0x88}, Bytes{header(0x88)[1]} + body}},
      {"smaller window", {header(0x28) + body}},
      {"preset dictionary flag", {header(0x78, 0x20) + Bytes{1, 2, 3, 4} + body, synced[1]}},
      {"preset dictionary flag, identifier still arriving", {header(0x78, 0x20) + Bytes{1, 2}, {3, 4}}},
      {"finished stream", {finished}},
      {"bad checksum", {badSum, synced[1]}},
      {"bad checksum split inside the trailer", {Bytes(badSum.begin(), badSum.end() - 2), Bytes(badSum.end() - 2, badSum.end())}},
      {"invalid block type", {header(0x78) + Bytes{0x07, 0xFF, 0xFF}}},
      {"stored block lengths that disagree", {header(0x78) + Bytes{0x00, 0x05, 0x00, 0x00, 0x00}}},
      {"distance too far back", {header(0x78) + Bytes{0x03, 0x02, 0x00, 0x00}}},
      {"truncated mid-stream", {cut}},
      {"truncated mid-stream, then the rest", {cut, Bytes(finished.begin() + ptrdiff_t(cut.size()), finished.end())}},
      {"trailing bytes after the end", {finished + Bytes{0xAA, 0xBB}}},
      {"one trailing byte after the end", {finished + Bytes{0xAA}}},
      {"trailing bytes in the next piece", {finished, {0xAA}, {0xBB, 0xCC}}},
      {"a stream ended by an empty final block", {header(0x78) + fixedBlock + Bytes{0, 0, 0, 1}}},
      {"output exactly at the limit", {synced[0]}, 5000},
      {"output one byte past the limit", {synced[0]}, 4999},
      {"limit of nothing", {synced[0]}, 0},
  };
}

TEST(IsalInflator, AnswersEveryCaseAsZlibDoes) {
  for (const Case& c : cases()) expectSameAsZlib(c.pieces, c.limit, c.name);
}

TEST(IsalInflator, AnswersAsZlibDoesHoweverTheBytesAreCut) {
  // Every split of a case's bytes into two pieces, and byte by byte; long
  // cases at a stride so the test stays quick.
  for (const Case& c : cases()) {
    const Bytes all = concatenated(c.pieces);
    const size_t stride = std::max<size_t>(1, all.size() / 97);
    for (const ChunkPlan& plan : testing::splitPlans(all, stride)) {
      if (plan.size() > 1000) continue;  // byte by byte: the short cases only
      expectSameAsZlib(plan, c.limit, std::string(c.name) + ", " + testing::describePlan(plan));
      if (::testing::Test::HasFailure()) return;  // one clear failure beats thousands
    }
  }
}

TEST(IsalInflator, AnswersCorruptStreamsAsZlibDoes) {
  // Bytes flipped anywhere in a connection's stream, also just after the
  // point where the limit is reached, where ISA-L decodes ahead of its output.
  const ChunkPlan pieces = syncedPieces({3000, 40000, 700, 12000}, 4, 5);
  std::mt19937 rng(28);
  constexpr int rounds = 600;
  int differences = 0;
  for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
    ChunkPlan damaged = pieces;
    for (int flips = int(1 + rng() % 3); flips > 0; --flips) {
      Bytes& piece = damaged[rng() % damaged.size()];
      if (!piece.empty()) piece[rng() % piece.size()] ^= uint8_t(1 + rng() % 255);
    }
    const int64_t limit = round % 4 == 0 ? int64_t(1000 + rng() % 40000) : kNoLimit;
    differences += expectSameFaultsAsZlib(damaged, limit, "round " + std::to_string(round));
  }
  // The allowed differences stay rare (about one round in 400 here): the
  // rule above must not pass what it should catch.
  EXPECT_LT(differences, rounds / 20);
}

TEST(IsalInflator, DiscardKeepsTheStreamInStep) {
  const ChunkPlan pieces = syncedPieces({4000, 4000});
  IsalInflator isal;
  isal.discard(pieces[0], kNoLimit);
  EXPECT_EQ(isal.decompress(pieces[1], kNoLimit), content(4000, 2));
}

}  // namespace
}  // namespace zanvo
