#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zanvo {

/// A big-endian cursor over bytes owned elsewhere (a received buffer, a
/// packet). The bytes must outlive the reader. Invariant: 0 <= offset <= size.
/// Every read either succeeds and advances by its width, or throws and leaves
/// `offset()` where it was.
class RFBReader {
 public:
  /// Reads `bytes` from `offset` on; an offset past the end is clamped to it.
  explicit RFBReader(ByteView bytes, std::size_t offset = 0) noexcept
      : bytes_(bytes), offset_(offset <= bytes.size() ? offset : bytes.size()) {}
  RFBReader(Bytes&&, std::size_t = 0) = delete;  // would dangle

  ByteView bytes() const noexcept { return bytes_; }
  std::size_t offset() const noexcept { return offset_; }
  std::size_t remaining() const noexcept { return bytes_.size() - offset_; }

  /// Throw `RFBError::unexpectedEOF` when fewer bytes than the width remain.
  uint8_t readUInt8() {
    require(1);
    return bytes_[offset_++];
  }
  uint16_t readUInt16() {
    require(2);
    const uint8_t* p = bytes_.data() + offset_;
    offset_ += 2;
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
  }
  uint32_t readUInt32() {
    require(4);
    const uint8_t* p = bytes_.data() + offset_;
    offset_ += 4;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  }
  /// The bit pattern of the next four bytes.
  int32_t readInt32() { return static_cast<int32_t>(readUInt32()); }

  /// The next `count` bytes. Throws `protocolViolation("Negative byte count")`
  /// for a negative count (checked first), `unexpectedEOF` when fewer remain.
  Bytes readBytes(std::ptrdiff_t count);
  /// The next `count` bytes in place (valid as long as the underlying bytes);
  /// the same errors as `readBytes`.
  ByteView readView(std::ptrdiff_t count);
  /// Advances by `count`. Throws `protocolViolation("Negative skip count")`
  /// for a negative count, `unexpectedEOF` when fewer remain.
  void skip(std::ptrdiff_t count);

 private:
  void require(std::size_t count) const {
    if (bytes_.size() - offset_ < count) throwEOF();
  }
  [[noreturn]] static void throwEOF();

  ByteView bytes_;
  std::size_t offset_;
};

}  // namespace zanvo
