#include "ZanvoCodec/ZlibInflator.hpp"

#include <zlib.h>

#include <algorithm>

#include "ZanvoCodec/CodecError.hpp"

namespace zanvo {

void ZlibInflator::End::operator()(z_stream_s* stream) const {
  inflateEnd(stream);
  delete stream;
}

ZlibInflator::ZlibInflator() {
  auto* stream = new z_stream_s{};
  const int result = inflateInit(stream);
  if (result != Z_OK) {
    delete stream;
    throw CodecError::zlibInitializationFailed(result);
  }
  stream_.reset(stream);
}

ZlibInflator::~ZlibInflator() = default;
ZlibInflator::ZlibInflator(ZlibInflator&&) noexcept = default;
ZlibInflator& ZlibInflator::operator=(ZlibInflator&&) noexcept = default;

void ZlibInflator::inflateInto(ByteView input, int64_t maxOutputBytes, Sink& sink, size_t stepBytes) {
  if (input.empty()) return;
  z_stream_s& s = *stream_;
  // The caller's input is not kept past this call.
  struct ForgetInput {
    z_stream_s& s;
    ~ForgetInput() { s.next_in = nullptr; }
  } forget{s};
  s.next_in = const_cast<Bytef*>(input.data());
  s.avail_in = uInt(input.size());
  InflateOutputBudget budget(maxOutputBytes, std::max<size_t>(stepBytes, 1));
  for (;;) {
    size_t room = budget.room();
    s.next_out = sink.next(room);
    s.avail_out = uInt(room);
    const int result = inflate(&s, Z_SYNC_FLUSH);
    const size_t produced = room - s.avail_out;
    sink.produced(produced);
    budget.count(produced);
    // A full output chunk may leave output pending inside zlib even when the
    // input is used up; keep going until zlib has given everything.
    if (result == Z_OK && (s.avail_in > 0 || s.avail_out == 0)) continue;
    const bool inputLeft = s.avail_in > 0;
    if (result == Z_OK || (result == Z_BUF_ERROR && !inputLeft)) return;
    if (result == Z_STREAM_END) {
      if (!inputLeft) return;
      // The peer finished its stream; nothing after it can be inflated.
      throw CodecError::malformedZRLEStream("zlib stream ended with input left over");
    }
    throw CodecError::zlibDecompressionFailed(result);
  }
}

}  // namespace zanvo
