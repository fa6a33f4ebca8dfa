#pragma once

#include <cstddef>
#include <cstdint>

#include "ZanvoSupport/Bytes.hpp"

namespace zanvo {

/// Where an inflater puts its output as it comes: `next` hands out room for
/// at most `room` bytes (it may lower `room`, never to 0), and `produced` is
/// told how many of them the step wrote.
class InflateSink {
 public:
  virtual uint8_t* next(size_t& room) = 0;
  virtual void produced(size_t count) = 0;

 protected:
  ~InflateSink() = default;
};

/// Appends everything to `output`, reserving up front min(4 × max(input
/// size, 1024), limit) bytes, so that a small payload is not grown step by
/// step and a hostile one cannot make us reserve past its limit.
class AppendingInflateSink final : public InflateSink {
 public:
  AppendingInflateSink(Bytes& output, size_t inputBytes, int64_t maxOutputBytes);
  uint8_t* next(size_t& room) override;
  void produced(size_t count) override;

 private:
  Bytes& output_;
  size_t start_ = 0;
};

/// Keeps nothing: every step writes over the same `scratch` bytes.
class DiscardingInflateSink final : public InflateSink {
 public:
  DiscardingInflateSink(Bytes& scratch, size_t stepBytes);
  uint8_t* next(size_t& room) override;
  void produced(size_t) override {}

 private:
  Bytes& scratch_;
};

/// The output bound both inflaters keep: the room for the next step (at most
/// `stepBytes`, and at most one byte past the limit, so that a hostile stream
/// cannot make us hold more than the limit), and the count that throws
/// `CodecError::decompressionLimitExceeded(maxOutputBytes)` once the payload's
/// output has passed the limit.
class InflateOutputBudget {
 public:
  InflateOutputBudget(int64_t maxOutputBytes, size_t stepBytes);
  size_t room() const;
  /// Throws `decompressionLimitExceeded` when the output passed the limit.
  void count(size_t produced);

 private:
  int64_t maxOutputBytes_;
  int64_t limit_;
  size_t stepBytes_;
  int64_t total_ = 0;
};

/// The calls both inflaters offer, made from the one each implements:
/// `void inflateInto(ByteView input, int64_t maxOutputBytes, InflateSink&
/// sink, size_t stepBytes)`, which inflates all of `input` in steps of up to
/// `stepBytes` straight into the room `sink` offers, under the rules of
/// `decompress`.
template <typename Inflator>
class InflateCalls {
 public:
  /// Inflates all of `input` (empty input: empty output, stream untouched).
  /// Throws `decompressionLimitExceeded(maxOutputBytes)` as soon as the output
  /// would pass the limit, `zlibDecompressionFailed(code)` for a fault in the
  /// stream, `malformedZRLEStream` when the peer's stream ended with input
  /// left over.
  Bytes decompress(ByteView input, int64_t maxOutputBytes) {
    Bytes output;
    decompress(input, maxOutputBytes, output);
    return output;
  }
  /// The same into `output` (replaced), reusing its capacity.
  void decompress(ByteView input, int64_t maxOutputBytes, Bytes& output) {
    output.clear();
    if (input.empty()) return;
    AppendingInflateSink sink(output, input.size(), maxOutputBytes);
    self().inflateInto(input, maxOutputBytes, sink, kStepBytes);
  }
  /// Inflates `input` under the same rules but keeps nothing, so that the
  /// stream stays in step with the peer when a payload cannot be used.
  void discard(ByteView input, int64_t maxOutputBytes) {
    DiscardingInflateSink sink(scratch_, kStepBytes);
    self().inflateInto(input, maxOutputBytes, sink, kStepBytes);
  }

 protected:
  InflateCalls() = default;
  ~InflateCalls() = default;
  InflateCalls(InflateCalls&&) noexcept = default;
  InflateCalls& operator=(InflateCalls&&) noexcept = default;

 private:
  static constexpr size_t kStepBytes = 16384;
  Inflator& self() { return static_cast<Inflator&>(*this); }
  Bytes scratch_;
};

}  // namespace zanvo
