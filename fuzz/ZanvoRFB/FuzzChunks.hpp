#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace zanvo::fuzzing {

/// A fuzz input: one option byte, one chunk-size byte, then the stream that
/// is fed in chunks of 1 to 256 bytes (varying with the stream's own bytes),
/// so that the fuzzer explores fragmentation as well as content.
struct FuzzInput {
  uint8_t options = 0;
  uint8_t chunkSeed = 0;
  ByteView stream;

  static FuzzInput from(const uint8_t* data, std::size_t size) {
    FuzzInput in;
    if (size >= 1) in.options = data[0];
    if (size >= 2) in.chunkSeed = data[1];
    if (size > 2) in.stream = ByteView(data + 2, size - 2);
    return in;
  }

  /// Calls `feed(chunk)` for consecutive chunks until `feed` returns false or
  /// the stream ends.
  template <class Feed>
  void forEachChunk(Feed feed) const {
    std::size_t offset = 0;
    std::size_t n = 0;
    while (offset < stream.size()) {
      const std::size_t size = std::min<std::size_t>(
          stream.size() - offset, 1 + ((chunkSeed + n * 37 + stream[offset]) % (chunkSeed == 0 ? 1 : 256)));
      if (!feed(stream.subspan(offset, size))) return;
      offset += size;
      ++n;
    }
  }
};

}  // namespace zanvo::fuzzing
