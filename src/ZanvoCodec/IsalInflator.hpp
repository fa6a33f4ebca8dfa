#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "ZanvoCodec/InflateSink.hpp"
#include "ZanvoSupport/Bytes.hpp"

struct inflate_state;

namespace zanvo {

/// One zlib-format inflate stream on Intel's ISA-L, several times faster than
/// zlib's, which continues across every call and keeps `ZlibInflator`'s
/// contract (see `InflateCalls`): the same limits, the same output, and the
/// same errors with zlib's codes (Z_DATA_ERROR for a bad header, block, code,
/// distance or checksum, Z_NEED_DICT for a stream that asks for a preset
/// dictionary; a failed stream fails again on any later input). The zlib
/// header and the Adler-32 trailer are checked. Because ISA-L reads ahead
/// and checks Huffman codes more loosely, a corrupt stream may differ from
/// zlib in three ways only, none of them past the limit: a block header that
/// cannot be right may be refused at an earlier call, a stream that both
/// passes the limit and breaks near that point may be refused for the one
/// where zlib names the other, and some incomplete codes that zlib refuses
/// as data errors are taken (the stream fails later or inflates garbage).
/// Move-only; dropping it ends the stream.
class IsalInflator : public InflateCalls<IsalInflator> {
 public:
  IsalInflator();
  ~IsalInflator();
  IsalInflator(IsalInflator&&) noexcept;
  IsalInflator& operator=(IsalInflator&&) noexcept;

  using Sink = InflateSink;
  /// Inflates all of `input` under the rules of `decompress`, in steps of up
  /// to `stepBytes`, straight into the room `sink` offers.
  void inflateInto(ByteView input, int64_t maxOutputBytes, Sink& sink, size_t stepBytes);

 private:
  struct Free {
    void operator()(inflate_state* state) const;
  };
  bool headerRead(ByteView& input);
  void pump(ByteView input, InflateOutputBudget& budget, Sink& sink);
  [[noreturn]] void fail(int zlibCode);

  std::unique_ptr<inflate_state, Free> state_;
  // The stream's first two bytes, held and checked here until they have
  // passed as zlib would pass them (see `headerRead`).
  std::array<uint8_t, 2> header_{};
  size_t headerBytes_ = 0;
  size_t dictionaryIdBytes_ = 0;
  bool headerPassed_ = false;
  std::optional<int> failure_;  // zlib's code, once the stream has failed
};

}  // namespace zanvo
