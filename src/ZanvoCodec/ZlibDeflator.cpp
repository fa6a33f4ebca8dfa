/*
 * Runs input through one long-lived zlib deflate stream and flushes at the end of each call, so
 * the peer can inflate everything given so far without waiting for more.
 */
#include "ZanvoCodec/ZlibDeflator.hpp"

#include <zlib.h>

#include <algorithm>

#include "ZanvoCodec/CodecError.hpp"

namespace zanvo {

void ZlibDeflator::End::operator()(z_stream_s* stream) const {
  deflateEnd(stream);
  delete stream;
}

ZlibDeflator::ZlibDeflator(int level) {
  auto* stream = new z_stream_s{};
  const int result = deflateInit(stream, level);
  // The stream is handed to `stream_` only after a successful set-up, so its deleter never calls
  // `deflateEnd` on one that failed to initialize.
  if (result != Z_OK) {
    delete stream;
    throw CodecError::zlibInitializationFailed(result);
  }
  stream_.reset(stream);
}

ZlibDeflator::~ZlibDeflator() = default;
ZlibDeflator::ZlibDeflator(ZlibDeflator&&) noexcept = default;
ZlibDeflator& ZlibDeflator::operator=(ZlibDeflator&&) noexcept = default;

Bytes ZlibDeflator::compress(ByteView input) {
  Bytes output;
  compress(input, output);
  return output;
}

void ZlibDeflator::compress(ByteView input, Bytes& output) {
  if (input.empty()) return;
  const size_t chunk = std::clamp<size_t>(input.size(), 4096, 65536);
  z_stream_s& s = *stream_;
  s.next_in = const_cast<Bytef*>(input.data());
  s.avail_in = uInt(input.size());
  for (;;) {
    const size_t start = output.size();
    output.resize(start + chunk);
    s.next_out = output.data() + start;
    s.avail_out = uInt(chunk);
    const int result = deflate(&s, Z_SYNC_FLUSH);
    const bool filled = s.avail_out == 0;
    output.resize(output.size() - s.avail_out);
    if (result == Z_OK) {
      // A completely filled chunk may mean zlib still holds output, so another call is needed even
      // with no input left.
      if (filled || s.avail_in > 0) continue;
      break;
    }
    // If the previous chunk was filled exactly and nothing was pending, the extra call reports
    // this code; it is a normal end.
    if (result == Z_BUF_ERROR && s.avail_in == 0) break;
    s.next_in = nullptr;
    throw CodecError::zlibCompressionFailed(result);
  }
  s.next_in = nullptr;
}

}  // namespace zanvo
