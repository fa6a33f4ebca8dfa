#pragma once

// Holding ISA-L's inflater to zlib's, for the test and the fuzzer that
// compare them: each feeds the same pieces through both and compares what
// each piece gave.
#include <cstdint>
#include <string>
#include <vector>

#include "ZanvoCodec/CodecError.hpp"
#include "ZanvoCodec/InflateSink.hpp"
#include "ZanvoCodec/ZlibInflator.hpp"

namespace zanvo::testing {

// What each piece gave, one line each: the size and a digest of its
// output, or the error's kind and text.
using Outcome = std::vector<std::string>;

inline std::string describeOutput(const Bytes& output) {
  uint64_t digest = 14695981039346656037u;  // FNV-1a
  for (uint8_t b : output) digest = (digest ^ b) * 1099511628211u;
  return std::to_string(output.size()) + " bytes, digest " + std::to_string(digest);
}

// Feeds `pieces` in order; `stepBytes` 0 takes `decompress`, anything else
// `inflateInto` with output steps of that size. Ends at a limit error, after
// which the stream is out of step with its peer by contract.
template <typename Inflator>
Outcome inflatePieces(const std::vector<Bytes>& pieces, int64_t limit, size_t stepBytes = 0) {
  Inflator inflator;
  Outcome outcome;
  for (const Bytes& piece : pieces) {
    try {
      Bytes output;
      if (stepBytes == 0) {
        inflator.decompress(piece, limit, output);
      } else {
        AppendingInflateSink sink(output, piece.size(), limit);
        inflator.inflateInto(piece, limit, sink, stepBytes);
      }
      outcome.push_back(describeOutput(output));
    } catch (const CodecError& e) {
      outcome.push_back("error " + std::to_string(int(e.kind())) + ": " + e.what());
      if (e.kind() == CodecError::Kind::decompressionLimitExceeded) break;
    }
  }
  return outcome;
}

inline bool isError(const std::string& outcome) { return outcome.rfind("error", 0) == 0; }
inline bool isLimit(const std::string& outcome) {
  return outcome.rfind("error " + std::to_string(int(CodecError::Kind::decompressionLimitExceeded)), 0) == 0;
}

// zlib, still waiting at the end of `pieces`, refuses the stream whatever
// comes next (tried with a few continuations long enough to finish any block
// header).
inline bool zlibRefusesWhateverFollows(const std::vector<Bytes>& pieces, int64_t limit) {
  uint32_t noise = 28;
  Bytes random(4096);
  for (uint8_t& b : random) b = uint8_t((noise = noise * 1664525u + 1013904223u) >> 24);
  for (const Bytes& next : {Bytes(4096, 0x00), Bytes(4096, 0xFF), random}) {
    std::vector<Bytes> continued = pieces;
    continued.push_back(next);
    const Outcome outcome = inflatePieces<ZlibInflator>(continued, limit);
    if (outcome.size() < continued.size() || !isError(outcome.back())) return false;
  }
  return true;
}

inline bool isDataError(const std::string& outcome) {
  return outcome == "error " + std::to_string(int(CodecError::Kind::zlibDecompressionFailed)) +
                        ": zlib inflate failed with code -3";
}

// Three differences are inherent in ISA-L's decoder, which reads ahead and
// checks Huffman codes more loosely than zlib, and all three concern corrupt
// streams only; none lets more than the limit through. ISA-L checks the code
// lengths of a block header as they arrive, zlib only once all are in, so a
// header that cannot be right may be refused a piece or more before zlib
// refuses it (or while zlib still waits for the rest); a corrupt stream that
// both passes the limit and breaks near that point may be refused for the
// one where zlib names the other; and ISA-L takes some incomplete codes that
// zlib refuses as data errors, going on to fail later or to inflate garbage.
// Any other difference is a fault: in the header, a dictionary, the
// checksum, the end of the stream, the limit, or the output of a sound
// stream. `pieces` and `limit` are what both were fed.
inline bool agreesWithZlib(const Outcome& isal, const Outcome& zlib, const std::vector<Bytes>& pieces,
                           int64_t limit) {
  size_t i = 0;
  while (i < isal.size() && i < zlib.size() && isal[i] == zlib[i]) ++i;
  if (i == isal.size() && i == zlib.size()) return true;
  if (i == zlib.size()) return false;
  if (i == isal.size()) return false;
  if (!isError(isal[i])) return isDataError(zlib[i]);
  size_t j = i;
  while (j < zlib.size() && !isError(zlib[j])) ++j;
  if (j == zlib.size()) return !isLimit(isal[i]) && zlibRefusesWhateverFollows(pieces, limit);
  if (j == i) return isLimit(isal[i]) || isLimit(zlib[j]);
  return !isLimit(isal[i]) && (zlib[j] == isal[i] || isLimit(zlib[j]));
}

}  // namespace zanvo::testing
