#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace zanvo {

/// The error of the control-channel JSON codecs: the handshake envelope
/// (`ControlEnvelopeCodec`) and the control-message codec (`ZanvoControlCodec`).
/// `what()` is the fixed English text of the case; two errors are equal when
/// case and payload are.
class ControlEnvelopeError : public std::exception {
 public:
  enum class Kind { payloadTooLarge, encodingFailed, decodingFailed };

  /// "Control envelope size <actual> exceeds limit <limit>".
  static ControlEnvelopeError payloadTooLarge(uint64_t actual, uint64_t limit);
  /// "Failed to encode control envelope".
  static ControlEnvelopeError encodingFailed();
  /// "Failed to decode control envelope".
  static ControlEnvelopeError decodingFailed();

  Kind kind() const { return kind_; }
  /// The measured or announced size; 0 for the other cases.
  uint64_t actual() const { return actual_; }
  /// The limit that was exceeded; 0 for the other cases.
  uint64_t limit() const { return limit_; }

  const char* what() const noexcept override { return text_.c_str(); }

  bool operator==(const ControlEnvelopeError& other) const {
    return kind_ == other.kind_ && actual_ == other.actual_ && limit_ == other.limit_;
  }

 private:
  ControlEnvelopeError(Kind kind, uint64_t actual, uint64_t limit);

  Kind kind_;
  uint64_t actual_;
  uint64_t limit_;
  std::string text_;
};

}  // namespace zanvo
