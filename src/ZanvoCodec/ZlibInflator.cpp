#include "ZanvoCodec/ZlibInflator.hpp"

#include <zlib.h>

#include <algorithm>

#include "ZanvoCodec/CodecError.hpp"

namespace zanvo {

namespace {
constexpr size_t kChunk = 16384;
}  // namespace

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

// `sink.produced(n)` is told how many bytes the last call wrote at the
// position that `sink.next(room)` handed out. Output is offered at most one
// byte past the limit, so a hostile stream cannot make us hold more than the
// limit.
template <typename Output>
void ZlibInflator::run(ByteView input, int64_t maxOutputBytes, Output&& sink, size_t stepBytes) {
  if (input.empty()) return;
  const int64_t limit = std::max<int64_t>(maxOutputBytes, 0);
  z_stream_s& s = *stream_;
  s.next_in = const_cast<Bytef*>(input.data());
  s.avail_in = uInt(input.size());
  int64_t total = 0;
  for (;;) {
    size_t room = size_t(std::min<int64_t>(int64_t(stepBytes), limit - total + 1));
    s.next_out = sink.next(room);
    s.avail_out = uInt(room);
    const int result = inflate(&s, Z_SYNC_FLUSH);
    const size_t produced = room - s.avail_out;
    sink.produced(produced);
    total += int64_t(produced);
    if (produced > 0 && total > limit) {
      s.next_in = nullptr;
      throw CodecError::decompressionLimitExceeded(maxOutputBytes);
    }
    // A full output chunk may leave output pending inside zlib even when the
    // input is used up; keep going until zlib has given everything.
    if (result == Z_OK && (s.avail_in > 0 || s.avail_out == 0)) continue;
    const bool inputLeft = s.avail_in > 0;
    s.next_in = nullptr;
    if (result == Z_OK || (result == Z_BUF_ERROR && !inputLeft)) return;
    if (result == Z_STREAM_END) {
      if (!inputLeft) return;
      // The peer finished its stream; nothing after it can be inflated.
      throw CodecError::malformedZRLEStream("zlib stream ended with input left over");
    }
    throw CodecError::zlibDecompressionFailed(result);
  }
}

Bytes ZlibInflator::decompress(ByteView input, int64_t maxOutputBytes) {
  Bytes output;
  decompress(input, maxOutputBytes, output);
  return output;
}

void ZlibInflator::decompress(ByteView input, int64_t maxOutputBytes, Bytes& output) {
  output.clear();
  if (input.empty()) return;
  output.reserve(size_t(std::clamp<int64_t>(4 * std::max<int64_t>(int64_t(input.size()), 1024), 0,
                                            std::max<int64_t>(maxOutputBytes, 0))));
  struct Append {
    Bytes& out;
    size_t start = 0;
    uint8_t* next(size_t& room) {
      start = out.size();
      out.resize(start + room);
      return out.data() + start;
    }
    void produced(size_t n) { out.resize(start + n); }
  } sink{output};
  run(input, maxOutputBytes, sink, kChunk);
}

void ZlibInflator::discard(ByteView input, int64_t maxOutputBytes) {
  scratch_.resize(kChunk);
  struct Drop {
    Bytes& scratch;
    uint8_t* next(size_t&) { return scratch.data(); }
    void produced(size_t) {}
  } sink{scratch_};
  run(input, maxOutputBytes, sink, kChunk);
}

void ZlibInflator::inflateInto(ByteView input, int64_t maxOutputBytes, Sink& sink, size_t stepBytes) {
  run(input, maxOutputBytes, sink, std::max<size_t>(stepBytes, 1));
}

}  // namespace zanvo
