#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ZanvoSupport/Bytes.hpp"

struct z_stream_s;

namespace zanvo {

/// Owns one zlib inflate stream that continues across every call, matching a
/// peer's `ZlibDeflator`. Move-only; dropping it ends the stream.
class ZlibInflator {
 public:
  /// Throws `CodecError::zlibInitializationFailed(code)`.
  ZlibInflator();
  ~ZlibInflator();
  ZlibInflator(ZlibInflator&&) noexcept;
  ZlibInflator& operator=(ZlibInflator&&) noexcept;

  /// Inflates all of `input` (empty input: empty output, stream untouched).
  /// Throws `decompressionLimitExceeded(maxOutputBytes)` as soon as the output
  /// would pass the limit, `zlibDecompressionFailed(code)` for a zlib error,
  /// `malformedZRLEStream` when the peer's stream ended with input left over.
  Bytes decompress(ByteView input, int64_t maxOutputBytes);
  /// The same into `output` (replaced), reusing its capacity.
  void decompress(ByteView input, int64_t maxOutputBytes, Bytes& output);
  /// Inflates `input` under the same rules but keeps nothing, so that the
  /// stream stays in step with the peer when a payload cannot be used.
  void discard(ByteView input, int64_t maxOutputBytes);

  /// Where `inflateInto` puts the output as it comes: `next` hands out room
  /// for at most `room` bytes (it may lower `room`, never to 0), and
  /// `produced` is told how many of them the step wrote.
  class Sink {
   public:
    virtual uint8_t* next(size_t& room) = 0;
    virtual void produced(size_t count) = 0;

   protected:
    ~Sink() = default;
  };
  /// Inflates all of `input` under the rules of `decompress`, in steps of up
  /// to `stepBytes`, straight into the room `sink` offers.
  void inflateInto(ByteView input, int64_t maxOutputBytes, Sink& sink, size_t stepBytes);

 private:
  struct End {
    void operator()(z_stream_s* stream) const;
  };
  template <typename Output>
  void run(ByteView input, int64_t maxOutputBytes, Output&& sink, size_t stepBytes);

  std::unique_ptr<z_stream_s, End> stream_;
  Bytes scratch_;
};

}  // namespace zanvo
