#pragma once

#include <memory>

#include "ZanvoSupport/Bytes.hpp"

struct z_stream_s;

namespace zanvo {

/// Owns one zlib deflate stream (zlib wrapper, 32 KiB window) that continues
/// across every call, so the dictionary carries over from rectangle to
/// rectangle. Move-only; dropping it ends the stream.
class ZlibDeflator {
 public:
  /// Throws `CodecError::zlibInitializationFailed(code)`.
  explicit ZlibDeflator(int level);
  ~ZlibDeflator();
  ZlibDeflator(ZlibDeflator&&) noexcept;
  ZlibDeflator& operator=(ZlibDeflator&&) noexcept;

  /// The next piece of the stream for `input`, ending on a sync-flush
  /// boundary. Empty input gives empty output without touching the stream.
  /// Throws `CodecError::zlibCompressionFailed(code)`.
  Bytes compress(ByteView input);
  /// The same, appending to `output`.
  void compress(ByteView input, Bytes& output);

 private:
  struct End {
    void operator()(z_stream_s* stream) const;
  };
  std::unique_ptr<z_stream_s, End> stream_;
};

}  // namespace zanvo
