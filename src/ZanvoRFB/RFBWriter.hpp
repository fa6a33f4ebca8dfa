#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace zanvo {

/// An appending big-endian writer of outgoing bytes.
class RFBWriter {
 public:
  /// Empty; reserves max(capacity, 0) bytes.
  explicit RFBWriter(std::ptrdiff_t capacity = 0) {
    if (capacity > 0) bytes_.reserve(static_cast<std::size_t>(capacity));
  }

  void writeUInt8(uint8_t value) { bytes_.push_back(value); }
  void writeUInt16(uint16_t value) {
    const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    bytes_.insert(bytes_.end(), b, b + 2);
  }
  void writeUInt32(uint32_t value) {
    const uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    bytes_.insert(bytes_.end(), b, b + 4);
  }
  /// Appends the bit pattern, as `writeUInt32` does.
  void writeInt32(int32_t value) { writeUInt32(static_cast<uint32_t>(value)); }
  /// Appends `count` zero bytes; nothing when count <= 0.
  void writePadding(std::ptrdiff_t count) {
    if (count > 0) bytes_.insert(bytes_.end(), static_cast<std::size_t>(count), uint8_t{0});
  }
  void writeBytes(ByteView data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
  /// Makes room for `count` more bytes without changing the contents.
  void reserveAdditional(std::size_t count) { bytes_.reserve(bytes_.size() + count); }

  /// Everything appended so far.
  const Bytes& bytes() const noexcept { return bytes_; }
  /// A copy of `bytes()`.
  Bytes data() const { return bytes_; }
  /// Moves the bytes out, leaving the writer empty.
  Bytes take() noexcept { return std::exchange(bytes_, Bytes{}); }

 private:
  Bytes bytes_;
};

}  // namespace zanvo
