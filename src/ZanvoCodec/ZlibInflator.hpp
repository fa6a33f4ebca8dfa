#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ZanvoCodec/InflateSink.hpp"
#include "ZanvoSupport/Bytes.hpp"

struct z_stream_s;

namespace zanvo {

/// Owns one zlib inflate stream that continues across every call, matching a
/// peer's `ZlibDeflator`. Move-only; dropping it ends the stream. The ZRLE
/// decoder inflates with `IsalInflator`, which keeps this contract; this one
/// is the reference it is held to.
class ZlibInflator : public InflateCalls<ZlibInflator> {
 public:
  /// Throws `CodecError::zlibInitializationFailed(code)`.
  ZlibInflator();
  ~ZlibInflator();
  ZlibInflator(ZlibInflator&&) noexcept;
  ZlibInflator& operator=(ZlibInflator&&) noexcept;

  using Sink = InflateSink;
  /// Inflates all of `input` under the rules of `decompress`, in steps of up
  /// to `stepBytes`, straight into the room `sink` offers.
  void inflateInto(ByteView input, int64_t maxOutputBytes, Sink& sink, size_t stepBytes);

 private:
  struct End {
    void operator()(z_stream_s* stream) const;
  };
  std::unique_ptr<z_stream_s, End> stream_;
};

}  // namespace zanvo
