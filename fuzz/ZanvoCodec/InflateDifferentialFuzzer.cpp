// ISA-L's inflater against zlib's on the same pieces: whatever the bytes,
// the two must answer alike piece by piece, but for the differences that
// ISA-L's reading ahead makes (see InflateOutcomes.hpp).
// Input: a flags byte (bit 0: the pieces are plain bytes that our deflater
// compresses, so the inflaters see well-formed streams; bits 1-7: the limit
// in 512-byte units, 0 for none), a step byte (0: `decompress`, else output
// steps of 61 × that), in compress mode a 2-byte big-endian offset and a byte
// to XOR into the compressed stream there, then pieces of a 2-byte
// big-endian length and that many bytes.
#include <cstdlib>

#include "InflateOutcomes.hpp"
#include "ZanvoCodec/IsalInflator.hpp"
#include "ZanvoCodec/ZlibDeflator.hpp"
#include "ZanvoCodec/ZlibInflator.hpp"

using namespace zanvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool compress = data[0] & 1;
  const int64_t limit = (data[0] >> 1) == 0 ? int64_t(1) << 24 : int64_t(data[0] >> 1) * 512;
  const size_t step = size_t(data[1]) * 61;
  size_t at = 2;
  size_t flipAt = 0;
  uint8_t flip = 0;
  if (compress) {
    if (size - at < 3) return 0;
    flipAt = size_t(data[at]) << 8 | data[at + 1];
    flip = data[at + 2];
    at += 3;
  }
  std::vector<Bytes> pieces;
  while (size - at >= 2 && pieces.size() < 64) {
    const size_t length = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
    pieces.emplace_back(data + at + 2, data + at + 2 + length);
    at += 2 + length;
  }
  if (compress) {
    ZlibDeflator deflator(4);
    for (Bytes& piece : pieces) piece = deflator.compress(piece);
    for (Bytes& piece : pieces) {
      if (flipAt < piece.size()) {
        piece[flipAt] ^= flip;
        break;
      }
      flipAt -= piece.size();
    }
  }
  const testing::Outcome zlib = testing::inflatePieces<ZlibInflator>(pieces, limit);
  const testing::Outcome isal = testing::inflatePieces<IsalInflator>(pieces, limit, step);
  if (!testing::agreesWithZlib(isal, zlib, pieces, limit)) std::abort();
  return 0;
}
