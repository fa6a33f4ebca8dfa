#include "ZanvoCodec/IsalInflator.hpp"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>

#include "ZanvoCodec/CodecError.hpp"

namespace zanvo {

void IsalInflator::Free::operator()(inflate_state* state) const { delete state; }

IsalInflator::IsalInflator() : state_(new inflate_state) {
  isal_inflate_init(state_.get());
  state_->crc_flag = ISAL_ZLIB;
}

IsalInflator::~IsalInflator() = default;
IsalInflator::IsalInflator(IsalInflator&&) noexcept = default;
IsalInflator& IsalInflator::operator=(IsalInflator&&) noexcept = default;

void IsalInflator::fail(int zlibCode) {
  // zlib stays failed once it has failed; so does this stream.
  failure_ = zlibCode;
  throw CodecError::zlibDecompressionFailed(zlibCode);
}

void IsalInflator::inflateInto(ByteView input, int64_t maxOutputBytes, Sink& sink, size_t stepBytes) {
  if (input.empty()) return;
  if (failure_) throw CodecError::zlibDecompressionFailed(*failure_);
  if (state_->block_state == ISAL_BLOCK_FINISH) {
    throw CodecError::malformedZRLEStream("zlib stream ended with input left over");
  }
  if (!headerRead(input)) return;
  InflateOutputBudget budget(maxOutputBytes, std::max<size_t>(stepBytes, 1));
  if (!headerPassed_) {
    headerPassed_ = true;
    pump(header_, budget, sink);
  }
  if (!input.empty()) pump(input, budget, sink);
}

// zlib judges the header only whole and in this order: the check bits, the
// method, the window size (ISA-L does not look at it), then a preset
// dictionary, which zlib asks for only once its four-byte identifier is in.
// ISA-L sees the header once it has passed.
bool IsalInflator::headerRead(ByteView& input) {
  if (headerPassed_) return true;
  const size_t take = std::min(header_.size() - headerBytes_, input.size());
  std::copy_n(input.begin(), take, header_.begin() + ptrdiff_t(headerBytes_));
  headerBytes_ += take;
  input = input.subspan(take);
  if (headerBytes_ < 2) return false;
  const uint8_t cmf = header_[0], flg = header_[1];
  if ((cmf * 256 + flg) % 31 != 0 || (cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) > 7) fail(Z_DATA_ERROR);
  if ((flg & 0x20) == 0) return true;
  dictionaryIdBytes_ += std::min(size_t(4) - dictionaryIdBytes_, input.size());
  if (dictionaryIdBytes_ == 4) fail(Z_NEED_DICT);
  input = {};
  return false;
}

void IsalInflator::pump(ByteView input, InflateOutputBudget& budget, Sink& sink) {
  inflate_state& s = *state_;
  struct ForgetInput {
    inflate_state& s;
    ~ForgetInput() { s.next_in = nullptr; }
  } forget{s};
  s.next_in = const_cast<uint8_t*>(input.data());
  s.avail_in = uint32_t(input.size());
  for (;;) {
    size_t room = budget.room();
    s.next_out = sink.next(room);
    s.avail_out = uint32_t(room);
    const uint32_t inputBefore = s.avail_in;
    const int result = isal_inflate(&s);
    // ISA-L decodes ahead and may have written past the fault before it
    // noticed it: the output of a failing step is not passed on, and the
    // fault is what is reported, where zlib would have stopped at it.
    if (result == ISAL_NEED_DICT) fail(Z_NEED_DICT);
    if (result != ISAL_DECOMP_OK) fail(Z_DATA_ERROR);
    const size_t produced = room - s.avail_out;
    sink.produced(produced);
    budget.count(produced);
    if (s.block_state == ISAL_BLOCK_FINISH) {
      // ISA-L may have read bytes past the end of the stream into its bit
      // buffer; whole bytes there are input left over as much as those it
      // never took.
      if (s.avail_in > 0 || s.read_in_length >= 8) {
        throw CodecError::malformedZRLEStream("zlib stream ended with input left over");
      }
      return;
    }
    // A full output step may leave output pending inside ISA-L even when the
    // input is used up; keep going until it has given everything.
    if (s.avail_in == 0 && s.avail_out > 0) return;
    // Room and input both left, yet nothing moved: where zlib would answer
    // Z_BUF_ERROR, rather than spin.
    if (produced == 0 && s.avail_in == inputBefore && s.avail_out > 0) fail(Z_BUF_ERROR);
  }
}

}  // namespace zanvo
